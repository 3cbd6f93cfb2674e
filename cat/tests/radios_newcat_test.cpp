/*
 * Checks the drivers of three radio models against a simulated radio, by the text outcome of a
 * call and by the commands the radio received. The table prepares the radio's registers and
 * answers, runs one or more operations and compares both. The tests after it cover filter widths,
 * the pause in CW sending, frames the radio sends unasked and a radio that falls silent, with time
 * taken from the pipe's own clock. The last test sends a chain of operations through a
 * pseudo-terminal, where a step can depend on the state left by the steps before it.
 */
#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/cat/radios/yaesu.hpp"
#include "corvat/testing/dialect_sim.hpp"
#include "driver_outcome.hpp"
#include "driver_rig.hpp"

namespace corvat::cat::radios_newcat_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::outcome;
using test::DialectModel;
using test::Strings;
namespace op = test::op;

constexpr CatMode usb = CatMode::Usb, cw = CatMode::Cw, am = CatMode::Am, lsb = CatMode::Lsb;

// One row of the table below. The radio is prepared from values and scripts before op runs;
// afterwards the outcome must equal expected and the radio's log must equal sent.
struct OpCase {
  const char* label;
  DialectModel model;
  // Laid over the simulator's defaults: a row that sets nothing for FA still reads 14074000 from
  // it.
  Strings values;   // register, value, register, value…
  // An answer given here replaces the simulator's own, for a set as well as a query. An empty
  // answer means silence: on FT3 the register keeps its old value and the read-back shows it, on
  // the query FT the call times out. The answer is given again when a query is repeated, so both
  // FA queries of a garbled row get the same bad frame.
  Strings scripts;  // command, answer…
  // One call or a braced list; the outcomes of a list are joined by spaces, as in "14074000 B
  // 7074000".
  test::Calls op;
  // The complete log in order, without the closing semicolons, so a repeated query or an extra
  // command fails the row. Empty means the call ended without sending anything, as it does for an
  // argument out of range.
  Strings sent;
  // "ok" for a set that succeeded, the value for a read, otherwise the error text. A mode prints
  // as index, raw byte and data flag: mode E gives 6/69/false, 69 being the character code of E.
  std::string expected;
};

