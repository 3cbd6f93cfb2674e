/*
 * Turns STUN and TURN URLs into a host, port and relay kind, and host names into IPv4 addresses.
 * The name service is asked only when a host is not already a dotted address, so a list rewritten
 * by resolve_servers later passes through resolve_server without blocking. The resolver in use is
 * shared by the whole process behind a mutex. A STUN name that does not resolve is dropped, while
 * a malformed URL or an unresolved TURN name is an error.
 */
#include "ice_servers.hpp"

#include <mutex>
#include <stdexcept>
#include <string_view>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"

namespace corvat::webrtc {
namespace {

constexpr std::string_view ice_servers_log_target = "corvat_webrtc::ice";

// "stun:host[:port]", "turn:host[:port][?transport=tcp]", "turns:host[:port]"; the host as written.
std::expected<ServerAddress, std::string> parse_server(const std::string& url) {
  ServerAddress out;
  std::string_view rest = url;
  std::string_view scheme = rest.substr(0, rest.find(':'));
  // Without a colon the scheme is the whole URL, so equal sizes mean that there is no scheme at
  // all.
  if (scheme.size() == rest.size()) return std::unexpected("not a STUN or TURN URL: " + url);
  rest.remove_prefix(scheme.size() + 1);
  std::uint16_t default_port = 3478;
  if (scheme == "stun") {
  } else if (scheme == "turn") {
    out.turn = true;
  } else if (scheme == "turns") {
    out.turn = true;
    out.relay = ServerAddress::Relay::tls;
    default_port = 5349;
  } else {
    return std::unexpected("not a STUN or TURN URL: " + url);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    const auto query = rest.substr(q + 1);
    // Only the udp default gives way to tcp: a turns URL with this query stays tls.
    if (query == "transport=tcp" && out.relay == ServerAddress::Relay::udp) out.relay = ServerAddress::Relay::tcp;
    rest = rest.substr(0, q);
  }
  while (rest.starts_with("/")) rest.remove_prefix(1);
  // rest is still a view into url, so the pointer difference is the host's offset, 5 in
  // stun:host:3478. resolve_servers needs it to swap the name.
  out.host_at = static_cast<std::size_t>(rest.data() - url.data());
  out.host = std::string(rest);
  std::uint16_t port = default_port;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    out.host = std::string(rest.substr(0, colon));
    // stoi throws on an empty or non-numeric port, as in "stun:host:", and the range check throws
    // too, so one handler gives them the same error.
    try {
      const int p = std::stoi(std::string(rest.substr(colon + 1)));
      if (p <= 0 || p > 65535) throw std::out_of_range("port");
      port = static_cast<std::uint16_t>(p);
    } catch (...) {
      return std::unexpected("bad port in " + url);
    }
  }
  out.port = port;
  return out;
}

bool is_ipv4_literal(const std::string& host) {
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1;
}

std::expected<std::string, std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return std::unexpected("cannot resolve " + host);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
  freeaddrinfo(found);
  return std::string(text);
}

struct Resolver {
  std::mutex mutex;
  HostResolver resolve;
};

Resolver& resolver() {
  static Resolver r;
  return r;
}

// The host as an IPv4 address: at once for an address, else through the resolver (blocking).
std::expected<std::string, std::string> resolve_host(const std::string& host) {
  if (is_ipv4_literal(host)) return host;
  HostResolver resolve;
  {
    // The function is copied under the lock and called after its release, so a slow lookup holds
    // up neither other lookups nor set_host_resolver.
    std::lock_guard lock(resolver().mutex);
    resolve = resolver().resolve;
  }
  auto resolved = resolve ? resolve(host) : system_resolve(host);
  // An installed resolver may return any string, so its answer must also be a dotted IPv4 address.
  if (resolved && !is_ipv4_literal(*resolved)) return std::unexpected("cannot resolve " + host);
  return resolved;
}

}  // namespace

std::expected<std::optional<ServerAddress>, std::string> resolve_server(const std::string& url) {
  auto parsed = parse_server(url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto address = resolve_host(parsed->host);
  if (!address) {
    if (parsed->turn) return std::unexpected(address.error());
    CORVAT_WARN(ice_servers_log_target, "skipping STUN server {}: {}", base::loggable(url), base::loggable(address.error()));
    return std::nullopt;
  }
  parsed->host = std::move(*address);
  return std::optional(std::move(*parsed));
}

void set_host_resolver(HostResolver resolve) {
  std::lock_guard lock(resolver().mutex);
  resolver().resolve = std::move(resolve);
}

bool servers_resolved(const std::vector<IceServer>& servers) {
  // A URL that does not parse leaves the answer true; its error comes out when the servers are
  // resolved.
  for (const auto& server : servers)
    for (const auto& url : server.urls)
      if (auto parsed = parse_server(url); parsed && !is_ipv4_literal(parsed->host)) return false;
  return true;
}

std::expected<std::vector<IceServer>, std::string> resolve_servers(std::vector<IceServer> servers) {
  for (auto& server : servers) {
    std::vector<std::string> kept;
    for (auto& url : server.urls) {
      auto parsed = parse_server(url);
      if (!parsed) return std::unexpected(parsed.error());
      if (!is_ipv4_literal(parsed->host)) {
        auto resolved = resolve_server(url);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        if (!*resolved) continue;
        url.replace(parsed->host_at, parsed->host.size(), (*resolved)->host);
      }
      kept.push_back(std::move(url));
    }
    server.urls = std::move(kept);
  }
  // An entry goes when it has no URL left, or came with none.
  std::erase_if(servers, [](const IceServer& server) { return server.urls.empty(); });
  return servers;
}

}  // namespace corvat::webrtc
