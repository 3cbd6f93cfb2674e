#include "corvat/broker-protocol/hub_url.hpp"

#include <charconv>

#include "corvat/base/text.hpp"

namespace corvat::broker_protocol {
namespace {

std::unexpected<std::string> hub_url_error(std::string_view what) { return std::unexpected("URL error: " + std::string(what)); }

// Everything after "scheme://": the host, the port (the scheme's when none is written) and
// the target. Both the connection and the loopback test read the host here, so the key
// rule judges the very host the uplink connects to.
std::expected<HubUrl, std::string> parse_authority_and_target(std::string_view rest, bool tls) {
  HubUrl parsed;
  parsed.tls = tls;
  const auto path_at = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, path_at);
  // A target that starts with "?query" or "#fragment" gets its "/". Built by appending to a
  // fresh string: GCC 12 optimising warns (wrongly) of overlapping copies when a string that
  // may already hold text is assigned or inserted into here.
  std::string target;
  if (path_at == std::string_view::npos || rest[path_at] != '/') target.push_back('/');
  if (path_at != std::string_view::npos) target.append(rest.substr(path_at));
  parsed.target = std::move(target);
  if (auto hash = parsed.target.find('#'); hash != std::string::npos) parsed.target.resize(hash);
  if (authority.contains('@')) return hub_url_error("credentials in the hub URL are not supported");

  std::string_view port_text;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return hub_url_error("invalid IPv6 address");
    parsed.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return hub_url_error("invalid port");
    if (!after.empty()) port_text = after.substr(1);
  } else {
    const auto colon = authority.find(':');
    parsed.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (parsed.host.empty()) return hub_url_error("empty host");
  parsed.port = tls ? 443 : 80;
  if (!port_text.empty()) {
    auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), parsed.port);
    if (error != std::errc() || end != port_text.data() + port_text.size()) return hub_url_error("invalid port number");
  }
  return parsed;
}

}  // namespace

std::expected<HubUrl, std::string> parse_hub_url(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return hub_url_error("relative URL without a base: " + std::string(url));
  const std::string scheme = base::ascii_lower(url.substr(0, scheme_end));
  if (scheme != "ws" && scheme != "wss") return hub_url_error("unsupported URL scheme `" + scheme + "` (only ws and wss)");
  return parse_authority_and_target(url.substr(scheme_end + 3), scheme == "wss");
}

std::string hub_socket_url(std::string_view broker_url) {
  while (broker_url.ends_with('/')) broker_url.remove_suffix(1);
  return std::string(broker_url) + "/ws/proxy";
}

bool is_loopback_hub(std::string_view broker_url) {
  // The scheme plays no part: a text without one is all host and path.
  const auto scheme_end = broker_url.find("://");
  const auto rest = scheme_end == std::string_view::npos ? broker_url : broker_url.substr(scheme_end + 3);
  const auto url = parse_authority_and_target(rest, false);
  return url && base::reach_of_host(url->host) == base::AddressReach::this_machine;
}

bool is_plain_hub(std::string_view broker_url) {
  const auto url = parse_hub_url(broker_url);
  return url && !url->tls;
}

}  // namespace corvat::broker_protocol
