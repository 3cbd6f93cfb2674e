// The proxy's runtime: which of its threads runs at which real-time priority, granted, capped
// and refused.
#include "startup/proxy_runtime.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/keyer/thread_priority.hpp"
#include "corvat/testing/realtime_privilege.hpp"
#include "relay/relay.hpp"

namespace corvat::proxy::proxy_runtime_test {
namespace {

namespace asio = boost::asio;
namespace priority = keyer::thread_priority;

// A thread's scheduling as the kernel reports it: SCHED_OTHER is priority 0, with a nice value.
struct Scheduling {
  int policy = -1;
  int priority = -1;
  int nice = 0;
  bool operator==(const Scheduling&) const = default;
};
constexpr Scheduling normal{SCHED_OTHER, 0, 0};
constexpr Scheduling receive{SCHED_OTHER, 0, priority::receive_nice};
constexpr Scheduling rr(int priority) { return {SCHED_RR, priority, 0}; }

Scheduling scheduling_of(pid_t tid) {
  sched_param param{};
  if (::sched_getparam(tid, &param) != 0) return {};
  const int policy = ::sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK;
  // A real-time thread's nice value does not count; the one it had is kept for its return.
  const int nice = policy == SCHED_OTHER ? ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)) : 0;
  return {policy, param.sched_priority, nice};
}

Scheduling own_scheduling() { return scheduling_of(static_cast<pid_t>(::syscall(SYS_gettid))); }

// Every thread of this process by name, with its scheduling.
std::multimap<std::string, Scheduling> threads_by_name() {
  std::multimap<std::string, Scheduling> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.emplace(name, scheduling_of(static_cast<pid_t>(std::stol(entry.path().filename().string()))));
  }
  return out;
}

std::vector<Scheduling> of(const std::multimap<std::string, Scheduling>& threads, const std::string& name) {
  std::vector<Scheduling> out;
  auto [from, to] = threads.equal_range(name);
  for (auto it = from; it != to; ++it) out.push_back(it->second);
  return out;
}

struct Seen {
  Scheduling runtime_thread, lane, lane_transmitting, lane_after_transmitting, lane_blocking_job,
      lane_started_thread, keyer;
  std::multimap<std::string, Scheduling> threads;
};

asio::awaitable<Seen> on_lane(Seen seen) {
  seen.lane = own_scheduling();
  {
    base::LaneTransmitting transmitting;
    transmitting.set(true);
    seen.lane_transmitting = own_scheduling();
    // While one lane transmits, the process's threads as a whole.
    seen.threads = threads_by_name();
  }
  seen.lane_after_transmitting = own_scheduling();
  seen.lane_blocking_job = co_await base::run_blocking([] { return own_scheduling(); });
  std::thread started([&seen] { seen.lane_started_thread = own_scheduling(); });
  started.join();
  std::thread keyer([&seen] {
    priority::raise_current();
    seen.keyer = own_scheduling();
  });
  keyer.join();
  co_return seen;
}

asio::awaitable<Seen> look_around() {
  Seen seen;
  seen.runtime_thread = own_scheduling();
  auto lane = base::Runtime::lease_lane();
  if (!lane) co_return seen;
  auto joined = co_await base::spawn(lane->executor(), on_lane(seen)).join();
  co_return joined ? *joined : seen;
}

