// What a lane's thread ran and waited to run lately, from the kernel's per-thread scheduler
// statistics: the lanes are chosen and sessions admitted by it.
//
//   meter.started_on_this_thread();          // first, on the lane's thread
//   meter.refresh(now, users);               // under the lanes' lock, when a lane is chosen,
//                                            // and at every tick of measure_steadily
//   meter.demand();                          // cores' worth run plus waited for, lately
//   meter.over_window();                     // the same over the admission's longer stretch
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>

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

// Calls `measure` once a LaneMeter::tick on `clock`, until its task is cancelled or its context
// stops: the runtime measures its lanes so.
boost::asio::awaitable<void> measure_steadily(base::Clock& clock, std::function<void()> measure);

}  // namespace corvat::base::detail
