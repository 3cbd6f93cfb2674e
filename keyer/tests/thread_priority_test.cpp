// SCHED_RR for keying threads, granted and refused.
#include "corvat/keyer/thread_priority.hpp"

#include <pthread.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/realtime_privilege.hpp"

namespace corvat::keyer::thread_priority_test {
namespace {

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
        if (!testing::drop_realtime_privilege()) std::_Exit(2);
        base::log::Capture capture("warn");
        run_named("cw-keyer");
        run_named("keyer-input");
        run_named("cw-keyer");
        bool ok = capture.contains(
            "[keyer] thread cw-keyer: NOT elevated — SCHED_RR denied (EPERM). CW keying will be jitter-prone under "
            "load; grant real-time scheduling (RLIMIT_RTPRIO / CAP_SYS_NICE, e.g. the audio group or a "
            "pro-audio/PipeWire setup)");
        ok = ok && capture.contains("run `sudo setcap cap_sys_nice+ep /") &&
             capture.contains("or set LimitRTPRIO=3 in its systemd service, or add `<user> - rtprio 3` to "
                              "/etc/security/limits.conf");
        std::_Exit(ok && capture.records().size() == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Granted, the keying threads take the top rank: above every lane, transmitting or not, and
// above the network and HTTP threads.
TEST(ThreadPriority, GrantedKeyingThreadsTakeTheTopPriority) {
  // Debug: a refusal after the first one in the process is told there only.
  base::log::Capture capture("debug");
  run_named("keyer-input");
  if (capture.contains("EPERM")) GTEST_SKIP() << "this machine grants no real-time scheduling";
  EXPECT_TRUE(capture.contains("[keyer] thread keyer-input: elevated to SCHED_RR (priority 3)"));
}

}  // namespace
}  // namespace corvat::keyer::thread_priority_test
