// What a lane's thread ran and waited to run lately, from the kernel's per-thread scheduler
// statistics: the lanes are chosen and sessions admitted by it.
//
//   meter.started_on_this_thread();          // first, on the lane's thread
//   meter.refresh(now, users);               // under the lanes' lock, when a lane is chosen
//   meter.demand();                          // cores' worth run plus waited for
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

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

  void started_on_this_thread();
  // Measures again when a window has passed since the last measurement; `users` are the
  // lane's leases now.
  void refresh(Clock::time_point now, std::size_t users);

  double demand() const { return demand_; }
  double wait_share() const { return wait_share_; }
  // Leases at the last measurement (the ones taken since are not in it yet).
  std::size_t users_measured() const { return users_measured_; }

 private:
  std::atomic<pid_t> tid_{0};
  std::optional<ThreadTimes> last_;
  Clock::time_point last_at_{};
  double demand_ = 0.0;
  double wait_share_ = 0.0;
  std::size_t users_measured_ = 0;
};

}  // namespace corvat::base::detail
