/*
 * Sorts an address by distance: this machine, the local network or beyond. Text is tried as IPv4,
 * then as IPv6, and the parsed bytes go to the matching overload; names other than localhost give
 * nullopt.
 */
#include <arpa/inet.h>

#include <algorithm>

#include "corvat/base/text.hpp"

namespace corvat::base {

AddressReach reach_of(const std::array<std::uint8_t, 4>& o) noexcept {
  if (o[0] == 127) return AddressReach::this_machine;
  // The mask keeps the high four bits, so 172.16 to 172.31 match: 31 & 0xf0 is 16, but 32 & 0xf0
  // is 32.
  const bool private_range = o[0] == 10 || (o[0] == 172 && (o[1] & 0xf0) == 16) || (o[0] == 192 && o[1] == 168);
  const bool link_local = o[0] == 169 && o[1] == 254;
  return private_range || link_local ? AddressReach::local_network : AddressReach::beyond;
}

AddressReach reach_of(const std::array<std::uint8_t, 16>& b) noexcept {
  if (std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; }) && b[15] == 1)
    return AddressReach::this_machine;
  const bool unique_local = (b[0] & 0xfe) == 0xfc;
  // Ten bits count, so fe80 to febf match: 0xbf & 0xc0 is 0x80.
  const bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return unique_local || link_local ? AddressReach::local_network : AddressReach::beyond;
}

std::optional<AddressReach> reach_of_host(std::string_view host) noexcept {
  if (host == "localhost") return AddressReach::this_machine;
  if (const auto v4 = parse_ipv4(host)) return reach_of(*v4);
  // inet_pton takes neither brackets nor a zone ("%eth0"), and needs a terminated text; the
  // longest IPv6 text (an IPv4 tail included) is 45 characters.
  if (host.size() > 45 || host.contains('\0')) return std::nullopt;
  // Zero-filled and one byte longer than the longest accepted text, so a terminator remains.
  char text[46] = {};
  std::copy(host.begin(), host.end(), text);
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text, v6.data()) != 1) return std::nullopt;
  return reach_of(v6);
}

}  // namespace corvat::base
