#include "corvat/broker-protocol/session_claims.hpp"

namespace corvat::broker_protocol {

// The record writer is compact and keeps declaration order; its string escapes (only
// quote, backslash and control bytes; "/" and non-ASCII copied as they are) are the ones
// the hub signs.
std::string SessionClaims::serialize() const { return base::json::to_json(*this); }

}  // namespace corvat::broker_protocol
