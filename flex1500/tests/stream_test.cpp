// The FLEX-1500 streaming side: connect, the receive pump and its stops, against the simulated radio.
#include "corvat/flex1500/stream.hpp"

#include <deque>
#include <future>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/flex1500_sim.hpp"
#include "corvat/usb/usb_host.hpp"
#include "silence_watch.hpp"

namespace corvat::flex1500::stream_test {
namespace {

using namespace std::chrono_literals;
using Mode = testing::Flex1500Sim::RxMode;

// The radio core's side of the queues, as a test sees it.
struct Ports : PumpPorts {
  std::mutex mutex;
  std::deque<Protocol1Command> commands;
  std::vector<IqBlock> blocks;
  std::vector<LinkStatus> statuses;
  std::atomic<bool> closed{false};
  IqSample tx_sample{0.5, 0.25};
  bool tx_available = true;

  Offer offer_block(IqBlock&& block) override {
    if (closed) return Offer::Closed;
    std::lock_guard lock(mutex);
    if (blocks.size() >= 64) return Offer::Full;
    blocks.push_back(std::move(block));
    return Offer::Sent;
  }
  void offer_status(const LinkStatus& s) override {
    std::lock_guard lock(mutex);
    statuses.push_back(s);
  }
  std::optional<Protocol1Command> try_command() override {
    std::lock_guard lock(mutex);
    if (commands.empty()) return std::nullopt;
    auto c = commands.front();
    commands.pop_front();
    return c;
  }
  std::size_t read_tx(std::span<IqSample> out) override {
    if (!tx_available) return 0;
    std::fill(out.begin(), out.end(), tx_sample);
    return out.size();
  }
  void send(Protocol1Command c) {
    std::lock_guard lock(mutex);
    commands.push_back(c);
  }
  std::size_t block_count() {
    std::lock_guard lock(mutex);
    return blocks.size();
  }
};

struct Stream : ::testing::Test {
  std::shared_ptr<testing::FakeUsbKernel> kernel = std::make_shared<testing::FakeUsbKernel>();
  testing::InstalledFakeUsb use{kernel};
  std::shared_ptr<testing::Flex1500Sim> sim = std::make_shared<testing::Flex1500Sim>();
  std::size_t id = 0;
  LinkSettings settings{0, Antenna::Pa, Antenna::Pa, false, false};
  ConnectState state{48000, 14'200'000, 7'100'000, 0, 255, "FLEX-1500 on USB"};
  Ports ports;

  void SetUp() override {
    id = kernel->add_device(testing::Flex1500Sim::device_spec(), sim);
    sim->attach(*kernel, id);
  }

  Connected connected() {
    auto c = connect(settings, state);
    // The test ends here, with the error, rather than use a connection it does not have.
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }

