// Which STUN/TURN URLs a hub-relayed session may use.
//
//   pick_ice_url("turn:relay:3478?transport=udp");   // true
//   pick_ice_url("turns:relay:5349");                // false
#pragma once

#include <string_view>

namespace corvat::broker_protocol {

// Plain STUN, and TURN over UDP only: the WebRTC stack reaches a relay over UDP and has
// no TLS or TCP transport towards it. Port 53 is refused too: a DNS port named as ICE
// server points the session's probes at a resolver. Case-sensitive, like the URLs the
// hub writes.
bool pick_ice_url(std::string_view url) noexcept;

}  // namespace corvat::broker_protocol
