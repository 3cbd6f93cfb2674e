// The boundary between a radio object and the hardware that streams its I/Q samples.
//
//   const Protocol1Link link;
//   auto streams = co_await link.connect(device, state);          // LinkStreams or RadioError
//   auto block = co_await streams->rx_iq.recv();                  // nullopt once the link is lost
//   co_await streams->command.send(protocol::command::SetPtt{true});
//   streams->tx_iq.push(samples);                                 // never blocks; full refuses
//   auto found = co_await link.reconnect(device.addr, device.mac); // the radio again, maybe moved
//
// A link object holds nothing of a connection: each connect makes a new session owned by a
// new streaming task, reached only through the streams it hands out.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/protocol/discovery.hpp"
#include "corvat/protocol/link_types.hpp"
#include "corvat/protocol/stream_claim.hpp"
#include "corvat/protocol/tx_ring.hpp"
#include "corvat/radio/radio_state.hpp"

namespace corvat::radio {

// The radio's capability record, announced to its clients; defined with the radio object.
struct Capabilities;

// What a successful connect hands over; each member belongs to the caller from then on.
struct LinkStreams {
  base::Receiver<protocol::IqBlock> rx_iq;
  base::Receiver<protocol::LinkStatus> status;
  protocol::TxIqProducer tx_iq;
  base::Sender<protocol::Protocol1Command> command;
  base::JoinHandle<void> task;
  // The link's claim on the radio's stream, taken once another session starts the radio;
  // none for a link whose radio serves one host by itself.
  std::shared_ptr<const protocol::StreamClaim> claim = nullptr;
};

class RadioLink {
 public:
  virtual ~RadioLink() = default;
  virtual boost::asio::awaitable<std::expected<LinkStreams, RadioError>> connect(const protocol::DiscoveredDevice& device,
                                                                                 const RadioState& state) const = 0;
  virtual void adjust_capabilities(Capabilities& capabilities) const = 0;
  // Empty: every standard rate (48, 96, 192 and 384 kHz).
  virtual std::vector<std::uint32_t> supported_sample_rates() const = 0;
  // The radio with this MAC again, possibly at another address; none when it cannot be found.
  virtual boost::asio::awaitable<std::optional<protocol::DiscoveredDevice>> reconnect(
      boost::asio::ip::udp::endpoint last_address, protocol::MacAddress mac) const = 0;
};

// How a Protocol 1 link finds its radio again; the defaults are Protocol 1 discovery.
struct Rediscovery {
  std::function<boost::asio::awaitable<protocol::DiscoveryResult>(boost::asio::ip::address_v4, protocol::Timeout)>
      targeted;
  std::function<boost::asio::awaitable<protocol::DiscoveryResult>(protocol::Timeout)> broadcast;
};

class Protocol1Link final : public RadioLink {
 public:
  // `clock` times the streaming task's silence limit and the rediscoveries.
  explicit Protocol1Link(base::Clock& clock = base::default_clock());
  Protocol1Link(base::Clock& clock, Rediscovery rediscovery);

  boost::asio::awaitable<std::expected<LinkStreams, RadioError>> connect(const protocol::DiscoveredDevice& device,
                                                                         const RadioState& state) const override;
  void adjust_capabilities(Capabilities& capabilities) const override;
  std::vector<std::uint32_t> supported_sample_rates() const override;
  boost::asio::awaitable<std::optional<protocol::DiscoveredDevice>> reconnect(
      boost::asio::ip::udp::endpoint last_address, protocol::MacAddress mac) const override;

 private:
  base::Clock* clock_;
  Rediscovery rediscovery_;
};

}  // namespace corvat::radio
