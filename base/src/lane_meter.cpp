/*
 * Samples how long threads ran and waited for a CPU and turns the differences into loads.
 * LaneMeter keeps a short history for one thread: refresh reads the kernel's counters and record
 * stores them, from which come the latest demand and the share over the longer stretch.
 * ThreadsBeside instead keeps a running total for the other threads of the process, by comparing
 * each reading with the one before. Both work on counters that only mean something as differences,
 * so a first reading just sets the base.
 */
#include "lane_meter.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "corvat/base/interval.hpp"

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

// Must run on the lane's own thread, since gettid names the caller. Until then refresh sees 0 and
// does nothing.
void LaneMeter::started_on_this_thread() { tid_.store(static_cast<pid_t>(::syscall(SYS_gettid))); }

void LaneMeter::refresh(Clock::time_point now, std::size_t users) {
  const pid_t tid = tid_.load();
  if (tid == 0) return;
  // The same test as in record, made first so that a call within the window does not open the
  // kernel's file.
  if (!samples_.empty() && now - samples_.back().at < window) return;
  const auto times = thread_times(tid);
  if (times) record(now, *times, users);
}

namespace {

// Shares are in cores: 60 ms run and 30 ms waited over 100 ms of wall time give 0.6 and 0.3, a
// demand of 0.9. An empty stretch gives zeros instead of a division by zero.
LaneShare share_between(const ThreadTimes& from, const ThreadTimes& to, std::chrono::nanoseconds wall) {
  const double seconds = std::chrono::duration<double>(wall).count();
  if (seconds <= 0.0) return {};
  return {.ran = std::chrono::duration<double>(to.ran - from.ran).count() / seconds,
          .waited = std::chrono::duration<double>(to.waited - from.waited).count() / seconds};
}

}  // namespace

void LaneMeter::record(Clock::time_point now, ThreadTimes times, std::size_t users) {
  if (!samples_.empty() && now - samples_.back().at < window) return;
  if (!samples_.empty()) {
    const auto lately = share_between(samples_.back().times, times, now - samples_.back().at);
    demand_ = lately.ran + lately.waited;
  }
  samples_.push_back({now, times});
  // The oldest kept is the newest that still reaches back a whole long window.
  while (samples_.size() > 2 && now - samples_[1].at >= long_window) samples_.pop_front();
  users_measured_ = users;
}

std::chrono::nanoseconds LaneMeter::window_span() const {
  if (samples_.size() < 2) return {};
  return samples_.back().at - samples_.front().at;
}

LaneShare LaneMeter::over_window() const {
  if (samples_.size() < 2) return {};
  return share_between(samples_.front().times, samples_.back().times, samples_.back().at - samples_.front().at);
}

bool waits_for_the_sessions(std::string_view thread_name) {
  // As the runtime and the log name their threads (at most 15 characters).
  return thread_name == "corvat-rt" || thread_name == "corvat-blocking" || thread_name == "corvat-log";
}

std::chrono::nanoseconds ThreadsBeside::add(std::span<const Thread> threads, std::span<const pid_t> lanes) {
  std::unordered_map<pid_t, std::chrono::nanoseconds> seen;
  for (const auto& thread : threads) {
    if (std::ranges::find(lanes, thread.tid) != lanes.end() || waits_for_the_sessions(thread.name)) continue;
    // Remembered on the first reading too, where it is the base for the next one and adds nothing
    // to the total.
    seen[thread.tid] = thread.ran;
    if (first_) continue;
    const auto before = last_.find(thread.tid);
    // A thread new since the last reading started since then: all it ran is new.
    const auto from = before == last_.end() ? std::chrono::nanoseconds{} : before->second;
    // A counter lower than before adds nothing, as when a new thread has taken an ended one's id,
    // so the total never falls.
    if (thread.ran > from) total_ += thread.ran - from;
  }
  first_ = false;
  // Replaced, not merged: threads that have ended drop out, while what they ran stays in `total_`.
  last_ = std::move(seen);
  return total_;
}

std::chrono::nanoseconds ThreadsBeside::read(std::span<const pid_t> lanes) {
  std::vector<Thread> threads;
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    const auto tid = static_cast<pid_t>(std::strtol(task.path().filename().c_str(), nullptr, 10));
    // Lanes are passed over before their files are opened; an entry that is not a number parses as
    // 0 and is passed over too.
    if (tid <= 0 || std::ranges::find(lanes, tid) != lanes.end()) continue;
    const auto times = thread_times(tid);
    if (!times) continue;  // ended meanwhile
    std::string name;
    if (std::FILE* comm = std::fopen((task.path() / "comm").c_str(), "re")) {
      char text[32] = {};
      if (std::fgets(text, sizeof text, comm) != nullptr) name = text;
      std::fclose(comm);
    }
    // The kernel ends the name with a newline, which would defeat the comparison in
    // waits_for_the_sessions. A name that could not be read stays empty, and its thread is
    // counted.
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(std::move(name));
    threads.push_back({.tid = tid, .name = {}, .ran = times->ran});
  }
  // The views are set only once `names` has stopped growing, since a reallocation would move the
  // strings and leave earlier views dangling.
  for (std::size_t i = 0; i < threads.size(); ++i) threads[i].name = names[i];
  return add(threads, lanes);
}

// `clock` is held by reference across suspensions and must outlive the task; `measure` is the
// coroutine's own copy.
boost::asio::awaitable<void> measure_steadily(base::Clock& clock, std::function<void()> measure) {
  // A tick missed on a busy host is not made up: one measurement covers the stretch.
  Interval ticks(clock, LaneMeter::tick, MissedTick::skip);
  for (;;) {
    (void)co_await ticks.tick();
    measure();
  }
}

}  // namespace corvat::base::detail
