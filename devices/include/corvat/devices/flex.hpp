// The FLEX-1500's radio link: the radio core runs the radio over USB through it.
//
//   const Flex1500Link link(entry);                         // from the configured FLEX-1500
//   auto streams = co_await link.connect(device, state);    // LinkStreams or the failure text
//   auto block = co_await streams->rx_iq.recv();            // nullopt once the pump stops
//
// Connect opens and configures the radio on the blocking pool, then runs the receive pump
// there until it stops (a Stop command, an unplugged or silent radio, a dropped I/Q channel).
// A USB radio is not searched for again: reconnect finds nothing, and a new stream takes a
// new connect.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "corvat/config/device_entries.hpp"
#include "corvat/flex1500/stream.hpp"
#include "corvat/radio/link.hpp"

namespace corvat::devices {

// The receive queue holds 64 blocks, the status queue 16, the command queue 256.
inline constexpr std::size_t flex_rx_queue = 64;
inline constexpr std::size_t flex_status_queue = 16;
inline constexpr std::size_t flex_command_queue = 256;

// The link's settings from the configured entry (antennas matched by name).
flex1500::LinkSettings flex_link_settings(const config::FlexEntry& entry);

class Flex1500Link final : public radio::RadioLink {
 public:
  explicit Flex1500Link(const config::FlexEntry& entry) : settings_(flex_link_settings(entry)) {}
  explicit Flex1500Link(flex1500::LinkSettings settings) : settings_(settings) {}

  boost::asio::awaitable<std::expected<radio::LinkStreams, radio::RadioError>> connect(
      const protocol::DiscoveredDevice& device, const radio::RadioState& state) const override;
  // RF gain -10..30 dB with its control; no attenuator (flags 7 to 9 clear).
  void adjust_capabilities(radio::Capabilities& capabilities) const override;
  // 48000 Hz only.
  std::vector<std::uint32_t> supported_sample_rates() const override;
  // Completes at once with nothing: a USB radio has no address to search again.
  boost::asio::awaitable<std::optional<protocol::DiscoveredDevice>> reconnect(
      boost::asio::ip::udp::endpoint last_address, protocol::MacAddress mac) const override;

  const flex1500::LinkSettings& settings() const noexcept { return settings_; }

 private:
  flex1500::LinkSettings settings_;
};

}  // namespace corvat::devices
