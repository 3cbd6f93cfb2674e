/*
 * Checks the Qmx driver against a simulated radio, by the outcome of a call and by the commands
 * the radio received. A table runs operations over a pipe with prepared registers and answers;
 * further tests cover numbers in menu answers, the commands sent on opening, frequency frames the
 * radio sends unasked and recovery after silence. The last test opens the driver on a
 * pseudo-terminal, runs steps that build on each other, and then looks at the radio's log and
 * registers.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "corvat/cat/radios/qmx.hpp"
#include "corvat/testing/dialect_sim.hpp"
#include "driver_outcome.hpp"
#include "driver_rig.hpp"

namespace corvat::cat::radios_qmx_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Strings;
namespace op = test::op;

// One table row: values and scripts prepare the radio, op runs, then the outcome is compared with
// expected and the log with sent.
struct OpCase {
  const char* label;
  // Menu items count as registers too; their value is the answer text including the equals sign,
  // as in "= 2700 ".
  Strings values;   // register, value…
  // An empty answer means silence and leaves the register alone. "vfo B not taken" needs one for
  // FR1 and one for FT1, because set_vfo sends both before it reads FR back.
  Strings scripts;  // command, answer…
  test::Calls op;
  // Includes the queries a set depends on: tuning asks FR first and then picks FA or FB. Empty
  // where the request is turned down before anything is sent.
  Strings sent;
  std::string expected;
};

// The frequency field has eleven digits: 14074000 goes out as 00014074000, and 100000000000 is
// refused even before the FR query. Unlike set_vfo_frequency, set_frequency does not read the
// value back. FR at 2 counts as A. A bare FR is an error for read_vfo, while read_frequency falls
// back to FA.
TEST(Qmx, CommandsOnTheWire) {
  // A width is moved to one the menu offers and written only if the menu shows another: 2800
  // becomes 2700, which is already set, so one query is sent; 2000 becomes 2500 and 5000 becomes
  // 3200. 350 lies midway between 300 and 400 and becomes 300. A pitch answer that is no number
  // counts as different, so the new pitch is written. SWR is (ratio - 1) / 2, held between 0 and
  // 1: 150 means 1.5 and gives 0.25, 300 gives 1 and 050 gives 0.
  const std::vector<OpCase> cases = {
      {"tune A", {}, {}, op::set_frequency(14'074'000), {"FR", "FA00014074000"}, "ok"},
      {"tune B", {"FR", "1"}, {}, op::set_frequency(14'074'000), {"FR", "FB00014074000"}, "ok"},
      {"tune max", {}, {}, op::set_frequency(99'999'999'999), {"FR", "FA99999999999"}, "ok"},
      {"tune over", {}, {}, op::set_frequency(100'000'000'000), {},
       "argument out of range: frequency exceeds 11-digit field"},
      {"vfo tune over", {}, {}, op::set_vfo_frequency(Vfo::B, 100'000'000'000), {},
       "argument out of range: frequency exceeds 11-digit field"},
      {"vfo tune", {}, {}, op::set_vfo_frequency(Vfo::B, 7'030'000), {"FB00007030000", "FB"}, "ok"},
      // Sets are never answered: VFO, split, mode and a VFO's frequency are read back, and one
      // the radio shows otherwise (or answered "?;") it did not take.
      {"vfo tune refused", {}, {"FB00007030000", "?;"}, op::set_vfo_frequency(Vfo::B, 7'030'000),
       {"FB00007030000", "FB"}, "radio refused the command: it reads back as it was"},
      {"split not taken", {}, {"SP1", ""}, op::set_split(true), {"SP1", "SP"},
       "radio refused the command: it reads back as it was"},
      {"split on", {}, {}, op::set_split(true), {"SP1", "SP"}, "ok"},
      {"split read back unanswered", {}, {"SP", ""}, op::set_split(true), {"SP1", "SP"}, "timed out waiting for reply"},
      {"mode refused", {}, {"MD3", "?;"}, op::set_mode(CatMode::Cw, false), {"MD3", "MD"},
       "radio refused the command: it reads back as it was"},
      {"vfo B not taken", {}, {"FR1", "", "FT1", ""}, op::set_vfo(Vfo::B), {"FR1", "FT1", "FR"},
       "radio refused the command: it reads back as it was"},
      {"garbled read", {}, {"FA", "FA0001407400;"}, op::read_frequency(), {"FR", "FA", "FA"},
       "malformed frame: kenwood: frequency field of the wrong width"},
      // PTT is never acknowledged: it is read back.
      {"ptt on", {}, {}, op::set_ptt(true), {"TQ1", "TQ"}, "ok"},
      {"ptt on not taken", {}, {"TQ", "TQ0;"}, op::set_ptt(true), {"TQ1", "TQ"}, "radio refused the command: it reads back as it was"},
      {"ptt off", {"TQ", "1"}, {}, op::set_ptt(false), {"TQ0", "TQ"}, "ok"},
      {"FR2 is A", {"FR", "2"}, {}, op::read_vfo(), {"FR"}, "A"},
      {"FR2 reads FA", {"FR", "2"}, {}, op::read_frequency(), {"FR", "FA"}, "14074000"},
      {"bare FR", {"FR", ""}, {}, op::read_vfo(), {"FR"}, "malformed frame: qmx: FR payload not 0/1/2"},
      {"bare FR reads FA", {"FR", ""}, {}, op::read_frequency(), {"FR", "FA"}, "14074000"},
      {"MD6", {"MD", "6"}, {}, op::read_mode(), {"MD"}, "1/0/true"},
      {"MD9", {"MD", "9"}, {}, op::read_mode(), {"MD"}, "0/0/true"},
      {"MD8", {"MD", "8"}, {}, op::read_mode(), {"MD"}, "6/56/false"},
      {"MD12", {"MD", "12"}, {}, op::read_mode(), {"MD"}, "malformed frame: qmx: MD payload not 1 byte"},
      {"set usb data", {}, {}, op::set_mode(CatMode::Usb, true), {"MD6", "MD"}, "ok"},
      {"set am data", {}, {}, op::set_mode(CatMode::Am, true), {"MD5", "MD"}, "ok"},
      {"set other 8", {}, {}, op::set_mode(CatMode::other('8'), false), {"MD8", "MD"}, "ok"},
      {"set vfo B", {}, {}, op::set_vfo(Vfo::B), {"FR1", "FT1", "FR"}, "ok"},
      {"usb data width", {}, {}, op::set_filter_bw_hz(CatMode::Usb, true, 2800), {},
       "operation not supported by this radio: set_filter_bw_hz (mode)"},
      {"2800 already 2700", {}, {}, op::set_filter_bw_hz(CatMode::Usb, false, 2800), {"MMSSB|Filter RX"}, "ok"},
      {"2800 spaced", {"MMSSB|Filter RX", "= 2700 "}, {}, op::set_filter_bw_hz(CatMode::Usb, false, 2800),
       {"MMSSB|Filter RX"}, "ok"},
      {"2000", {}, {}, op::set_filter_bw_hz(CatMode::Lsb, false, 2000),
       {"MMSSB|Filter RX", "MMSSB|Filter RX=2500"}, "ok"},
      {"5000", {}, {}, op::set_filter_bw_hz(CatMode::Usb, false, 5000),
       {"MMSSB|Filter RX", "MMSSB|Filter RX=3200"}, "ok"},
      {"cw 350", {}, {}, op::set_filter_bw_hz(CatMode::CwR, true, 350),
       {"MMCW|CW passband", "MMCW|CW passband=300"}, "ok"},
      {"cw 450", {}, {}, op::set_filter_bw_hz(CatMode::Cw, false, 450),
       {"MMCW|CW passband", "MMCW|CW passband=400"}, "ok"},
      {"menu ?", {}, {"MMSSB|Filter RX", "?;"}, op::set_filter_bw_hz(CatMode::Usb, false, 2800),
       {"MMSSB|Filter RX"}, "operation not supported by this radio: kenwood: ? — command not recognized"},
      {"pitch", {}, {}, op::set_cw_pitch_hz(600), {"MMCW|CW offset", "MMCW|CW offset=600"}, "ok"},
      {"pitch not a number", {"MMCW|CW offset", "=abc"}, {}, op::set_cw_pitch_hz(700),
       {"MMCW|CW offset", "MMCW|CW offset=700"}, "ok"},
      {"swr bare", {"SW", ""}, {}, op::read_meter(MeterKind::Swr), {"SW"}, "0.0000"},
      {"swr 150", {}, {}, op::read_meter(MeterKind::Swr), {"SW"}, "0.2500"},
      {"swr 050", {"SW", "050"}, {}, op::read_meter(MeterKind::Swr), {"SW"}, "0.0000"},
      {"swr 300", {"SW", "300"}, {}, op::read_meter(MeterKind::Swr), {"SW"}, "1.0000"},
      {"power 25", {}, {}, op::read_meter(MeterKind::Power), {"PC"}, "0.5000"},
      {"smeter 73", {}, {}, op::read_smeter(), {"SM"}, "-49.0000"},
      {"signal", {}, {}, op::read_meter(MeterKind::Signal), {"SM"}, "0.6842"},
      {"af half", {}, {}, op::set_level(LevelKind::AfGain, 0.5f), {"AG0512"}, "ok"},
      {"rf over", {}, {}, op::set_level(LevelKind::RfGain, 1.3f), {"RG100"}, "ok"},
      {"af negative", {}, {}, op::set_level(LevelKind::AfGain, -1.0f), {"AG0000"}, "ok"},
      {"squelch", {}, {}, op::read_level(LevelKind::Squelch), {},
       "operation not supported by this radio: read_level (this kind)"},
      {"cw text", {}, {}, op::send_cw_text("cq;de\tx"), {"KY cqdex"}, "ok"},
      {"q3 bad", {"Q3", "2"}, {}, op::read_function(FunctionKind::Vox), {"Q3"},
       "malformed frame: qmx: Q3 payload not 0/1"},
      {"nb", {}, {}, op::set_function(FunctionKind::NoiseBlanker, 1), {},
       "operation not supported by this radio: set_function (this kind)"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, so a menu value or VFO left by one row cannot change the commands
    // of the next.
    test::DialectPipe p(test::DialectModel::Qmx);
    p.set_values(c.values);
    p.script(c.scripts);
    EXPECT_EQ(p.run(c.op), c.expected) << c.label;
    // Comparing the whole log also covers writes that must not happen: "2800 already 2700" would
    // fail if a write followed the query.
    EXPECT_EQ(p.radio.received(), c.sent) << c.label;
  }
}

// The number is taken after the last equals sign, so a=b=7 gives 7, and a text without one is read
// whole. Spaces around it and a leading plus are accepted; a minus, a plus alone or nothing at all
// gives nullopt. 4294967296 is one more than 32 unsigned bits hold and must not wrap to 0.
TEST(Qmx, MenuValues) {
  // In the last row "\xff" and "5" are separate literals because a hex escape takes in every hex
  // digit that follows, and 5 is one.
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
  // Queued before open runs, or the commands open sends would find nobody to answer them. The
  // coroutine is detached and uses radio and the pipe, so both must outlive the runs below.
  asio::co_spawn(p.io, test::serve(p.far, radio), asio::detached);
  auto opened = testing::run_with<CatResult<std::shared_ptr<Qmx>>>(
      p.clock, p.io, Qmx::open(p.io.get_executor(), KenwoodTransport::from_port(p.io.get_executor(), p.near, p.clock)));
  ASSERT_TRUE(opened);
  // The log holds these two commands and nothing else, so opening queries neither the VFO nor the
  // mode.
  EXPECT_EQ(radio.received(), (Strings{"QB0", "SS0"}));
  auto events = (*opened)->subscribe_events();
  testing::run_with<void>(p.clock, p.io, [&]() -> asio::awaitable<void> {
    // Two bad frames come first: one with a letter among its digits, one with ten digits where the
    // field has eleven. The FB frame has the full width.
    const std::string unsolicited = "FA12x;FA0001407400;FB00007030000;";
    const Bytes bytes(unsolicited.begin(), unsolicited.end());
    (void)co_await p.far->write(bytes);
    auto event = co_await events.recv_for(1s, p.clock);
    CO_ASSERT_TRUE(event);
    // The value of the third frame arrives as the first event, so the bad frames were passed over
    // and reading went on.
    EXPECT_EQ(*event, (CatEvent{CatEvent::Frequency{7'030'000}}));
    EXPECT_FALSE(events.try_recv());
  });
}

TEST(Qmx, SilentRadioTimesOutAndRecovers) {
  test::DialectPipe p(test::DialectModel::Qmx);
  // The helper runs the read twice while the radio is silent and once after it answers again, and
  // records how long the silent ones took.
  auto got = p.silent_then_back(op::read_mode());
  EXPECT_EQ(got.silent, Strings(2, "timed out waiting for reply"));
  // The second waits first for the first's late answer (its grace after the limit), then its own limit.
  EXPECT_EQ(got.waited, (std::vector<base::Clock::duration>{500ms, 1000ms}));
  // USB without data is the simulator's starting mode, so the read after the silence got a proper
  // answer.
  EXPECT_EQ(got.after, "1/0/false");
}

TEST(QmxOnPty, RoundTrips) {
  // The order carries state. B is selected first, so the frequency goes to B, and A still reading
  // 14074000 shows it was left alone. RF gain is sent in hundredths, so 0.4 comes back exactly.
  // The last two steps ask for the same CW width, so the second finds the menu already at 250.
  const std::vector<test::Step> steps = {
      {op::set_vfo(Vfo::B), "ok"},
      {op::read_vfo(), "B"},
      {op::set_frequency(10'136'000), "ok"},
      {op::read_frequency(), "10136000"},
      {op::read_vfo_frequency(Vfo::A), "14074000"},
      {op::set_mode(CatMode::CwR, false), "ok"},
      {op::read_mode(), "5/0/false"},
      {op::set_split(true), "ok"},
      {op::read_split(), "true"},
      {op::set_ptt(true), "ok"},
      {op::read_ptt(), "true"},
      {op::set_level(LevelKind::RfGain, 0.4f), "ok"},
      {op::read_level(LevelKind::RfGain), "0.4000"},
      {op::set_function(FunctionKind::Vox, 1), "ok"},
      {op::read_function(FunctionKind::Vox), "1"},
      {op::set_iq_mode(true), "ok"},
      {op::read_iq_mode(), "true"},
      {op::read_meter(MeterKind::Alc), "0.0000"},
      {op::read_filter_bw_hz(), "2700"},
      {op::set_filter_bw_hz(CatMode::Cw, false, 250), "ok"},
      {op::set_filter_bw_hz(CatMode::Cw, false, 250), "ok"},
  };
  testing::Pty pty;
  testing::DialectRadioSim radio(testing::qmx_dialect());
  radio.attach(pty.master());
  // Kept outside the coroutine, so the outcomes can be compared after the coroutine has ended and
  // its driver handle is gone.
  Strings got;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto transport = co_await KenwoodTransport::open(pty.slave_path(), 9600, test::no_lines());
    CO_ASSERT_TRUE(transport);
    auto executor = co_await asio::this_coro::executor;
    // The transport is moved into the driver, so the local handle must not be used after this
    // line.
    auto opened = co_await Qmx::open(executor, std::move(*transport));
    CO_ASSERT_TRUE(opened);
    got = co_await test::outcomes(**opened, test::calls_of(steps));
  }());
  test::expect_outcomes(steps, got);
  auto sent = radio.received();
  // Both width steps return "ok", so the outcomes cannot tell a skipped write from a repeated one;
  // the log can.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "MMCW|CW passband=250"), 1) << "the second write is skipped";
  // These registers were set to 0 on opening, and no step may have changed them since.
  EXPECT_EQ(radio.value("QB"), "0");
  EXPECT_EQ(radio.value("SS"), "0");
}

}  // namespace
}  // namespace corvat::cat::radios_qmx_test
