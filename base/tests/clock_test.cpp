/*
 * Checks a hand-driven clock and, briefly, the real one. Sleepers register deadlines, and
 * advancing the manual clock steps through them in order, running the woken tasks before it moves
 * on. Plain threads use the same clock through a waiter and an alarm handle, which has to stay
 * alive for the alarm to fire.
 */
#include "corvat/base/clock.hpp"

#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/testing/async.hpp"

namespace corvat::base::clock_test {
namespace {

using namespace std::chrono_literals;
using testing::Spawned;

TEST(ManualClock, WakesSleepersInDeadlineOrderEachAtItsOwnTime) {
  boost::asio::io_context io;
  ManualClock clock(io);
  const auto start = clock.now();
  std::vector<std::pair<std::string, Clock::duration>> woke;
  // Named, not a temporary: the coroutines reach woke, clock and start through this lambda object,
  // so it must outlive them.
  auto sleeper = [&](std::string name, Clock::duration d) -> boost::asio::awaitable<void> {
    co_await clock.sleep_for(d);
    woke.emplace_back(name, clock.now() - start);
  };
  Spawned<void> c(io, sleeper("c", 3s));
  Spawned<void> a(io, sleeper("a", 1s));
  Spawned<void> b(io, sleeper("b", 2s));
  Spawned<void> a2(io, sleeper("a2", 1s));
  // One step past every deadline: each sleeper still sees its own time, equal deadlines wake in
  // the order they were armed, and the clock ends at 10s, not at the last deadline.
  clock.advance(10s);
  EXPECT_EQ(woke, (std::vector<std::pair<std::string, Clock::duration>>{
                      {"a", 1s}, {"a2", 1s}, {"b", 2s}, {"c", 3s}}));
  EXPECT_EQ(clock.now() - start, 10s);
}

TEST(ManualClock, ALoopThatSleepsAgainRunsOncePerPeriodWithinOneAdvance) {
  boost::asio::io_context io;
  ManualClock clock(io);
  int passes = 0;
  Spawned<void> loop(io, [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      co_await clock.sleep_for(1s);
      ++passes;
    }
  });
  clock.advance(30s);
  EXPECT_EQ(passes, 30);
  // Brings the total to 30.999s, just short of the 31st deadline.
  clock.advance(999ms);
  EXPECT_EQ(passes, 30);
  clock.advance(1ms);
  EXPECT_EQ(passes, 31);
}

TEST(ManualClock, RunJumpsTimeWhileEveryTaskWaits) {
  boost::asio::io_context io;
  ManualClock clock(io);
  const auto start = clock.now();
  auto elapsed = testing::run_with<Clock::duration>(clock, io, [&]() -> boost::asio::awaitable<Clock::duration> {
    co_await clock.sleep_for(30s);
    co_await clock.sleep_until(clock.now() - 1s);  // already past: no wait
    co_return clock.now() - start;
  });
  EXPECT_EQ(elapsed, 30s);
}

TEST(ManualClock, ServesPlainThreadsToo) {
  ManualClock clock;
  auto waiter = std::make_shared<detail::ThreadWaiter>();
  auto alarm = clock.arm(clock.now() + 5s, waiter);
  std::thread sleeper([waiter] { waiter->wait(); });
  // May run before the thread reaches wait(), so the waiter has to remember a wake that came
  // early.
  clock.advance(5s);
  sleeper.join();
  EXPECT_EQ(clock.armed(), 0u);
}

TEST(ManualClock, DroppedAlarmsNeverFire) {
  ManualClock clock;
  auto waiter = std::make_shared<detail::ThreadWaiter>();
  {
    auto alarm = clock.arm(clock.now() + 1s, waiter);
    EXPECT_EQ(clock.armed(), 1u);
  }
  EXPECT_EQ(clock.armed(), 0u);
  clock.advance(2s);
  // A deadline of now makes this a check for a recorded wake, without blocking.
  EXPECT_FALSE(waiter->wait_until(std::chrono::steady_clock::now()));
}

TEST(RealClock, SleepsInRealTime) {
  boost::asio::io_context io;
  auto& clock = default_clock();
  auto before = clock.now();
  Spawned<void> sleeper(io, clock.sleep_for(20ms));
  io.run();
  EXPECT_TRUE(sleeper.done());
  EXPECT_GE(clock.now() - before, 20ms);
}

}  // namespace
}  // namespace corvat::base::clock_test
