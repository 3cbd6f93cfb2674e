// What a lane's thread ran and waited to run lately, from the kernel's per-thread scheduler
// statistics: the lanes are chosen and sessions admitted by it.
//
//   meter.started_on_this_thread();          // first, on the lane's thread
//   meter.refresh(now, users);               // under the lanes' lock, when a lane is chosen,
//                                            // and at every tick of measure_steadily
//   meter.demand();                          // cores' worth run plus waited for, lately
//   meter.over_window();                     // the same over the admission's longer stretch
//
// Beside the lanes, the process's other threads that the sessions need as their work happens
// (the data channels' network thread, the keyer's, a relay's, a sound card's) are summed by a
// ThreadsBeside and measured over the same window: on a host of one core they take the CPU the
// lanes would run on, and the data channels' thread runs at real-time priority ahead of them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/base/runtime.hpp"

namespace corvat::base::detail {

struct ThreadTimes {
  std::chrono::nanoseconds ran{};     // on a CPU
  std::chrono::nanoseconds waited{};  // runnable, waiting on a run queue
};

// The times of thread `tid` of this process; none where the kernel does not say.
std::optional<ThreadTimes> thread_times(pid_t tid);

class LaneMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // A shorter stretch measures a scheduler's time slice, not a load.
  static constexpr auto window = std::chrono::milliseconds(100);
  // What admission judges by: long enough that a busy second, or the last session's start-up,
  // does not decide alone.
  static constexpr auto long_window = std::chrono::seconds(10);
  // How often the lanes are measured whether anyone asks or not: a window is only as recent as
  // the measurements it starts from, and the one before an hour without a lease or an offer
  // would be an hour old.
  static constexpr auto tick = std::chrono::seconds(1);

  void started_on_this_thread();
  // The lane's thread; 0 before it has started.
  pid_t tid() const { return tid_.load(); }
  // Measures again when a window has passed since the last measurement; `users` are the
  // lane's leases now.
  void refresh(Clock::time_point now, std::size_t users);
  // Measures `times` taken at `now` (refresh reads them from the kernel).
  void record(Clock::time_point now, ThreadTimes times, std::size_t users);

  double demand() const { return demand_; }
  // Leases at the last measurement (the ones taken since are not in it yet).
  std::size_t users_measured() const { return users_measured_; }
  // Ran and waited over the stretch from the newest measurement at least `long_window` old (or
  // the oldest there is) to the last one.
  LaneShare over_window() const;
  // That stretch; zero before two measurements.
  std::chrono::nanoseconds window_span() const;
  // Whether a measurement at `now` would be taken (a `window` has passed since the last).
  bool due(Clock::time_point now) const { return samples_.empty() || now - samples_.back().at >= window; }

 private:
  struct Sample {
    Clock::time_point at;
    ThreadTimes times;
  };
  std::atomic<pid_t> tid_{0};
  // Oldest first; the first is the newest one at least `long_window` before the last.
  std::deque<Sample> samples_;
  double demand_ = 0.0;
  std::size_t users_measured_ = 0;
};

// Whether a thread of this name does work that no session waits on as it happens: the runtime's
// request threads (HTTP, TLS, signalling, which any client can busy and which run below the
// lanes), blocking jobs and the log's writer. Every other thread beside the lanes counts.
bool waits_for_the_sessions(std::string_view thread_name);

// The CPU time the process's threads beside the lanes have run, those the sessions wait on
// (see waits_for_the_sessions), summed over their lives as a running total: a thread counts
// from when it is first seen after the first reading (the threads there at the first reading
// count from then), and a thread that ended keeps what it ran until it was last seen.
class ThreadsBeside {
 public:
  // One thread as /proc tells it: its id, name and time on a CPU.
  struct Thread {
    pid_t tid = 0;
    std::string_view name;
    std::chrono::nanoseconds ran{};
  };
  // Adds what the threads in `threads` other than `lanes` ran since the last reading and returns
  // the total.
  std::chrono::nanoseconds add(std::span<const Thread> threads, std::span<const pid_t> lanes);
  // The same from the process's threads now, read from /proc/self/task.
  std::chrono::nanoseconds read(std::span<const pid_t> lanes);

 private:
  std::unordered_map<pid_t, std::chrono::nanoseconds> last_;
  std::chrono::nanoseconds total_{};
  bool first_ = true;
};

// Calls `measure` once a LaneMeter::tick on `clock`, until its task is cancelled or its context
// stops: the runtime measures its lanes so.
boost::asio::awaitable<void> measure_steadily(base::Clock& clock, std::function<void()> measure);

}  // namespace corvat::base::detail
