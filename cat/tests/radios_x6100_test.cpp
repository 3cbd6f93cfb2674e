/*
 * Drives the X6100 driver through tuning, VFO, filter, level and meter operations and compares
 * both the bytes it sends and the outcome it reports. The table test uses an in-process pipe whose
 * radio can be given scripted replies, so malformed and unusual answers are tried one at a time.
 * Smaller tests cover filter index widths and the waiting times when the radio stays silent. The
 * last test runs over a pseudo-terminal against a simulated radio, where values set are read back
 * and a frequency event must arrive.
 */
#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "corvat/cat/radios/xiegu.hpp"
#include "driver_outcome.hpp"
#include "driver_rig.hpp"

namespace corvat::cat::radios_x6100_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::hex_frames;
using testing::SimBytes;
namespace op = test::op;

struct OpCase {
  const char* label;
  // Replies that replace the pipe radio's own, keyed by the command byte and the byte after it; -1
  // is the key for a query such as 07 that has no second byte.
  test::CivPipe::Scripts scripts;
  test::Calls op;
  // Frames in the order they must be sent; an empty list demands that the operation is refused
  // before anything is written.
  std::vector<std::string> sent;
  std::string expected;
};

// Frames a reply from the radio (A4) to the controller (E0), so the body starts at the command
// byte: {07, 01} becomes FE FE E0 A4 07 01 FD.
SimBytes answer(std::initializer_list<std::uint8_t> body) {
  SimBytes out{0xFE, 0xFE, 0xE0, 0xA4};
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(0xFD);
  return out;
}

