/*
 * Checks the G90 driver by the CI-V frames it sends and by what it makes of the answers. Most
 * cases run on test::CivPipe, where a scripted answer replaces the simulator's own, so refusals,
 * lost answers and malformed replies can be produced at will. One test follows the driver's memory
 * of whether the radio knows the data-mode command. The last runs a sequence over a
 * pseudo-terminal, where state builds up from step to step.
 */
#include <cmath>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "corvat/cat/radios/xiegu.hpp"
#include "driver_outcome.hpp"
#include "driver_rig.hpp"

namespace corvat::cat::radios_g90_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::hex_frames;
using testing::SimBytes;
namespace op = test::op;

// A script is keyed by command and subcommand, with -1 for a command that has no subcommand, and
// holds the whole answer frame. Empty bytes mean that the radio stays silent, as in "data set
// times out". `sent` holds complete frames in hex, addresses included.
struct OpCase {
  const char* label;
  test::CivPipe::Scripts scripts;
  test::Calls op;
  std::vector<std::string> sent;
  std::string expected;
};

// Wraps a body as a frame from the radio (0x70) to the controller (0xE0), between the FE FE
// preamble and the closing FD. A body of FA alone is the radio's refusal.
SimBytes answer(std::initializer_list<std::uint8_t> body) {
  SimBytes out{0xFE, 0xFE, 0xE0, 0x70};
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(0xFD);
  return out;
}

