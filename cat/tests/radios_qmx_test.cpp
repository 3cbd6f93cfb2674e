#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "corvat/cat/radios/qmx.hpp"
#include "corvat/testing/dialect_sim.hpp"
#include "driver_outcome.hpp"
#include "pipe_rig.hpp"

namespace corvat::cat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::outcome;
using Strings = std::vector<std::string>;

struct PipeQmx : test::PipeRig {
  testing::DialectRadioSim radio{testing::qmx_dialect()};
  std::shared_ptr<Qmx> rig =
      std::make_shared<Qmx>(io.get_executor(), KenwoodTransport::from_port(io.get_executor(), near, clock));
  PipeQmx() { asio::co_spawn(io, test::serve(far, radio), asio::detached); }
};

using Op = std::function<asio::awaitable<std::string>(Qmx&)>;
#define OP(body) [](Qmx& t) -> asio::awaitable<std::string> { co_return outcome(co_await (body)); }

struct OpCase {
  const char* label;
  Strings values;   // register, value…
  Strings scripts;  // command, answer…
  Op op;
  Strings sent;
  std::string expected;
};

TEST(Qmx, CommandsOnTheWire) {
  const std::vector<OpCase> cases = {
      {"tune A", {}, {}, OP(t.set_frequency(14'074'000)), {"FR", "FA00014074000"}, "ok"},
      {"tune B", {"FR", "1"}, {}, OP(t.set_frequency(14'074'000)), {"FR", "FB00014074000"}, "ok"},
      {"tune max", {}, {}, OP(t.set_frequency(99'999'999'999)), {"FR", "FA99999999999"}, "ok"},
      {"tune over", {}, {}, OP(t.set_frequency(100'000'000'000)), {},
       "argument out of range: frequency exceeds 11-digit field"},
      {"vfo tune over", {}, {}, OP(t.set_vfo_frequency(Vfo::B, 100'000'000'000)), {},
       "argument out of range: frequency exceeds 11-digit field"},
      {"vfo tune", {}, {}, OP(t.set_vfo_frequency(Vfo::B, 7'030'000)), {"FB00007030000"}, "ok"},
      {"FR2 is A", {"FR", "2"}, {}, OP(t.read_vfo()), {"FR"}, "A"},
      {"FR2 reads FA", {"FR", "2"}, {}, OP(t.read_frequency()), {"FR", "FA"}, "14074000"},
      {"bare FR", {"FR", ""}, {}, OP(t.read_vfo()), {"FR"}, "malformed frame: qmx: FR payload not 0/1/2"},
      {"bare FR reads FA", {"FR", ""}, {}, OP(t.read_frequency()), {"FR", "FA"}, "14074000"},
      {"MD6", {"MD", "6"}, {}, OP(t.read_mode()), {"MD"}, "1/0/true"},
      {"MD9", {"MD", "9"}, {}, OP(t.read_mode()), {"MD"}, "0/0/true"},
      {"MD8", {"MD", "8"}, {}, OP(t.read_mode()), {"MD"}, "6/56/false"},
      {"MD12", {"MD", "12"}, {}, OP(t.read_mode()), {"MD"}, "malformed frame: qmx: MD payload not 1 byte"},
      {"set usb data", {}, {}, OP(t.set_mode(CatMode::Usb, true)), {"MD6"}, "ok"},
      {"set am data", {}, {}, OP(t.set_mode(CatMode::Am, true)), {"MD5"}, "ok"},
      {"set other 8", {}, {}, OP(t.set_mode(CatMode::other('8'), false)), {"MD8"}, "ok"},
      {"set vfo B", {}, {}, OP(t.set_vfo(Vfo::B)), {"FR1", "FT1"}, "ok"},
      {"usb data width", {}, {}, OP(t.set_filter_bw_hz(CatMode::Usb, true, 2800)), {},
       "operation not supported by this radio: set_filter_bw_hz (mode)"},
      {"2800 already 2700", {}, {}, OP(t.set_filter_bw_hz(CatMode::Usb, false, 2800)), {"MMSSB|Filter RX"}, "ok"},
      {"2800 spaced", {"MMSSB|Filter RX", "= 2700 "}, {}, OP(t.set_filter_bw_hz(CatMode::Usb, false, 2800)),
       {"MMSSB|Filter RX"}, "ok"},
      {"2000", {}, {}, OP(t.set_filter_bw_hz(CatMode::Lsb, false, 2000)),
       {"MMSSB|Filter RX", "MMSSB|Filter RX=2500"}, "ok"},
      {"5000", {}, {}, OP(t.set_filter_bw_hz(CatMode::Usb, false, 5000)),
       {"MMSSB|Filter RX", "MMSSB|Filter RX=3200"}, "ok"},
      {"cw 350", {}, {}, OP(t.set_filter_bw_hz(CatMode::CwR, true, 350)),
       {"MMCW|CW passband", "MMCW|CW passband=300"}, "ok"},
      {"cw 450", {}, {}, OP(t.set_filter_bw_hz(CatMode::Cw, false, 450)),
       {"MMCW|CW passband", "MMCW|CW passband=400"}, "ok"},
      {"menu ?", {}, {"MMSSB|Filter RX", "?;"}, OP(t.set_filter_bw_hz(CatMode::Usb, false, 2800)),
       {"MMSSB|Filter RX"}, "operation not supported by this radio: kenwood: ? — command not recognized"},
      {"pitch", {}, {}, OP(t.set_cw_pitch_hz(600)), {"MMCW|CW offset", "MMCW|CW offset=600"}, "ok"},
      {"pitch not a number", {"MMCW|CW offset", "=abc"}, {}, OP(t.set_cw_pitch_hz(700)),
       {"MMCW|CW offset", "MMCW|CW offset=700"}, "ok"},
      {"swr bare", {"SW", ""}, {}, OP(t.read_meter(MeterKind::Swr)), {"SW"}, "0.0000"},
      {"swr 150", {}, {}, OP(t.read_meter(MeterKind::Swr)), {"SW"}, "0.2500"},
      {"swr 050", {"SW", "050"}, {}, OP(t.read_meter(MeterKind::Swr)), {"SW"}, "0.0000"},
      {"swr 300", {"SW", "300"}, {}, OP(t.read_meter(MeterKind::Swr)), {"SW"}, "1.0000"},
      {"power 25", {}, {}, OP(t.read_meter(MeterKind::Power)), {"PC"}, "0.5000"},
      {"smeter 73", {}, {}, OP(t.read_smeter()), {"SM"}, "-49.0000"},
      {"signal", {}, {}, OP(t.read_meter(MeterKind::Signal)), {"SM"}, "0.6842"},
      {"af half", {}, {}, OP(t.set_level(LevelKind::AfGain, 0.5f)), {"AG0512"}, "ok"},
      {"rf over", {}, {}, OP(t.set_level(LevelKind::RfGain, 1.3f)), {"RG100"}, "ok"},
      {"af negative", {}, {}, OP(t.set_level(LevelKind::AfGain, -1.0f)), {"AG0000"}, "ok"},
      {"squelch", {}, {}, OP(t.read_level(LevelKind::Squelch)), {},
       "operation not supported by this radio: read_level (this kind)"},
      {"cw text", {}, {}, OP(t.send_cw_text("cq;de\tx")), {"KY cqdex"}, "ok"},
      {"q3 bad", {"Q3", "2"}, {}, OP(t.read_function(FunctionKind::Vox)), {"Q3"},
       "malformed frame: qmx: Q3 payload not 0/1"},
      {"nb", {}, {}, OP(t.set_function(FunctionKind::NoiseBlanker, 1)), {},
       "operation not supported by this radio: set_function (this kind)"},
  };
  for (const auto& c : cases) {
    PipeQmx p;
    for (std::size_t i = 0; i + 1 < c.values.size(); i += 2) p.radio.set_value(c.values[i], c.values[i + 1]);
    for (std::size_t i = 0; i + 1 < c.scripts.size(); i += 2) p.radio.script(c.scripts[i], c.scripts[i + 1]);
    auto got = testing::run_with<std::string>(p.clock, p.io, c.op(*p.rig));
    EXPECT_EQ(got, c.expected) << c.label;
    EXPECT_EQ(p.radio.received(), c.sent) << c.label;
  }
}

TEST(Qmx, MenuValues) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"SSB|Filter RX=2700", 2700}, {"X= +42 ", 42}, {"a=b=7", 7}, {"123", 123}, {"X=", std::nullopt},
      {"X=+", std::nullopt},        {"X=-5", std::nullopt}, {"X=4294967296", std::nullopt},
      {"X=\xff" "5", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(qmx::parse_menu_value(as_bytes(text)), value) << text;
}

TEST(Qmx, OpeningAndEvents) {
  test::PipeRig p;
  testing::DialectRadioSim radio(testing::qmx_dialect());
  asio::co_spawn(p.io, test::serve(p.far, radio), asio::detached);
  auto opened = testing::run_with<CatResult<std::shared_ptr<Qmx>>>(
      p.clock, p.io, Qmx::open(p.io.get_executor(), KenwoodTransport::from_port(p.io.get_executor(), p.near, p.clock)));
  ASSERT_TRUE(opened);
  EXPECT_EQ(radio.received(), (Strings{"QB0", "SS0"}));
  auto events = (*opened)->subscribe_events();
  testing::run_with<void>(p.clock, p.io, [&]() -> asio::awaitable<void> {
    const std::string unsolicited = "FA12x;FB00007030000;";
    const Bytes bytes(unsolicited.begin(), unsolicited.end());
    (void)co_await p.far->write(bytes);
    auto event = co_await events.recv_for(1s, p.clock);
    CO_ASSERT_TRUE(event);
    EXPECT_EQ(*event, (CatEvent{CatEvent::Frequency{7'030'000}}));
    EXPECT_FALSE(events.try_recv());
  });
}

TEST(Qmx, SilentRadioTimesOutAndRecovers) {
  PipeQmx p;
  testing::run_with<void>(p.clock, p.io, [&]() -> asio::awaitable<void> {
    p.radio.set_silent(true);
    for (int i = 0; i < 2; ++i) {
      const auto start = p.clock.now();
      EXPECT_EQ(outcome(co_await p.rig->read_mode()), "timed out waiting for reply");
      EXPECT_EQ(p.clock.now() - start, 500ms);
    }
    p.radio.set_silent(false);
    EXPECT_EQ(outcome(co_await p.rig->read_mode()), "1/0/false");
  });
}

TEST(QmxOnPty, RoundTrips) {
  testing::Pty pty;
  testing::DialectRadioSim radio(testing::qmx_dialect());
  radio.attach(pty.master());
  LineControl lines = [](int, ControlLine, bool) -> std::expected<void, std::error_code> { return {}; };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto transport = co_await KenwoodTransport::open(pty.slave_path(), 9600, lines);
    CO_ASSERT_TRUE(transport);
    auto opened = co_await Qmx::open(co_await asio::this_coro::executor, std::move(*transport));
    CO_ASSERT_TRUE(opened);
    auto rig = *opened;
    EXPECT_TRUE(co_await rig->set_vfo(Vfo::B));
    EXPECT_EQ(outcome(co_await rig->read_vfo()), "B");
    EXPECT_TRUE(co_await rig->set_frequency(10'136'000));
    EXPECT_EQ(outcome(co_await rig->read_frequency()), "10136000");
    EXPECT_EQ(outcome(co_await rig->read_vfo_frequency(Vfo::A)), "14074000");
    EXPECT_TRUE(co_await rig->set_mode(CatMode::CwR, false));
    EXPECT_EQ(outcome(co_await rig->read_mode()), "5/0/false");
    EXPECT_TRUE(co_await rig->set_split(true));
    EXPECT_EQ(outcome(co_await rig->read_split()), "true");
    EXPECT_TRUE(co_await rig->set_ptt(true));
    EXPECT_EQ(outcome(co_await rig->read_ptt()), "true");
    EXPECT_TRUE(co_await rig->set_level(LevelKind::RfGain, 0.4f));
    EXPECT_EQ(outcome(co_await rig->read_level(LevelKind::RfGain)), "0.4000");
    EXPECT_TRUE(co_await rig->set_function(FunctionKind::Vox, 1));
    EXPECT_EQ(outcome(co_await rig->read_function(FunctionKind::Vox)), "1");
    EXPECT_TRUE(co_await rig->set_iq_mode(true));
    EXPECT_EQ(outcome(co_await rig->read_iq_mode()), "true");
    EXPECT_EQ(outcome(co_await rig->read_meter(MeterKind::Alc)), "0.0000");
    EXPECT_EQ(outcome(co_await rig->read_filter_bw_hz()), "2700");
    EXPECT_TRUE(co_await rig->set_filter_bw_hz(CatMode::Cw, false, 250));
    EXPECT_TRUE(co_await rig->set_filter_bw_hz(CatMode::Cw, false, 250));
  }());
  auto sent = radio.received();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "MMCW|CW passband=250"), 1) << "the second write is skipped";
  EXPECT_EQ(radio.value("QB"), "0");
  EXPECT_EQ(radio.value("SS"), "0");
}

}  // namespace
}  // namespace corvat::cat