  // Runs the pump on its own thread; the future gives its stop reason, or the connect error.
  // A loaded host may still hold the interface claim of the pump that stopped just before
  // ("interface is busy") for a moment: that is tried again, for a few seconds at most.
  std::future<std::string> start() {
    std::optional<std::expected<Connected, std::string>> c;
    for (int tries = 0; tries < 100; ++tries) {
      c.emplace(connect(settings, state));
      if (c->has_value() || c->error().find("busy") == std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    if (!c->has_value()) {
      ADD_FAILURE() << c->error();
      std::promise<std::string> failed;
      failed.set_value(c->error());
      return failed.get_future();
    }
    auto shared = std::make_shared<Connected>(std::move(**c));
    sim->clear_log();
    return std::async(std::launch::async, [this, shared] { return run_pump(std::move(*shared), ports); });
  }
};

TEST(StreamPieces, ReceiveGainSteps) {
  struct Case {
    std::uint32_t value;
    std::uint8_t step;
  };
  for (const Case& c : {Case{0, 0}, Case{15, 1}, Case{30, 2}, Case{45, 3}, Case{60, 4}, Case{90, 4}})
    EXPECT_EQ(rx_gain_step(c.value), c.step) << c.value;
}

TEST(StreamPieces, ReceiveChain) {
  EXPECT_EQ(RxChain(0, true).dc_coefficient(), 0.9995);
  EXPECT_EQ(RxChain(12000, true).dc_coefficient(), 0.99);
  EXPECT_EQ(RxChain(-12000, true).dc_coefficient(), 0.99);

  // A 12 kHz offset shifts by -12 kHz: a quarter turn backwards per sample at 48 kHz.
  RxChain shift(12000, false);
  std::vector<IqSample> block(5, IqSample{1, 0});
  shift.process(block);
  const IqSample expected[] = {{1, 0}, {0, -1}, {-1, 0}, {0, 1}, {1, 0}};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(block[i].real(), expected[i].real(), 1e-9) << i;
    EXPECT_NEAR(block[i].imag(), expected[i].imag(), 1e-9) << i;
  }
  // No offset: no shift; image correction x + (a + jb)·conj(x).
  RxChain image(0, false);
  image.set_image(0.1, 0.2);
  std::vector<IqSample> one{{0.5, 0.25}};
  image.process(one);
  EXPECT_NEAR(one[0].real(), 0.5 + 0.1 * 0.5 + 0.2 * 0.25, 1e-12);
  EXPECT_NEAR(one[0].imag(), 0.25 + 0.2 * 0.5 - 0.1 * 0.25, 1e-12);
  // The DC blocker removes a constant.
  RxChain dc(0, true);
  std::vector<IqSample> constant(20000, IqSample{0.3, -0.3});
  dc.process(constant);
  EXPECT_LT(std::abs(constant.back()), 1e-3);
}

TEST(StreamPieces, ZerosInTheHalfSecondAfterAnUnkeyAreNotSilence) {
  using T = SilenceWatch::Clock::time_point;
  const T unkey{std::chrono::seconds(100)};
  // Feeds all-zero blocks at `at` until the watch calls the receiver silent; how many it took.
  auto zeros_until_silent = [](SilenceWatch& watch, T at) {
    for (int n = 1; n <= 1000; ++n)
      if (watch.silent_after(true, false, at)) return n;
    return 0;
  };
  {
    SilenceWatch watch;
    watch.unkeyed(unkey);
    EXPECT_EQ(zeros_until_silent(watch, unkey + 499ms), 0) << "still coming back from transmit";
    EXPECT_EQ(zeros_until_silent(watch, unkey + 500ms), 250) << "the half second is over";
  }
  {
    SilenceWatch watch;
    watch.unkeyed(unkey);
    for (int n = 0; n < 249; ++n) EXPECT_FALSE(watch.silent_after(true, false, unkey + 600ms));
    EXPECT_FALSE(watch.silent_after(false, false, unkey + 600ms)) << "a block with signal starts the count again";
    EXPECT_EQ(zeros_until_silent(watch, unkey + 600ms), 250);
  }
  {
    SilenceWatch watch;  // never keyed: zeros count from the start, but not while transmitting
    for (int n = 0; n < 300; ++n) EXPECT_FALSE(watch.silent_after(true, true, unkey));
    EXPECT_EQ(zeros_until_silent(watch, unkey), 250);
  }
}

TEST(StreamPieces, TransmitWriterClampsAndStopsAtAnEmptyRing) {
  TxWriter writer(0);
  writer.set_drive(1.0);
  std::vector<std::uint8_t> buffer(16, 0);
  std::vector<IqSample> ring = {{2.0, -3.0}, {-2.0, 2.0}, {0.5, 0.0}};
  std::size_t at = 0;
  writer.fill(buffer, [&](std::span<IqSample> out) {
    std::size_t n = 0;
    for (; n < out.size() && at < ring.size(); ++n) out[n] = ring[at++];
    return n;
  });
  auto i16 = [&](std::size_t at) { return static_cast<std::int16_t>(buffer[at] | (buffer[at + 1] << 8)); };
  EXPECT_EQ(i16(0), 32767);
  EXPECT_EQ(i16(2), 32767);  // Q = -im: 3 → clamped to 1
  EXPECT_EQ(i16(4), -32767);
  EXPECT_EQ(i16(6), -32767);
  EXPECT_EQ(i16(8), 16383);
  EXPECT_EQ(i16(12), 0);  // the ring ran dry: the last slot stays zero
  EXPECT_GT(writer.take_power(), 0);
  EXPECT_EQ(writer.take_power(), 0);
}

TEST_F(Stream, ConnectConfiguresInOrder) {
  settings.lo_offset_hz = 12000;
  settings.iq_balance = true;
  state.requested_rate = 96000;
  base::log::Capture capture("trace");
  auto c = connected();
  EXPECT_TRUE(capture.contains("FLEX-1500 runs at 48000 Hz only; ignoring requested 96000 Hz"));
  EXPECT_TRUE(capture.contains("FLEX-1500 connected (FLEX-1500 on USB), firmware 0x00010203"));
  const auto cmds = sim->commands();
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {1200, 0}, {1278, 0}, {1247, 1}, {1257, 4}, {1347, tuning_word(14'200'000 - 12000)}, {1279, 0}, {1260, 7},
      {1260, 5}, {1349, tuning_word(7'100'000)}, {1382, 0x3050}};
  ASSERT_GE(cmds.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(cmds[i].opcode, expected[i].first) << i;
    EXPECT_EQ(cmds[i].first, expected[i].second) << i;
  }
  EXPECT_TRUE(c.calibration.has_value());
  EXPECT_EQ(c.rx_freq, 14'200'000u);
}

TEST_F(Stream, NegativeLoOffsetTunesAbove) {
  settings.lo_offset_hz = -12000;
  auto c = connected();
  const auto cmds = sim->commands();
  EXPECT_EQ(cmds[4].opcode, 1347u);
  EXPECT_EQ(cmds[4].first, tuning_word(14'212'000));
}

TEST_F(Stream, XvrxCannotTransmit) {
  settings.tx_antenna = Antenna::Xvrx;
  base::log::Capture capture("trace");
  auto c = connected();
  EXPECT_TRUE(capture.contains("FLEX-1500 tx_antenna Xvrx cannot transmit; using Pa"));
  EXPECT_EQ(c.settings.tx_antenna, Antenna::Pa);
}

TEST_F(Stream, ConnectFailures) {
  kernel->unplug(id);
  auto none = connect(settings, state);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "FLEX-1500 open: no FLEX-1500 found on USB");
}

// An embedding application's provider hands in the device descriptor.
struct Provider : usb::usb_host::UsbProvider {
  testing::FakeUsbKernel* kernel;
  bool refuse = false;
  std::vector<usb::usb_host::UsbIds> asked;
  std::expected<usb::usb_host::ProvidedDevice, std::string> open_device(const usb::usb_host::UsbIds& ids,
                                                                        const std::optional<std::string>&) override {
    asked.push_back(ids);
    if (refuse) return std::unexpected("the user declined USB access");
    return usb::usb_host::ProvidedDevice{kernel->open_node("/dev/bus/usb/001/009"), {}, {}, {}};
  }
};

TEST_F(Stream, ConnectsThroughAnInstalledProvider) {
  auto provider = std::make_shared<Provider>();
  provider->kernel = kernel.get();
  usb::usb_host::install_provider(provider);
  auto c = connect(settings, state);
  EXPECT_TRUE(c) << (c ? "" : c.error());
  ASSERT_EQ(provider->asked.size(), 1u);
  EXPECT_EQ(provider->asked[0], (usb::usb_host::UsbIds{{0x2192, 0x1502}, {0x2192, 0x1501}}));
  provider->refuse = true;
  auto refused = connect(settings, state);
  usb::usb_host::install_provider(nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "FLEX-1500 open: the user declined USB access");
}

TEST_F(Stream, SilentRadioFailsTheFirmwareQuery) {
  sim->answer = false;
  auto c = connect(settings, state);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "FLEX-1500 firmware query: no response to opcode 1200 (index 1) within 400ms");
}

