/*
 * Runs the Fx4cr driver against a simulated radio in two ways. Through test::DialectPipe a test
 * sets register values and scripted answers, runs an operation, then compares its printed outcome
 * and the commands the radio received. Silence and recovery are timed there too, on the pipe's
 * clock. RoundTrips instead opens a serial port on a pseudo-terminal and runs one list of steps in
 * order on one driver, so later steps see what earlier ones set.
 */
#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "corvat/cat/radios/fx4cr.hpp"
#include "corvat/testing/dialect_sim.hpp"
#include "driver_outcome.hpp"
#include "driver_rig.hpp"

namespace corvat::cat::radios_fx4cr_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Strings;
namespace op = test::op;

// `values` and `scripts` are flat lists read in pairs, so an odd entry would shift the ones after
// it. An empty `sent` is a check too: the operation must fail before it writes a command.
struct OpCase {
  const char* label;
  Strings values;   // register, value…
  Strings scripts;  // command, answer…
  test::Calls op;
  Strings sent;
  std::string expected;
};

// A tune first reads FR to learn which VFO to write, then writes FA or FB and reads it back. The
// FR payloads 2, x and none count as A. Split compares the FR and FT payloads as they come: 0
// against 1 is split, 1 against 1 is not, nor are two bare answers, but 0 against a bare FT is.
// Turning split on therefore sends FT1 from A and FT0 from B.
TEST(Fx4cr, CommandsOnTheWire) {
  // Levels are clamped and scaled: AF 0.5 × 255 = 127.5 goes out as 128, squelch 2.0 as 255, and
  // power 0.02 is raised to 5. The S-meter rises 6 dB a step from -127 at 0 to -73 at 9, then 60
  // dB over the 21 steps up to 30: 20 gives -73 + 11 × 60 / 21 = -41.57, and 40 is held at -13.
  // MD6 maps to no named mode and keeps its raw byte, 54 being ASCII '6'.
  const std::vector<OpCase> cases = {
      {"tune A", {}, {}, op::set_frequency(7'074'000), {"FR", "FA00007074000", "FA"}, "ok"},
      {"tune B", {"FR", "1"}, {}, op::set_frequency(7'074'000), {"FR", "FB00007074000", "FB"}, "ok"},
      {"tune short FR", {"FR", ""}, {}, op::set_frequency(7'074'000), {"FR", "FA00007074000", "FA"}, "ok"},
      {"tune over", {}, {}, op::set_frequency(100'000'000'000), {},
       "argument out of range: frequency exceeds 11-digit field"},
      {"vfo tune over", {}, {}, op::set_vfo_frequency(Vfo::B, 100'000'000'000), {},
       "argument out of range: frequency exceeds 11-digit field"},
      {"FR2", {"FR", "2"}, {}, op::read_vfo(), {"FR"}, "A"},
      {"FRx", {"FR", "x"}, {}, op::read_vfo(), {"FR"}, "A"},
      {"split FR0 FT1", {"FT", "1"}, {}, op::read_split(), {"FR", "FT"}, "true"},
      {"split FR1 FT1", {"FR", "1", "FT", "1"}, {}, op::read_split(), {"FR", "FT"}, "false"},
      {"split FR0 FT bare", {"FT", ""}, {}, op::read_split(), {"FR", "FT"}, "true"},
      {"split both bare", {"FR", "", "FT", ""}, {}, op::read_split(), {"FR", "FT"}, "false"},
      {"split on from B", {"FR", "1"}, {}, op::set_split(true), {"FR", "FT0", "FR", "FT"}, "ok"},
      {"split on from A", {}, {}, op::set_split(true), {"FR", "FT1", "FR", "FT"}, "ok"},
      // Sets but PTT are never answered: they are read back, and one the radio shows otherwise
      // (or answered "?;") it did not take.
      {"split not taken", {}, {"FT1", ""}, op::set_split(true), {"FR", "FT1", "FR", "FT"},
       "radio refused the command: it reads back as it was"},
      {"mode refused", {}, {"MD3", "?;"}, op::set_mode(CatMode::Cw, false), {"MD3", "MD"},
       "radio refused the command: it reads back as it was"},
      {"vfo B not taken", {}, {"FR1", "", "FT1", ""}, op::set_vfo(Vfo::B), {"FR1", "FT1", "FR"},
       "radio refused the command: it reads back as it was"},
      {"MD6", {"MD", "6"}, {}, op::read_mode(), {"MD"}, "6/54/false"},
      {"MD7", {"MD", "7"}, {}, op::read_mode(), {"MD"}, "5/0/false"},
      {"MD bare", {"MD", ""}, {}, op::read_mode(), {"MD"}, "malformed frame: fx4cr: MD payload not 1 byte"},
      {"MD two", {"MD", "12"}, {}, op::read_mode(), {"MD"}, "malformed frame: fx4cr: MD payload not 1 byte"},
      {"usb data", {}, {}, op::set_mode(CatMode::Usb, true), {"MD2", "MD"}, "ok"},
      {"ptt on", {}, {}, op::set_ptt(true), {"TX0"}, "ok"},
      {"ptt off", {}, {}, op::set_ptt(false), {"RX"}, "ok"},
      {"power floor", {}, {}, op::set_level(LevelKind::Power, 0.02f), {"PC005"}, "ok"},
      {"power half", {}, {}, op::set_level(LevelKind::Power, 0.5f), {"PC050"}, "ok"},
      {"af half", {}, {}, op::set_level(LevelKind::AfGain, 0.5f), {"AG0128"}, "ok"},
      {"squelch over", {}, {}, op::set_level(LevelKind::Squelch, 2.0f), {"SQ0255"}, "ok"},
      {"rf negative", {}, {}, op::set_level(LevelKind::RfGain, -1.0f), {"RG000"}, "ok"},
      {"monitor", {}, {}, op::set_level(LevelKind::Monitor, 1.0f), {},
       "operation not supported by this radio: set_level (monitor)"},
      {"af 255", {"AG0", "255"}, {}, op::read_level(LevelKind::AfGain), {"AG0"}, "1.00"},
      {"sq 300", {"SQ0", "300"}, {}, op::read_level(LevelKind::Squelch), {"SQ0"}, "1.00"},
      {"pc 050", {}, {}, op::read_level(LevelKind::Power), {"PC"}, "0.50"},
      {"signal 15", {"SM0", "0015"}, {}, op::read_meter(MeterKind::Signal), {"SM0"}, "0.50"},
      {"smeter 9", {}, {}, op::read_smeter(), {"SM0"}, "-73.00"},
      {"smeter 0", {"SM0", "0000"}, {}, op::read_smeter(), {"SM0"}, "-127.00"},
      {"smeter 20", {"SM0", "0020"}, {}, op::read_smeter(), {"SM0"}, "-41.57"},
      {"smeter 40", {"SM0", "0040"}, {}, op::read_smeter(), {"SM0"}, "-13.00"},
      {"power meter", {}, {}, op::read_meter(MeterKind::Power), {},
       "operation not supported by this radio: read_meter (this kind)"},
  };
  for (const auto& c : cases) {
    // A new pipe for each case, so that register values and received commands do not carry over.
    test::DialectPipe p(test::DialectModel::Fx4cr);
    p.set_values(c.values);
    p.script(c.scripts);
    // The 2 is the number of decimals in a printed reading.
    EXPECT_EQ(p.run(c.op, 2), c.expected) << c.label;
    EXPECT_EQ(p.radio.received(), c.sent) << c.label;
  }
}

TEST(Fx4cr, FirmwareNamesTheRecord) {
  test::DialectPipe p(test::DialectModel::Fx4cr);
  EXPECT_EQ(p.rig->capabilities().name, "FX-4CR (stock)");
  // The constructor's last argument alone picks the stock or the custom name.
  Fx4cr custom(KenwoodTransport::from_port(p.io.get_executor(), p.near, p.clock), true);
  EXPECT_EQ(custom.capabilities().name, "FX-4CR (custom v2)");
}

TEST(Fx4cr, SilentRadioTimesOutAndRecovers) {
  test::DialectPipe p(test::DialectModel::Fx4cr);
  auto got = p.silent_then_back(op::read_smeter(), 2);
  EXPECT_EQ(got.silent, Strings(2, "timed out waiting for reply"));
  // The second waits first for the first's late answer (its grace after the limit), then its own limit.
  EXPECT_EQ(got.waited, (std::vector<base::Clock::duration>{500ms, 1000ms}));
  EXPECT_EQ(got.after, "-73.00");
}

TEST(Fx4crOnPty, RoundTrips) {
  // The order matters. Selecting B moves both receive and transmit there, so split reads false
  // until it is turned on, and the frequency and mode that follow are set with B selected. The
  // signal reading of 0.30 is the simulator's 9 on a scale of 30.
  const std::vector<test::Step> steps = {
      {op::set_vfo(Vfo::B), "ok"},
      {op::read_vfo(), "B"},
      {op::read_split(), "false"},
      {op::set_split(true), "ok"},
      {op::read_split(), "true"},
      {op::set_frequency(21'074'000), "ok"},
      {op::read_frequency(), "21074000"},
      {op::set_mode(CatMode::Am, false), "ok"},
      {op::read_mode(), "2/0/false"},
      {op::set_level(LevelKind::Squelch, 0.2f), "ok"},
      {op::read_level(LevelKind::Squelch), "0.20"},
      {op::set_ptt(true), "ok"},
      {op::read_meter(MeterKind::Signal), "0.30"},
  };
  testing::Pty pty;
  testing::DialectRadioSim radio(testing::fx4cr_dialect());
  radio.attach(pty.master());
  Strings got;
  // The coroutine reaches its captures through the lambda object, a temporary that lives until
  // this whole statement ends. Starting it here and awaiting it later would leave it with dangling
  // references.
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto transport = co_await KenwoodTransport::open(pty.slave_path(), 115200, test::no_lines());
    CO_ASSERT_TRUE(transport);
    auto rig = std::make_shared<Fx4cr>(std::move(*transport), false);
    got = co_await test::outcomes(*rig, test::calls_of(steps), 2);
  }());
  test::expect_outcomes(steps, got);
  auto sent = radio.received();
  // Keying must go out exactly once, even though the set has no answer to confirm it.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "TX0"), 1);
}

}  // namespace
}  // namespace corvat::cat::radios_fx4cr_test
