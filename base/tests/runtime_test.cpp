#include "corvat/base/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/base/channel.hpp"
#include "corvat/testing/async.hpp"

namespace corvat::base::runtime_test {
namespace {

using namespace std::chrono_literals;

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, RunsTasksOnItsNamedThreadsAndBlockingWorkOnThePool) {
  auto runtime = Runtime::build(3);
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->thread_count(), 3u);
  EXPECT_FALSE(Runtime::on_runtime_thread());
  auto names = (*runtime)->block_on([]() -> boost::asio::awaitable<std::string> {
    std::string task_thread = thread_name();
    bool on_runtime = Runtime::on_runtime_thread();
    auto pool_thread = co_await run_blocking([] {
      std::this_thread::sleep_for(5ms);  // blocking here must not hold a runtime thread
      return thread_name();
    });
    co_return task_thread + "/" + pool_thread + "/" + (on_runtime ? "rt" : "not-rt") + "/" +
        (Runtime::on_runtime_thread() ? "rt" : "not-rt");
  }());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, "corvat-rt/corvat-blocking/rt/rt");
}

// A settings change saved on the blocking pool starts its task on the runtime that asked for
// the save; the pool's thread is still not a runtime thread, and after the job it serves none.
TEST(Runtime, ABlockingJobStartsTasksOnItsCallersRuntime) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime);
  auto seen = (*runtime)->block_on([]() -> boost::asio::awaitable<std::string> {
    auto started = co_await run_blocking([] {
      auto executor = Runtime::current_executor();
      if (!executor) return std::string("no executor");
      auto task = spawn(*executor, []() -> boost::asio::awaitable<std::string> { co_return thread_name(); }());
      return std::string(Runtime::on_runtime_thread() ? "rt" : "not-rt") + "/" + task.join_blocking().value_or("");
    });
    co_return started;
  }());
  ASSERT_TRUE(seen);
  EXPECT_EQ(*seen, "not-rt/corvat-rt");
  // A job handed over from a context that is no runtime finds none.
  boost::asio::io_context io;
  auto plain = testing::Spawned<bool>(io, run_blocking([] { return Runtime::current_executor().has_value(); }));
  io.run();
  EXPECT_FALSE(plain.get());
}

TEST(Runtime, BlockingJobsRunSideBySide) {
  // Four jobs that each wait for all four to be inside: they only get there when none
  // of them is queued behind another.
  boost::asio::io_context io;
  std::mutex mutex;
  std::condition_variable cv;
  int inside = 0;
  std::atomic<int> met{0};
  auto job = [&] {
    std::unique_lock lock(mutex);
    ++inside;
    cv.notify_all();
    if (cv.wait_for(lock, 10s, [&] { return inside == 4; })) ++met;
  };
  for (int i = 0; i < 4; ++i) boost::asio::co_spawn(io, run_blocking(job), [](std::exception_ptr) {});
  io.run();
  EXPECT_EQ(met.load(), 4) << "a blocking job queued behind a slow one";
}

// The threads of this process named "corvat-blocking".
std::size_t blocking_threads() {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "corvat-blocking") ++count;
  }
  return count;
}

// A burst of slow jobs starts a thread each; once the burst is over the threads end after
// their idle time, and the pool starts threads again for the next burst.
TEST(Runtime, IdleBlockingThreadsEnd) {
  detail::set_blocking_idle_limit(20ms);
  boost::asio::io_context io;
  const auto burst = [&io] {
    std::atomic<int> inside{0};
    auto job = [&] {
      ++inside;
      for (int i = 0; i < 2000 && inside.load() < 6; ++i) std::this_thread::sleep_for(1ms);
    };
    for (int i = 0; i < 6; ++i) boost::asio::co_spawn(io, run_blocking(job), [](std::exception_ptr) {});
    io.restart();
    io.run();
    return inside.load();
  };
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(burst(), 6) << round;
    for (int i = 0; i < 2000 && blocking_threads() > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(blocking_threads(), 0u) << round;
  }
  detail::set_blocking_idle_limit(30s);
}

TEST(Runtime, BlockingWorkPassesResultsAndExceptionsBack) {
  boost::asio::io_context io;
  auto result = testing::Spawned<int>(io, run_blocking([] { return 6 * 7; }));
  auto failure = testing::Spawned<void>(io, run_blocking([] { throw std::runtime_error("port busy"); }));
  io.run();
  EXPECT_EQ(result.get(), 42);
  ASSERT_TRUE(failure.error());
  EXPECT_THROW(std::rethrow_exception(failure.error()), std::runtime_error);
}

