#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "corvat/cat/radios/xiegu.hpp"
#include "driver_outcome.hpp"
#include "pipe_rig.hpp"

namespace corvat::cat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::hex_frames;
using test::outcome;
using testing::SimBytes;

struct PipeG90 : test::PipeRig {
  testing::CivRadioSim radio{{.address = 0x70, .echo = false, .transceive = false}};
  std::shared_ptr<G90> rig =
      std::make_shared<G90>(io.get_executor(), CivTransport::from_port(io.get_executor(), near, 0x70, clock));
  PipeG90() {
    testing::keep_g90_settings(radio);
    asio::co_spawn(io, test::serve(far, radio), asio::detached);
  }
};

using Op = std::function<asio::awaitable<std::string>(G90&)>;
#define OP(body) [](G90& t) -> asio::awaitable<std::string> { co_return outcome(co_await (body)); }

struct OpCase {
  const char* label;
  std::vector<std::pair<std::pair<int, int>, SimBytes>> scripts;  // (cmd, sub or -1) -> answer frame
  Op op;
  std::vector<std::string> sent;
  std::string expected;
};

SimBytes answer(std::initializer_list<std::uint8_t> body) {
  SimBytes out{0xFE, 0xFE, 0xE0, 0x70};
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(0xFD);
  return out;
}

