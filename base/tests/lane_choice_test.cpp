// Which lane a session gets: by what the lanes ran and waited to run, not by their lease
// counts; and how a lane follows its tasks' keying.
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <latch>
#include <optional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvat/base/runtime.hpp"
#include "corvat/base/task_set.hpp"

namespace corvat::base::lane_choice_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::chrono::nanoseconds own_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A session's receive work, as its lane sees it: CPU time, however long the host makes it take.
asio::awaitable<void> burn(std::chrono::nanoseconds cpu) {
  const auto until = own_cpu_time() + cpu;
  while (own_cpu_time() < until) {
  }
  co_return;
}

// What admission reads beside the lanes: the CPU of the process's other threads that sessions
// wait on (here one named as the data channels' thread), not the runtime's request threads'.
TEST(LaneLoad, CountsTheThreadsBesideTheLanesButNotTheRequestThreads) {
  auto runtime = Runtime::build(1, 2);
  ASSERT_TRUE(runtime);
  auto beside = (*runtime)->block_on([]() -> asio::awaitable<std::optional<double>> {
    const auto first = Runtime::lane_load();
    if (!first) co_return std::nullopt;
    std::latch spun(1), end(1);
    std::thread network([&] {
      pthread_setname_np(pthread_self(), "webrtc-glib");
      const auto until = own_cpu_time() + 300ms;
      while (own_cpu_time() < until) {
      }
      spun.count_down();
      end.wait();
    });
    spun.wait();
    co_await burn(300ms);  // on this runtime thread: request work
    auto load = Runtime::lane_load();
    end.count_down();
    network.join();
    if (!load) co_return std::nullopt;
    co_return load->beside * std::chrono::duration<double>(load->span).count();
  }());
  ASSERT_TRUE(beside);
  ASSERT_TRUE(*beside);
  EXPECT_GE(**beside, 0.29);
  EXPECT_LT(**beside, 0.5);
}

// Two lanes with a lease each, one of them busy: the next session goes to the idle one (by the
// lease counts, a tie, it went to the first, the busy one). The load is what the lanes report.
TEST(LaneChoice, ANewLeaseGoesToTheIdleLaneNotTheBusyOneWithAsManyLeases) {
  auto runtime = Runtime::build(1, 2);
  ASSERT_TRUE(runtime);
  struct Seen {
    bool distinct = false, went_to_idle = false;
    std::optional<LaneLoad> load;
  };
  auto seen = (*runtime)->block_on([]() -> asio::awaitable<Seen> {
    Seen seen;
    auto busy = Runtime::lease_lane();
    auto idle = Runtime::lease_lane();
    if (!busy || !idle) co_return seen;
    seen.distinct = busy->executor() != idle->executor();
    (void)co_await spawn(busy->executor(), burn(300ms)).join();
    auto next = Runtime::lease_lane();
    seen.went_to_idle = next && next->executor() == idle->executor();
    seen.load = Runtime::lane_load();
    co_return seen;
  }());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->distinct);
  EXPECT_TRUE(seen->went_to_idle);
  ASSERT_TRUE(seen->load);
  EXPECT_EQ(seen->load->lanes, 2u);
  EXPECT_EQ(seen->load->leases, 3u);
  // 300 ms of CPU over the stretch it took: a good share of a core, whatever the host.
  EXPECT_GT(seen->load->demand, 0.2);
  EXPECT_GE(seen->load->cores, 1.0);
}

struct Keying {
  std::thread::id thread;
  bool transmitting;
  bool operator==(const Keying&) const = default;
};

// The lane's hook runs on the lane's own thread when its first task starts transmitting and when
// its last one stops, not for each; the runtime's threads and lanes run their setup first; and
// a transmitting lane takes no newcomer while another lane is free of one.
TEST(LaneChoice, ATransmittingLaneIsToldOnItsThreadAndTakesNoNewcomer) {
  std::mutex mutex;
  std::vector<Keying> keyed;
  std::vector<std::thread::id> set_up_runtime, set_up_lanes;
  ThreadSetup setup;
  setup.runtime_thread = [&] {
    std::lock_guard lock(mutex);
    set_up_runtime.push_back(std::this_thread::get_id());
  };
  setup.lane = [&] {
    std::lock_guard lock(mutex);
    set_up_lanes.push_back(std::this_thread::get_id());
  };
  setup.lane_transmitting = [&](bool on) {
    std::lock_guard lock(mutex);
    keyed.push_back({std::this_thread::get_id(), on});
  };
  auto runtime = Runtime::build(2, 2, setup);
  ASSERT_TRUE(runtime);
  struct Seen {
    std::thread::id lane_thread;
    bool newcomer_elsewhere = false;
  };
  auto seen = (*runtime)->block_on([]() -> asio::awaitable<Seen> {
    Seen seen;
    auto keyed_lane = Runtime::lease_lane();
    auto other = Runtime::lease_lane();
    if (!keyed_lane || !other) co_return seen;
    auto first = std::make_shared<LaneTransmitting>();
    auto second = std::make_shared<LaneTransmitting>();
    auto on_lane = [](std::shared_ptr<LaneTransmitting> a, std::shared_ptr<LaneTransmitting> b,
                      bool on) -> asio::awaitable<std::thread::id> {
      a->set(on);
      a->set(on);
      b->set(on);
      co_return std::this_thread::get_id();
    };
    auto id = co_await spawn(keyed_lane->executor(), on_lane(first, second, true)).join();
    seen.lane_thread = id.value_or(std::thread::id());
    auto newcomer = Runtime::lease_lane();
    seen.newcomer_elsewhere = newcomer && newcomer->executor() == other->executor();
    (void)co_await spawn(keyed_lane->executor(), on_lane(first, second, false)).join();
    co_return seen;
  }());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->newcomer_elsewhere);
  const std::vector<Keying> expected{{seen->lane_thread, true}, {seen->lane_thread, false}};
  std::lock_guard lock(mutex);
  EXPECT_EQ(keyed, expected);
  EXPECT_EQ(set_up_runtime.size(), 2u);
  EXPECT_EQ(set_up_lanes.size(), 2u);
}

}  // namespace
}  // namespace corvat::base::lane_choice_test
