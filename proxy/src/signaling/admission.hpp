// Whether the host can take one more session: every session's radio and streams run on the
// runtime's lanes, its data channels on the network thread beside them, and once they fall
// behind, every session's audio, spectrum and keying does.
//
//   signaling::set_host_load([] { return base::Runtime::lane_load(); });  // the proxy's runtime
//   auto verdict = signaling::host_room(clock.now(), sessions);
//   if (verdict.room != HostRoom::room) refuse(verdict.room);
//   else keep(std::move(verdict.newcomer));  // held by the session for as long as it lives
//
// Past that point a new session is refused ("the host is busy: N sessions; ...") rather than
// admitted to make every session worse. What is judged is whether the sessions would suffer:
// the CPU the sessions use (the lanes and the threads beside them that the sessions wait on,
// the network thread at real-time priority among them), one more like the average one included,
// against what the process gets of the cores it may run on, over the last ten seconds or so (one
// busy second, or the last session's start-up, does not decide). A session let in lately has
// not shown all its work in that stretch yet: until it has, the part not shown counts at the
// average session's cost, so that sessions offered one after another on a host filling up are
// judged by what they will cost, not by the moment before they started. Other work on the host
// counts where it held a CPU while the lanes wanted it (a program at real-time priority does, a
// compile at normal priority hardly), a lane's wait behind its neighbour lane or behind our own
// threads beside it does not, and the answer says when it is other work that leaves no room.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "corvat/base/clock.hpp"
#include "corvat/base/runtime.hpp"

namespace corvat::proxy::signaling {

// The share of the cores the process may use that the sessions' work may fill, one more
// session included.
inline constexpr double admission_core_share = 0.9;
// What a session is taken to need before any has been measured, in cores.
inline constexpr double admission_least_session = 0.01;
// How long after its admission a session's work is taken to have started (its connection made,
// its radio found and streaming): from then on it shows in what is measured.
inline constexpr auto admission_start_up = std::chrono::seconds(2);

enum class HostRoom {
  room,
  sessions,  // the sessions there are fill the CPUs the proxy may use
  others,    // other work takes the CPU the lanes would need
};

// A session let in, as admission remembers it while the session holds it.
struct Newcomer {
  base::Clock::time_point admitted;
};

// The admission's judgement, and its memory of the sessions it let in lately.
class Admission {
 public:
  struct Verdict {
    HostRoom room = HostRoom::room;
    // When let in: the newcomer, counted until its work has all shown for as long as someone
    // holds it (its session; an offer that fails drops it).
    std::shared_ptr<const Newcomer> newcomer;
    // What it was judged by, in cores (for the log): what the sessions ran, what they would
    // need with one more, and what they may fill.
    double ran = 0.0, need = 0.0, limit = 0.0;
  };
  // Whether `load`, measured now, leaves room for one more session beside the `sessions` there
  // are (this offer not among them), and if not, whose load it is.
  Verdict judge(const base::LaneLoad& load, std::size_t sessions, base::Clock::time_point now);

 private:
  std::deque<std::weak_ptr<const Newcomer>> newcomers_;  // oldest first
};

// Where the load comes from; none (the default, and for runtimes without lanes) admits all.
using HostLoad = std::function<std::optional<base::LaneLoad>()>;
void set_host_load(HostLoad load);

// Whether the host can take one more session now, beside the `sessions` there are: the
// process's one Admission with the load set_host_load gave. Offers judged at once are judged
// one after another, each newcomer counted for the next.
Admission::Verdict host_room(base::Clock::time_point now, std::size_t sessions);

}  // namespace corvat::proxy::signaling
