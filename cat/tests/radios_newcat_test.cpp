#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/cat/radios/yaesu.hpp"
#include "corvat/testing/dialect_sim.hpp"
#include "driver_outcome.hpp"
#include "pipe_rig.hpp"

namespace corvat::cat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::outcome;
using testing::NewcatSimModel;
using Strings = std::vector<std::string>;

std::shared_ptr<Transceiver> make_driver(NewcatSimModel model, const asio::any_io_executor& ex,
                                         KenwoodTransport transport, base::Clock& clock) {
  switch (model) {
    case NewcatSimModel::Ft991a: return std::make_shared<Ft991a>(Ft991a::newcat(ex, std::move(transport), clock));
    case NewcatSimModel::Ftdx10: return std::make_shared<Ftdx10>(Ftdx10::newcat(ex, std::move(transport), clock));
    case NewcatSimModel::Ftdx3000: break;
  }
  return std::make_shared<Ftdx3000>(Ftdx3000::newcat(ex, std::move(transport), clock));
}

// A driver over an in-process pipe, its simulated radio served on the far end, on a
// manual clock.
struct PipeRadio : test::PipeRig {
  testing::DialectRadioSim radio;
  KenwoodTransport transport;
  std::shared_ptr<Transceiver> rig;

  explicit PipeRadio(NewcatSimModel model)
      : radio(testing::newcat_dialect(model)),
        transport(KenwoodTransport::from_port(io.get_executor(), near, clock)),
        rig(make_driver(model, io.get_executor(), transport, clock)) {
    asio::co_spawn(io, test::serve(far, radio), asio::detached);
  }
};

constexpr CatMode usb = CatMode::Usb, cw = CatMode::Cw, am = CatMode::Am, lsb = CatMode::Lsb;

using Op = std::function<asio::awaitable<std::string>(Transceiver&)>;

struct OpCase {
  const char* label;
  NewcatSimModel model;
  Strings values;   // register, value, register, value…
  Strings scripts;  // command, answer…
  Op op;
  Strings sent;
  std::string expected;
};

#define OP(body) [](Transceiver& t) -> asio::awaitable<std::string> { co_return outcome(co_await (body)); }

