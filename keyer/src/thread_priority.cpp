#include "corvat/keyer/thread_priority.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "corvat/base/log.hpp"

namespace corvat::keyer::thread_priority {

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
              "cap_sys_nice+ep {}`, or set LimitRTPRIO=1 in its systemd service, or add `<user> - rtprio 1` to "
              "/etc/security/limits.conf for the user it runs as; then restart it",
              own_binary());
}

}  // namespace

void raise_current() {
  std::string name = current_thread_name();
  int priority = sched_get_priority_min(SCHED_RR);
  if (priority < 0) {
    CORVAT_WARN(thread_priority_log_target, "[keyer] thread {}: sched_get_priority_min(SCHED_RR) failed; staying at normal priority",
                name);
    return;
  }
  sched_param param{};
  param.sched_priority = priority;
  // Threads this one starts (a blocking job, a sound card's thread, a child process) come back
  // to normal priority: only the threads that time keying run in real time, each by asking.
  int rc = ::sched_setscheduler(0, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0 ? 0 : errno;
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

}  // namespace corvat::keyer::thread_priority