TEST_F(Stream, DeliversConvertedBlocksAndStops) {
  auto reason = start();
  for (int i = 0; i < 200 && ports.block_count() < 3; ++i) std::this_thread::sleep_for(5ms);
  ports.send(protocol::command::SetLnaGain{60});
  ports.send(protocol::command::SetRxFrequency{1, 3'500'000});  // receiver 1: ignored
  ports.send(protocol::command::Stop{});
  ASSERT_EQ(reason.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reason.get(), "stop requested");
  std::lock_guard lock(ports.mutex);
  ASSERT_FALSE(ports.blocks.empty());
  EXPECT_DOUBLE_EQ(ports.blocks[0][0].real(), 1000.0 / 32768.0);
  EXPECT_DOUBLE_EQ(ports.blocks[0][0].imag(), 2000.0 / 32768.0);
  EXPECT_EQ(ports.blocks[0].size(), 8u * 256 / 4);
  const auto ops = sim->opcodes();
  EXPECT_NE(std::find(ops.begin(), ops.end(), 1247u), ops.end());
  EXPECT_EQ(sim->commands()[0], (testing::Flex1500Sim::Command{sim->commands()[0].seq, 1247, 4, 0}));
}

TEST_F(Stream, KeyingOrder) {
  auto reason = start();
  ports.send(protocol::command::SetPtt{true});
  for (int i = 0; i < 400 && sim->last_tx().empty(); ++i) std::this_thread::sleep_for(5ms);
  ports.send(protocol::command::Stop{});
  ASSERT_EQ(reason.wait_for(5s), std::future_status::ready);
  const auto c = sim->commands();
  // Key: the transmit filter is unchanged since connect, so the transmit tuning word comes first;
  // the receive filter changes from 20 m to 40 m. Stop unkeys and retunes the receiver.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
      {1349, tuning_word(7'100'000)}, {1257, 6}, {1347, tuning_word(7'100'000)}, {1305, 48}, {1276, 1},
      {1305, 48}, {1276, 0}, {1257, 4}, {1347, tuning_word(14'200'000)}};
  ASSERT_EQ(c.size(), expected.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].opcode, expected[i].first) << i;
    EXPECT_EQ(c[i].first, expected[i].second) << i;
  }
  EXPECT_EQ(c[3].second, 0x25c0u);
  EXPECT_EQ(c[4].second, 0u);
  EXPECT_EQ(c[5].second, 0x2500u);
  // The transmit writer sent the ring's samples at full drive: I = 0.5, Q = -0.25.
  const auto tx = sim->last_tx();
  ASSERT_FALSE(tx.empty());
  EXPECT_EQ(tx[0].first, 16383);
  EXPECT_EQ(tx[0].second, -8191);
}

