// The FLEX-1500 link: connect on the blocking pool, then the receive pump there, with the radio
// core's four queues behind the pump's ports.
#include "corvat/devices/flex.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "corvat/base/channel.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/radio/events.hpp"

namespace corvat::devices {

namespace asio = boost::asio;
using flex1500::PumpPorts;
using protocol::IqBlock;
using protocol::LinkStatus;
using protocol::Protocol1Command;

namespace {

constexpr std::string_view flex_log_target = "corvat_devices::flex";

// Maps the configuration's antenna onto the driver's own enum, name for name. A value outside the
// enumerators ends up as Pa.
flex1500::Antenna antenna(config::FlexAntenna a) {
  switch (a) {
    case config::FlexAntenna::Pa: return flex1500::Antenna::Pa;
    case config::FlexAntenna::Xvrx: return flex1500::Antenna::Xvrx;
    case config::FlexAntenna::XvtxCom: return flex1500::Antenna::XvtxCom;
    case config::FlexAntenna::Bite: return flex1500::Antenna::Bite;
  }
  return flex1500::Antenna::Pa;
}

// The pump's ends of the radio core's queues. The pump never waits on any of them.
class QueuePorts final : public PumpPorts {
 public:
  QueuePorts(base::Sender<IqBlock> rx, base::Sender<LinkStatus> status, base::Receiver<Protocol1Command> commands,
             protocol::TxIqConsumer tx)
      : rx_(std::move(rx)), status_(std::move(status)), commands_(std::move(commands)), tx_(std::move(tx)) {}

  // Queues a received block without waiting. Full means the queue had no room at that moment and
  // may have some later; any other send error is reported as Closed.
  Offer offer_block(IqBlock&& block) override {
    const auto sent = rx_.try_send(std::move(block));
    if (sent) return Offer::Sent;
    return sent.error() == base::ChannelError::full ? Offer::Full : Offer::Closed;
  }
  // The send result is dropped, so a status that finds no room is lost and the pump is not told.
  void offer_status(const LinkStatus& status) override { (void)status_.try_send(status); }
  // Empty covers both a queue with nothing in it and one that has ended, so the pump cannot tell
  // from this call that the sender is gone.
  std::optional<Protocol1Command> try_command() override {
    auto next = commands_.try_recv();
    if (!next) return std::nullopt;
    return std::move(*next);
  }
  std::size_t read_tx(std::span<protocol::IqSample> out) override { return tx_.read(out); }

  // Ends the radio core's receive and status streams and refuses further commands.
  void close() {
    // Replacing each end with an empty one lets go of the queue. The pump has returned by the time
    // this runs, so no offer follows it. The transmit ring's consumer is not touched here and goes
    // with the object.
    rx_ = {};
    status_ = {};
    commands_ = {};
  }

