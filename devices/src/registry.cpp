#include "corvat/devices/registry.hpp"

#include <mutex>
#include <shared_mutex>

namespace corvat::devices::registry {
namespace {

struct CompositeList {
  std::shared_mutex lock;
  std::vector<CompositeEntry> entries;
};

CompositeList& composite_list() {
  static CompositeList list;  // created on first use
  return list;
}

}  // namespace

void set_composites(std::vector<CompositeEntry> composites) {
  auto& list = composite_list();
  std::unique_lock guard(list.lock);
  list.entries.swap(composites);
  guard.unlock();
  // The old list is destroyed here, outside the lock.
}

std::vector<CompositeEntry> composites() {
  auto& list = composite_list();
  std::shared_lock guard(list.lock);
  return list.entries;
}

}  // namespace corvat::devices::registry
