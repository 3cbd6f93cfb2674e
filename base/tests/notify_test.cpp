#include "corvat/base/notify.hpp"

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/testing/async.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/stop_flag.hpp"

namespace corvat::base::notify_test {
namespace {

using namespace std::chrono_literals;
using testing::Spawned;

TEST(Notify, WakesEveryCurrentWaiterAndStoresNothing) {
  boost::asio::io_context io;
  Notify notify;
  notify.notify_waiters();  // nobody waits: lost
  Spawned<void> a(io, notify.notified());
  Spawned<void> b(io, notify.notified());
  io.poll();
  EXPECT_FALSE(a.done()) << "a notification before the wait was stored";
  notify.notify_waiters();
  io.restart();
  io.poll();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());

  Spawned<void> late(io, notify.notified());
  io.restart();
  io.poll();
  EXPECT_FALSE(late.done()) << "an earlier notification reached a later wait";
  notify.notify_waiters();
  io.restart();
  io.poll();
  EXPECT_TRUE(late.done());
}

// The task's select sources, in order.
struct StopOrValue {
  enum : std::size_t { stop, value };
};

// A session task that is busy when the stop notification comes misses it and ends only
// when its input queue closes: this is the documented contract, not an accident.
TEST(Notify, ABusyTaskMissesTheNotificationAndEndsOnItsQueue) {
  boost::asio::io_context io;
  Notify stop;
  auto [tx, rx] = channel<int>(4);
  int handled = 0;
  Spawned<void> task(io, [](Notify stop, Receiver<int> rx, int& handled) -> boost::asio::awaitable<void> {
    for (;;) {
      auto next = co_await select(stop, rx);
      if (next.index() == StopOrValue::stop) co_return;
      if (!std::get<StopOrValue::value>(next)) co_return;
      ++handled;
    }
  }(stop, std::move(rx), handled));
  ASSERT_TRUE(tx.try_send(1));
  stop.notify_waiters();  // the task has not started waiting yet
  io.poll();
  EXPECT_FALSE(task.done());
  EXPECT_EQ(handled, 1);
  stop.notify_waiters();  // now it waits: this one lands
  io.restart();
  io.poll();
  EXPECT_TRUE(task.done());
}

TEST(Notify, WakesAPlainThreadAndARuntimeTask) {
  auto runtime = Runtime::build(2);
  ASSERT_TRUE(runtime);
  Notify notify;
  std::atomic<bool> thread_woken{false};
  std::thread waiter([&] {
    notify.wait_blocking();
    thread_woken = true;
  });
  auto task = spawn((*runtime)->executor(), notify.notified());
  // A notification that comes before a wait is armed is lost by design: repeat until
  // both waits have been reached.
  while (!thread_woken || !task.is_finished()) {
    notify.notify_waiters();
    std::this_thread::sleep_for(1ms);
  }
  waiter.join();
  EXPECT_TRUE(task.join_blocking());
}

TEST(StopFlag, IsLatchedForWaitsBeforeAndAfter) {
  boost::asio::io_context io;
  StopFlag stop;
  Spawned<void> before(io, stop.wait());
  io.poll();
  EXPECT_FALSE(before.done());
  stop.stop();
  EXPECT_TRUE(stop.is_stopped());
  Spawned<void> after(io, stop.wait());
  io.restart();
  io.poll();
  EXPECT_TRUE(before.done());
  EXPECT_TRUE(after.done());
}

TEST(StopFlag, StopsAPlainThreadPromptly) {
  StopFlag stop;
  std::atomic<int> passes{0};
  std::thread worker([stop, &passes] {
    while (!stop.wait_blocking_for(1ms)) ++passes;
  });
  while (passes.load() < 3) std::this_thread::yield();
  auto asked = std::chrono::steady_clock::now();
  stop.stop();
  worker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

}  // namespace
}  // namespace corvat::base::notify_test