TEST(NewcatDrivers, CommandsOnTheWire) {
  constexpr auto ft991a = NewcatSimModel::Ft991a, ftdx10 = NewcatSimModel::Ftdx10, ftdx3000 = NewcatSimModel::Ftdx3000;
  const std::vector<OpCase> cases = {
      {"991 width 2150", ft991a, {}, {}, OP(t.set_filter_bw_hz(usb, false, 2150)), {"NA00", "SH011"}, "ok"},
      {"991 width cw 120 narrow", ft991a, {}, {}, OP(t.set_filter_bw_hz(cw, true, 120)), {"NA01", "SH002"}, "ok"},
      {"991 width cw 500 normal wins", ft991a, {}, {}, OP(t.set_filter_bw_hz(cw, false, 500)), {"NA00", "SH010"},
       "ok"},
      {"991 width am", ft991a, {}, {}, OP(t.set_filter_bw_hz(am, false, 500)), {},
       "operation not supported by this radio: set_filter_bw_hz (mode)"},
      {"991 set_vfo B is a no-op", ft991a, {}, {}, OP(t.set_vfo(Vfo::B)), {}, "ok"},
      {"991 read_vfo", ft991a, {}, {}, OP(t.read_vfo()), {}, "A"},
      {"991 vfo B tuning", ft991a, {}, {}, OP(t.set_vfo_frequency(Vfo::B, 7'074'000)), {"FB007074000"}, "ok"},
      {"991 read vfo B", ft991a, {}, {}, OP(t.read_vfo_frequency(Vfo::B)), {"FB"}, "7074000"},
      {"991 999999999", ft991a, {}, {}, OP(t.set_frequency(999'999'999)), {"FA999999999"}, "ok"},
      {"991 1e9", ft991a, {}, {}, OP(t.set_frequency(1'000'000'000)), {},
       "argument out of range: frequency exceeds the model's Hz field"},
      {"991 split FT1", ft991a, {"FT", "1"}, {}, OP(t.read_split()), {"FT"}, "true"},
      {"991 split FT2", ft991a, {"FT", "2"}, {}, OP(t.read_split()), {"FT"}, "false"},
      {"991 split FT3", ft991a, {"FT", "3"}, {}, OP(t.read_split()), {"FT"}, "true"},
      {"991 split bare", ft991a, {}, {"FT", "FT;"}, OP(t.read_split()), {"FT"},
       "malformed frame: kenwood: expected single digit"},
      {"991 split on", ft991a, {}, {}, OP(t.set_split(true)), {"FT3"}, "ok"},
      {"991 narrow width", ft991a, {"NA0", "1", "SH0", "05"}, {}, OP(t.read_filter_bw_hz()), {"MD0", "NA0", "SH0"},
       "1100"},
      {"991 code only narrow", ft991a, {"NA0", "0", "SH0", "05"}, {}, OP(t.read_filter_bw_hz()),
       {"MD0", "NA0", "SH0"}, "malformed frame: yaesu: SH index not in this mode's chart"},
      {"991 width in AM", ft991a, {"MD0", "5"}, {}, OP(t.read_filter_bw_hz()), {"MD0"},
       "operation not supported by this radio: read_filter_bw_hz (mode)"},
      {"991 smeter S9", ft991a, {"SM0", "130"}, {}, OP(t.read_smeter()), {"SM0"}, "-73.0000"},
      {"mode USB data", ft991a, {"MD0", "C"}, {}, OP(t.read_mode()), {"MD0"}, "1/0/true"},
      {"mode USB", ft991a, {"MD0", "2"}, {}, OP(t.read_mode()), {"MD0"}, "1/0/false"},
      {"mode other E", ft991a, {"MD0", "E"}, {}, OP(t.read_mode()), {"MD0"}, "6/69/false"},
      {"mode short", ft991a, {}, {"MD0", "MD0;"}, OP(t.read_mode()), {"MD0"},
       "malformed frame: yaesu: MD payload not 2 bytes"},
      {"set AM with data", ft991a, {}, {}, OP(t.set_mode(am, true)), {"MD05"}, "ok"},
      {"set LSB with data", ft991a, {}, {}, OP(t.set_mode(lsb, true)), {"MD08"}, "ok"},
      {"power floor", ft991a, {}, {}, OP(t.set_level(LevelKind::Power, 0.0f)), {"PC005"}, "ok"},
      {"af clamp", ft991a, {}, {}, OP(t.set_level(LevelKind::AfGain, 1.5f)), {"AG0255"}, "ok"},
      {"squelch half", ft991a, {}, {}, OP(t.set_level(LevelKind::Squelch, 0.5f)), {"SQ0050"}, "ok"},
      {"af read limited", ft991a, {"AG0", "300"}, {}, OP(t.read_level(LevelKind::AfGain)), {"AG0"}, "1.0000"},
      {"proc on", ft991a, {"PR0", "2"}, {}, OP(t.read_function(FunctionKind::SpeechProcessor)), {"PR0"}, "1"},
      {"proc off", ft991a, {"PR0", "1"}, {}, OP(t.read_function(FunctionKind::SpeechProcessor)), {"PR0"}, "0"},
      {"proc bare", ft991a, {}, {"PR0", "PR0;"}, OP(t.read_function(FunctionKind::SpeechProcessor)), {"PR0"},
       "malformed frame: kenwood: expected single digit"},
      {"preamp limited", ft991a, {}, {}, OP(t.set_function(FunctionKind::Preamp, 5)), {"PA02"}, "ok"},
      {"nr on", ft991a, {}, {}, OP(t.set_function(FunctionKind::NoiseReduction, 3)), {"NR01"}, "ok"},
      {"swr", ft991a, {"RM6", "123"}, {}, OP(t.read_meter(MeterKind::Swr)), {"RM6"}, "0.4824"},
      {"swr short", ft991a, {"RM6", "12"}, {}, OP(t.read_meter(MeterKind::Swr)), {"RM6"},
       "malformed frame: yaesu: RM reply too short"},
      {"bare FA", ft991a, {"FA", ""}, {}, OP(t.read_frequency()), {"FA"},
       "malformed frame: kenwood: empty numeric field"},
      {"cw control only", ft991a, {}, {}, OP(t.send_cw_text("\x01\x02;")), {}, "ok"},
      {"cw 60 chars", ft991a, {}, {}, OP(t.send_cw_text(std::string(60, 'e'))),
       {"KM5" + std::string(50, 'E'), "KY5"}, "ok"},
      {"10 vfo B then tune", ftdx10, {}, {},
       [](Transceiver& t) -> asio::awaitable<std::string> {
         auto selected = co_await t.set_vfo(Vfo::B);
         if (!selected) co_return outcome(selected);
         co_return outcome(co_await t.set_frequency(14'074'000));
       },
       {"VS1", "FB014074000"}, "ok"},
      {"10 read_vfo then read", ftdx10, {"VS", "1"}, {},
       [](Transceiver& t) -> asio::awaitable<std::string> {
         auto before = co_await t.read_frequency();
         auto vfo = co_await t.read_vfo();
         auto after = co_await t.read_frequency();
         co_return outcome(before) + " " + outcome(vfo) + " " + outcome(after);
       },
       {"FA", "VS", "FB"}, "14074000 B 7074000"},
      {"10 bare VS keeps A", ftdx10, {}, {"VS", "VS;"},
       [](Transceiver& t) -> asio::awaitable<std::string> {
         auto vfo = co_await t.read_vfo();
         auto hz = co_await t.read_frequency();
         co_return outcome(vfo) + " " + outcome(hz);
       },
       {"VS", "FA"}, "malformed frame: kenwood: expected single digit 14074000"},
      {"10 VS2 is A", ftdx10, {"VS", "2"}, {}, OP(t.read_vfo()), {"VS"}, "A"},
      {"10 ST2 is on", ftdx10, {"ST", "2"}, {}, OP(t.read_split()), {"ST"}, "true"},
      {"10 width 2420", ftdx10, {}, {}, OP(t.set_filter_bw_hz(usb, false, 2420)), {"SH0013"}, "ok"},
      {"10 width tie 2425", ftdx10, {}, {}, OP(t.set_filter_bw_hz(usb, false, 2425)), {"SH0013"}, "ok"},
      {"10 width read", ftdx10, {"SH0", "013"}, {}, OP(t.read_filter_bw_hz()), {"MD0", "SH0"}, "2400"},
      {"10 vfo B tuning keeps A", ftdx10, {}, {},
       [](Transceiver& t) -> asio::awaitable<std::string> {
         auto tuned = co_await t.set_vfo_frequency(Vfo::B, 7'074'000);
         auto set = co_await t.set_frequency(14'000'000);
         co_return outcome(tuned) + " " + outcome(set);
       },
       {"FB007074000", "FA014000000"}, "ok ok"},
      {"10 1e9", ftdx10, {}, {}, OP(t.set_frequency(1'000'000'000)), {},
       "argument out of range: frequency exceeds the model's Hz field"},
      {"10 smeter", ftdx10, {"SM0", "105"}, {}, OP(t.read_smeter()), {"SM0"}, "-82.0000"},
      {"3000 tune", ftdx3000, {}, {}, OP(t.set_frequency(14'074'000)), {"FA14074000"}, "ok"},
      {"3000 1e8", ftdx3000, {}, {}, OP(t.set_frequency(100'000'000)), {},
       "argument out of range: frequency exceeds the model's Hz field"},
      {"3000 split FT0", ftdx3000, {"FT", "0"}, {}, OP(t.read_split()), {"FT"}, "false"},
      {"3000 split FT1", ftdx3000, {"FT", "1"}, {}, OP(t.read_split()), {"FT"}, "true"},
      {"3000 split off", ftdx3000, {}, {}, OP(t.set_split(false)), {"FT2"}, "ok"},
      {"3000 narrow", ftdx3000, {"NA0", "1", "SH0", "05"}, {}, OP(t.read_filter_bw_hz()), {"MD0", "NA0", "SH0"},
       "1100"},
      {"3000 1800 tie", ftdx3000, {}, {}, OP(t.set_filter_bw_hz(usb, false, 1800)), {"NA00", "SH009"}, "ok"},
  };
  for (const auto& c : cases) {
    PipeRadio p(c.model);
    for (std::size_t i = 0; i + 1 < c.values.size(); i += 2) p.radio.set_value(c.values[i], c.values[i + 1]);
    for (std::size_t i = 0; i + 1 < c.scripts.size(); i += 2) p.radio.script(c.scripts[i], c.scripts[i + 1]);
    auto got = testing::run_with<std::string>(p.clock, p.io, c.op(*p.rig));
    EXPECT_EQ(got, c.expected) << c.label;
    EXPECT_EQ(p.radio.received(), c.sent) << c.label;
  }
}

TEST(NewcatDrivers, Ladders) {
  PipeRadio f991(NewcatSimModel::Ft991a), f10(NewcatSimModel::Ftdx10), f3000(NewcatSimModel::Ftdx3000);
  using V = std::vector<std::uint32_t>;
  const auto ladder = [](Transceiver& t, CatMode m, bool d) {
    auto s = t.filter_bw_ladder(m, d);
    return V(s.begin(), s.end());
  };
  EXPECT_EQ(ladder(*f991.rig, CatMode::Usb, true), (V{300, 500, 1200, 2400, 3000}));
  EXPECT_EQ(ladder(*f991.rig, CatMode::Fm, false), V{});
  EXPECT_EQ(ladder(*f10.rig, CatMode::CwR, true), (V{50, 100, 250, 500, 1200, 2400}));
  EXPECT_EQ(ladder(*f10.rig, CatMode::Am, true), V{});
  EXPECT_EQ(ladder(*f3000.rig, CatMode::Usb, true), (V{300, 500, 1200, 2400}));
  EXPECT_EQ(ladder(*f3000.rig, CatMode::Lsb, false), (V{1800, 2100, 2400, 2700, 3000, 3200}));
}

TEST(NewcatDrivers, CwTextIsPlayedAfterTheMemoryIsWritten) {
  PipeRadio p(NewcatSimModel::Ftdx10);
  auto waited = testing::run_with<base::Clock::duration>(p.clock, p.io,
                                                         [&]() -> asio::awaitable<base::Clock::duration> {
                                                           const auto start = p.clock.now();
                                                           auto sent = co_await p.rig->send_cw_text("cq test;");
                                                           EXPECT_TRUE(sent);
                                                           co_return p.clock.now() - start;
                                                         });
  EXPECT_GE(waited, 50ms);
  EXPECT_EQ(p.radio.received(), (Strings{"KM5CQ TEST", "KY5"}));
}

TEST(NewcatDrivers, UnsolicitedFrequencyFramesBecomeEvents) {
  PipeRadio p(NewcatSimModel::Ft991a);
  auto events = p.rig->subscribe_events();
  testing::run_with<void>(p.clock, p.io, [&]() -> asio::awaitable<void> {
    const Bytes junk{'F', 'A', ';', 'F', 'B', '0', '0', '7', '0', '7', '4', '0', '0', '0', ';'};
    (void)co_await p.far->write(junk);  // the pipe's far end: as if the radio sent them
    auto first = co_await events.recv_for(1s, p.clock);
    CO_ASSERT_TRUE(first);
    EXPECT_EQ(*first, (CatEvent{CatEvent::Frequency{7'074'000}}));
    EXPECT_FALSE(events.try_recv()) << "the bare FA frame gives nothing";
  });
}

TEST(NewcatDrivers, SilentRadioTimesOutAndRecovers) {
  PipeRadio p(NewcatSimModel::Ftdx3000);
  testing::run_with<void>(p.clock, p.io, [&]() -> asio::awaitable<void> {
    p.radio.set_silent(true);
    for (int i = 0; i < 2; ++i) {
      const auto start = p.clock.now();
      auto hz = co_await p.rig->read_frequency();
      EXPECT_EQ(outcome(hz), "timed out waiting for reply");
      EXPECT_EQ(p.clock.now() - start, 500ms);
    }
    EXPECT_EQ(outcome(co_await p.rig->read_mode()), "timed out waiting for reply");
    p.radio.set_silent(false);
    EXPECT_EQ(outcome(co_await p.rig->read_frequency()), "14074000");
  });
}

// Every set read back from the simulated radio on a pseudo-terminal, in real time.
TEST(NewcatDriversOnPty, RoundTrips) {
  for (auto model : {NewcatSimModel::Ft991a, NewcatSimModel::Ftdx10, NewcatSimModel::Ftdx3000}) {
    testing::Pty pty;
    testing::DialectRadioSim radio(testing::newcat_dialect(model));
    radio.attach(pty.master());
    const auto label = static_cast<int>(model);
    LineControl lines = [](int, ControlLine, bool) -> std::expected<void, std::error_code> { return {}; };
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto opened = co_await KenwoodTransport::open(pty.slave_path(), 38400, lines);
      CO_ASSERT_TRUE(opened);
      auto ex = co_await asio::this_coro::executor;
      auto rig = make_driver(model, ex, *opened, base::default_clock());
      auto& cat = static_cast<NewcatDriver&>(*rig).state();
      EXPECT_TRUE(co_await yaesu_newcat::disable_auto_info(cat));

      EXPECT_TRUE(co_await rig->set_mode(CatMode::Usb, true));
      EXPECT_EQ(outcome(co_await rig->read_mode()), "1/0/true") << label;
      EXPECT_TRUE(co_await rig->set_split(true));
      EXPECT_EQ(outcome(co_await rig->read_split()), "true") << label;
      EXPECT_TRUE(co_await rig->set_split(false));
      EXPECT_EQ(outcome(co_await rig->read_split()), "false") << label;
      EXPECT_TRUE(co_await rig->set_ptt(true));
      EXPECT_EQ(outcome(co_await rig->read_ptt()), "true") << label;
      EXPECT_TRUE(co_await rig->set_ptt(false));
      EXPECT_EQ(outcome(co_await rig->read_ptt()), "false") << label;
      EXPECT_EQ(outcome(co_await rig->read_meter(MeterKind::Power)), "0.3922") << label;
      EXPECT_TRUE(co_await rig->set_level(LevelKind::RfGain, 0.5f));
      EXPECT_EQ(outcome(co_await rig->read_level(LevelKind::RfGain)), "0.5020") << label;
      EXPECT_TRUE(co_await rig->set_function(FunctionKind::Vox, 1));
      EXPECT_EQ(outcome(co_await rig->read_function(FunctionKind::Vox)), "1") << label;
      EXPECT_TRUE(co_await rig->set_filter_bw_hz(CatMode::Usb, true, 1200));
      EXPECT_EQ(outcome(co_await rig->read_filter_bw_hz()), "1200") << label;
      EXPECT_TRUE(co_await rig->set_frequency(21'074'000));
      EXPECT_EQ(outcome(co_await rig->read_frequency()), "21074000") << label;
      EXPECT_TRUE(co_await rig->vfo_swap());
      EXPECT_EQ(outcome(co_await rig->read_vfo_frequency(Vfo::B)), "21074000") << label;
      if (model != NewcatSimModel::Ft991a) {
        EXPECT_TRUE(co_await rig->set_vfo(Vfo::B));
        EXPECT_EQ(outcome(co_await rig->read_vfo()), "B") << label;
        EXPECT_EQ(outcome(co_await rig->read_frequency()), "21074000") << label;
      }
      if (model == NewcatSimModel::Ftdx10) {
        // One real-time run of the reply limit, and the radio answering again.
        radio.set_silent(true);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(outcome(co_await rig->read_smeter()), "timed out waiting for reply");
        EXPECT_GE(std::chrono::steady_clock::now() - start, 490ms);
        radio.set_silent(false);
        EXPECT_EQ(outcome(co_await rig->read_smeter()), "-73.0000");
      }
    }());
    EXPECT_EQ(radio.value("AI"), "0") << label;
  }
}

}  // namespace
}  // namespace corvat::cat
