#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "corvat/cat/radios/fx4cr.hpp"
#include "corvat/testing/dialect_sim.hpp"
#include "driver_outcome.hpp"
#include "pipe_rig.hpp"

namespace corvat::cat {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::outcome;
using Strings = std::vector<std::string>;

struct PipeFx4cr : test::PipeRig {
  testing::DialectRadioSim radio{testing::fx4cr_dialect()};
  std::shared_ptr<Fx4cr> rig =
      std::make_shared<Fx4cr>(KenwoodTransport::from_port(io.get_executor(), near, clock), false);
  PipeFx4cr() { asio::co_spawn(io, test::serve(far, radio), asio::detached); }
};

using Op = std::function<asio::awaitable<std::string>(Fx4cr&)>;
#define OP(body) [](Fx4cr& t) -> asio::awaitable<std::string> { co_return outcome(co_await (body), 2); }

struct OpCase {
  const char* label;
  Strings values;   // register, value…
  Strings scripts;  // command, answer…
  Op op;
  Strings sent;
  std::string expected;
};

TEST(Fx4cr, CommandsOnTheWire) {
  const std::vector<OpCase> cases = {
      {"tune A", {}, {}, OP(t.set_frequency(7'074'000)), {"FR", "FA00007074000"}, "ok"},
      {"tune B", {"FR", "1"}, {}, OP(t.set_frequency(7'074'000)), {"FR", "FB00007074000"}, "ok"},
      {"tune short FR", {"FR", ""}, {}, OP(t.set_frequency(7'074'000)), {"FR", "FA00007074000"}, "ok"},
      {"tune over", {}, {}, OP(t.set_frequency(100'000'000'000)), {},
       "argument out of range: frequency exceeds 11-digit field"},
      {"vfo tune over", {}, {}, OP(t.set_vfo_frequency(Vfo::B, 100'000'000'000)), {},
       "argument out of range: frequency exceeds 11-digit field"},
      {"FR2", {"FR", "2"}, {}, OP(t.read_vfo()), {"FR"}, "A"},
      {"FRx", {"FR", "x"}, {}, OP(t.read_vfo()), {"FR"}, "A"},
      {"split FR0 FT1", {"FT", "1"}, {}, OP(t.read_split()), {"FR", "FT"}, "true"},
      {"split FR1 FT1", {"FR", "1", "FT", "1"}, {}, OP(t.read_split()), {"FR", "FT"}, "false"},
      {"split FR0 FT bare", {"FT", ""}, {}, OP(t.read_split()), {"FR", "FT"}, "true"},
      {"split both bare", {"FR", "", "FT", ""}, {}, OP(t.read_split()), {"FR", "FT"}, "false"},
      {"split on from B", {"FR", "1"}, {}, OP(t.set_split(true)), {"FR", "FT0"}, "ok"},
      {"split on from A", {}, {}, OP(t.set_split(true)), {"FR", "FT1"}, "ok"},
      {"MD6", {"MD", "6"}, {}, OP(t.read_mode()), {"MD"}, "6/54/false"},
      {"MD7", {"MD", "7"}, {}, OP(t.read_mode()), {"MD"}, "5/0/false"},
      {"MD bare", {"MD", ""}, {}, OP(t.read_mode()), {"MD"}, "malformed frame: fx4cr: MD payload not 1 byte"},
      {"MD two", {"MD", "12"}, {}, OP(t.read_mode()), {"MD"}, "malformed frame: fx4cr: MD payload not 1 byte"},
      {"usb data", {}, {}, OP(t.set_mode(CatMode::Usb, true)), {"MD2"}, "ok"},
      {"ptt on", {}, {}, OP(t.set_ptt(true)), {"TX0"}, "ok"},
      {"ptt off", {}, {}, OP(t.set_ptt(false)), {"RX"}, "ok"},
      {"power floor", {}, {}, OP(t.set_level(LevelKind::Power, 0.02f)), {"PC005"}, "ok"},
      {"power half", {}, {}, OP(t.set_level(LevelKind::Power, 0.5f)), {"PC050"}, "ok"},
      {"af half", {}, {}, OP(t.set_level(LevelKind::AfGain, 0.5f)), {"AG0128"}, "ok"},
      {"squelch over", {}, {}, OP(t.set_level(LevelKind::Squelch, 2.0f)), {"SQ0255"}, "ok"},
      {"rf negative", {}, {}, OP(t.set_level(LevelKind::RfGain, -1.0f)), {"RG000"}, "ok"},
      {"monitor", {}, {}, OP(t.set_level(LevelKind::Monitor, 1.0f)), {},
       "operation not supported by this radio: set_level (monitor)"},
      {"af 255", {"AG0", "255"}, {}, OP(t.read_level(LevelKind::AfGain)), {"AG0"}, "1.00"},
      {"sq 300", {"SQ0", "300"}, {}, OP(t.read_level(LevelKind::Squelch)), {"SQ0"}, "1.00"},
      {"pc 050", {}, {}, OP(t.read_level(LevelKind::Power)), {"PC"}, "0.50"},
      {"signal 15", {"SM0", "0015"}, {}, OP(t.read_meter(MeterKind::Signal)), {"SM0"}, "0.50"},
      {"smeter 9", {}, {}, OP(t.read_smeter()), {"SM0"}, "-73.00"},
      {"smeter 0", {"SM0", "0000"}, {}, OP(t.read_smeter()), {"SM0"}, "-127.00"},
      {"smeter 20", {"SM0", "0020"}, {}, OP(t.read_smeter()), {"SM0"}, "-41.57"},
      {"smeter 40", {"SM0", "0040"}, {}, OP(t.read_smeter()), {"SM0"}, "-13.00"},
      {"power meter", {}, {}, OP(t.read_meter(MeterKind::Power)), {},
       "operation not supported by this radio: read_meter (this kind)"},
  };
  for (const auto& c : cases) {
    PipeFx4cr p;
    for (std::size_t i = 0; i + 1 < c.values.size(); i += 2) p.radio.set_value(c.values[i], c.values[i + 1]);
    for (std::size_t i = 0; i + 1 < c.scripts.size(); i += 2) p.radio.script(c.scripts[i], c.scripts[i + 1]);
    auto got = testing::run_with<std::string>(p.clock, p.io, c.op(*p.rig));
    EXPECT_EQ(got, c.expected) << c.label;
    EXPECT_EQ(p.radio.received(), c.sent) << c.label;
  }
}

TEST(Fx4cr, FirmwareNamesTheRecord) {
  PipeFx4cr p;
  EXPECT_EQ(p.rig->capabilities().name, "FX-4CR (stock)");
  Fx4cr custom(KenwoodTransport::from_port(p.io.get_executor(), p.near, p.clock), true);
  EXPECT_EQ(custom.capabilities().name, "FX-4CR (custom v2)");
}

TEST(Fx4cr, SilentRadioTimesOutAndRecovers) {
  PipeFx4cr p;
  testing::run_with<void>(p.clock, p.io, [&]() -> asio::awaitable<void> {
    p.radio.set_silent(true);
    for (int i = 0; i < 2; ++i) {
      const auto start = p.clock.now();
      EXPECT_EQ(outcome(co_await p.rig->read_smeter()), "timed out waiting for reply");
      EXPECT_EQ(p.clock.now() - start, 500ms);
    }
    p.radio.set_silent(false);
    EXPECT_EQ(outcome(co_await p.rig->read_smeter(), 2), "-73.00");
  });
}

TEST(Fx4crOnPty, RoundTrips) {
  testing::Pty pty;
  testing::DialectRadioSim radio(testing::fx4cr_dialect());
  radio.attach(pty.master());
  LineControl lines = [](int, ControlLine, bool) -> std::expected<void, std::error_code> { return {}; };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto transport = co_await KenwoodTransport::open(pty.slave_path(), 115200, lines);
    CO_ASSERT_TRUE(transport);
    auto rig = std::make_shared<Fx4cr>(std::move(*transport), false);
    EXPECT_TRUE(co_await rig->set_vfo(Vfo::B));
    EXPECT_EQ(outcome(co_await rig->read_vfo()), "B");
    EXPECT_EQ(outcome(co_await rig->read_split()), "false");
    EXPECT_TRUE(co_await rig->set_split(true));
    EXPECT_EQ(outcome(co_await rig->read_split()), "true");
    EXPECT_TRUE(co_await rig->set_frequency(21'074'000));
    EXPECT_EQ(outcome(co_await rig->read_frequency()), "21074000");
    EXPECT_TRUE(co_await rig->set_mode(CatMode::Am, false));
    EXPECT_EQ(outcome(co_await rig->read_mode()), "2/0/false");
    EXPECT_TRUE(co_await rig->set_level(LevelKind::Squelch, 0.2f));
    EXPECT_EQ(outcome(co_await rig->read_level(LevelKind::Squelch), 2), "0.20");
    EXPECT_TRUE(co_await rig->set_ptt(true));
    EXPECT_EQ(outcome(co_await rig->read_meter(MeterKind::Signal), 2), "0.30");
  }());
  auto sent = radio.received();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "TX0"), 1);
}

}  // namespace
}  // namespace corvat::cat
