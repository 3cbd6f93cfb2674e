#include "admission.hpp"

#include <algorithm>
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

HostRoom judge_room(const base::LaneLoad& load) {
  // The first session is always let in: nothing of ours is there to fall behind.
  if (load.leases == 0) return HostRoom::room;
  double ran = 0.0;
  double waited = 0.0;
  for (const auto& lane : load.window) {
    ran += lane.ran;
    waited += lane.waited;
  }
  const double need = ran + std::max(admission_least_session, ran / static_cast<double>(load.leases));
  if (need > load.cores * admission_core_share) return HostRoom::sessions;
  // What the lanes get: the share of the time they wanted a CPU that they ran, over all the
  // cores. A lane waiting while a neighbour lane runs on its core loses nothing to the sessions
  // (there are about `per_core` lanes to a core, so up to per_core - 1 of them wait behind each
  // one running); only the wait beyond that went to other work.
  const double per_core = std::max(1.0, static_cast<double>(load.window.size()) / std::max(load.cores, 1.0));
  const double lost = std::max(0.0, waited - (per_core - 1.0) * ran);
  const double rate = ran + lost > 0.0 ? ran / (ran + lost) : 1.0;
  // Our own sessions would fit the cores: what leaves the lanes without room is other work.
  return need > load.cores * rate * admission_core_share ? HostRoom::others : HostRoom::room;
}

void set_host_load(HostLoad load) {
  auto& source = load_source();
  std::lock_guard lock(source.mutex);
  source.load = std::move(load);
}

HostRoom host_room() {
  HostLoad load;
  {
    auto& source = load_source();
    std::lock_guard lock(source.mutex);
    load = source.load;
  }
  if (!load) return HostRoom::room;
  const auto measured = load();
  return measured ? judge_room(*measured) : HostRoom::room;
}

}  // namespace corvat::proxy::signaling
