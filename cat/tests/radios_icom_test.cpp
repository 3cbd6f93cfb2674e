/*
 * Checks the IcomStock driver by the commands it sends, the answers it accepts and the bytes it
 * writes to wake a radio. A table of cases runs over test::CivPipe with scripted answers, and
 * separate tests cover the network audio handover and a silent radio. The pseudo-terminal tests
 * open the driver as a serial user would: one runs a long sequence and waits for a frequency
 * event, the other has no radio at all and reads the raw bytes from the master end.
 */
#include <poll.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "corvat/cat/radios/icom.hpp"
#include "driver_outcome.hpp"
#include "driver_rig.hpp"

namespace corvat::cat::radios_icom_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::outcome;
using testing::SimBytes;
namespace op = test::op;

// The command and data of every frame the radio received ("05 00 40 07 14 00").
std::vector<std::string> commands(const std::vector<SimBytes>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) {
    std::string text;
    // Skips the four bytes of preamble and addresses and stops before the closing FD, so FE FE 94
    // E0 07 01 FD becomes "07 01". Writing the bound as i + 1 < size, not i < size - 1, keeps it
    // from wrapping round on an empty frame, which gives empty text.
    for (std::size_t i = 4; i + 1 < f.size(); ++i) text += fmt::format("{}{:02X}", i == 4 ? "" : " ", f[i]);
    out.push_back(text);
  }
  return out;
}

// In `scripts`, -1 stands for no subcommand and an empty answer for silence. `sent` leaves out
// preamble, addresses and FD.
struct OpCase {
  const char* label;
  test::CivPipe::Scripts scripts;  // raw answer frames
  test::Calls op;
  std::vector<std::string> sent;
  std::string expected;
};

// Builds an answer from the radio at 0x94 to the controller at 0xE0.
SimBytes frame(std::initializer_list<std::uint8_t> body) {
  SimBytes out{0xFE, 0xFE, 0xE0, 0x94};
  out.insert(out.end(), body.begin(), body.end());
  out.push_back(0xFD);
  return out;
}

