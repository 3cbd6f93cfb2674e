// STUN and TURN server URLs ("stun:host[:port]", "turn:host[:port][?transport=tcp]",
// "turns:host[:port]") and the resolution of their host names, which may block.
//
//   auto servers = resolve_servers(config.ice_servers);   // on the blocking pool
//   auto address = resolve_server("turn:10.0.0.1:3478");  // host, port, kind
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvat/webrtc/peer_connection.hpp"

namespace corvat::webrtc {

// Resolves a host name to a dotted IPv4 address, or says why not; blocks. The default asks the
// system's resolver (getaddrinfo); tests stand in a slow or failing name service.
using HostResolver = std::function<std::expected<std::string, std::string>(const std::string& host)>;
// An empty resolver puts the system's back.
void set_host_resolver(HostResolver resolver);
// Whether every server URL names its host by an IPv4 address (nothing to resolve).
bool servers_resolved(const std::vector<IceServer>& servers);
// The same servers with each host name replaced by its IPv4 address; blocks on the resolver,
// so tasks call it through base::run_blocking. A STUN server whose name does not resolve is
// left out (see resolve_server); any other failure gives a reason like IceTransport::create.
std::expected<std::vector<IceServer>, std::string> resolve_servers(std::vector<IceServer> servers);

struct ServerAddress {
  enum class Relay : std::uint8_t { udp, tcp, tls };  // how a TURN server is reached
  std::string host;          // dotted IPv4 once resolved, else as written
  std::size_t host_at = 0;   // where the host stands in the URL
  std::uint16_t port = 0;
  bool turn = false;
  Relay relay = Relay::udp;
};

// One server URL with its host resolved (blocking); fails with a reason. A STUN server only
// adds a reflexive candidate, so one whose host does not resolve is skipped with a warning
// (none) and the session goes on with the rest; a TURN server the session was told to relay
// through fails it.
std::expected<std::optional<ServerAddress>, std::string> resolve_server(const std::string& url);

}  // namespace corvat::webrtc
