// The FLEX-1500 link against the simulated radio on the fake USB kernel: connect, I/Q into the
// receive channel, transmit samples and settings out to the radio, and the end of the stream
// when the radio is unplugged.
#include "corvat/devices/flex.hpp"

#include <gtest/gtest.h>

#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/flex1500_sim.hpp"

namespace corvat::devices::flex_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using flex1500::Antenna;

TEST(FlexLink, SettingsCapabilitiesAndRates) {
  struct Case {
    config::FlexAntenna configured;
    Antenna used;
  };
  for (const Case& c : {Case{config::FlexAntenna::Pa, Antenna::Pa}, Case{config::FlexAntenna::Xvrx, Antenna::Xvrx},
                        Case{config::FlexAntenna::XvtxCom, Antenna::XvtxCom},
                        Case{config::FlexAntenna::Bite, Antenna::Bite}}) {
    config::FlexEntry entry;
    entry.rx_antenna = c.configured;
    entry.tx_antenna = c.configured;
    const Flex1500Link link(entry);
    EXPECT_EQ(link.settings().rx_antenna, c.used);
    EXPECT_EQ(link.settings().tx_antenna, c.used);
  }
  config::FlexEntry entry;
  entry.lo_offset_hz = -9000;
  entry.dc_block = false;
  entry.iq_balance = false;
  const Flex1500Link link(entry);
  EXPECT_EQ(link.settings().lo_offset_hz, -9000);  // kept signed: the receiver tunes above
  EXPECT_FALSE(link.settings().dc_block);
  EXPECT_FALSE(link.settings().iq_balance);

  EXPECT_EQ(link.supported_sample_rates(), std::vector<std::uint32_t>{48000});
  auto caps = radio::Capabilities::hermes(protocol::HwType::Hermes, true, 48000);
  const auto modes = caps.supported_modes;
  link.adjust_capabilities(caps);
  EXPECT_EQ(caps.rf_gain_min_db, -10);
  EXPECT_EQ(caps.rf_gain_max_db, 30);
  EXPECT_TRUE(caps.flags[6]);
  EXPECT_FALSE(caps.flags[7] || caps.flags[8] || caps.flags[9]);
  EXPECT_EQ(caps.supported_modes, modes);

  const auto found = testing::run_awaitable(link.reconnect({}, {}));
  EXPECT_FALSE(found.has_value());
}

struct FlexLinkStream : ::testing::Test {
  std::shared_ptr<testing::FakeUsbKernel> kernel = std::make_shared<testing::FakeUsbKernel>();
  testing::InstalledFakeUsb use{kernel};
  std::shared_ptr<testing::Flex1500Sim> sim = std::make_shared<testing::Flex1500Sim>();
  std::size_t id = 0;
  flex1500::LinkSettings settings{0, Antenna::Pa, Antenna::Pa, false, false};
  radio::RadioState state = radio::RadioState::create(protocol::HwType::Unknown, protocol::ProtocolVersion::P1, 1);

  void SetUp() override {
    id = kernel->add_device(testing::Flex1500Sim::device_spec(), sim);
    sim->attach(*kernel, id);
    state.receivers[0].frequency = 14'200'000;
    state.tx.frequency = 7'100'000;
    state.tx.drive = 255;
  }

  // Polls a condition the simulated radio's thread makes true. The limit only guards against a
  // hang: a loaded host may take seconds for what an idle one does at once.
  template <class F>
  static asio::awaitable<bool> eventually(F condition, base::Clock::duration limit = 60s) {
    for (auto waited = base::Clock::duration::zero(); waited < limit; waited += 5ms) {
      if (condition()) co_return true;
      co_await base::default_clock().sleep_for(5ms);
    }
    co_return condition();
  }
};