// BCD pairs go out lowest first: 14074000 Hz is 0014074000 in ten digits, sent as 00 40 07 14 00.
// The byte after 25 is relative, 00 for the active VFO and 01 for the other, which is why 07 is
// asked first. USB 2400 Hz lies midway between index 28 (2350 Hz) and 29 (2450 Hz) and takes 28,
// or 1C. Power 0.34 goes out as 77, which matches 0.3 × 255 = 76.5 rounded up, not 0.34 × 255 =
// 86.7.
TEST(X6100, CommandsOnTheWire) {
  const std::vector<OpCase> cases = {
      {"tune", {}, op::set_frequency(14'074'000), {"FE FE A4 E0 05 00 40 07 14 00 FD"}, "ok"},
      {"usb data", {}, op::set_mode(CatMode::Usb, true), {"FE FE A4 E0 1A 06 01 01 FD"}, "ok"},
      {"mode cw-r", {{{0x1A, 0x06}, answer({0x1A, 0x06, 0x07, 0x00})}}, op::read_mode(),
       {"FE FE A4 E0 1A 06 FD"}, "5/0/false"},
      {"mode other data", {{{0x1A, 0x06}, answer({0x1A, 0x06, 0x04, 0x01})}}, op::read_mode(),
       {"FE FE A4 E0 1A 06 FD"}, "6/4/true"},
      {"mode short", {{{0x1A, 0x06}, answer({0x1A, 0x06, 0x01})}}, op::read_mode(), {"FE FE A4 E0 1A 06 FD"},
       "malformed frame: mode reply too short"},
      {"vfo B while A", {}, op::set_vfo_frequency(Vfo::B, 7'100'000),
       {"FE FE A4 E0 07 FD", "FE FE A4 E0 25 01 00 00 10 07 00 FD"}, "ok"},
      {"vfo B while B", {{{0x07, -1}, answer({0x07, 0x01})}}, op::set_vfo_frequency(Vfo::B, 7'100'000),
       {"FE FE A4 E0 07 FD", "FE FE A4 E0 25 00 00 00 10 07 00 FD"}, "ok"},
      {"vfo over", {}, op::set_vfo_frequency(Vfo::B, 10'000'000'000), {},
       "argument out of range: frequency exceeds 10-digit BCD"},
      {"vfo reply bad", {{{0x07, -1}, answer({0x07, 0x02})}}, op::read_vfo(), {"FE FE A4 E0 07 FD"},
       "malformed frame: VFO reply not A/B"},
      {"read A", {{{0x25, 0x00}, answer({0x25, 0x00, 0x00, 0x40, 0x07, 0x14, 0x00})}},
       op::read_vfo_frequency(Vfo::A), {"FE FE A4 E0 07 FD", "FE FE A4 E0 25 00 FD"}, "14074000"},
      {"read A short reply", {{{0x25, 0x00}, answer({0x25, 0x00, 0x00, 0x40, 0x07, 0x14})}},
       op::read_vfo_frequency(Vfo::A), {"FE FE A4 E0 07 FD", "FE FE A4 E0 25 00 FD"},
       "malformed frame: cmd 0x25 freq reply layout"},
      {"usb 2400 tie", {}, op::set_filter_bw_hz(CatMode::Usb, false, 2400), {"FE FE A4 E0 1A 03 1C FD"}, "ok"},
      {"cw 500 tie", {}, op::set_filter_bw_hz(CatMode::Cw, false, 500), {"FE FE A4 E0 1A 03 09 FD"}, "ok"},
      {"am 6000", {}, op::set_filter_bw_hz(CatMode::Am, false, 6000), {"FE FE A4 E0 1A 03 1E FD"}, "ok"},
      {"am 9000", {}, op::set_filter_bw_hz(CatMode::Am, false, 9000), {"FE FE A4 E0 1A 03 22 FD"}, "ok"},
      {"other", {}, op::set_filter_bw_hz(CatMode::other(9), false, 9000), {},
       "operation not supported by this radio: set_filter_bw_hz (mode)"},
      {"index 20 usb", {{{0x1A, 0x03}, answer({0x1A, 0x03, 0x14})}}, op::read_filter_bw_hz(),
       {"FE FE A4 E0 1A 03 FD", "FE FE A4 E0 1A 06 FD"}, "1550"},
      {"power steps", {}, op::set_level(LevelKind::Power, 0.34f), {"FE FE A4 E0 14 0A 00 77 FD"}, "ok"},
      {"af full", {}, op::set_level(LevelKind::AfGain, 1.0f), {"FE FE A4 E0 14 01 02 55 FD"}, "ok"},
      {"monitor set", {}, op::set_level(LevelKind::Monitor, 1.0f), {},
       "operation not supported by this radio: set_level (this kind)"},
      {"monitor read", {}, op::read_level(LevelKind::Monitor), {"FE FE A4 E0 14 15 FD"}, "0.5020"},
      {"swr full", {{{0x15, 0x12}, answer({0x15, 0x12, 0x02, 0x55})}}, op::read_meter(MeterKind::Swr),
       {"FE FE A4 E0 15 12 FD"}, "1.0000"},
      {"vox set", {}, op::set_function(FunctionKind::Vox, 1), {},
       "operation not supported by this radio: set_function (this kind)"},
      {"vox read", {}, op::read_function(FunctionKind::Vox), {"FE FE A4 E0 16 46 FD"}, "0"},
      {"smeter 0", {{{0x15, 0x02}, answer({0x15, 0x02, 0x00, 0x00})}}, op::read_smeter(), {"FE FE A4 E0 15 02 FD"},
       "-127.0000"},
      {"smeter 60", {{{0x15, 0x02}, answer({0x15, 0x02, 0x00, 0x60})}}, op::read_smeter(),
       {"FE FE A4 E0 15 02 FD"}, "-97.0000"},
  };
  for (const auto& c : cases) {
    test::CivPipe p(test::CivModel::X6100);
    p.script(c.scripts);
    EXPECT_EQ(p.run(c.op), c.expected) << c.label;
    EXPECT_EQ(hex_frames(p.radio.received()), c.sent) << c.label;
  }
}

// The same index means a different width in another mode: 20 is 4100 Hz in FM here and 1550 Hz in
// USB in the table above, so reading a width takes the mode (1A 06) as well as the index (1A 03).
// USB widths from index 5 fit 50 Hz plus 100 Hz a step: 50 + 15 × 100 = 1550.
TEST(X6100, FilterIndexWidths) {
  EXPECT_EQ(x6100::filter_index_hz(CatMode::Usb, 4), 225u);
  EXPECT_EQ(x6100::filter_index_hz(CatMode::Usb, 5), 50u);
  EXPECT_EQ(x6100::filter_index_hz(CatMode::Cw, 34), 2950u);
  EXPECT_EQ(x6100::filter_index_hz(CatMode::Fm, 20), 4100u);
}

TEST(X6100, SilentRadioTimesOutAndRecovers) {
  test::CivPipe p(test::CivModel::X6100);
  auto got = p.silent_then_back(op::read_mode());
  EXPECT_EQ(got.silent, test::Strings(2, "timed out waiting for reply"));
  // The second waits first for the first's late answer (its grace after the limit), then its own limit.
  EXPECT_EQ(got.waited, (std::vector<base::Clock::duration>{500ms, 1000ms}));
  EXPECT_EQ(got.after, "1/0/false");
}

TEST(X6100OnPty, RoundTrips) {
  const std::vector<test::Step> first = {
      {op::set_frequency(7'074'000), "ok"},
      {op::read_frequency(), "7074000"},
  };
  // Order matters: B is made active before VFO A is set and read, which takes the inactive-VFO
  // path. The values survive conversion unchanged: squelch 0.2 is exactly 51 of 255, and 2750 Hz
  // is exactly index 32 (50 + 27 × 100), whereas 2400 would come back as 2350.
  const std::vector<test::Step> rest = {
      {op::set_mode(CatMode::Lsb, true), "ok"},
      {op::read_mode(), "0/0/true"},
      {op::set_vfo(Vfo::B), "ok"},
      {op::read_vfo(), "B"},
      {op::set_vfo_frequency(Vfo::A, 3'573'000), "ok"},
      {op::read_vfo_frequency(Vfo::A), "3573000"},
      {op::set_split(true), "ok"},
      {op::read_split(), "true"},
      {op::set_ptt(true), "ok"},
      {op::read_ptt(), "true"},
      {op::read_meter(MeterKind::Alc), "0.1961"},
      {op::set_level(LevelKind::Squelch, 0.2f), "ok"},
      {op::read_level(LevelKind::Squelch), "0.2000"},
      {op::set_function(FunctionKind::NoiseReduction, 1), "ok"},
      {op::read_function(FunctionKind::NoiseReduction), "1"},
      {op::set_filter_bw_hz(CatMode::Lsb, true, 2750), "ok"},
      {op::read_filter_bw_hz(), "2750"},
  };
  testing::Pty pty;
  testing::CivRadioSim radio({.address = 0xA4, .echo = false, .transceive = true});
  testing::keep_x6100_settings(radio);
  radio.attach(pty.master());
  test::Strings got_first, got_rest;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto civ = co_await CivTransport::open(pty.slave_path(), 19200, 0xA4, true, true, test::no_lines());
    CO_ASSERT_TRUE(civ);
    auto executor = co_await asio::this_coro::executor;
    auto rig = std::make_shared<X6100>(executor, std::move(*civ));
    // Subscribed before the first tune, so the event it triggers cannot be published before there
    // is a receiver.
    auto events = rig->subscribe_events();
    got_first = co_await test::outcomes(*rig, test::calls_of(first));
    auto event = co_await events.recv_for(2s);
    CO_ASSERT_TRUE(event);
    EXPECT_EQ(*event, (CatEvent{CatEvent::Frequency{7'074'000}}));
    got_rest = co_await test::outcomes(*rig, test::calls_of(rest));
  }());
  test::expect_outcomes(first, got_first);
  test::expect_outcomes(rest, got_rest);
}

}  // namespace
}  // namespace corvat::cat::radios_x6100_test
