/*
 * Drives a bounded broadcast queue in which each receiver reads at its own pace and a send does
 * not wait for slow ones. The first tests step through lag, subscription and release on one thread
 * with try_recv. The close test parks a coroutine on an io_context and drops the senders one at a
 * time. The last runs an async reader, a blocking reader and a writer on separate threads.
 */
#include "corvat/base/broadcast.hpp"

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/testing/async.hpp"
#include "corvat/base/runtime.hpp"

namespace corvat::base::broadcast_test {
namespace {

using namespace std::chrono_literals;
using testing::Spawned;
using Result = std::expected<int, BroadcastError>;

TEST(Broadcast, LaggingReceiverLearnsHowManyItLostThenGetsTheOldestKeptValues) {
  auto [tx, slow] = broadcast<int>(4);
  auto fast = tx.subscribe();
  // The fast receiver has read 3 values when the burst starts and the slow one none. Ten sent with
  // 4 kept means 6 are gone: the slow one lost all 6, the fast one 6 - 3 = 3.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(fast.try_recv(), Result(i));
  }
  for (int i = 4; i <= 10; ++i) tx.send(i);
  // The queue keeps 7..10; the slow receiver had read nothing of 1..10.
  EXPECT_EQ(slow.try_recv(), Result(std::unexpected(BroadcastError::lagged(6))));
  // Reporting the lag also moves the receiver to the oldest kept value, so the error comes once
  // and 7 follows.
  for (int i = 7; i <= 10; ++i) EXPECT_EQ(slow.try_recv(), Result(i));
  EXPECT_EQ(slow.try_recv(), Result(std::unexpected(BroadcastError::empty())));
  // The fast one lagged too, by a different count.
  EXPECT_EQ(fast.try_recv(), Result(std::unexpected(BroadcastError::lagged(3))));
  EXPECT_EQ(fast.try_recv(), Result(7));
  EXPECT_EQ(fmt::format("{}", BroadcastError::lagged(3)), "lagged by 3 values");
}

TEST(Broadcast, SendWithoutReceiversIsDiscardedWithoutError) {
  auto [tx, rx] = broadcast<std::shared_ptr<int>>(4);
  { auto dropped = std::move(rx); }
  auto value = std::make_shared<int>(1);
  EXPECT_EQ(tx.send(value), 0u);
  EXPECT_EQ(value.use_count(), 1) << "a value sent to nobody is kept";
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv().error(), BroadcastError::empty()) << "a new receiver saw an old value";
  tx.send(std::make_shared<int>(2));
  EXPECT_EQ(*late.try_recv().value(), 2);
}

TEST(Broadcast, ValuesAreReleasedOnceEveryReceiverHasThem) {
  auto [tx, a] = broadcast<std::shared_ptr<int>>(8);
  auto b = tx.subscribe();
  auto value = std::make_shared<int>(5);
  tx.send(value);
  // One count is the local variable, the other the queue's single copy, however many receivers are
  // still to read it.
  EXPECT_EQ(value.use_count(), 2);
  (void)a.try_recv();
  EXPECT_EQ(value.use_count(), 2);
  { auto dropped = std::move(b); }  // a receiver that goes away unread counts as read
  EXPECT_EQ(value.use_count(), 1);
}

TEST(Broadcast, ReceiversSeeClosedAfterTheLastSenderOnceDrained) {
  boost::asio::io_context io;
  auto [tx, rx] = broadcast<int>(4);
  auto other_sender = tx;
  Spawned<std::vector<Result>> seen(io, [](BroadcastReceiver<int> rx) -> boost::asio::awaitable<std::vector<Result>> {
    std::vector<Result> out;
    for (;;) {
      auto r = co_await rx.recv();
      out.push_back(r);
      // Other errors are recorded and the loop goes on, so a lag would show up in the compared
      // vector.
      if (!r && r.error().kind == BroadcastError::Kind::closed) co_return out;
    }
  }(std::move(rx)));
  io.poll();
  tx.send(1);
  { auto dropped = std::move(tx); }
  other_sender.send(2);
  // A context that ran out of work is stopped, and poll() does nothing on it until restart().
  io.restart();
  io.poll();
  EXPECT_FALSE(seen.done());
  { auto dropped = std::move(other_sender); }
  io.restart();
  io.poll();
  ASSERT_TRUE(seen.done());
  EXPECT_EQ(seen.get(), (std::vector<Result>{1, 2, std::unexpected(BroadcastError::closed())}));
}

TEST(Broadcast, ReceiversOnOtherThreadsEachSeeEveryValueInOrder) {
  auto runtime = Runtime::build(3);
  ASSERT_TRUE(runtime);
  // Static, so the blocking reader's lambda can bind it by reference in EXPECT_EQ without a
  // capture.
  static constexpr int count = 3000;
  auto [tx, first] = broadcast<int>(count);  // roomy: nobody lags
  // Subscribed before the writer starts: a receiver misses what was sent before it existed.
  auto second = tx.subscribe();
  auto reader = [](BroadcastReceiver<int> rx) -> boost::asio::awaitable<int> {
    int expected = 0;
    for (;;) {
      auto r = co_await rx.recv();
      if (!r) co_return r.error().kind == BroadcastError::Kind::closed ? expected : -1;
      if (*r != expected) co_return -1;
      ++expected;
    }
  };
  auto a = spawn((*runtime)->executor(), reader(std::move(first)));
  std::thread blocking_reader([rx = std::move(second)]() mutable {
    int expected = 0;
    for (auto r = rx.recv_blocking(); r; r = rx.recv_blocking()) ASSERT_EQ(*r, expected++);
    EXPECT_EQ(expected, count);
  });
  // The thread owns the only sender, so its end closes the queue. A sender left in the test body
  // would keep both readers waiting and the joins would hang.
  std::thread writer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < count; ++i) tx.send(i);
  });
  writer.join();
  blocking_reader.join();
  EXPECT_EQ(a.join_blocking(), count);
}

}  // namespace
}  // namespace corvat::base::broadcast_test
