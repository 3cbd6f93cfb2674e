/*
 * Judges a URL by prefix and substring tests alone, without parsing it.
 */
#include "corvat/broker-protocol/ice_url.hpp"

namespace corvat::broker_protocol {

bool pick_ice_url(std::string_view url) noexcept {
  if (url.size() < 5) return false;
  const bool stun = url.starts_with("stun:");
  const bool turn_udp = url.starts_with("turn:") && !url.contains("transport=tcp");
  if (!stun && !turn_udp) return false;
  // Port 5349 passes, since neither test matches a `:53` followed by more digits.
  return !url.ends_with(":53") && !url.contains(":53?");
}

}  // namespace corvat::broker_protocol