TEST(G90, CommandsOnTheWire) {
  const std::vector<OpCase> cases = {
      {"read freq", {}, OP(t.read_frequency()), {"FE FE 70 E0 03 FD"}, "14074000"},
      {"tune max", {}, OP(t.set_frequency(9'999'999'999)), {"FE FE 70 E0 05 99 99 99 99 99 FD"}, "ok"},
      {"tune over", {}, OP(t.set_frequency(10'000'000'000)), {},
       "argument out of range: frequency exceeds 10-digit BCD"},
      {"usb data", {}, OP(t.set_mode(CatMode::Usb, true)), {"FE FE 70 E0 06 01 FD", "FE FE 70 E0 1A 06 01 01 FD"},
       "ok"},
      {"data set times out", {{{0x1A, 0x06}, {}}}, OP(t.set_mode(CatMode::Usb, true)),
       {"FE FE 70 E0 06 01 FD", "FE FE 70 E0 1A 06 01 01 FD"}, "ok"},
      {"rtty", {{{0x04, -1}, answer({0x04, 0x04, 0x01})}}, OP(t.read_filter_bw_hz()), {"FE FE 70 E0 04 FD"},
       "operation not supported by this radio: read_filter_bw_hz (mode)"},
      {"no slot", {{{0x04, -1}, answer({0x04, 0x01})}}, OP(t.read_filter_bw_hz()), {"FE FE 70 E0 04 FD"},
       "malformed frame: g90: mode reply has no filter byte"},
      {"slot 4", {{{0x04, -1}, answer({0x04, 0x01, 0x04})}}, OP(t.read_filter_bw_hz()), {"FE FE 70 E0 04 FD"},
       "malformed frame: g90: filter slot outside FIL1..FIL3"},
      {"ssb 2100 tie", {}, OP(t.set_filter_bw_hz(CatMode::Usb, false, 2100)), {"FE FE 70 E0 06 01 01 FD"}, "ok"},
      {"ssb 2000", {}, OP(t.set_filter_bw_hz(CatMode::Usb, false, 2000)), {"FE FE 70 E0 06 01 02 FD"}, "ok"},
      {"ssb 0", {}, OP(t.set_filter_bw_hz(CatMode::Lsb, false, 0)), {"FE FE 70 E0 06 00 02 FD"}, "ok"},
      {"ssb 100000", {}, OP(t.set_filter_bw_hz(CatMode::Usb, true, 100000)), {"FE FE 70 E0 06 01 03 FD"}, "ok"},
      {"fm 8500 tie", {}, OP(t.set_filter_bw_hz(CatMode::Fm, false, 8500)), {"FE FE 70 E0 06 05 01 FD"}, "ok"},
      {"other", {}, OP(t.set_filter_bw_hz(CatMode::other(4), false, 8500)), {},
       "operation not supported by this radio: set_filter_bw_hz (mode)"},
      {"read_vfo", {}, OP(t.read_vfo()), {}, "A"},
      {"alc", {}, OP(t.read_meter(MeterKind::Alc)), {}, "operation not supported by this radio: read_meter (this kind)"},
      {"rf gain", {}, OP(t.read_level(LevelKind::RfGain)), {},
       "operation not supported by this radio: read_level (this kind)"},
      {"monitor set", {}, OP(t.set_level(LevelKind::Monitor, 0.5f)), {},
       "operation not supported by this radio: set_level (this kind)"},
      {"nr", {}, OP(t.read_function(FunctionKind::NoiseReduction)), {},
       "operation not supported by this radio: read_function (this kind)"},
      {"power 300", {{{0x14, 0x0A}, answer({0x14, 0x0A, 0x03, 0x00})}}, OP(t.read_level(LevelKind::Power)),
       {"FE FE 70 E0 14 0A FD"}, "1.0000"},
      {"af 1.7", {}, OP(t.set_level(LevelKind::AfGain, 1.7f)), {"FE FE 70 E0 14 01 02 55 FD"}, "ok"},
      {"af -0.2", {}, OP(t.set_level(LevelKind::AfGain, -0.2f)), {"FE FE 70 E0 14 01 00 00 FD"}, "ok"},
      {"af nan", {}, OP(t.set_level(LevelKind::AfGain, std::nanf(""))), {"FE FE 70 E0 14 01 00 00 FD"}, "ok"},
      {"smeter 0", {{{0x15, 0x02}, answer({0x15, 0x02, 0x00, 0x00})}}, OP(t.read_smeter()), {"FE FE 70 E0 15 02 FD"},
       "-127.0000"},
      {"smeter 120", {{{0x15, 0x02}, answer({0x15, 0x02, 0x01, 0x20})}}, OP(t.read_smeter()),
       {"FE FE 70 E0 15 02 FD"}, "-79.0000"},
      {"smeter 300", {{{0x15, 0x02}, answer({0x15, 0x02, 0x03, 0x00})}}, OP(t.read_smeter()),
       {"FE FE 70 E0 15 02 FD"}, "-10.0000"},
  };
  for (const auto& c : cases) {
    PipeG90 p;
    for (const auto& [key, reply] : c.scripts)
      p.radio.script(static_cast<std::uint8_t>(key.first),
                     key.second < 0 ? std::nullopt : std::optional<std::uint8_t>(key.second), reply);
    auto got = testing::run_with<std::string>(p.clock, p.io, c.op(*p.rig));
    EXPECT_EQ(got, c.expected) << c.label;
    EXPECT_EQ(hex_frames(p.radio.received()), c.sent) << c.label;
  }
}

TEST(G90, DataModeCommandIsDroppedOnceRefused) {
  for (bool nak : {false, true}) {
    PipeG90 p;
    p.radio.script(0x1A, 0x06, nak ? answer({0xFA}) : SimBytes{});
    testing::run_with<void>(p.clock, p.io, [&]() -> asio::awaitable<void> {
      if (nak) {
        EXPECT_EQ(outcome(co_await p.rig->set_mode(CatMode::Usb, true)), "ok");
      } else {
        EXPECT_EQ(outcome(co_await p.rig->read_mode()), "1/0/false");
      }
      EXPECT_EQ(p.rig->data_mode_support(), G90::DataModeSupport::Refused);
      p.radio.clear_received();
      EXPECT_EQ(outcome(co_await p.rig->read_mode()), "1/0/false");
      EXPECT_EQ(outcome(co_await p.rig->set_mode(CatMode::Lsb, true)), "ok");
    });
    EXPECT_EQ(hex_frames(p.radio.received()), (std::vector<std::string>{"FE FE 70 E0 04 FD", "FE FE 70 E0 06 00 FD"}))
        << "nak " << nak;
  }
}

TEST(G90, SilentRadioTimesOutAndRecovers) {
  PipeG90 p;
  testing::run_with<void>(p.clock, p.io, [&]() -> asio::awaitable<void> {
    p.radio.set_silent(true);
    for (int i = 0; i < 2; ++i) {
      const auto start = p.clock.now();
      EXPECT_EQ(outcome(co_await p.rig->read_split()), "timed out waiting for reply");
      EXPECT_EQ(p.clock.now() - start, 500ms);
    }
    p.radio.set_silent(false);
    EXPECT_EQ(outcome(co_await p.rig->read_split()), "false");
  });
}

TEST(G90OnPty, RoundTrips) {
  testing::Pty pty;
  testing::CivRadioSim radio({.address = 0x70, .echo = true, .transceive = true});
  testing::keep_g90_settings(radio);
  radio.attach(pty.master());
  LineControl lines = [](int, ControlLine, bool) -> std::expected<void, std::error_code> { return {}; };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto civ = co_await CivTransport::open(pty.slave_path(), 19200, 0x70, false, false, lines);
    CO_ASSERT_TRUE(civ);
    auto rig = std::make_shared<G90>(co_await asio::this_coro::executor, std::move(*civ));
    EXPECT_TRUE(co_await rig->set_frequency(7'074'000));
    EXPECT_EQ(outcome(co_await rig->read_frequency()), "7074000");
    EXPECT_TRUE(co_await rig->set_mode(CatMode::Usb, true));
    EXPECT_EQ(outcome(co_await rig->read_mode()), "1/0/true");
    EXPECT_TRUE(co_await rig->set_vfo(Vfo::B));
    EXPECT_EQ(outcome(co_await rig->read_vfo()), "B");
    EXPECT_TRUE(co_await rig->set_vfo_frequency(Vfo::A, 3'573'000));
    EXPECT_EQ(outcome(co_await rig->read_vfo()), "B");
    EXPECT_TRUE(co_await rig->set_split(true));
    EXPECT_EQ(outcome(co_await rig->read_split()), "true");
    EXPECT_TRUE(co_await rig->set_ptt(true));
    EXPECT_EQ(outcome(co_await rig->read_ptt()), "true");
    EXPECT_EQ(outcome(co_await rig->read_meter(MeterKind::Swr)), "0.1961");
    EXPECT_TRUE(co_await rig->set_level(LevelKind::Squelch, 0.5f));
    EXPECT_EQ(outcome(co_await rig->read_level(LevelKind::Squelch)), "0.5020");
    EXPECT_TRUE(co_await rig->set_function(FunctionKind::SpeechProcessor, 1));
    EXPECT_EQ(outcome(co_await rig->read_function(FunctionKind::SpeechProcessor)), "1");
    EXPECT_TRUE(co_await rig->set_filter_bw_hz(CatMode::Cw, false, 300));
    EXPECT_EQ(outcome(co_await rig->read_filter_bw_hz()), "250");
  }());
}

}  // namespace
}  // namespace corvat::cat
