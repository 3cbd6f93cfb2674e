/*
 * Parses numeric IP addresses, alone or with a port, into Asio values; no host name is resolved. A
 * caller that accepts either family tries IPv4 first, while the address-and-port form lets square
 * brackets decide. A failure comes back as a text quoting the whole input of the function called.
 */
#include "corvat/http/address.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "corvat/base/text.hpp"

namespace corvat::http {

namespace ip = boost::asio::ip;

std::expected<ip::address_v4, std::string> parse_ipv4(std::string_view text) {
  if (auto octets = base::parse_ipv4(text)) return ip::address_v4(*octets);
  return std::unexpected(fmt::format("{:?} is not a dotted-quad IPv4 address", text));
}

std::expected<ip::address_v6, std::string> parse_ipv6(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  std::string copy(text);
  // inet_pton needs a terminated string, which a view does not promise, hence the copy. A zone
  // ("fe80::1%eth0") is refused because the 16 bytes have no place for it.
  if (copy.find('%') != std::string::npos || inet_pton(AF_INET6, copy.c_str(), bytes.data()) != 1) {
    return std::unexpected(fmt::format("{:?} is not an IPv6 address", text));
  }
  return ip::address_v6(bytes);
}

std::expected<ip::address, std::string> parse_ip_address(std::string_view text) {
  if (auto v4 = base::parse_ipv4(text)) return ip::address(ip::address_v4(*v4));
  std::string_view v6_text = text;
  if (v6_text.size() > 2 && v6_text.front() == '[' && v6_text.back() == ']') v6_text = v6_text.substr(1, v6_text.size() - 2);
  if (auto v6 = parse_ipv6(v6_text)) return ip::address(*v6);
  return std::unexpected(fmt::format("{:?} is not an IP address", text));
}

std::expected<ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text) {
  const std::string error = fmt::format("{:?} is not an IP address and port", text);
  // The last colon splits "[::1]:8080" into "[::1]" and "8080"; a bare "::1" leaves ":" as host,
  // which fails as IPv4.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected(error);
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first non-digit, so the end check refuses "80x"; 70000 fits an
  // unsigned and needs the range check. Port 0 passes.
  if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) {
    return std::unexpected(error);
  }
  if (host.starts_with('[') && host.ends_with(']')) {
    auto v6 = parse_ipv6(host.substr(1, host.size() - 2));
    if (!v6) return std::unexpected(error);
    return ip::tcp::endpoint(*v6, static_cast<unsigned short>(port));
  }
  auto v4 = parse_ipv4(host);
  if (!v4) return std::unexpected(error);
  return ip::tcp::endpoint(*v4, static_cast<unsigned short>(port));
}

}  // namespace corvat::http