TEST(Runtime, ATaskCancelledDuringBlockingWorkUnwindsAfterIt) {
  boost::asio::io_context io;
  std::atomic<bool> finished{false};
  auto task = spawn(io.get_executor(), [](std::atomic<bool>& finished) -> boost::asio::awaitable<void> {
    co_await run_blocking([&] {
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    ADD_FAILURE() << "a cancelled task went on after its blocking call";
  }(finished));
  io.poll();
  task.abort();
  io.run();
  EXPECT_TRUE(finished);
  EXPECT_EQ(task.join_blocking().error().kind, JoinError::Kind::cancelled);
}

// Leases go to the least used lane; every task on a lane runs on that lane's one named
// thread, through every hand-over between them; a runtime without lanes, and a thread of no
// runtime, lease none.
TEST(RuntimeLanes, LeasesGoToTheLeastUsedLaneWhoseTasksShareOneThread) {
  EXPECT_FALSE(Runtime::lease_lane());
  auto plain = Runtime::build(1);
  ASSERT_TRUE(plain);
  auto none = (*plain)->block_on([]() -> boost::asio::awaitable<bool> { co_return Runtime::lease_lane().has_value(); }());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto runtime = Runtime::build(2, 2);
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->lane_count(), 2u);
  struct Seen {
    bool distinct_lanes = false, freed_lane_reused = false, one_thread = true;
    std::string name;
  };
  auto seen = (*runtime)->block_on([]() -> boost::asio::awaitable<Seen> {
    Seen seen;
    auto first = Runtime::lease_lane();
    auto second = Runtime::lease_lane();
    if (!first || !second) co_return seen;
    seen.distinct_lanes = first->executor() != second->executor();
    const auto second_executor = second->executor();
    second.reset();
    auto third = Runtime::lease_lane();
    seen.freed_lane_reused = third && third->executor() == second_executor;

    // A producer and a consumer on one lane, passing values back and forth: each side
    // records the thread it resumes on.
    auto [tx, rx] = channel<int>(1);
    auto consumer = spawn(first->executor(), [](Receiver<int> rx) -> boost::asio::awaitable<std::vector<std::thread::id>> {
      std::vector<std::thread::id> ids;
      for (;;) {
        auto value = co_await rx.recv();
        if (!value) break;
        ids.push_back(std::this_thread::get_id());
      }
      co_return ids;
    }(std::move(rx)));
    auto producer = spawn(first->executor(), [](Sender<int> tx) -> boost::asio::awaitable<std::vector<std::thread::id>> {
      std::vector<std::thread::id> ids;
      for (int i = 0; i < 200; ++i) {
        (void)co_await tx.send(i);
        ids.push_back(std::this_thread::get_id());
      }
      co_return ids;
    }(std::move(tx)));
    auto sent = co_await producer.join();
    auto received = co_await consumer.join();
    auto named = co_await spawn(first->executor(), []() -> boost::asio::awaitable<std::string> {
      co_return thread_name();
    }()).join();
    seen.name = named.value_or("");
    if (!sent || !received || received->size() != 200) co_return seen;
    for (const auto& ids : {*sent, *received})
      seen.one_thread = seen.one_thread && std::ranges::all_of(ids, [&](auto id) { return id == sent->front(); });
    co_return seen;
  }());
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->distinct_lanes);
  EXPECT_TRUE(seen->freed_lane_reused);
  EXPECT_TRUE(seen->one_thread);
  EXPECT_EQ(seen->name, "corvat-lane");
}

// A task parked on a lane, on a channel whose sender a task of the shared context holds,
// and that task parked the other way round, owning the lane task in its set: the runtime
// ends with both unfinished and frees them, whichever context goes first.
TEST(RuntimeLanes, TasksParkedAcrossLaneAndSharedContextAreFreedAtTheEnd) {
  int alive = 0;
  {
    auto runtime = Runtime::build(2, 1);
    ASSERT_TRUE(runtime);
    auto started = (*runtime)->block_on([](int& alive) -> boost::asio::awaitable<bool> {
      auto lane = Runtime::lease_lane();
      if (!lane) co_return false;
      auto [to_lane, lane_rx] = channel<int>(1);
      auto [to_shared, shared_rx] = channel<int>(1);
      auto on_lane = [](Receiver<int> rx, Sender<int> keep, testing::LiveCounter) -> boost::asio::awaitable<void> {
        (void)co_await rx.recv();
        (void)keep;
      };
      auto on_shared = [](Receiver<int> rx, Sender<int> keep, std::shared_ptr<TaskSet<void>> lane_tasks,
                          testing::LiveCounter) -> boost::asio::awaitable<void> {
        (void)co_await rx.recv();
        (void)keep;
        (void)lane_tasks;
      };
      auto lane_tasks = std::make_shared<TaskSet<void>>(lane->executor());
      lane_tasks->spawn(on_lane(std::move(lane_rx), std::move(to_shared), testing::LiveCounter(alive)));
      auto current = co_await boost::asio::this_coro::executor;
      (void)spawn(current,
                  on_shared(std::move(shared_rx), std::move(to_lane), std::move(lane_tasks), testing::LiveCounter(alive)));
      co_return true;
    }(alive));
    ASSERT_TRUE(started);
    EXPECT_TRUE(*started);
    EXPECT_EQ(alive, 2);
  }
  EXPECT_EQ(alive, 0);
}

}  // namespace
}  // namespace corvat::base::runtime_test
