#include "admission.hpp"

#include <mutex>
#include <utility>


namespace corvat::proxy::signaling {
namespace {

struct LoadSource {
  std::mutex mutex;  // held for a copy or a swap
  HostLoad load;
};

LoadSource& load_source() {
  static LoadSource source;
  return source;
}

}  // namespace

bool lanes_would_fall_behind(const base::LaneLoad& load) {
  // The first session is always let in: nothing of ours is there to fall behind.
  if (load.leases == 0) return false;
  if (load.worst_wait >= admission_wait_share) return true;
  const double one_more = load.demand / static_cast<double>(load.leases);
  return load.demand + one_more > load.cores * admission_core_share;
}

void set_host_load(HostLoad load) {
  auto& source = load_source();
  std::lock_guard lock(source.mutex);
  source.load = std::move(load);
}

bool host_has_room() {
  HostLoad load;
  {
    auto& source = load_source();
    std::lock_guard lock(source.mutex);
    load = source.load;
  }
  if (!load) return true;
  const auto measured = load();
  return !measured || !lanes_would_fall_behind(*measured);
}

}  // namespace corvat::proxy::signaling