// Command 25 addresses a VFO relative to the selected one: B is 25 01 while A is selected and 25
// 00 after B has been. Frequencies are BCD with the lowest pair first, so 14074000 is 00 40 07 14
// 00, and a reply one byte short is malformed. Setting data mode on also writes a filter number,
// so the driver reads 1A 06 first and sends the same filter back, or 1 if the reply has none.
// Switching data off needs no such read.
TEST(IcomStock, CommandsOnTheWire) {
  // Widths travel as a BCD index whose meaning depends on the mode, so a read asks for the mode as
  // well. In USB, index 28 is 2400 Hz, 2450 rounds up to 29 and 5000 stops at 40; in AM, 300 gives
  // 1 and 20000 stops at 49. The scope frame carries half the span: 7500 lies between spans of
  // 5000 and 10000, the smaller wins, and 2500 is sent. The scope is switched on with 10 before 11
  // and off in the reverse order.
  const std::vector<OpCase> cases = {
      {"tune max", {}, op::set_frequency(9'999'999'999), {"05 99 99 99 99 99"}, "ok"},
      {"tune over", {}, op::set_frequency(10'000'000'000), {},
       "argument out of range: frequency exceeds 10-digit BCD"},
      {"other vfo", {}, op::set_vfo_frequency(Vfo::B, 14'074'000), {"25 01 00 40 07 14 00"}, "ok"},
      {"other vfo after select",
       {},
       {op::set_vfo(Vfo::B), op::set_vfo_frequency(Vfo::B, 14'074'000), op::read_vfo()},
       {"07 01", "25 00 00 40 07 14 00"},
       "ok ok B"},
      {"0x25 layout", {{{0x25, 0x01}, frame({0x25, 0x01, 0x00, 0x40, 0x07, 0x14})}}, op::read_vfo_frequency(Vfo::B),
       {"25 01"}, "malformed frame: cmd 0x25 freq reply layout"},
      {"rtty", {{{0x04, -1}, frame({0x04, 0x04, 0x01})}}, op::read_mode(), {"04", "1A 06"}, "6/4/false"},
      {"rtty width", {{{0x04, -1}, frame({0x04, 0x04, 0x01})}}, op::read_filter_bw_hz(), {"1A 03", "04", "1A 06"},
       "operation not supported by this radio: read_filter_bw_hz (mode)"},
      {"data D2", {{{0x1A, 0x06}, frame({0x1A, 0x06, 0x02, 0x01})}}, op::read_mode(), {"04", "1A 06"}, "1/0/true"},
      {"data bare", {{{0x1A, 0x06}, frame({0x1A, 0x06})}}, op::read_mode(), {"04", "1A 06"}, "1/0/false"},
      // A lost or refused data-mode read still reports the mode read, without the data flag.
      {"data unanswered", {{{0x1A, 0x06}, {}}}, op::read_mode(), {"04", "1A 06"}, "1/0/false"},
      {"data refused", {{{0x1A, 0x06}, frame({0xFA})}}, op::read_mode(), {"04", "1A 06"}, "1/0/false"},
      {"set data keeps filter", {{{0x1A, 0x06}, frame({0x1A, 0x06, 0x01, 0x03})}}, op::set_mode(CatMode::Usb, true),
       {"06 01", "1A 06", "1A 06 01 03"}, "ok"},
      {"set data, no filter in reply", {{{0x1A, 0x06}, frame({0x1A, 0x06, 0x01})}}, op::set_mode(CatMode::Usb, true),
       {"06 01", "1A 06", "1A 06 01 01"}, "ok"},
      {"set other", {}, op::set_mode(CatMode::other(0x04), false), {"06 04", "1A 06 00"}, "ok"},
      {"width usb", {{{0x1A, 0x03}, frame({0x1A, 0x03, 0x28})}}, op::read_filter_bw_hz(), {"1A 03", "04", "1A 06"},
       "2400"},
      {"width bad bcd", {{{0x1A, 0x03}, frame({0x1A, 0x03, 0x1A})}}, op::read_filter_bw_hz(), {"1A 03"},
       "malformed frame: BCD-BE non-decimal nibble"},
      {"set 2450", {}, op::set_filter_bw_hz(CatMode::Usb, false, 2450), {"1A 03 29"}, "ok"},
      {"set 5000", {}, op::set_filter_bw_hz(CatMode::Usb, false, 5000), {"1A 03 40"}, "ok"},
      {"set am 300", {}, op::set_filter_bw_hz(CatMode::Am, false, 300), {"1A 03 01"}, "ok"},
      {"set am 20000", {}, op::set_filter_bw_hz(CatMode::Am, false, 20000), {"1A 03 49"}, "ok"},
      {"set fm", {}, op::set_filter_bw_hz(CatMode::Fm, false, 20000), {},
       "operation not supported by this radio: set_filter_bw_hz (mode)"},
      {"span tie", {}, op::set_scope_span(7500), {"27 15 00 25 00 00 00"}, "ok"},
      {"span 0", {}, op::set_scope_span(0), {"27 15 00 25 00 00 00"}, "ok"},
      {"span max", {}, op::set_scope_span(3'000'000), {"27 15 00 00 50 00 00"}, "ok"},
      {"scope on", {}, op::set_scope(true), {"27 10 01", "27 11 01"}, "ok"},
      {"scope off", {}, op::set_scope(false), {"27 11 00", "27 10 00"}, "ok"},
      {"power level", {}, op::set_level(LevelKind::Power, 0.5f), {"14 0A 01 28"}, "ok"},
      {"level 300", {{{0x14, 0x01}, frame({0x14, 0x01, 0x03, 0x00})}}, op::read_level(LevelKind::AfGain), {"14 01"},
       "1.0000"},
      {"smeter 120", {{{0x15, 0x02}, frame({0x15, 0x02, 0x01, 0x20})}}, op::read_smeter(), {"15 02"}, "-73.0000"},
      {"smeter 0", {{{0x15, 0x02}, frame({0x15, 0x02, 0x00, 0x00})}}, op::read_smeter(), {"15 02"}, "-127.0000"},
      {"smeter 45", {{{0x15, 0x02}, frame({0x15, 0x02, 0x00, 0x45})}}, op::read_smeter(), {"15 02"}, "-103.0000"},
      {"cw 65", {}, op::send_cw_text(std::string(65, 'a')),
       {"17" + std::string(30 * 3, ' '), "17" + std::string(30 * 3, ' '), "17" + std::string(5 * 3, ' ')}, "ok"},
      {"cw empty", {}, op::send_cw_text(""), {}, "ok"},
      {"split empty", {{{0x0F, -1}, frame({0x0F})}}, op::read_split(), {"0F"}, "malformed frame: split reply empty"},
      {"power off, no preamble", {}, op::set_power(false), {"18 00"}, "ok"},
  };
  for (const auto& c : cases) {
    // Starts from an untouched driver, which matters because the selected VFO is remembered:
    // read_vfo answers B in the select case without sending a command.
    test::CivPipe p(test::CivModel::Ic7300);
    p.script(c.scripts);
    EXPECT_EQ(p.run(c.op), c.expected) << c.label;
    auto sent = commands(p.radio.received());
    // This case's `sent` column only shows the shape and is not compared. The 65 characters must
    // leave as 30 + 30 + 5, and each 'a' goes out as 41, a capital A.
    if (std::string_view(c.label).starts_with("cw 65")) {
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[0], "17" + fmt::format("{}", fmt::join(std::vector<std::string>(30, " 41"), "")));
      EXPECT_EQ(sent[2], "17" + fmt::format("{}", fmt::join(std::vector<std::string>(5, " 41"), "")));
    } else {
      EXPECT_EQ(sent, c.sent) << c.label;
    }
  }
}

TEST(IcomStock, NetworkAudioIsHandedOutOnce) {
  test::CivPipe p(test::CivModel::Ic7300);
  auto& rig = p.driver<IcomStock>();
  EXPECT_FALSE(rig.take_network_audio());
  // Two channels, one for each direction. The driver gets one end of each, and the ends kept here
  // stay alive until the test ends.
  auto [tx, rx] = base::channel<std::vector<float>>(4);
  auto [tx2, rx2] = base::channel<std::vector<float>>(4);
  rig.set_network(NetworkAudio{std::move(rx), std::move(tx2), 48000, 1, 1}, nullptr);
  // The first take moves the audio out, so a second caller gets nothing, just as before
  // set_network.
  EXPECT_TRUE(rig.take_network_audio());
  EXPECT_FALSE(rig.take_network_audio());
  EXPECT_EQ(rig.wake_count(), 0u);
}

TEST(IcomStock, SilentRadioTimesOutAndRecovers) {
  test::CivPipe p(test::CivModel::Ic7300);
  // Two calls go unanswered and a third is made with the radio back, which must not be handed a
  // late or missing answer's result.
  auto got = p.silent_then_back(op::read_frequency());
  EXPECT_EQ(got.silent, test::Strings(2, "timed out waiting for reply"));
  // The second waits first for the first's late answer (its grace after the limit), then its own limit.
  EXPECT_EQ(got.waited, (std::vector<base::Clock::duration>{500ms, 1000ms}));
  EXPECT_EQ(got.after, "14074000");
}

TEST(IcomStockOnPty, RoundTrips) {
  const std::vector<test::Step> first = {
      {op::set_frequency(7'074'000), "ok"},
      {op::read_frequency(), "7074000"},
  };
  // The order counts here: the width of 3000 is written and read as an index that holds for USB,
  // so USB has to be set before it. PTT is released again before the meter and level steps. The
  // last step moves a modem line, which a pseudo-terminal does not have; it can succeed because
  // the port was opened with test::no_lines().
  const std::vector<test::Step> rest = {
      {op::set_mode(CatMode::Cw, false), "ok"},
      {op::read_mode(), "4/0/false"},
      {op::set_mode(CatMode::Usb, true), "ok"},
      {op::read_mode(), "1/0/true"},
      {op::set_vfo(Vfo::B), "ok"},
      {op::read_vfo(), "B"},
      {op::vfo_swap(), "ok"},
      {op::set_split(true), "ok"},
      {op::read_split(), "true"},
      {op::set_ptt(true), "ok"},
      {op::read_ptt(), "true"},
      {op::set_ptt(false), "ok"},
      {op::read_ptt(), "false"},
      {op::read_meter(MeterKind::Swr), "0.1961"},
      {op::set_level(LevelKind::AfGain, 1.0f), "ok"},
      {op::read_level(LevelKind::AfGain), "1.0000"},
      {op::set_function(FunctionKind::Preamp, 2), "ok"},
      {op::read_function(FunctionKind::Preamp), "2"},
      {op::set_filter_bw_hz(CatMode::Usb, true, 3000), "ok"},
      {op::read_filter_bw_hz(), "3000"},
      {op::set_vfo_frequency(Vfo::A, 21'074'000), "ok"},
      {op::read_vfo_frequency(Vfo::A), "21074000"},
      {op::send_cw_text("cq"), "ok"},
      {op::set_cw_key(ControlLine::Rts, true), "ok"},
  };
  testing::Pty pty;
  testing::CivRadioSim radio({.address = 0x94, .echo = true, .transceive = true});
  testing::keep_icom_settings(radio);
  radio.attach(pty.master());
  test::Strings got_first, got_rest;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto opened =
        co_await IcomStock::open(pty.slave_path(), 19200, 0x94, capabilities::ic7300, "IC-7300", test::no_lines());
    CO_ASSERT_TRUE(opened);
    auto rig = *opened;
    // The number of FE bytes sent ahead of a power-on at 19200 baud; PowerOnWakesTheRadioFirst
    // counts the same 25 on the wire.
    EXPECT_EQ(rig->wake_count(), 25u);
    // Subscribed before the first set, so the event that the set causes cannot be missed.
    auto events = rig->subscribe_events();
    got_first = co_await test::outcomes(*rig, test::calls_of(first));
    // Taken before the remaining steps run, as those change the frequency again. The 2 s limit
    // turns a missing event into a failure, not a hang.
    auto event = co_await events.recv_for(2s);
    CO_ASSERT_TRUE(event);
    EXPECT_EQ(*event, (CatEvent{CatEvent::Frequency{7'074'000}}));
    got_rest = co_await test::outcomes(*rig, test::calls_of(rest));
  }());
  test::expect_outcomes(first, got_first);
  test::expect_outcomes(rest, got_rest);
  // Text sent with command 17 is not a setting: the simulator must hold nothing for it, although
  // "cq" was sent.
  EXPECT_EQ(radio.kept(0x17, std::nullopt), SimBytes{}) << "unused";
}

