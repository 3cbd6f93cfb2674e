#include "corvat/protocol/stream_claim.hpp"

#include <map>
#include <mutex>

namespace corvat::protocol {
namespace {

using boost::asio::ip::udp;

// The current claim of each radio. A claim removes itself when it goes, so an entry never
// names a destroyed claim; the lock is held for one lookup or swap, and a displaced claim is
// marked under it so that it cannot go away meanwhile.
struct Owners {
  std::mutex mutex;
  std::map<udp::endpoint, StreamClaim*> current;
};

Owners& owners() {
  // Never destroyed: claims held by tasks that outlive main's end still remove themselves.
  static Owners* table = new Owners;
  return *table;
}

}  // namespace

StreamClaim::~StreamClaim() {
  let_go_.stop();
  auto& table = owners();
  std::lock_guard lock(table.mutex);
  if (const auto it = table.current.find(radio_); it != table.current.end() && it->second == this)
    table.current.erase(it);
}

std::shared_ptr<StreamClaim> claim_stream(const udp::endpoint& radio) {
  auto claim = std::make_shared<StreamClaim>(radio);
  auto& table = owners();
  std::lock_guard lock(table.mutex);
  auto& slot = table.current[radio];
  if (slot != nullptr) {
    claim->displaced_ = slot->let_go_;
    slot->taken_.stop();
  } else {
    claim->displaced_.stop();
  }
  slot = claim.get();
  return claim;
}

bool claimed_by_other(const udp::endpoint& radio, const StreamClaim* mine) {
  auto& table = owners();
  std::lock_guard lock(table.mutex);
  const auto it = table.current.find(radio);
  return it != table.current.end() && it->second != mine;
}

}  // namespace corvat::protocol
