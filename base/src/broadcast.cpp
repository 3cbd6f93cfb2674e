/*
 * Words a broadcast error as text; only the lagged kind reads `skipped`, so 3 gives "lagged by 3
 * values".
 */
#include "corvat/base/broadcast.hpp"

namespace corvat::base {

std::string to_string(const BroadcastError& error) {
  switch (error.kind) {
    case BroadcastError::Kind::lagged: return fmt::format("lagged by {} values", error.skipped);
    case BroadcastError::Kind::closed: return "channel closed";
    case BroadcastError::Kind::empty: return "channel empty";
    case BroadcastError::Kind::timed_out: return "timed out";
  }
  // Reached only by a kind outside the four cases.
  return "broadcast error";
}

}  // namespace corvat::base