// Granted (root or CAP_SYS_NICE), the threads rank by what waits on them: the keyer first, a
// lane while its radio transmits, the network thread, all real-time, then the lanes' receive
// work, ahead of ordinary work but not real-time, and last the runtime's threads (HTTP, TLS),
// whose work any client can make: a flood of requests must not take the lanes' CPU. What a lane
// hands on or starts (a blocking job, a sound card's thread) runs at normal priority: a busy lane
// never starves it of its start.
TEST(ThreadPriority, TheKeyerAndATransmittingLaneRankAboveServiceAboveReceiveWork) {
  base::log::Capture capture("debug");
  auto runtime = build_proxy_runtime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->lane_count(), proxy_runtime_lanes());
  EXPECT_GE(proxy_runtime_lanes(), proxy_min_lanes);
  const auto seen = (*runtime)->block_on(look_around());
  ASSERT_TRUE(seen);
  if (capture.contains("EPERM")) GTEST_SKIP() << "this machine grants no real-time scheduling";
  EXPECT_EQ(seen->keyer, rr(3));
  EXPECT_EQ(seen->lane_transmitting, rr(2));
  EXPECT_EQ(seen->runtime_thread, normal);
  EXPECT_EQ(seen->lane, receive);
  EXPECT_EQ(seen->lane_after_transmitting, receive);
  EXPECT_EQ(seen->lane_blocking_job, normal);
  EXPECT_EQ(seen->lane_started_thread, normal);
  const auto& threads = seen->threads;
  // The network thread takes its setup as posted work when it was running already.
  std::vector<Scheduling> network;
  for (int i = 0; i < 1000 && network != std::vector{rr(1)}; ++i) {
    network = of(threads_by_name(), "webrtc-glib");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(network, std::vector{rr(1)});
  EXPECT_EQ(of(threads, "corvat-rt"), std::vector(proxy_runtime_threads, normal));
  auto lanes = of(threads, "corvat-lane");
  ASSERT_EQ(lanes.size(), proxy_runtime_lanes());
  EXPECT_EQ(std::ranges::count(lanes, rr(2)), 1);
  EXPECT_EQ(std::ranges::count(lanes, receive), static_cast<long>(lanes.size()) - 1);
  EXPECT_TRUE(capture.contains("[keyer] thread corvat-lane: nice -10 (receive work, below every real-time thread)"));
}

// What the threads started later see as they start, each by the thread that starts it: a blocking
// job from a transmitting lane (real-time); the passthrough relay from the first "connect:" on a
// runtime thread (nice 0).
struct StartedLater {
  Scheduling blocking_from_transmitting_lane;
  Scheduling connecting_thread;
};

asio::awaitable<Scheduling> transmitting_lane_blocks() {
  base::LaneTransmitting transmitting;
  transmitting.set(true);
  co_return co_await base::run_blocking([] { return own_scheduling(); });
}

asio::awaitable<StartedLater> start_threads_later(std::uint16_t radio_port) {
  StartedLater seen;
  seen.connecting_thread = own_scheduling();
  auto lane = base::Runtime::lease_lane();
  if (lane) {
    auto blocked = co_await base::spawn(lane->executor(), transmitting_lane_blocks()).join();
    if (blocked) seen.blocking_from_transmitting_lane = *blocked;
  }
  auto current = co_await asio::this_coro::executor;
  auto session = std::make_shared<PeerSession>(current, base::default_clock());
  std::string connect = "connect:127.0.0.1:" + std::to_string(radio_port);
  co_await relay::handle_control_text(session, std::move(connect));
  co_return seen;
}

