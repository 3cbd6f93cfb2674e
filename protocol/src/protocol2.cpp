/*
 * Builds the discovery request and turns a reply datagram into a device record, sharing no state
 * between the two; a datagram failing the length or header checks yields nullopt.
 */
#include "corvat/protocol/protocol2.hpp"

#include <algorithm>

#include "reply_address.hpp"

namespace corvat::protocol::protocol2 {

std::vector<std::uint8_t> discovery_request() {
  std::vector<std::uint8_t> request(discovery_request_size, 0);
  request[4] = 0x02;
  return request;
}

std::optional<DiscoveredDevice> parse_discovery_reply(std::span<const std::uint8_t> d,
                                                      const boost::asio::ip::udp::endpoint& sender) {
  // The highest index read below is 20, so 21 bytes keep every access in bounds; longer replies
  // pass too.
  if (d.size() < 21) return std::nullopt;
  if (d[0] != 0 || d[1] != 0 || d[2] != 0 || d[3] != 0) return std::nullopt;
  if (d[4] != 2 && d[4] != 3) return std::nullopt;
  DiscoveredDevice device;
  device.addr = detail::reply_address(sender);
  // Copies bytes 5 to 10, ending just before the board id at 11.
  std::copy_n(d.begin() + 5, 6, device.mac.bytes.begin());
  device.hw_type = HwType::from_p2_board_id(d[11]);
  device.firmware_version = d[13];
  device.num_receivers = d[20];
  device.protocol = ProtocolVersion::P2;
  device.status = d[4];
  return device;
}

}  // namespace corvat::protocol::protocol2