 private:
  base::Sender<IqBlock> rx_;
  base::Sender<LinkStatus> status_;
  base::Receiver<Protocol1Command> commands_;
  protocol::TxIqConsumer tx_;
};

// Holds the pump's thread of the blocking pool until the pump stops. The radio and the queue
// ends go with the pump's state, which closes the device and ends the radio core's streams.
asio::awaitable<void> pump(std::shared_ptr<flex1500::Connected> connected, std::shared_ptr<QueuePorts> ports) {
  // The job holds its own references to the radio and the ports, so both stay alive on the pool's
  // thread even if this coroutine's frame is destroyed first.
  auto job = [connected, ports] {
    // Moves the radio out of the shared object into the pump, so the job can run only once.
    auto ended = flex1500::run_pump(std::move(*connected), *ports);
    // The queues end here, on the pump's thread, before the task is seen as finished.
    ports->close();
    return ended;
  };
  // The reason is only logged; the task finishes the same way whatever ended the pump.
  const std::string reason = co_await base::run_blocking(std::move(job));
  CORVAT_DEBUG(flex_log_target, "FLEX-1500 pump ended: {}", reason);
}

}  // namespace

flex1500::LinkSettings flex_link_settings(const config::FlexEntry& entry) {
  return flex1500::LinkSettings{
      .lo_offset_hz = entry.lo_offset_hz,
      .rx_antenna = antenna(entry.rx_antenna),
      .tx_antenna = antenna(entry.tx_antenna),
      .dc_block = entry.dc_block,
      .iq_balance = entry.iq_balance,
  };
}

// Opens the device first and builds the queues only once that worked, so a failed open returns
// with no queue or pump to undo. On success the pump is already started when the streams are
// handed back.
asio::awaitable<std::expected<radio::LinkStreams, radio::RadioError>> Flex1500Link::connect(
    const protocol::DiscoveredDevice& device, const radio::RadioState& state) const {
  flex1500::ConnectState at;
  at.requested_rate = state.sample_rate;
  // The first receiver sets the receive frequency; a state without receivers passes 0 instead of
  // reading past the empty list.
  at.rx_freq = state.receivers.empty() ? 0 : static_cast<std::int64_t>(state.receivers[0].frequency);
  at.tx_freq = static_cast<std::int64_t>(state.tx.frequency);
  at.freq_offset = state.qrg_offset_hz;
  at.drive = state.tx.drive;
  at.device_text = device.to_string();
  // A copy, so that the job on the pool's thread reads neither this link nor the caller's state.
  const flex1500::LinkSettings settings = settings_;

  auto job = [settings, at] { return flex1500::connect(settings, at); };
  auto opened = co_await base::run_blocking(std::move(job));
  if (!opened) co_return std::unexpected(radio::RadioError::other(std::move(opened.error())));

  // Each queue is split between the two sides. Blocks and status go from the pump to the radio
  // core, so the pump gets the senders; commands and transmit samples go the other way, so it gets
  // the receiving ends.
  auto [rx_sender, rx_receiver] = base::channel<IqBlock>(flex_rx_queue);
  auto [status_sender, status_receiver] = base::channel<LinkStatus>(flex_status_queue);
  auto [command_sender, command_receiver] = base::channel<Protocol1Command>(flex_command_queue);
  auto [tx_producer, tx_consumer] = protocol::make_tx_ring(protocol::tx_ring_capacity);

  auto connected = std::make_shared<flex1500::Connected>(std::move(*opened));
  auto ports = std::make_shared<QueuePorts>(std::move(rx_sender), std::move(status_sender),
                                            std::move(command_receiver), std::move(tx_consumer));
  auto executor = co_await asio::this_coro::executor;
  // The coroutine runs on the caller's executor, while the pump's work stays on the blocking pool.
  // The handle travels with the streams, so whoever holds them can wait for the pump to end.
  auto task = base::spawn(executor, pump(std::move(connected), std::move(ports)));
  co_return radio::LinkStreams{std::move(rx_receiver), std::move(status_receiver), std::move(tx_producer),
                               std::move(command_sender), std::move(task)};
}

// Overwrites just these fields and leaves the rest of the caller's capabilities as they were. Gain
// runs from -10 to 30 dB, and the attenuator is switched off.
void Flex1500Link::adjust_capabilities(radio::Capabilities& capabilities) const {
  capabilities.rf_gain_min_db = -10;
  capabilities.rf_gain_max_db = 30;
  capabilities.flags[radio::Capabilities::rf_gain] = true;
  capabilities.flags[radio::Capabilities::attenuator] = false;
  capabilities.flags[8] = false;
  capabilities.flags[9] = false;
}

std::vector<std::uint32_t> Flex1500Link::supported_sample_rates() const { return {flex1500::stream_rate}; }

// Ignores both arguments and finishes at once without a device, so this link makes no search for a
// lost radio.
asio::awaitable<std::optional<protocol::DiscoveredDevice>> Flex1500Link::reconnect(asio::ip::udp::endpoint,
                                                                                   protocol::MacAddress) const {
  co_return std::nullopt;
}

}  // namespace corvat::devices
