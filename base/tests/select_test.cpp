/*
 * Checks which source a select takes, what happens to the sources that lose, and how waits end.
 * Each test runs a coroutine that awaits `select` or `select_fair` and reads `index()` of the
 * result, which is the position of the winning source in the argument list. Most tests drive one
 * io_context from the test thread, either by running it directly or through a ManualClock, so the
 * order of events is fixed. The last test uses a Runtime with four threads and the default clock.
 */
#include "corvat/base/select.hpp"

#include <array>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/testing/async.hpp"
#include "corvat/base/broadcast.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/interval.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/base/task_set.hpp"

namespace corvat::base::select_test {
namespace {

using namespace std::chrono_literals;
using testing::Spawned;

// Three channels that all hold values: which one each select takes.
std::vector<std::size_t> picks(bool fair, int rounds) {
  boost::asio::io_context io;
  auto [tx0, rx0] = channel<int>(1024);
  auto [tx1, rx1] = channel<int>(1024);
  auto [tx2, rx2] = channel<int>(1024);
  // Every channel gets `rounds` values up front, so a source that wins every round still has one
  // to give. `rounds` must stay within the capacity of 1024, because failed sends are ignored
  // here.
  for (int i = 0; i < rounds; ++i) {
    (void)tx0.try_send(i);
    (void)tx1.try_send(i);
    (void)tx2.try_send(i);
  }
  std::vector<std::size_t> out;
  Spawned<void> run(io, [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < rounds; ++i) {
      auto chosen = fair ? select_fair(rx0, rx1, rx2) : select(rx0, rx1, rx2);
      auto next = co_await std::move(chosen);
      out.push_back(next.index());
    }
  });
  io.run();
  return out;
}

TEST(Select, FixedOrderAlwaysTakesTheFirstReadySource) {
  auto taken = picks(false, 50);
  EXPECT_EQ(taken, std::vector<std::size_t>(50, 0));
}

TEST(Select, FairSelectStartsAtARandomSourceSoNoneStarves) {
  auto taken = picks(true, 300);
  std::array<int, 3> counts{};
  for (auto i : taken) ++counts[i];
  // A uniform start gives about 100 picks per source in 300 rounds, with a standard deviation near
  // 8, so a bound of 50 practically never fails by chance.
  for (int c : counts) EXPECT_GT(c, 50) << counts[0] << "/" << counts[1] << "/" << counts[2];
}

TEST(Select, OnlyTheReturnedSourceIsConsumed) {
  boost::asio::io_context io;
  auto [tx_a, rx_a] = channel<std::string>(4);
  auto [btx, brx] = broadcast<int>(4);
  (void)tx_a.try_send("a");
  btx.send(1);
  // Both sources are ready before the select runs, so the broadcast wins only by being listed
  // first. The checks after the run then look at each side: the string is still queued, and the
  // broadcast's single value is gone.
  Spawned<std::size_t> first(io, [&]() -> boost::asio::awaitable<std::size_t> {
    auto awaited = co_await select(brx, rx_a);
    co_return awaited.index();
  });
  io.run();
  EXPECT_EQ(first.get(), 0u);
  EXPECT_EQ(rx_a.try_recv().value(), "a") << "the losing source lost its value";
  EXPECT_EQ(brx.try_recv().error(), BroadcastError::empty());
}

// The sources of the loops below, in the order they are given to select.
struct StopValueTick {
  // Plain enums convert to the `std::size_t` that `index()` and `std::get` use. The struct around
  // them lets a name recur with another position: `value` is 1 here and 0 in ValueTickFailsafe.
  enum : std::size_t { stop, value, tick };
};
struct OffValueEnd {
  enum : std::size_t { off, value, end };
};
struct ValueTickFailsafe {
  enum : std::size_t { value, tick, failsafe };
};

TEST(Select, WaitsForWhicheverSourceBecomesReadyAndLeavesNoWaiterBehind) {
  boost::asio::io_context io;
  ManualClock clock(io);
  auto [tx, rx] = channel<int>(4);
  StopFlag stop;
  Interval tick(clock, 100ms, MissedTick::skip);
  (void)tick.try_tick();  // the first tick is immediate; take it
  std::vector<std::string> log;
  Spawned<void> loop(io, [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      // `stop` and `tick` are named objects that outlive each select, so their state carries over
      // from one round to the next. The argument order must match StopValueTick.
      auto next = co_await select(stop, skip_closed(rx), tick);
      switch (next.index()) {
        case StopValueTick::stop: log.push_back("stop"); co_return;
        case StopValueTick::value: log.push_back("value " + std::to_string(std::get<StopValueTick::value>(next))); break;
        case StopValueTick::tick: log.push_back("tick"); break;
      }
    }
  });
  // Lets the loop reach its first select and park, so the value sent next has to wake a waiting
  // select.
  clock.settle();
  (void)tx.try_send(5);
  clock.settle();
  clock.advance(100ms);
  { auto dropped = std::move(tx); }  // a closed channel drops out of the select
  clock.advance(100ms);
  stop.stop();
  clock.settle();
  EXPECT_TRUE(loop.done());
  EXPECT_EQ(log, (std::vector<std::string>{"value 5", "tick", "tick", "stop"}));
  // `tick` is still alive here, so zero armed alarms means the finished selects disarmed it
  // themselves, not that its destruction did.
  EXPECT_EQ(clock.armed(), 0u);
}

