// The configuration routes' guards: plain functions of the request headers.
//
// The API edits shell hooks that run commands on this host, so a web page from elsewhere
// must not be able to drive it through the operator's browser. Browsers send "Origin"
// on cross-origin requests and on every POST; a page can never forge it, and it cannot
// add "x-corvat-config" to a request without a preflight that the CORS layer answers for
// reading only.

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "corvat/base/text.hpp"
#include "corvat/proxy/config_api.hpp"

namespace corvat::proxy::config_api {
namespace {

// An origin is a scheme, a host and a port: visible ASCII with no space or tab. Anything
// else cannot be compared as text, so a request carrying it is refused.
bool is_origin_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
  });
}

// How many times header `name` came; a guard header sent twice could be read either way.
std::size_t header_count(const http::Headers& headers, std::string_view name) {
  return static_cast<std::size_t>(
      std::ranges::count_if(headers, [&](const auto& header) { return base::ascii_iequals(header.first, name); }));
}

// Visible ASCII or tab: anything else cannot be compared as text.
bool is_visible(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
  });
}

// "scheme://authority" -> "authority"; a value without a scheme is all authority.
std::string_view authority_of(std::string_view origin) {
  auto scheme_end = origin.find("://");
  if (scheme_end == std::string_view::npos) return origin;
  auto rest = origin.substr(scheme_end + 3);
  return rest.substr(0, rest.find("://"));
}

// The host of an authority: inside the brackets of an IPv6 literal, else before the port.
std::string_view host_name_of(std::string_view authority) {
  if (authority.starts_with('[')) {
    auto inner = authority.substr(1);
    return inner.substr(0, inner.find(']'));
  }
  auto colon = authority.rfind(':');
  return colon == std::string_view::npos ? authority : authority.substr(0, colon);
}

// Names and addresses that only ever mean a machine on the operator's own network: this
// machine or the local network by address (or "localhost"), or a multicast DNS name.
// Host names are compared without regard to ASCII case ("LOCALHOST", "Radio.LOCAL").
bool is_local_host_name(std::string_view host) {
  const std::string lower = base::ascii_lower(host);
  if (const auto reach = base::reach_of_host(lower)) return *reach != base::AddressReach::beyond;
  return lower.size() >= 6 && lower.ends_with(".local");
}

// Whether the Host header names this machine in a way a rebinding page cannot: a local
// name or address, or a name the operator listed among the allowed origins.
bool host_names_this_machine(std::string_view host_text, std::span<const std::string> allowed_origins) {
  std::string_view host = host_name_of(host_text);
  if (host.empty()) return false;
  if (is_local_host_name(host)) return true;
  std::string lower = base::ascii_lower(host);
  return std::ranges::any_of(allowed_origins, [&](const std::string& origin) {
    return base::ascii_lower(host_name_of(authority_of(origin))) == lower;
  });
}

}  // namespace

std::expected<void, Rejection> check_origin(const http::Headers& headers,
                                            std::span<const std::string> allowed_origins) {
  if (header_count(headers, "origin") > 1) return std::unexpected(Rejection{403, "duplicate Origin header"});
  auto origin = http::header_value(headers, "origin");
  if (!origin) return {};
  if (!is_origin_text(*origin)) return std::unexpected(Rejection{403, "malformed Origin header"});

  std::string_view authority = authority_of(*origin);
  std::string_view host_text;
  if (auto host = http::header_value(headers, "host"); host && is_visible(*host)) host_text = *host;

  // Same origin by the letter. On its own this would let a foreign name that resolves to
  // the proxy through (DNS rebinding): the browser then sends that name as both Origin
  // and Host. So the Host must also be a name only this network uses, or one the
  // operator vouched for.
  if (!host_text.empty() && host_text == authority && host_names_this_machine(host_text, allowed_origins)) {
    return {};
  }

  if (is_local_host_name(host_name_of(authority))) return {};

  return std::unexpected(
      Rejection{403, fmt::format("cross-origin config request rejected (Origin {}, Host {})", *origin, host_text)});
}

std::expected<void, Rejection> require_config_header(const http::Headers& headers,
                                                     std::span<const std::string> allowed_origins) {
  if (auto same_origin = check_origin(headers, allowed_origins); !same_origin) return same_origin;
  if (header_count(headers, "x-corvat-config") > 1) {
    return std::unexpected(Rejection{403, fmt::format("duplicate {} header", "x-corvat-config")});
  }
  auto value = http::header_value(headers, "x-corvat-config");
  if (value && *value == "1") return {};
  return std::unexpected(Rejection{403, fmt::format("missing {} header", "x-corvat-config")});
}

}  // namespace corvat::proxy::config_api
