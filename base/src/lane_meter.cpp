#include "lane_meter.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace corvat::base::detail {

std::optional<ThreadTimes> thread_times(pid_t tid) {
  // "<ns on a CPU> <ns waiting on a run queue> <time slices>"
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  unsigned long long ran = 0, waited = 0;
  const int read = std::fscanf(file, "%llu %llu", &ran, &waited);
  std::fclose(file);
  if (read != 2) return std::nullopt;
  return ThreadTimes{std::chrono::nanoseconds(ran), std::chrono::nanoseconds(waited)};
}

void LaneMeter::started_on_this_thread() { tid_.store(static_cast<pid_t>(::syscall(SYS_gettid))); }

void LaneMeter::refresh(Clock::time_point now, std::size_t users) {
  const pid_t tid = tid_.load();
  if (tid == 0) return;
  if (last_ && now - last_at_ < window) return;
  const auto times = thread_times(tid);
  if (!times) return;
  if (last_) {
    const double wall = std::chrono::duration<double>(now - last_at_).count();
    const double ran = std::chrono::duration<double>(times->ran - last_->ran).count();
    const double waited = std::chrono::duration<double>(times->waited - last_->waited).count();
    demand_ = (ran + waited) / wall;
    wait_share_ = waited / wall;
  }
  last_ = times;
  last_at_ = now;
  users_measured_ = users;
}

}  // namespace corvat::base::detail
