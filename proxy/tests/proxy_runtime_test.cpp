// The proxy's runtime: its lanes, where a session's radio task and Protocol 1 sender time the
// transmit stream, ask for real-time priority; nothing else does.
#include "startup/proxy_runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/testing/realtime_privilege.hpp"

namespace corvat::proxy::proxy_runtime_test {
namespace {

namespace asio = boost::asio;

int own_policy() { return ::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK; }

struct Policies {
  int runtime_thread = -1;
  int lane = -1;
  int lane_blocking_job = -1;
  int lane_started_thread = -1;
};

asio::awaitable<Policies> on_lane(Policies seen) {
  seen.lane = own_policy();
  seen.lane_blocking_job = co_await base::run_blocking([] { return own_policy(); });
  std::thread started([&seen] { seen.lane_started_thread = own_policy(); });
  started.join();
  co_return seen;
}

asio::awaitable<Policies> look_around() {
  Policies seen;
  seen.runtime_thread = own_policy();
  auto lane = base::Runtime::lease_lane();
  if (!lane) co_return seen;
  auto joined = co_await base::spawn(lane->executor(), on_lane(seen)).join();
  co_return joined ? *joined : seen;
}

// Granted (root, CAP_SYS_NICE or an rtprio limit), the lanes run at SCHED_RR; the runtime's
// shared threads, the blocking jobs a lane hands over and the threads it starts (a sound card's,
// a capture's) stay at normal priority: a busy lane never starves them of their start.
TEST(ThreadPriority, TheProxysLanesRunInRealTimeWhatTheyStartDoesNot) {
  base::log::Capture capture("debug");
  auto runtime = build_proxy_runtime();
  ASSERT_TRUE(runtime);
  const auto seen = (*runtime)->block_on(look_around());
  ASSERT_TRUE(seen);
  if (capture.contains("EPERM")) GTEST_SKIP() << "this machine grants no real-time scheduling";
  EXPECT_TRUE(capture.contains("[keyer] thread corvat-lane: elevated to SCHED_RR (priority 1)"));
  EXPECT_EQ(seen->lane, SCHED_RR);
  EXPECT_EQ(seen->runtime_thread, SCHED_OTHER);
  EXPECT_EQ(seen->lane_blocking_job, SCHED_OTHER);
  EXPECT_EQ(seen->lane_started_thread, SCHED_OTHER);
}

// Refused, the lanes run on at normal priority, and the operator is told what to grant, naming
// the lane's thread.
TEST(ThreadPriority, TheProxysLanesRefusedRunOnAndTellWhatToGrant) {
  EXPECT_EXIT(
      {
        if (!testing::drop_realtime_privilege()) std::_Exit(2);
        base::log::Capture capture("debug");
        auto runtime = build_proxy_runtime();
        if (!runtime) std::_Exit(3);
        const auto seen = (*runtime)->block_on(look_around());
        if (!seen || seen->lane != SCHED_OTHER) std::_Exit(4);
        const bool told = capture.contains("[keyer] thread corvat-lane: NOT elevated — SCHED_RR denied (EPERM)");
        std::_Exit(told ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvat::proxy::proxy_runtime_test
