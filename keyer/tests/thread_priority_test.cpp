// SCHED_RR for keying threads, granted and refused.
#include "corvat/keyer/thread_priority.hpp"

#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"

namespace corvat::keyer::thread_priority_test {
namespace {

// Takes CAP_SYS_NICE out of the effective set and the real-time limit to 0, as for a
// service user without the audio group. The calling thread goes back to normal scheduling
// first: an earlier test in this process may have raised it (the MIDI callback raises its
// caller), and a thread started from a real-time one inherits SCHED_RR, which it may then
// keep without privilege.
bool drop_realtime_privilege() {
  sched_param normal{};
  if (pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal) != 0) return false;
  rlimit none{0, 0};
  if (setrlimit(RLIMIT_RTPRIO, &none) != 0) return false;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
  return syscall(SYS_capset, &header, data) == 0;
}

void run_named(const char* name) {
  std::thread t([name] {
    pthread_setname_np(pthread_self(), name);
    thread_priority::raise_current();
  });
  t.join();
}

// Refused, the operator is told once per process, in words, what to grant and how; the keyer's
// later starts and its paddle threads, refused the same, do not repeat it.
TEST(ThreadPriority, RefusedWithoutPrivilegeTellsOnceWhatToGrantAndHow) {
  EXPECT_EXIT(
      {
        if (!drop_realtime_privilege()) std::_Exit(2);
        base::log::Capture capture("warn");
        run_named("cw-keyer");
        run_named("keyer-input");
        run_named("cw-keyer");
        bool ok = capture.contains(
            "[keyer] thread cw-keyer: NOT elevated — SCHED_RR denied (EPERM). CW keying will be jitter-prone under "
            "load; grant real-time scheduling (RLIMIT_RTPRIO / CAP_SYS_NICE, e.g. the audio group or a "
            "pro-audio/PipeWire setup)");
        ok = ok && capture.contains("run `sudo setcap cap_sys_nice+ep /") &&
             capture.contains("or set LimitRTPRIO=1 in its systemd service, or add `<user> - rtprio 1` to "
                              "/etc/security/limits.conf");
        std::_Exit(ok && capture.records().size() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadPriority, GrantedReportsPriorityOne) {
  // Debug: a refusal after the first one in the process is told there only.
  base::log::Capture capture("debug");
  run_named("keyer-input");
  if (capture.contains("EPERM")) GTEST_SKIP() << "this machine grants no real-time scheduling";
  EXPECT_TRUE(capture.contains("[keyer] thread keyer-input: elevated to SCHED_RR (priority 1)"));
}

}  // namespace
}  // namespace corvat::keyer::thread_priority_test
