/*
 * Checks how spawned tasks end and how their owners learn of it: by value, exception, abort, time
 * limit, or the drop of their TaskSet or handle. The tests spawn small coroutines, move them along
 * by polling an io_context or advancing a ManualClock, then inspect the join results. A
 * cancellation takes effect only when the executor runs again, so an abort or drop is followed by
 * another poll or settle before the outcome is checked.
 */
#include "corvat/base/task_set.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/testing/async.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/runtime.hpp"

namespace corvat::base::task_set_test {
namespace {

using namespace std::chrono_literals;
using testing::LiveCounter;
using testing::Spawned;

boost::asio::awaitable<int> sleep_then(Clock& clock, Clock::duration d, int value) {
  co_await clock.sleep_for(d);
  co_return value;
}

// The unnamed LiveCounter lives in the coroutine frame, so the count shows how many frames exist.
// Nothing notifies `never`, so the task ends only by cancellation.
boost::asio::awaitable<void> forever(LiveCounter, Notify never) { co_await never.notified(); }

TEST(TaskSet, DroppingTheSetCancelsItsTasks) {
  boost::asio::io_context io;
  int live = 0;
  {
    TaskSet<void> set(io.get_executor());
    for (int i = 0; i < 3; ++i) set.spawn(forever(LiveCounter(live), Notify{}));
    io.poll();
    EXPECT_EQ(live, 3);
  }
  // `poll` may have left the context stopped, and a stopped context runs nothing until it is
  // restarted. The next poll then carries out the cancellation.
  io.restart();
  io.poll();
  EXPECT_EQ(live, 0) << "tasks of a dropped set kept running";
}

TEST(TaskSet, JoinNextYieldsResultsInTheOrderTasksEnd) {
  boost::asio::io_context io;
  ManualClock clock(io);
  auto results = testing::run_with<std::vector<int>>(clock, io, [&]() -> boost::asio::awaitable<std::vector<int>> {
    auto executor = co_await boost::asio::this_coro::executor;
    TaskSet<int> set(executor);
    set.spawn(sleep_then(clock, 3s, 3));
    set.spawn(sleep_then(clock, 1s, 1));
    set.spawn([]() -> boost::asio::awaitable<int> {
      throw std::runtime_error("probe socket refused");
      // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
      // the call itself, before `spawn` had a task to hold it.
      co_return 0;
    }());
    set.spawn(sleep_then(clock, 2s, 2));
    std::vector<int> out;
    for (;;) {
      auto r = co_await set.join_next();
      // An empty optional means no tasks are left. A failed task comes as a filled optional
      // holding an error, so it does not end the loop.
      if (!r) break;
      if (r->has_value())
        out.push_back(**r);
      else
        EXPECT_EQ(to_string(r->error()), "task failed: probe socket refused");
    }
    co_return out;
  });
  EXPECT_EQ(results, (std::vector<int>{1, 2, 3}));
}

TEST(TaskSet, JoinAllWithALimitGivesUpOnTheClockAndLeavesTasksRunning) {
  boost::asio::io_context io;
  ManualClock clock(io);
  const auto start = clock.now();
  TaskSet<int> set(io.get_executor());
  set.spawn(sleep_then(clock, 1s, 1));
  set.spawn(sleep_then(clock, 60s, 2));
  Spawned<bool> joined(io, set.join_all_for(30s, clock));
  clock.advance(29999ms);
  EXPECT_FALSE(joined.done());
  clock.advance(1ms);
  ASSERT_TRUE(joined.done());
  EXPECT_FALSE(joined.get());
  EXPECT_EQ(clock.now() - start, 30s);
  // The 1 s task was joined and removed even though the call gave up; only the 60 s task remains.
  EXPECT_EQ(set.size(), 1u);
  // The new limit ends at 30 s + 30 s = 60 s, the instant the second task finishes. In that tie
  // the join must report success.
  Spawned<bool> rest(io, set.join_all_for(30s, clock));
  clock.advance(30s);
  ASSERT_TRUE(rest.done());
  EXPECT_TRUE(rest.get());
}

TEST(JoinHandle, JoinForReportsEachWayATaskCanEnd) {
  boost::asio::io_context io;
  ManualClock clock(io);
  auto ex = io.get_executor();

  auto slow = spawn(ex, sleep_then(clock, 10s, 1));
  Spawned<std::expected<int, JoinError>> waited(io, slow.join_for(3s, clock));
  clock.advance(3s);
  ASSERT_TRUE(waited.done());
  EXPECT_EQ(waited.get().error().kind, JoinError::Kind::timed_out);
  EXPECT_FALSE(slow.is_finished()) << "a time-out must not stop the task";
  clock.advance(7s);
  // The task is finished by now, at 3 s + 7 s = 10 s, so this returns at once. On an unfinished
  // task it would block the only thread that drives the clock.
  EXPECT_EQ(slow.join_blocking(), 1);

  auto failing = spawn(ex, []() -> boost::asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 0;
  }());
  clock.settle();
  EXPECT_EQ(failing.join_blocking().error(), JoinError::failed("boom"));

  auto aborted = spawn(ex, sleep_then(clock, 10s, 1));
  // Lets the task arm its alarm first, so the abort has a sleep to cancel and the final check on
  // armed alarms means something.
  clock.settle();
  aborted.abort();
  clock.settle();
  EXPECT_EQ(aborted.join_blocking().error().kind, JoinError::Kind::cancelled);
  EXPECT_EQ(clock.armed(), 0u) << "the cancelled sleep left its alarm armed";
}

TEST(JoinHandle, ADetachedTaskThatFailsIsLogged) {
  log::Capture capture;
  boost::asio::io_context io;
  // The returned handle is dropped at once, which detaches the task and leaves the log as the only
  // place for its error.
  spawn(io.get_executor(), []() -> boost::asio::awaitable<void> {
    throw std::runtime_error("nobody listens");
    co_return;
  }());
  io.run();
  EXPECT_TRUE(capture.contains("task failed: nobody listens"));
}

// One real-time run: the runtime's threads, a real 50 ms limit.
TEST(JoinHandle, RealTimeJoinWithLimit) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime);
  auto ex = (*runtime)->executor();
  auto outcome = (*runtime)->block_on([](boost::asio::any_io_executor ex) -> boost::asio::awaitable<bool> {
    auto slow = spawn(ex, sleep_then(default_clock(), 10s, 0));
    auto quick = spawn(ex, sleep_then(default_clock(), 1ms, 7));
    auto late = co_await slow.join_for(50ms);
    auto done = co_await quick.join_for(5s);
    slow.abort();
    auto cancelled = co_await slow.join();
    // Each result is tested for failure before `error()` is called, because that call is undefined
    // on an `expected` that holds a value.
    co_return !late && late.error().kind == JoinError::Kind::timed_out && done == 7 && !cancelled &&
        cancelled.error().kind == JoinError::Kind::cancelled;
  }(ex));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(*outcome);
}

}  // namespace
}  // namespace corvat::base::task_set_test