TEST(G90, CommandsOnTheWire) {
  // A filter width is sent as one of three slots. For USB, 2000 picks slot 2, while 2100, halfway
  // between two slots, picks slot 1; 0 and 100000 are not refused but go to slots 2 and 3. Level
  // numbers are BCD: 03 00 is 300, above the full scale of 255, and reads as 1.0, while a set of
  // 1.7 goes out as 02 55 and NaN as 00 00. The highest tunable value fills five BCD bytes with
  // 99, and one more hertz is refused before sending.
  const std::vector<OpCase> cases = {
      {"read freq", {}, op::read_frequency(), {"FE FE 70 E0 03 FD"}, "14074000"},
      {"tune max", {}, op::set_frequency(9'999'999'999), {"FE FE 70 E0 05 99 99 99 99 99 FD"}, "ok"},
      {"tune over", {}, op::set_frequency(10'000'000'000), {},
       "argument out of range: frequency exceeds 10-digit BCD"},
      {"usb data", {}, op::set_mode(CatMode::Usb, true), {"FE FE 70 E0 06 01 FD", "FE FE 70 E0 1A 06 01 01 FD"},
       "ok"},
      {"data set times out", {{{0x1A, 0x06}, {}}}, op::set_mode(CatMode::Usb, true),
       {"FE FE 70 E0 06 01 FD", "FE FE 70 E0 1A 06 01 01 FD"}, "ok"},
      {"rtty", {{{0x04, -1}, answer({0x04, 0x04, 0x01})}}, op::read_filter_bw_hz(), {"FE FE 70 E0 04 FD"},
       "operation not supported by this radio: read_filter_bw_hz (mode)"},
      {"no slot", {{{0x04, -1}, answer({0x04, 0x01})}}, op::read_filter_bw_hz(), {"FE FE 70 E0 04 FD"},
       "malformed frame: g90: mode reply has no filter byte"},
      {"slot 4", {{{0x04, -1}, answer({0x04, 0x01, 0x04})}}, op::read_filter_bw_hz(), {"FE FE 70 E0 04 FD"},
       "malformed frame: g90: filter slot outside FIL1..FIL3"},
      {"ssb 2100 tie", {}, op::set_filter_bw_hz(CatMode::Usb, false, 2100), {"FE FE 70 E0 06 01 01 FD"}, "ok"},
      {"ssb 2000", {}, op::set_filter_bw_hz(CatMode::Usb, false, 2000), {"FE FE 70 E0 06 01 02 FD"}, "ok"},
      {"ssb 0", {}, op::set_filter_bw_hz(CatMode::Lsb, false, 0), {"FE FE 70 E0 06 00 02 FD"}, "ok"},
      {"ssb 100000", {}, op::set_filter_bw_hz(CatMode::Usb, true, 100000), {"FE FE 70 E0 06 01 03 FD"}, "ok"},
      {"fm 8500 tie", {}, op::set_filter_bw_hz(CatMode::Fm, false, 8500), {"FE FE 70 E0 06 05 01 FD"}, "ok"},
      {"other", {}, op::set_filter_bw_hz(CatMode::other(4), false, 8500), {},
       "operation not supported by this radio: set_filter_bw_hz (mode)"},
      {"read_vfo", {}, op::read_vfo(), {}, "A"},
      {"alc", {}, op::read_meter(MeterKind::Alc), {}, "operation not supported by this radio: read_meter (this kind)"},
      {"rf gain", {}, op::read_level(LevelKind::RfGain), {},
       "operation not supported by this radio: read_level (this kind)"},
      {"monitor set", {}, op::set_level(LevelKind::Monitor, 0.5f), {},
       "operation not supported by this radio: set_level (this kind)"},
      {"nr", {}, op::read_function(FunctionKind::NoiseReduction), {},
       "operation not supported by this radio: read_function (this kind)"},
      {"power 300", {{{0x14, 0x0A}, answer({0x14, 0x0A, 0x03, 0x00})}}, op::read_level(LevelKind::Power),
       {"FE FE 70 E0 14 0A FD"}, "1.0000"},
      {"af 1.7", {}, op::set_level(LevelKind::AfGain, 1.7f), {"FE FE 70 E0 14 01 02 55 FD"}, "ok"},
      {"af -0.2", {}, op::set_level(LevelKind::AfGain, -0.2f), {"FE FE 70 E0 14 01 00 00 FD"}, "ok"},
      {"af nan", {}, op::set_level(LevelKind::AfGain, std::nanf("")), {"FE FE 70 E0 14 01 00 00 FD"}, "ok"},
      {"smeter 0", {{{0x15, 0x02}, answer({0x15, 0x02, 0x00, 0x00})}}, op::read_smeter(), {"FE FE 70 E0 15 02 FD"},
       "-127.0000"},
      {"smeter 120", {{{0x15, 0x02}, answer({0x15, 0x02, 0x01, 0x20})}}, op::read_smeter(),
       {"FE FE 70 E0 15 02 FD"}, "-79.0000"},
      {"smeter 300", {{{0x15, 0x02}, answer({0x15, 0x02, 0x03, 0x00})}}, op::read_smeter(),
       {"FE FE 70 E0 15 02 FD"}, "-10.0000"},
  };
  for (const auto& c : cases) {
    test::CivPipe p(test::CivModel::G90);
    p.script(c.scripts);
    EXPECT_EQ(p.run(c.op), c.expected) << c.label;
    EXPECT_EQ(hex_frames(p.radio.received()), c.sent) << c.label;
  }
}

// The driver can learn the refusal on either path: from an FA answer while setting a mode, or from
// silence while reading one. Neither fails the operation, and the mode is reported without the
// data flag. From then on 1A 06 is left out, so asking for LSB with data sends just 06 00.
TEST(G90, DataModeCommandIsDroppedOnceRefused) {
  for (bool nak : {false, true}) {
    test::CivPipe p(test::CivModel::G90);
    p.radio.script(0x1A, 0x06, nak ? answer({0xFA}) : SimBytes{});
    if (nak) {
      EXPECT_EQ(p.run(op::set_mode(CatMode::Usb, true)), "ok");
    } else {
      EXPECT_EQ(p.run(op::read_mode()), "1/0/false");
    }
    EXPECT_EQ(p.driver<G90>().data_mode_support(), G90::DataModeSupport::Refused);
    // Drops the frames of the first attempt, which did include 1A 06, so that the comparison below
    // sees only what follows the refusal.
    p.radio.clear_received();
    EXPECT_EQ(p.run({op::read_mode(), op::set_mode(CatMode::Lsb, true)}), "1/0/false ok");
    EXPECT_EQ(hex_frames(p.radio.received()), (std::vector<std::string>{"FE FE 70 E0 04 FD", "FE FE 70 E0 06 00 FD"}))
        << "nak " << nak;
  }
}

TEST(G90, SilentRadioTimesOutAndRecovers) {
  test::CivPipe p(test::CivModel::G90);
  // A silent read must fail without blocking the driver: once the radio is back, the same
  // operation has to get its own answer.
  auto got = p.silent_then_back(op::read_split());
  EXPECT_EQ(got.silent, test::Strings(2, "timed out waiting for reply"));
  // The second waits first for the first's late answer (its grace after the limit), then its own limit.
  EXPECT_EQ(got.waited, (std::vector<base::Clock::duration>{500ms, 1000ms}));
  EXPECT_EQ(got.after, "false");
}

TEST(G90OnPty, RoundTrips) {
  // Setting A's frequency while B is selected must leave B selected, hence the second read_vfo.
  // Some readings differ from what was set because the radio's steps are coarser: squelch 0.5
  // becomes 128 of 255 and reads 0.5020, and a CW width of 300 reads back as 250, the width of the
  // slot chosen. SWR 0.1961 is 50 / 255.
  const std::vector<test::Step> steps = {
      {op::set_frequency(7'074'000), "ok"},
      {op::read_frequency(), "7074000"},
      {op::set_mode(CatMode::Usb, true), "ok"},
      {op::read_mode(), "1/0/true"},
      {op::set_vfo(Vfo::B), "ok"},
      {op::read_vfo(), "B"},
      {op::set_vfo_frequency(Vfo::A, 3'573'000), "ok"},
      {op::read_vfo(), "B"},
      {op::set_split(true), "ok"},
      {op::read_split(), "true"},
      {op::set_ptt(true), "ok"},
      {op::read_ptt(), "true"},
      {op::read_meter(MeterKind::Swr), "0.1961"},
      {op::set_level(LevelKind::Squelch, 0.5f), "ok"},
      {op::read_level(LevelKind::Squelch), "0.5020"},
      {op::set_function(FunctionKind::SpeechProcessor, 1), "ok"},
      {op::read_function(FunctionKind::SpeechProcessor), "1"},
      {op::set_filter_bw_hz(CatMode::Cw, false, 300), "ok"},
      {op::read_filter_bw_hz(), "250"},
  };
  testing::Pty pty;
  // With echo and transceive on, the driver's own frames and unrequested ones share the line with
  // the replies, and the driver must not take either for an answer.
  testing::CivRadioSim radio({.address = 0x70, .echo = true, .transceive = true});
  testing::keep_g90_settings(radio);
  radio.attach(pty.master());
  test::Strings got;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto civ = co_await CivTransport::open(pty.slave_path(), 19200, 0x70, false, false, test::no_lines());
    // Leaves the coroutine on failure, since `*civ` below needs a value; `got` then stays empty.
    CO_ASSERT_TRUE(civ);
    auto executor = co_await asio::this_coro::executor;
    auto rig = std::make_shared<G90>(executor, std::move(*civ));
    got = co_await test::outcomes(*rig, test::calls_of(steps));
  }());
  test::expect_outcomes(steps, got);
}

}  // namespace
}  // namespace corvat::cat::radios_g90_test
