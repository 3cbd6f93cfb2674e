// openHPSDR Protocol 2: discovery only (streaming to Protocol 2 radios is not offered).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "corvat/protocol/device.hpp"

namespace corvat::protocol::protocol2 {

inline constexpr std::size_t discovery_request_size = 60;

// Four zero bytes, 02, 55 zero bytes.
std::vector<std::uint8_t> discovery_request();

// Nothing when the datagram is not a Protocol 2-format reply. Reads at most the first 21 bytes.
std::optional<DiscoveredDevice> parse_discovery_reply(std::span<const std::uint8_t> datagram,
                                                      const boost::asio::ip::udp::endpoint& sender);

}  // namespace corvat::protocol::protocol2
