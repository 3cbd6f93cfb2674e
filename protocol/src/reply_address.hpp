// The address a discovery record keeps: the sender's IP with the openHPSDR port.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "corvat/protocol/device.hpp"

namespace corvat::protocol::detail {

// Radios answer from whatever port they like; they are always reached on 1024. An IPv6
// sender loses its flow information and scope id.
inline boost::asio::ip::udp::endpoint reply_address(const boost::asio::ip::udp::endpoint& sender) {
  const auto ip = sender.address();
  if (ip.is_v6()) return {boost::asio::ip::address_v6(ip.to_v6().to_bytes()), openhpsdr_port};
  return {ip, openhpsdr_port};
}

}  // namespace corvat::protocol::detail
