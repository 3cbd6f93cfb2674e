// Literal IP and socket addresses as the command line, the configuration and the API write
// them. No name is ever resolved.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvat::http {

// Four decimal parts of 0-255 without leading zeros ("10.0.0.1"; not "010.0.0.1", not "1.2.3").
std::expected<boost::asio::ip::address_v4, std::string> parse_ipv4(std::string_view text);

// An IPv6 address in its standard text forms (no zone index).
std::expected<boost::asio::ip::address_v6, std::string> parse_ipv6(std::string_view text);

// An IPv4 address (`parse_ipv4`) or an IPv6 address with or without its brackets ("::",
// "[::]"), as an operator writes a bind or radio address.
std::expected<boost::asio::ip::address, std::string> parse_ip_address(std::string_view text);

// "a.b.c.d:port" or "[v6]:port" with a decimal port of 0-65535.
std::expected<boost::asio::ip::tcp::endpoint, std::string> parse_socket_address(std::string_view text);

}  // namespace corvat::http
