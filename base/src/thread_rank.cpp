#include "corvat/base/thread_rank.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "corvat/base/log.hpp"

namespace corvat::base::thread_rank {

namespace {

constexpr std::string_view thread_priority_log_target = "corvat_keyer::thread_priority::linux";

std::string current_thread_name() {
  if (static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid()) return "main";
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0] != '\0') return name;
  return "<unnamed>";
}

// The operator is told once per process: every keyer start and every paddle thread asks again,
// and the same refusal repeated would bury the one line that says what to do.
std::atomic<bool> refusal_told{false};
std::atomic<bool> cap_told{false};
std::atomic<bool> nice_refusal_told{false};

std::string own_binary() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("the proxy's binary") : path.string();
}

void tell_refusal(const std::string& name) {
  if (refusal_told.exchange(true)) {
    CORVAT_DEBUG(thread_priority_log_target, "[keyer] thread {}: NOT elevated — SCHED_RR denied (EPERM)", name);
    return;
  }
  CORVAT_WARN(thread_priority_log_target,
              "[keyer] thread {}: NOT elevated — SCHED_RR denied (EPERM). CW keying will be jitter-prone under "
              "load; grant real-time scheduling (RLIMIT_RTPRIO / CAP_SYS_NICE, e.g. the audio group or a "
              "pro-audio/PipeWire setup)",
              name);
  CORVAT_WARN(thread_priority_log_target,
              "[keyer] The CW keyer runs at normal priority: on a busy host its elements come late and may be "
              "stretched. To let it run in real time, allow the proxy real-time scheduling: run `sudo setcap "
              "cap_sys_nice+ep {}`, or set LimitRTPRIO={} in its systemd service, or add `<user> - rtprio {}` to "
              "/etc/security/limits.conf for the user it runs as; then restart it",
              own_binary(), top_priority, top_priority);
}

// Granted below the top rank (an rtprio limit of 1, as older advice said), every raised thread
// takes the limit: the keyer and a transmitting lane then take turns with busy receive lanes.
void tell_cap(int limit) {
  if (cap_told.exchange(true)) return;
  // The ranks at or above the limit are the ones folded into it.
  const std::string sharing = limit <= static_cast<int>(Rank::service)
                                  ? "the CW keyer, a transmitting radio and the network thread"
                                  : "the CW keyer and a transmitting radio";
  CORVAT_WARN(thread_priority_log_target,
              "[keyer] real-time priority is limited to {} here: {} share it and take turns, and a full host can "
              "break CW up. Allow priority {}: set LimitRTPRIO={} in the proxy's systemd service, or add `<user> - "
              "rtprio {}` to /etc/security/limits.conf for the user it runs as, or run `sudo setcap "
              "cap_sys_nice+ep {}`; then restart it",
              limit, sharing, top_priority, top_priority, top_priority, own_binary());
}

// Receive lanes left at nice 0 (RLIMIT_NICE not granted beside RLIMIT_RTPRIO) take turns with
// every ordinary program on the host: a compile beside the proxy then starves its sessions.
void tell_nice_refused(int error) {
  if (nice_refusal_told.exchange(true)) return;
  CORVAT_WARN(thread_priority_log_target,
              "[keyer] the receive lanes run at nice 0, not {} (errno {}): every session's receive work takes turns "
              "with the host's ordinary programs. Allow it: set LimitNICE={} in the proxy's systemd service, or add "
              "`<user> - nice {}` to /etc/security/limits.conf for the user it runs as, or run `sudo setcap "
              "cap_sys_nice+ep {}`; then restart it",
              receive_nice, error, receive_nice, receive_nice, own_binary());
}

// The highest SCHED_RR priority this process may ask for without privilege; 0 for none.
int rtprio_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_RTPRIO, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return top_priority;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(top_priority)));
}

int set_rr(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // Threads this one starts (a blocking job, a sound card's thread, a child process) come back
  // to normal priority: only the threads that ask run in real time.
  return ::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
}

// Sets `wanted`, or, refused, the highest priority the limit allows: the priority set, or the
// error of the first refusal.
std::pair<int, int> set_rr_within_limit(int wanted) {
  const int rc = set_rr(wanted);
  if (rc != EPERM) return {wanted, rc};
  const int limit = rtprio_limit();
  if (limit <= 0 || limit >= wanted || set_rr(limit) != 0) return {wanted, rc};
  tell_cap(limit);
  return {limit, 0};
}

pid_t own_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Receive work is weighted above the host's ordinary work, but never real-time: on a full core
// real-time receive lanes would take the kernel's whole real-time budget, and its throttling
// then stalls the keyer and the transmit stream with them.
void set_receive_weight(const std::string& name) {
  sched_param normal{};
  (void)::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(own_tid()), receive_nice) == 0) {
    // Debug: a lane per core each says it, and none has news for the operator.
    CORVAT_DEBUG(thread_priority_log_target, "[keyer] thread {}: nice {} (receive work, below every real-time thread)",
                 name, receive_nice);
    return;
  }
  const int error = errno;
  CORVAT_DEBUG(thread_priority_log_target, "[keyer] thread {}: NOT given nice {} (errno {}); normal priority", name,
               receive_nice, error);
  tell_nice_refused(error);
}

// Work any client can cause (HTTP, TLS) at plain normal priority: below the receive lanes.
void set_request_weight() {
  sched_param normal{};
  (void)::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(own_tid()), 0);
}

}  // namespace

void raise_current() { raise_current(Rank::keying); }

void raise_current(Rank rank) {
  std::string name = current_thread_name();
  if (rank == Rank::request) return set_request_weight();
  if (rank == Rank::receive) return set_receive_weight(name);
  const int lowest = sched_get_priority_min(SCHED_RR);
  if (lowest < 0) {
    CORVAT_WARN(thread_priority_log_target, "[keyer] thread {}: sched_get_priority_min(SCHED_RR) failed; staying at normal priority",
                name);
    return;
  }
  const auto [priority, rc] = set_rr_within_limit(std::max(lowest, static_cast<int>(rank)));
  if (rc == 0) {
    CORVAT_INFO(thread_priority_log_target, "[keyer] thread {}: elevated to SCHED_RR (priority {})", name, priority);
  } else if (rc == EPERM) {
    tell_refusal(name);
  } else {
    CORVAT_WARN(thread_priority_log_target,
                "[keyer] thread {}: NOT elevated — pthread_setschedparam failed (errno {}); staying at normal priority",
                name, rc);
  }
}

void set_current_rank(Rank rank) {
  if (rank == Rank::request) return set_request_weight();
  if (rank == Rank::receive) {
    sched_param normal{};
    (void)::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal);
    CORVAT_DEBUG(thread_priority_log_target, "[keyer] thread {}: back to receive work", current_thread_name());
    return;
  }
  // Refused, quietly: the thread's start told the operator already.
  const auto [priority, rc] = set_rr_within_limit(static_cast<int>(rank));
  if (rc == 0)
    CORVAT_DEBUG(thread_priority_log_target, "[keyer] thread {}: SCHED_RR priority {}", current_thread_name(), priority);
}

}  // namespace corvat::base::thread_rank
