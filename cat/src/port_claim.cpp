#include "corvat/cat/port_claim.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

namespace corvat::cat {
namespace {

// The current claim of each port. A claim removes itself when it goes, so an entry never names
// a destroyed claim; the lock is held for one lookup or swap, and a displaced claim is marked
// under it so that it cannot go away meanwhile.
struct Owners {
  std::mutex mutex;
  std::map<std::string, PortClaim*> current;
};

Owners& owners() {
  // Never destroyed: claims held by tasks that outlive main's end still remove themselves.
  static Owners* table = new Owners;
  return *table;
}

// The port as the kernel knows it: a symbolic link (a udev name) resolves to its device.
std::string resolved(const std::string& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path : canonical.string();
}

}  // namespace

PortClaim::~PortClaim() {
  {
    auto& table = owners();
    std::lock_guard lock(table.mutex);
    if (const auto it = table.current.find(port_); it != table.current.end() && it->second == this)
      table.current.erase(it);
  }
  gone_.stop();
}

PortClaimed claim_port(const std::string& path) {
  PortClaimed claimed{std::make_shared<PortClaim>(resolved(path)), std::nullopt};
  auto& table = owners();
  std::lock_guard lock(table.mutex);
  auto& slot = table.current[claimed.claim->port()];
  if (slot != nullptr) {
    slot->taken_.stop();
    claimed.previous = slot->gone_;
  }
  slot = claimed.claim.get();
  return claimed;
}

}  // namespace corvat::cat
