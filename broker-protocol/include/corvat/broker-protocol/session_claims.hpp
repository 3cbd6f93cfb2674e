// What the signaling hub grants one relayed session, and the exact bytes it signs.
//
// The hub signs the claims' canonical JSON (keys in the order below, no white space, `exp`
// in decimal). The proxy never checks the text it received: it writes the parsed claims
// again, so a hub that signs another key order, extra keys or other escapes fails the check.
//
//   auto claims = json::from_json<SessionClaims>(text);
//   std::string signed_bytes = claims->serialize();   // {"proxy_id":"…","session_id":"…","role":"…","exp":17}
#pragma once

#include <cstdint>
#include <string>

#include "corvat/base/json.hpp"

namespace corvat::broker_protocol {

struct SessionClaims {
  std::string proxy_id;    // the proxy's public key, 64 lower-case hex digits
  std::string session_id;  // the session the token belongs to
  std::string role;        // the client's role as the hub authorized it
  std::uint64_t exp = 0;   // expiry, seconds since 1970-01-01 UTC

  // The signing form.
  std::string serialize() const;

  bool operator==(const SessionClaims&) const = default;
};

constexpr auto json_describe(base::json::Tag<SessionClaims>) {
  namespace json = base::json;
  return json::record<SessionClaims>("SessionClaims", json::field("proxy_id", &SessionClaims::proxy_id),
                                     json::field("session_id", &SessionClaims::session_id),
                                     json::field("role", &SessionClaims::role), json::field("exp", &SessionClaims::exp));
}

}  // namespace corvat::broker_protocol
