#include "corvat/base/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvat::base::runtime_test