TEST_F(Stream, StopReasons) {
  struct Case {
    Mode mode;
    std::string_view reason;
  };
  for (const Case& c : {Case{Mode::Zeros, stop_reason::silent}, Case{Mode::Failing, stop_reason::failing}}) {
    sim->rx_mode = c.mode;
    auto reason = start();
    ASSERT_EQ(reason.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reason.get(), c.reason);
    if (c.mode == Mode::Zeros) {
      // The receiver is re-initialised before the radio is handed back.
      const auto ops = sim->opcodes();
      EXPECT_NE(std::find(ops.begin(), ops.end(), 1219u), ops.end());
      EXPECT_EQ(ops.back(), 1247u);
    }
  }
}

TEST_F(Stream, ClosedConsumerStopsThePump) {
  ports.closed = true;
  auto reason = start();
  ASSERT_EQ(reason.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reason.get(), "radio actor dropped the I/Q channel");
}

TEST_F(Stream, StalledStreamStopsAfterFortyEmptyWaits) {
  sim->rx_mode = Mode::Silent;
  base::log::Capture capture("trace");
  const auto started = std::chrono::steady_clock::now();
  auto reason = start();
  ASSERT_EQ(reason.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reason.get(), "receive stream stopped delivering");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1900ms);
  EXPECT_TRUE(capture.contains("FLEX-1500 RX stream stalled (1 consecutive)"));
  EXPECT_TRUE(capture.contains("FLEX-1500 RX stream stalled (21 consecutive)"));
  EXPECT_FALSE(capture.contains("FLEX-1500 RX stream stalled (2 consecutive)"));
  // Statuses kept coming while the stream stalled; the radio's status byte has PTT clear.
  std::lock_guard lock(ports.mutex);
  ASSERT_FALSE(ports.statuses.empty());
  EXPECT_FALSE(ports.statuses.back().ptt_in);
}

// An unplugged radio fails every transfer at once, or delivers nothing: either ends the stream
// by the pump's own counts (failed transfers, or 40 empty 50 ms waits), never by a hang. How
// long those counts take is the stall test's business above; a busy host stretches them, so
// the wait here only tells an end from a hang.
TEST_F(Stream, UnpluggedRadioEndsTheStream) {
  auto reason = start();
  for (int i = 0; i < 200 && ports.block_count() < 3; ++i) std::this_thread::sleep_for(5ms);
  kernel->unplug(id);
  ASSERT_EQ(reason.wait_for(60s), std::future_status::ready);
  const std::string r = reason.get();
  EXPECT_TRUE(r == stop_reason::failing || r == stop_reason::stalled) << r;
}

}  // namespace
}  // namespace corvat::flex1500::stream_test
