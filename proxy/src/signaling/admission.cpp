#include "admission.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace corvat::proxy::signaling {
namespace {

struct Judge {
  std::mutex mutex;  // held for one judgement: offers at once are judged one after another
  HostLoad load;
  Admission admission;
};

Judge& the_judge() {
  static Judge judge;
  return judge;
}

// The share of a newcomer's work that the measured stretch holds: none before its start-up has
// passed, all once the stretch begins after that.
double shown(const Newcomer& newcomer, base::Clock::time_point now, std::chrono::nanoseconds span) {
  const auto working = now - (newcomer.admitted + admission_start_up);
  if (working <= working.zero() || span <= span.zero()) return 0.0;
  return std::min(1.0, std::chrono::duration<double>(working) / std::chrono::duration<double>(span));
}

}  // namespace

Admission::Verdict Admission::judge(const base::LaneLoad& load, std::size_t sessions, base::Clock::time_point now) {
  // The newcomers still to show: their sessions live, and the stretch does not yet hold all
  // their work.
  double unshown = 0.0;
  std::size_t newcomers = 0;
  std::erase_if(newcomers_, [&](const std::weak_ptr<const Newcomer>& held) {
    const auto newcomer = held.lock();
    const double part = newcomer ? shown(*newcomer, now, load.span) : 1.0;
    if (part >= 1.0) return true;
    unshown += 1.0 - part;
    ++newcomers;
    return false;
  });
  Verdict verdict;
  const auto let_in = [&] {
    auto newcomer = std::make_shared<const Newcomer>(Newcomer{.admitted = now});
    newcomers_.push_back(newcomer);
    verdict.newcomer = std::move(newcomer);
    return verdict;
  };
  const auto refuse = [&](HostRoom room) {
    verdict.room = room;
    return verdict;
  };
  // The first session is always let in: nothing of ours is there to fall behind.
  if (sessions == 0 && load.leases == 0) return let_in();
  double lanes_ran = 0.0;
  double waited = 0.0;
  for (const auto& lane : load.window) {
    lanes_ran += lane.ran;
    waited += lane.waited;
  }
  const double ran = lanes_ran + load.beside;
  // The average session, from the sessions' work the stretch holds; one more like it, and the
  // newcomers' work not shown yet at its cost, must fit.
  const double seen = std::max(1.0, static_cast<double>(std::max(sessions, newcomers)) - unshown);
  const double per_session = std::max(admission_least_session, ran / seen);
  const double need = ran + per_session * (unshown + 1.0);
  verdict.ran = ran;
  verdict.need = need;
  verdict.limit = load.cores * admission_core_share;
  if (need > verdict.limit) return refuse(HostRoom::sessions);
  // What the lanes get: the share of the time they wanted a CPU that they ran, over all the
  // cores. A lane waiting while a neighbour lane runs on its core loses nothing to other work
  // (there are about `per_core` lanes to a core, so up to per_core - 1 of them wait behind each
  // one running), nor while our threads beside them run (each lane of a core may wait behind
  // them); only the wait beyond that went to other work.
  const double per_core = std::max(1.0, static_cast<double>(load.window.size()) / std::max(load.cores, 1.0));
  const double lost = std::max(0.0, waited - (per_core - 1.0) * lanes_ran - per_core * load.beside);
  const double rate = lanes_ran + lost > 0.0 ? lanes_ran / (lanes_ran + lost) : 1.0;
  // Our own sessions would fit the cores: what leaves them without room is other work.
  verdict.limit = load.cores * rate * admission_core_share;
  if (need > verdict.limit) return refuse(HostRoom::others);
  return let_in();
}

void set_host_load(HostLoad load) {
  auto& judge = the_judge();
  std::lock_guard lock(judge.mutex);
  judge.load = std::move(load);
}

Admission::Verdict host_room(base::Clock::time_point now, std::size_t sessions) {
  auto& judge = the_judge();
  std::lock_guard lock(judge.mutex);
  if (!judge.load) return {};
  const auto measured = judge.load();
  if (!measured) return {};
  return judge.admission.judge(*measured, sessions, now);
}

}  // namespace corvat::proxy::signaling