// Every long-lived thread takes its rank where it starts, not its starter's: the passthrough
// relay, started by a runtime thread at nice 0, runs beside the network thread; a blocking job
// started by a transmitting lane, and the log's writer, run as ordinary work. Read from the
// kernel for every thread of the process, by name.
TEST(ThreadPriority, AThreadStartedLaterTakesItsOwnRankNotItsStarters) {
  base::log::Capture capture("debug");
  asio::io_context io;
  asio::ip::udp::socket radio(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  auto runtime = build_proxy_runtime();
  ASSERT_TRUE(runtime);
  const auto seen = (*runtime)->block_on(start_threads_later(radio.local_endpoint().port()));
  ASSERT_TRUE(seen);
  if (capture.contains("EPERM")) GTEST_SKIP() << "this machine grants no real-time scheduling";
  EXPECT_EQ(seen->connecting_thread, normal);
  EXPECT_EQ(seen->blocking_from_transmitting_lane, normal);
  std::multimap<std::string, Scheduling> threads;
  for (int i = 0; i < 1000 && of(threads, "corvat-relay") != std::vector{rr(1)}; ++i) {
    threads = threads_by_name();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(of(threads, "corvat-relay"), std::vector{rr(1)});
  const std::map<std::string, Scheduling> rank_of{
      {"corvat-relay", rr(1)}, {"webrtc-glib", rr(1)}, {"corvat-rt", normal},
      {"corvat-log", normal},  {"corvat-blocking", normal},
  };
  for (const auto& [name, scheduling] : threads) {
    const auto rank = rank_of.find(name);
    if (rank != rank_of.end()) {
      EXPECT_EQ(scheduling, rank->second) << name;
    }
  }
  EXPECT_EQ(of(threads, "corvat-log").size(), 1u) << "the log's writer names itself";
  EXPECT_EQ(of(threads, "corvat-lane"), std::vector(proxy_runtime_lanes(), receive));
}

// Under an rtprio limit below the top (an older `rtprio 1`, or 2), every real-time rank at or
// above the limit takes it rather than none, and the operator is told once which threads then
// share it and what to grant; without a nice limit the receive lanes stay at nice 0, and that is
// told too, with what to grant.
TEST(ThreadPriority, AnRtprioLimitBelowTheTopFoldsTheRanksAndSaysWhatToGrant) {
  struct Case {
    int limit;
    const char* sharing;
  };
  for (const Case& c : {Case{1, "limited to 1 here: the CW keyer, a transmitting radio and the network thread share it"},
                        Case{2, "limited to 2 here: the CW keyer and a transmitting radio share it"}}) {
    SCOPED_TRACE(c.limit);
    if (!testing::realtime_limit_settable(c.limit)) GTEST_SKIP() << "this process may not set an rtprio limit";
    EXPECT_EXIT(
        {
          if (!testing::drop_realtime_privilege(c.limit)) std::_Exit(2);
          base::log::Capture capture("debug");
          auto runtime = build_proxy_runtime();
          if (!runtime) std::_Exit(4);
          const auto seen = (*runtime)->block_on(look_around());
          if (!seen) std::_Exit(5);
          const bool folded = seen->keyer == rr(c.limit) && seen->lane_transmitting == rr(c.limit) &&
                              seen->runtime_thread == normal && seen->lane == normal;
          if (!folded) std::_Exit(6);
          const bool told = capture.contains(std::string("[keyer] real-time priority is ") + c.sharing) &&
                            capture.contains("LimitRTPRIO=3") && capture.contains("`<user> - rtprio 3`");
          if (!told) std::_Exit(7);
          const bool nice_told = capture.contains("[keyer] the receive lanes run at nice 0, not -10") &&
                                 capture.contains("LimitNICE=-10") && capture.contains("`<user> - nice -10`");
          std::_Exit(nice_told ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// Refused, every thread runs on at normal priority, and the operator is told what to grant,
// naming the first thread refused, and that the receive lanes stay at nice 0.
TEST(ThreadPriority, TheProxysThreadsRefusedRunOnAndTellWhatToGrant) {
  EXPECT_EXIT(
      {
        if (!testing::drop_realtime_privilege()) std::_Exit(2);
        base::log::Capture capture("debug");
        auto runtime = build_proxy_runtime();
        if (!runtime) std::_Exit(3);
        const auto seen = (*runtime)->block_on(look_around());
        if (!seen || seen->lane != normal || seen->lane_transmitting != normal || seen->runtime_thread != normal)
          std::_Exit(4);
        const bool told = capture.contains("NOT elevated — SCHED_RR denied (EPERM)") &&
                          capture.contains("LimitRTPRIO=3") &&
                          capture.contains("[keyer] the receive lanes run at nice 0, not -10") &&
                          capture.contains("LimitNICE=-10");
        std::_Exit(told ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvat::proxy::proxy_runtime_test