// Power-on has to report ok although no reply comes, since a radio that is still starting cannot
// confirm it.
TEST(IcomStockOnPty, PowerOnWakesTheRadioFirst) {
  testing::Pty pty;  // nothing answers: a radio that is switching on
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto opened =
        co_await IcomStock::open(pty.slave_path(), 19200, 0x94, capabilities::ic7300, "IC-7300", test::no_lines());
    CO_ASSERT_TRUE(opened);
    auto awaited = co_await (*opened)->set_power(true);
    EXPECT_EQ(outcome(std::move(awaited)), "ok");
  }());
  // Room for more than the 32 bytes expected (25 + 7), so that surplus bytes would show up in the
  // comparison.
  SimBytes got(64);
  pollfd pfd{pty.master(), POLLIN, 0};
  // The bytes wait in the pseudo-terminal after the coroutine has ended. Polling first bounds the
  // wait to 1 s, where a bare read could block for good if nothing had been written.
  ASSERT_EQ(::poll(&pfd, 1, 1000), 1);
  const auto n = ::read(pty.master(), got.data(), got.size());
  ASSERT_GT(n, 0);
  got.resize(static_cast<std::size_t>(n));
  // The wake bytes come on top of the frame's own FE FE, which makes 27 FE in a row before the
  // address.
  SimBytes expected(25, 0xFE);
  for (std::uint8_t b : {0xFE, 0xFE, 0x94, 0xE0, 0x18, 0x01, 0xFD}) expected.push_back(b);
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace corvat::cat::radios_icom_test
