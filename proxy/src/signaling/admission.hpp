// Whether the host can take one more session: every session's radio and streams run on the
// runtime's lanes, and once they fall behind, every session's audio, spectrum and keying does.
//
//   signaling::set_host_load([] { return base::Runtime::lane_load(); });  // the proxy's runtime
//   if (!signaling::host_has_room()) refuse();
//
// Past that point a new session is refused ("the host is busy: N sessions") rather than
// admitted to make every session worse. The measure is the lanes' own: what they ran plus what
// they waited to run on the CPUs the process may use, so other work on the host counts too.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "corvat/base/runtime.hpp"

namespace corvat::proxy::signaling {

// The share of the process's cores the lanes may fill, one more session's average included.
inline constexpr double admission_core_share = 0.9;
// A lane that waited this share of the time for a CPU is behind already.
inline constexpr double admission_wait_share = 0.25;

// Whether `load` leaves room for one more session like the average one on the lanes.
bool lanes_would_fall_behind(const base::LaneLoad& load);

// Where the load comes from; none (the default, and for runtimes without lanes) admits all.
using HostLoad = std::function<std::optional<base::LaneLoad>()>;
void set_host_load(HostLoad load);

// Whether the host can take one more session now.
bool host_has_room();

}  // namespace corvat::proxy::signaling
