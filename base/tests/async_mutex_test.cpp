/*
 * Coroutines contend for one AsyncMutex on a hand-polled io_context, and the order of ids in a
 * shared log shows who held the lock and when.
 */
#include "corvat/base/async_mutex.hpp"

#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/base/notify.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/testing/async.hpp"

namespace corvat::base::async_mutex_test {
namespace {

using testing::Spawned;

// Logs id once the lock is held and -id just before the guard is destroyed, so overlapping holders
// would show as 1, 2 with no -1 between; with a null release it doesn't wait while holding.
boost::asio::awaitable<void> hold_once(AsyncMutex& mutex, std::vector<int>& log, int id, Notify* release) {
  auto guard = co_await mutex.lock();
  log.push_back(id);
  if (release) co_await release->notified();
  log.push_back(-id);
}

TEST(AsyncMutex, OneHolderAtATimeAndTheNextWaiterTakesItOnRelease) {
  boost::asio::io_context io;
  AsyncMutex mutex;
  Notify release;
  std::vector<int> log;
  Spawned<void> first(io, hold_once(mutex, log, 1, &release));
  Spawned<void> second(io, hold_once(mutex, log, 2, nullptr));
  io.poll();
  EXPECT_EQ(log, (std::vector<int>{1})) << "the second task got in while the first held the lock";
  EXPECT_FALSE(mutex.try_lock());

  release.notify_waiters();
  // A context that has run out of work stays stopped, and poll() would then run nothing until
  // restart().
  io.restart();
  io.poll();
  EXPECT_TRUE(first.done() && second.done());
  EXPECT_EQ(log, (std::vector<int>{1, -1, 2, -2}));
  EXPECT_TRUE(mutex.try_lock()) << "the lock stayed held after every guard went away";
}

TEST(AsyncMutex, ACancelledWaiterNeitherTakesNorBlocksTheLock) {
  boost::asio::io_context io;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());

  std::vector<int> log;
  auto waiter = spawn(io.get_executor(), hold_once(mutex, log, 1, nullptr));
  io.poll();
  waiter.abort();
  io.restart();
  io.poll();
  EXPECT_TRUE(waiter.is_finished());
  EXPECT_TRUE(log.empty());

  // Released only after the abort, so a cancelled waiter still queued could be handed the lock and
  // make try_lock fail.
  held.reset();
  auto again = mutex.try_lock();
  EXPECT_TRUE(again) << "a cancelled wait left the lock taken";
}

}  // namespace
}  // namespace corvat::base::async_mutex_test
