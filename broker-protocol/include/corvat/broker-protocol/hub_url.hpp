// The hub's address as the operator configures it (`broker_url`), read by one parser: where
// the uplink connects, whether over TLS, and whether the hub runs on this machine.
//
//   auto url = parse_hub_url(hub_socket_url("wss://hub.example:8443/base/"));
//   // url->tls, url->host "hub.example", url->port 8443, url->target "/base/ws/proxy"
//   is_loopback_hub("ws://127.0.0.1:8080");   // true: such a hub may go without a key
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corvat::broker_protocol {

struct HubUrl {
  bool tls = false;        // wss
  std::string host;        // without brackets for an IPv6 literal
  std::uint16_t port = 0;  // 80 for ws and 443 for wss when the URL names none
  std::string target;      // path and query, "/" at least
};

// ws://host[:port]/path or wss://…, the scheme in either case. Failures read
// "URL error: …": a missing or other scheme, credentials, an empty host, a bad port.
std::expected<HubUrl, std::string> parse_hub_url(std::string_view url);

// The uplink's WebSocket address: every trailing '/' removed, then "/ws/proxy".
std::string hub_socket_url(std::string_view broker_url);

// Whether the host the uplink connects to is this machine (a loopback address or
// "localhost" as written, in lower case). Only such a hub may go without a public key:
// nobody else can reach the link. The scheme is not examined (a text without one is all
// host and path); a text whose host part does not parse is not one.
bool is_loopback_hub(std::string_view broker_url);

// Whether the uplink would run over plain ws (the operator is warned). A URL that does
// not parse opens no connection and is not one.
bool is_plain_hub(std::string_view broker_url);

}  // namespace corvat::broker_protocol