TEST(Select, DisabledSourcesAreIgnoredAndLvalueDeadlinesCarryOver) {
  boost::asio::io_context io;
  ManualClock clock(io);
  auto [tx, rx] = channel<int>(4);
  (void)tx.try_send(1);
  // A reconnect wait: commands are taken until a fixed end, whatever comes meanwhile.
  Deadline end = deadline_after(clock, 10s);
  std::vector<Clock::time_point> handled;
  Spawned<void> wait(io, [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      // The same receiver is given twice. If `when(false, ...)` let its source through, index 0
      // would win whenever a value is queued, and the check below would fail.
      auto next = co_await select(when(false, rx), skip_closed(rx), end);
      if (next.index() == OffValueEnd::end) co_return;
      EXPECT_EQ(next.index(), OffValueEnd::value);
      handled.push_back(clock.now());
    }
  });
  auto start = clock.now();
  clock.advance(3s);
  (void)tx.try_send(2);
  // 3 s + 7 s reaches the fixed end at 10 s. Had the deadline started again after the command at 3
  // s, it would fall at 13 s and the wait would not be done.
  clock.advance(7s);
  EXPECT_TRUE(wait.done());
  EXPECT_EQ(handled, (std::vector<Clock::time_point>{start, start + 3s}));
}

TEST(Select, CancellingATaskInASelectLeavesTheSourcesUsable) {
  boost::asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  Notify notify;
  // The sources are passed as parameters because those live in the coroutine frame. Captures would
  // live in the temporary lambda, which is gone before the task runs.
  auto task = spawn(io.get_executor(), [](Receiver<int>& rx, Notify notify) -> boost::asio::awaitable<void> {
    (void)co_await select(rx, notify);
    ADD_FAILURE() << "select returned after cancellation";
  }(rx, notify));
  // Runs the task until it parks, so the abort hits a waiting select and not a task that has yet
  // to start.
  io.poll();
  task.abort();
  io.restart();
  io.poll();
  // Must hold before `join_blocking`: only this thread runs the io_context, so blocking on an
  // unfinished task would never end.
  ASSERT_TRUE(task.is_finished());
  EXPECT_EQ(task.join_blocking().error().kind, JoinError::Kind::cancelled);
  (void)tx.try_send(3);
  notify.notify_waiters();
  EXPECT_EQ(rx.try_recv().value(), 3) << "the cancelled select took a value";
}

// Real time, real threads: a fair select over a channel fed from another thread and a
// real interval, with a generous deadline as the failsafe.
TEST(Select, RealTimeSelectOverThreadsAndTimers) {
  auto runtime = Runtime::build(4);
  ASSERT_TRUE(runtime);
  auto [tx, rx] = channel<int>(8);
  // The thread owns the sender, so the channel closes when the thread ends; `skip_closed` then
  // lets the loop go on to collect its ticks.
  std::thread feeder([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 50; ++i) (void)tx.send_blocking(i);
  });
  auto counts = (*runtime)->block_on([](Receiver<int>& rx) -> boost::asio::awaitable<std::array<int, 3>> {
    std::array<int, 3> counts{};
    Interval tick(default_clock(), 5ms, MissedTick::skip);
    // Made once outside the loop, so the 10 s limit the whole loop and not each round.
    Deadline failsafe = deadline_after(default_clock(), 10s);
    while (counts[0] < 50 || counts[1] < 3) {
      auto next = co_await select_fair(skip_closed(rx), tick, failsafe);
      ++counts[next.index()];  // a tally per source
      if (next.index() == ValueTickFailsafe::failsafe) break;
    }
    co_return counts;
  }(rx));
  // Joined before the assertion, since a failed ASSERT returns at once and destroying a joinable
  // `std::thread` terminates the program.
  feeder.join();
  ASSERT_TRUE(counts);
  EXPECT_EQ((*counts)[ValueTickFailsafe::value], 50);
  EXPECT_EQ((*counts)[ValueTickFailsafe::failsafe], 0);
  EXPECT_GE((*counts)[ValueTickFailsafe::tick], 3);
}

}  // namespace
}  // namespace corvat::base::select_test
