// CPU accounting by thread for the benches that run a simulator beside the code they
// measure: the kernel thread ids of this process, a thread's CPU clock and its user and
// system time, and moving threads between cores.
//
//   const auto before = bench::thread_ids();
//   auto sim = testing::RadioSim::start(config);           // starts a thread of its own
//   const auto sim_threads = bench::threads_since(before);
//   const double sim_cpu = bench::cpu_seconds(bench::thread_cpu_clock(tid));
#pragma once

#include <sched.h>
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

namespace corvat::bench {

inline std::set<long> thread_ids() {
  std::set<long> ids;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ids.insert(std::strtol(entry->d_name, nullptr, 10));
    ::closedir(dir);
  }
  return ids;
}

// The threads started since `before` was taken.
inline std::set<long> threads_since(const std::set<long>& before) {
  std::set<long> started;
  for (const long tid : thread_ids())
    if (!before.contains(tid)) started.insert(tid);
  return started;
}

inline double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The scheduler CPU clock of another thread of this process, by kernel thread id.
inline clockid_t thread_cpu_clock(long tid) { return static_cast<clockid_t>((~tid << 3) | 6); }

// User and system seconds from a /proc stat file (the process's or one thread's).
struct UserSystem {
  double user = 0;
  double system = 0;
};
inline UserSystem user_system(const std::string& stat_path) {
  UserSystem t;
  std::ifstream stat(stat_path);
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto paren = text.rfind(')');
  if (paren == std::string::npos) return t;
  // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
  std::istringstream rest(text.substr(paren + 2));
  std::string field;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) t.user = std::stod(field) / tick;
    if (i == 15) t.system = std::stod(field) / tick;
  }
  return t;
}
inline UserSystem thread_user_system(long tid) {
  return user_system("/proc/self/task/" + std::to_string(tid) + "/stat");
}
inline UserSystem process_user_system() { return user_system("/proc/self/stat"); }

// The cores the calling thread may run on.
inline cpu_set_t allowed_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  ::sched_getaffinity(0, sizeof set, &set);
  return set;
}

inline cpu_set_t core_set(std::initializer_list<int> cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int core : cores) CPU_SET(core, &set);
  return set;
}

// Binds thread `tid` (0: the calling thread) to `cores`; false when the kernel refuses (no
// core of the set the process may use).
inline bool pin_thread(long tid, const cpu_set_t& cores) {
  return ::sched_setaffinity(static_cast<pid_t>(tid), sizeof cores, &cores) == 0;
}

}  // namespace corvat::bench
