// Whether the host can take one more session: every session's radio and streams run on the
// runtime's lanes, and once they fall behind, every session's audio, spectrum and keying does.
//
//   signaling::set_host_load([] { return base::Runtime::lane_load(); });  // the proxy's runtime
//   if (auto busy = signaling::host_room(); busy != HostRoom::room) refuse(busy);
//
// Past that point a new session is refused ("the host is busy: N sessions; ...") rather than
// admitted to make every session worse. What is judged is whether the sessions would suffer:
// the CPU the admitted sessions use, one more like the average one included, against what the
// lanes get when they want a CPU, over the last ten seconds or so (one busy second, or the last
// session's start-up, does not decide). Other work on the host counts where it held a CPU while
// the lanes wanted it (a program at real-time priority does, a compile at normal priority
// hardly), a lane's wait behind its neighbour lane does not, and the answer says when it is other
// work that leaves no room.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "corvat/base/runtime.hpp"

namespace corvat::proxy::signaling {

// The share of what the lanes get that their work may fill, one more session included.
inline constexpr double admission_core_share = 0.9;
// What a session is taken to need before any has been measured, in cores.
inline constexpr double admission_least_session = 0.01;

enum class HostRoom {
  room,
  sessions,  // the sessions there are fill the CPUs the proxy may use
  others,    // other work takes the CPU the lanes would need
};

// Whether `load` leaves room for one more session like the average one on the lanes, and if
// not, whose load it is.
HostRoom judge_room(const base::LaneLoad& load);

// Where the load comes from; none (the default, and for runtimes without lanes) admits all.
using HostLoad = std::function<std::optional<base::LaneLoad>()>;
void set_host_load(HostLoad load);

// Whether the host can take one more session now.
HostRoom host_room();

}  // namespace corvat::proxy::signaling