asio::awaitable<void> stream_and_unplug(const Flex1500Link& link, radio::RadioState state, testing::FakeUsbKernel& kernel,
                                        std::size_t id, testing::Flex1500Sim& sim) {
  const protocol::DiscoveredDevice device{};
  auto streams = co_await link.connect(device, state);
  EXPECT_TRUE(streams) << (streams ? "" : streams.error().to_string());
  if (!streams) co_return;

  // Received I/Q arrives converted (Q inverted) in the link's channel.
  auto block = co_await streams->rx_iq.recv();
  EXPECT_TRUE(block && !block->empty());
  if (block && !block->empty()) {
    EXPECT_DOUBLE_EQ((*block)[0].real(), 1000.0 / 32768.0);
    EXPECT_DOUBLE_EQ((*block)[0].imag(), 2000.0 / 32768.0);
  }

  // A retune reaches the radio as its receive tuning word.
  sim.clear_log();
  protocol::command::SetRxFrequency retune{0, 3'700'000};
  const auto retuned = co_await streams->command.send(retune);
  EXPECT_TRUE(retuned);
  const auto rx_word = flex1500::tuning_word(3'700'000);
  const bool tuned = co_await FlexLinkStream::eventually([&] {
    for (const auto& c : sim.commands())
      if (c.opcode == flex1500::opcode::rx_tune && c.first == rx_word) return true;
    return false;
  });
  EXPECT_TRUE(tuned);

  // Keyed, the ring's samples reach the radio's transmit endpoint at full drive.
  const std::vector<protocol::IqSample> samples(4096, protocol::IqSample{0.5, 0.25});
  EXPECT_EQ(streams->tx_iq.push(samples), samples.size());
  protocol::command::SetPtt key{true};
  const auto keyed = co_await streams->command.send(key);
  EXPECT_TRUE(keyed);
  const bool sent = co_await FlexLinkStream::eventually([&] { return !sim.last_tx().empty(); });
  EXPECT_TRUE(sent);
  const auto tx = sim.last_tx();
  if (!tx.empty()) {
    EXPECT_EQ(tx[0].first, 16383);
    EXPECT_EQ(tx[0].second, -8191);
  }

  // Unplugged, the pump stops and the receive channel ends: the radio core sees the link lost.
  kernel.unplug(id);
  for (;;) {
    auto next = co_await streams->rx_iq.recv_for(60s);
    if (!next) {
      EXPECT_EQ(next.error(), base::ChannelError::closed);
      break;
    }
  }
  // The pump notices a vanished radio when its receive stream has stayed empty for 2 s: the
  // channel ends closed, not by the wait above running out. Both waits are hang guards.
  const auto joined = co_await streams->task.join_for(60s);
  EXPECT_TRUE(joined.has_value());
  // The command queue refuses once the pump is gone.
  protocol::command::SetPtt unkey{false};
  EXPECT_FALSE(streams->command.try_send(unkey));
}

TEST_F(FlexLinkStream, StreamsBothWaysAndEndsWhenUnplugged) {
  base::log::Capture capture("trace");
  const Flex1500Link link(settings);
  testing::run_awaitable(stream_and_unplug(link, state, *kernel, id, *sim), 2);
  const bool stopped = capture.contains("FLEX-1500 transport stopped: receive stream stopped delivering") ||
                       capture.contains("FLEX-1500 transport stopped: receive stream failing every packet");
  EXPECT_TRUE(stopped);
}

asio::awaitable<std::string> connect_error(const Flex1500Link& link, radio::RadioState state) {
  const protocol::DiscoveredDevice device{};
  auto streams = co_await link.connect(device, state);
  co_return streams ? std::string() : streams.error().to_string();
}

TEST_F(FlexLinkStream, ConnectFailureIsTheOpenText) {
  kernel->unplug(id);
  const Flex1500Link link(settings);
  EXPECT_EQ(testing::run_awaitable(connect_error(link, state)), "FLEX-1500 open: no FLEX-1500 found on USB");
}

TEST_F(FlexLinkStream, DroppedStreamsStopThePump) {
  base::log::Capture capture("trace");
  const Flex1500Link link(settings);
  testing::run_awaitable(
      [](const Flex1500Link& link, radio::RadioState state) -> asio::awaitable<void> {
        const protocol::DiscoveredDevice device{};
        auto streams = co_await link.connect(device, state);
        EXPECT_TRUE(streams);
        if (!streams) co_return;
        auto task = std::move(streams->task);
        { auto gone = std::move(*streams); }  // the radio core went away with every queue end
        const auto joined = co_await task.join_for(3s);
        EXPECT_TRUE(joined.has_value());
      }(link, state),
      2);
  EXPECT_TRUE(capture.contains("FLEX-1500 transport stopped: radio actor dropped the I/Q channel"));
}

}  // namespace
}  // namespace corvat::devices::flex_test