// A frequency field of the wrong width is queried a second time before the error is returned, so
// FA stands twice in sent; a bare FT, VS or PR0 or a short RM6 fails after one query, and a
// missing answer is not asked for again. Levels are limited to the range 0 to 1: AF gain 1.5 goes
// out as 255, and 300 reads as 1.0000. The SWR meter reading 123 is 123 / 255 = 0.4824.
TEST(NewcatDrivers, CommandsOnTheWire) {
  // The frequency field has nine digits on the Ft991a and Ftdx10 and eight on the Ftdx3000, so
  // 14074000 is written as 014074000 or 14074000. The first value that does not fit, 1000000000 or
  // 100000000, is refused before anything is sent. Split goes through FT on the Ft991a and
  // Ftdx3000 and through ST on the Ftdx10.
  constexpr auto ft991a = DialectModel::Ft991a, ftdx10 = DialectModel::Ftdx10, ftdx3000 = DialectModel::Ftdx3000;
  // On the Ftdx10 the driver remembers the selected VFO and tunes with FA or FB to match. With VS
  // at 1 it still reads FA until read_vfo has learnt B. A malformed VS answer leaves the choice at
  // A, and set_vfo_frequency(B) does not change it. Widths travel as chart codes: 2420 and 2425
  // both become 13 on that model, which reads back as 2400. On the Ft991a a code also depends on
  // NA0: 05 is 1100 with narrow on and is not in the chart with it off.
  const std::vector<OpCase> cases = {
      {"991 width 2150", ft991a, {}, {}, op::set_filter_bw_hz(usb, false, 2150), {"NA00", "SH011"}, "ok"},
      {"991 width cw 120 narrow", ft991a, {}, {}, op::set_filter_bw_hz(cw, true, 120), {"NA01", "SH002"}, "ok"},
      {"991 width cw 500 normal wins", ft991a, {}, {}, op::set_filter_bw_hz(cw, false, 500), {"NA00", "SH010"},
       "ok"},
      {"991 width am", ft991a, {}, {}, op::set_filter_bw_hz(am, false, 500), {},
       "operation not supported by this radio: set_filter_bw_hz (mode)"},
      {"991 set_vfo B is a no-op", ft991a, {}, {}, op::set_vfo(Vfo::B), {}, "ok"},
      {"991 read_vfo", ft991a, {}, {}, op::read_vfo(), {}, "A"},
      {"991 vfo B tuning", ft991a, {}, {}, op::set_vfo_frequency(Vfo::B, 7'074'000), {"FB007074000", "FB"}, "ok"},
      {"991 read vfo B", ft991a, {}, {}, op::read_vfo_frequency(Vfo::B), {"FB"}, "7074000"},
      {"991 999999999", ft991a, {}, {}, op::set_frequency(999'999'999), {"FA999999999", "FA"}, "ok"},
      // Sets are never answered: the frequency and PTT are read back, and a radio that shows
      // another value did not take them.
      {"991 tune not taken", ft991a, {}, {"FA", "FA014074000;"}, op::set_frequency(7'074'000),
       {"FA007074000", "FA"}, "radio refused the command: it reads back as it was"},
      {"991 tune refused", ft991a, {}, {"FA007074000", "?;"}, op::set_frequency(7'074'000),
       {"FA007074000", "FA"}, "radio refused the command: it reads back as it was"},
      {"991 split not taken", ft991a, {}, {"FT3", ""}, op::set_split(true), {"FT3", "FT"},
       "radio refused the command: it reads back as it was"},
      {"991 split read back unanswered", ft991a, {}, {"FT", ""}, op::set_split(true), {"FT3", "FT"},
       "timed out waiting for reply"},
      {"991 mode not taken", ft991a, {}, {"MD03", ""}, op::set_mode(cw, false), {"MD03", "MD0"},
       "radio refused the command: it reads back as it was"},
      {"991 mode refused", ft991a, {}, {"MD03", "?;"}, op::set_mode(cw, false), {"MD03", "MD0"},
       "radio refused the command: it reads back as it was"},
      {"10 vfo B not taken", ftdx10, {}, {"VS1", ""}, op::set_vfo(Vfo::B), {"VS1", "VS"},
       "radio refused the command: it reads back as it was"},
      {"10 split not taken", ftdx10, {}, {"ST1", ""}, op::set_split(true), {"ST1", "ST"},
       "radio refused the command: it reads back as it was"},
      {"991 ptt on", ft991a, {}, {}, op::set_ptt(true), {"TX1", "TX"}, "ok"},
      {"991 ptt on not taken", ft991a, {}, {"TX", "TX0;"}, op::set_ptt(true), {"TX1", "TX"},
       "radio refused the command: it reads back as it was"},
      {"991 ptt off while keyed at the microphone", ft991a, {}, {"TX", "TX2;"}, op::set_ptt(false), {"TX0", "TX"},
       "radio refused the command: it reads back as it was"},
      {"991 1e9", ft991a, {}, {}, op::set_frequency(1'000'000'000), {},
       "argument out of range: frequency exceeds the model's Hz field"},
      {"991 split FT1", ft991a, {"FT", "1"}, {}, op::read_split(), {"FT"}, "true"},
      {"991 split FT2", ft991a, {"FT", "2"}, {}, op::read_split(), {"FT"}, "false"},
      {"991 split FT3", ft991a, {"FT", "3"}, {}, op::read_split(), {"FT"}, "true"},
      {"991 split bare", ft991a, {}, {"FT", "FT;"}, op::read_split(), {"FT"},
       "malformed frame: kenwood: expected single digit"},
      {"991 split on", ft991a, {}, {}, op::set_split(true), {"FT3", "FT"}, "ok"},
      {"991 narrow width", ft991a, {"NA0", "1", "SH0", "05"}, {}, op::read_filter_bw_hz(), {"MD0", "NA0", "SH0"},
       "1100"},
      {"991 code only narrow", ft991a, {"NA0", "0", "SH0", "05"}, {}, op::read_filter_bw_hz(),
       {"MD0", "NA0", "SH0"}, "malformed frame: yaesu: SH index not in this mode's chart"},
      {"991 width in AM", ft991a, {"MD0", "5"}, {}, op::read_filter_bw_hz(), {"MD0"},
       "operation not supported by this radio: read_filter_bw_hz (mode)"},
      {"991 smeter S9", ft991a, {"SM0", "130"}, {}, op::read_smeter(), {"SM0"}, "-73.0000"},
      {"mode USB data", ft991a, {"MD0", "C"}, {}, op::read_mode(), {"MD0"}, "1/0/true"},
      {"mode USB", ft991a, {"MD0", "2"}, {}, op::read_mode(), {"MD0"}, "1/0/false"},
      {"mode other E", ft991a, {"MD0", "E"}, {}, op::read_mode(), {"MD0"}, "6/69/false"},
      {"mode short", ft991a, {}, {"MD0", "MD0;"}, op::read_mode(), {"MD0"},
       "malformed frame: yaesu: MD payload not 2 bytes"},
      {"set AM with data", ft991a, {}, {}, op::set_mode(am, true), {"MD05", "MD0"}, "ok"},
      {"set LSB with data", ft991a, {}, {}, op::set_mode(lsb, true), {"MD08", "MD0"}, "ok"},
      {"power floor", ft991a, {}, {}, op::set_level(LevelKind::Power, 0.0f), {"PC005"}, "ok"},
      {"af clamp", ft991a, {}, {}, op::set_level(LevelKind::AfGain, 1.5f), {"AG0255"}, "ok"},
      {"squelch half", ft991a, {}, {}, op::set_level(LevelKind::Squelch, 0.5f), {"SQ0050"}, "ok"},
      {"af read limited", ft991a, {"AG0", "300"}, {}, op::read_level(LevelKind::AfGain), {"AG0"}, "1.0000"},
      {"proc on", ft991a, {"PR0", "2"}, {}, op::read_function(FunctionKind::SpeechProcessor), {"PR0"}, "1"},
      {"proc off", ft991a, {"PR0", "1"}, {}, op::read_function(FunctionKind::SpeechProcessor), {"PR0"}, "0"},
      {"proc bare", ft991a, {}, {"PR0", "PR0;"}, op::read_function(FunctionKind::SpeechProcessor), {"PR0"},
       "malformed frame: kenwood: expected single digit"},
      {"preamp limited", ft991a, {}, {}, op::set_function(FunctionKind::Preamp, 5), {"PA02"}, "ok"},
      {"nr on", ft991a, {}, {}, op::set_function(FunctionKind::NoiseReduction, 3), {"NR01"}, "ok"},
      {"swr", ft991a, {"RM6", "123"}, {}, op::read_meter(MeterKind::Swr), {"RM6"}, "0.4824"},
      {"swr short", ft991a, {"RM6", "12"}, {}, op::read_meter(MeterKind::Swr), {"RM6"},
       "malformed frame: yaesu: RM reply too short"},
      {"bare FA", ft991a, {"FA", ""}, {}, op::read_frequency(), {"FA", "FA"},
       "malformed frame: kenwood: frequency field of the wrong width"},
      {"cw control only", ft991a, {}, {}, op::send_cw_text("\x01\x02;"), {}, "ok"},
      {"cw 60 chars", ft991a, {}, {}, op::send_cw_text(std::string(60, 'e')),
       {"KM5" + std::string(50, 'E'), "KY5"}, "ok"},
      {"cw cut after a whole two-byte character", ft991a, {}, {},
       op::send_cw_text(std::string(49, 'e') + "\u00e9x"), {"KM5" + std::string(49, 'E') + "\u00e9", "KY5"}, "ok"},
      {"cw 60 two-byte characters", ft991a, {}, {}, op::send_cw_text([] {
         std::string t;
         // Sixty characters of two bytes each make 120 bytes, so a limit counted in bytes would
         // cut at another place than one counted in characters.
         for (int i = 0; i < 60; ++i) t += "\u00df";
         return t;
       }()),
       {[] {
          std::string t = "KM5";
          // The limit is 50 characters, not 50 bytes: 100 bytes follow KM5 here. The row with 49
          // letters and one two-byte character agrees, sending 51 bytes and dropping the x. ASCII
          // letters are raised to upper case, while these characters go out unchanged.
          for (int i = 0; i < 50; ++i) t += "\u00df";
          return t;
        }(),
        "KY5"},
       "ok"},
      {"10 vfo B then tune", ftdx10, {}, {},
       {op::set_vfo(Vfo::B), op::set_frequency(14'074'000)}, {"VS1", "VS", "FB014074000", "FB"}, "ok ok"},
      {"10 read_vfo then read", ftdx10, {"VS", "1"}, {},
       {op::read_frequency(), op::read_vfo(), op::read_frequency()},
       {"FA", "VS", "FB"}, "14074000 B 7074000"},
      {"10 bare VS keeps A", ftdx10, {}, {"VS", "VS;"},
       {op::read_vfo(), op::read_frequency()},
       {"VS", "FA"}, "malformed frame: kenwood: expected single digit 14074000"},
      {"10 VS2 is A", ftdx10, {"VS", "2"}, {}, op::read_vfo(), {"VS"}, "A"},
      {"10 ST2 is on", ftdx10, {"ST", "2"}, {}, op::read_split(), {"ST"}, "true"},
      {"10 width 2420", ftdx10, {}, {}, op::set_filter_bw_hz(usb, false, 2420), {"SH0013"}, "ok"},
      {"10 width tie 2425", ftdx10, {}, {}, op::set_filter_bw_hz(usb, false, 2425), {"SH0013"}, "ok"},
      {"10 width read", ftdx10, {"SH0", "013"}, {}, op::read_filter_bw_hz(), {"MD0", "SH0"}, "2400"},
      {"10 vfo B tuning keeps A", ftdx10, {}, {},
       {op::set_vfo_frequency(Vfo::B, 7'074'000), op::set_frequency(14'000'000)},
       {"FB007074000", "FB", "FA014000000", "FA"}, "ok ok"},
      {"10 1e9", ftdx10, {}, {}, op::set_frequency(1'000'000'000), {},
       "argument out of range: frequency exceeds the model's Hz field"},
      {"10 smeter", ftdx10, {"SM0", "105"}, {}, op::read_smeter(), {"SM0"}, "-82.0000"},
      {"3000 tune", ftdx3000, {}, {}, op::set_frequency(14'074'000), {"FA14074000", "FA"}, "ok"},
      // A byte lost on a noisy line: an answer of another width than the model's field is never
      // a frequency, nor a read-back that says the set was refused; it is asked once more.
      {"3000 garbled read", ftdx3000, {}, {"FA", "FA1407400;"}, op::read_frequency(), {"FA", "FA"},
       "malformed frame: kenwood: frequency field of the wrong width"},
      {"3000 garbled read-back", ftdx3000, {}, {"FA", "FA1411000;"}, op::set_frequency(14'110'000),
       {"FA14110000", "FA", "FA"}, "malformed frame: kenwood: frequency field of the wrong width"},
      {"991 byte added", ft991a, {}, {"FA", "FA0140740000;"}, op::read_frequency(), {"FA", "FA"},
       "malformed frame: kenwood: frequency field of the wrong width"},
      {"3000 1e8", ftdx3000, {}, {}, op::set_frequency(100'000'000), {},
       "argument out of range: frequency exceeds the model's Hz field"},
      {"3000 split FT0", ftdx3000, {"FT", "0"}, {}, op::read_split(), {"FT"}, "false"},
      {"3000 split FT1", ftdx3000, {"FT", "1"}, {}, op::read_split(), {"FT"}, "true"},
      {"3000 split off", ftdx3000, {}, {}, op::set_split(false), {"FT2", "FT"}, "ok"},
      {"3000 narrow", ftdx3000, {"NA0", "1", "SH0", "05"}, {}, op::read_filter_bw_hz(), {"MD0", "NA0", "SH0"},
       "1100"},
      {"3000 1800 tie", ftdx3000, {}, {}, op::set_filter_bw_hz(usb, false, 1800), {"NA00", "SH009"}, "ok"},
  };
  for (const auto& c : cases) {
    // The driver remembers the VFO and the radio its registers, so a pair shared between rows
    // would let "10 vfo B then tune" send the next row's tuning to FB.
    test::DialectPipe p(c.model);
    p.set_values(c.values);
    // Values and scripts have to be in place before run, which is what makes the radio answer.
    p.script(c.scripts);
    EXPECT_EQ(p.run(c.op), c.expected) << c.label;
    // The log is filled by run, so it is read last. Both checks are EXPECT: a wrong outcome still
    // shows the commands that led to it, and later rows still run.
    EXPECT_EQ(p.radio.received(), c.sent) << c.label;
  }
}

// The widths come from a plain call on the driver, with no exchange awaited. A mode without widths
// to choose from gives an empty ladder, as FM on the Ft991a and AM on the Ftdx10 do.
TEST(NewcatDrivers, Ladders) {
  test::DialectPipe f991(DialectModel::Ft991a), f10(DialectModel::Ftdx10), f3000(DialectModel::Ftdx3000);
  using V = std::vector<std::uint32_t>;
  // Copies the returned range into a vector, so that it can be compared with a literal and printed
  // on failure.
  const auto ladder = [](Transceiver& t, CatMode m, bool d) {
    auto s = t.filter_bw_ladder(m, d);
    return V(s.begin(), s.end());
  };
  EXPECT_EQ(ladder(*f991.rig, CatMode::Usb, true), (V{300, 500, 1200, 2400, 3000}));
  EXPECT_EQ(ladder(*f991.rig, CatMode::Fm, false), V{});
  EXPECT_EQ(ladder(*f10.rig, CatMode::CwR, true), (V{50, 100, 250, 500, 1200, 2400}));
  EXPECT_EQ(ladder(*f10.rig, CatMode::Am, true), V{});
  // The same request gave the Ft991a a further step of 3000: a ladder depends on the model as well
  // as on the mode.
  EXPECT_EQ(ladder(*f3000.rig, CatMode::Usb, true), (V{300, 500, 1200, 2400}));
  EXPECT_EQ(ladder(*f3000.rig, CatMode::Lsb, false), (V{1800, 2100, 2400, 2700, 3000, 3200}));
}

// CW text takes two commands, KM5 with the text and then KY5 to play it. Time has to pass within
// the call, so the elapsed time is checked as well as the order.
TEST(NewcatDrivers, CwTextIsPlayedAfterTheMemoryIsWritten) {
  test::DialectPipe p(DialectModel::Ftdx10);
  auto waited = testing::run_with<base::Clock::duration>(p.clock, p.io,
                                                         [&]() -> asio::awaitable<base::Clock::duration> {
                                                           // Read from the clock the driver waits on; the wall
                                                           // clock would say nothing about its pause.
                                                           const auto start = p.clock.now();
                                                           auto sent = co_await p.rig->send_cw_text("cq test;");
                                                           EXPECT_TRUE(sent);
                                                           co_return p.clock.now() - start;
                                                         });
  // A lower bound, because it measures the whole call and not just the pause.
  EXPECT_GE(waited, 50ms);
  // A semicolon ends a command in this protocol, so it is dropped from the text; left in, it would
  // cut KM5 short.
  EXPECT_EQ(p.radio.received(), (Strings{"KM5CQ TEST", "KY5"}));
}

TEST(NewcatDrivers, UnsolicitedFrequencyFramesBecomeEvents) {
  test::DialectPipe p(DialectModel::Ft991a);
  // Subscribed before the bytes are written, so that no event can be published while nobody
  // listens.
  auto events = p.rig->subscribe_events();
  testing::run_with<void>(p.clock, p.io, [&]() -> asio::awaitable<void> {
    // A bare FA, and one with a digit lost on the line.
    const std::string text = "FA;FA01407400;FB007074000;";
    const Bytes junk(text.begin(), text.end());
    (void)co_await p.far->write(junk);  // the pipe's far end: as if the radio sent them
    // Waits one second at most, so a driver that publishes nothing fails the test instead of
    // hanging it.
    auto first = co_await events.recv_for(1s, p.clock);
    // The ASSERT macros of gtest leave with a plain return, which a coroutine may not contain. The
    // check also guards the dereference below.
    CO_ASSERT_TRUE(first);
    // The value comes from the last of the three frames. Its being the first event shows that the
    // two frames ahead of it published nothing and did not stop the reader.
    EXPECT_EQ(*first, (CatEvent{CatEvent::Frequency{7'074'000}}));
    EXPECT_FALSE(events.try_recv()) << "the bare and the garbled FA frames give nothing";
  });
}

// A missing answer must cost a bounded time and leave the driver usable. The times can be compared
// exactly because they come from the pipe's clock, and they would grow if a query that timed out
// were sent again.
TEST(NewcatDrivers, SilentRadioTimesOutAndRecovers) {
  test::DialectPipe p(DialectModel::Ftdx3000);
  testing::run_with<void>(p.clock, p.io, [&]() -> asio::awaitable<void> {
    p.radio.set_silent(true);
    for (int i = 0; i < 2; ++i) {
      // Taken anew in each round, so the second figure does not include the first wait.
      const auto start = p.clock.now();
      auto hz = co_await p.rig->read_frequency();
      EXPECT_EQ(outcome(hz), "timed out waiting for reply");
      // The second waits first for the first's late answer (its grace after the limit).
      EXPECT_EQ(p.clock.now() - start, i == 0 ? 500ms : 1000ms);
    }
    // A different command, so the timeout is shown not to be tied to FA. It also leaves an overdue
    // answer that the next read has to get past.
    auto awaited = co_await p.rig->read_mode();
    EXPECT_EQ(outcome(std::move(awaited)), "timed out waiting for reply");
    p.radio.set_silent(false);
    auto awaited_2 = co_await p.rig->read_frequency();
    // This is the frequency the simulator starts with. Getting it shows that the answer is matched
    // to the new query and not to the mode read that timed out.
    EXPECT_EQ(outcome(std::move(awaited_2)), "14074000");
  });
}

// Every set read back from the simulated radio on a pseudo-terminal, in real time.
TEST(NewcatDriversOnPty, RoundTrips) {
  for (auto model : {DialectModel::Ft991a, DialectModel::Ftdx10, DialectModel::Ftdx3000}) {
    // The order matters: a read checks the set before it, and the mode is put to USB with data
    // before the 1200 width is read back, since the chart depends on the mode. RF gain 0.5 comes
    // back as 0.5020 because it is held as 128 of 255. The power reading 0.3922 is 100 / 255.
    // After the swap, VFO B holds the 21074000 that was set just before.
    std::vector<test::Step> steps = {
        {op::set_mode(CatMode::Usb, true), "ok"},
        {op::read_mode(), "1/0/true"},
        {op::set_split(true), "ok"},
        {op::read_split(), "true"},
        {op::set_split(false), "ok"},
        {op::read_split(), "false"},
        {op::set_ptt(true), "ok"},
        {op::read_ptt(), "true"},
        {op::set_ptt(false), "ok"},
        {op::read_ptt(), "false"},
        {op::read_meter(MeterKind::Power), "0.3922"},
        {op::set_level(LevelKind::RfGain, 0.5f), "ok"},
        {op::read_level(LevelKind::RfGain), "0.5020"},
        {op::set_function(FunctionKind::Vox, 1), "ok"},
        {op::read_function(FunctionKind::Vox), "1"},
        {op::set_filter_bw_hz(CatMode::Usb, true, 1200), "ok"},
        {op::read_filter_bw_hz(), "1200"},
        {op::set_frequency(21'074'000), "ok"},
        {op::read_frequency(), "21074000"},
        {op::vfo_swap(), "ok"},
        {op::read_vfo_frequency(Vfo::B), "21074000"},
    };
    // The Ft991a is left out because its driver sends nothing for set_vfo(B) and still reports A,
    // as the table shows.
    if (model != DialectModel::Ft991a) {
      steps.push_back({op::set_vfo(Vfo::B), "ok"});
      steps.push_back({op::read_vfo(), "B"});
      // Reads through the selected VFO, so it must give the value the swap put into B.
      steps.push_back({op::read_frequency(), "21074000"});
    }
    testing::Pty pty;
    testing::DialectRadioSim radio(test::dialect(model));
    // The simulator has to sit on the master end before the transport opens the other end and
    // commands begin to flow.
    radio.attach(pty.master());
    const auto label = static_cast<int>(model);
    Strings got;
    // The closure is called at once, and its coroutine reaches the captures through it. The
    // temporary lives until the end of this full expression, so run_awaitable has to finish the
    // coroutine before it returns.
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto opened = co_await KenwoodTransport::open(pty.slave_path(), 38400, test::no_lines());
      CO_ASSERT_TRUE(opened);
      auto ex = co_await asio::this_coro::executor;
      auto rig = test::make_driver(model, ex, *opened, base::default_clock());
      // The cast is unchecked: it holds only as long as make_driver returns a NewcatDriver for the
      // models in this loop.
      auto& cat = static_cast<NewcatDriver&>(*rig).state();
      // Runs ahead of the steps, while the AI register is checked after them, so a step that
      // switched it on again would show too.
      auto awaited = co_await yaesu_newcat::disable_auto_info(cat);
      EXPECT_TRUE(awaited);
      got = co_await test::outcomes(*rig, test::calls_of(steps));
      if (model == DialectModel::Ftdx10) {
        // One real-time run of the reply limit, and the radio answering again.
        radio.set_silent(true);
        const auto start = std::chrono::steady_clock::now();
        auto awaited = co_await rig->read_smeter();
        EXPECT_EQ(outcome(std::move(awaited)), "timed out waiting for reply");
        // Leaves 10 ms of slack below the 500 ms limit. There is no upper bound, since a busy
        // machine can stretch real time.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 490ms);
        radio.set_silent(false);
        auto awaited_2 = co_await rig->read_smeter();
        EXPECT_EQ(outcome(std::move(awaited_2)), "-73.0000");
      }
    }());
    // Adds the model's number to failures reported from inside expect_outcomes, which is given no
    // label.
    SCOPED_TRACE(label);
    test::expect_outcomes(steps, got);
    EXPECT_EQ(radio.value("AI"), "0") << label;
  }
}

}  // namespace
}  // namespace corvat::cat::radios_newcat_test
