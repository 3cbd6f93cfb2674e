#include "corvat/base/oneshot.hpp"

#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/testing/async.hpp"

namespace corvat::base::oneshot_test {
namespace {

using namespace std::chrono_literals;
using testing::Spawned;

TEST(Oneshot, SenderSeesTheReceiverDropped) {
  boost::asio::io_context io;
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  Spawned<void> watcher(io, tx.closed());
  io.poll();
  EXPECT_FALSE(watcher.done());
  { auto dropped = std::move(rx); }
  io.restart();
  io.poll();
  EXPECT_TRUE(watcher.done()) << "closed() did not wake when the receiver went away";
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send("late").error(), ChannelError::closed);
}

TEST(Oneshot, ReceiverGetsTheValueOrClosedWhenTheSenderGoesWithoutSending) {
  boost::asio::io_context io;
  {
    auto [tx, rx] = oneshot<std::string>();
    Spawned<std::expected<std::string, ChannelError>> reply(io, rx.recv());
    io.poll();
    ASSERT_TRUE(tx.send("pong"));
    EXPECT_FALSE(tx) << "a sender is used up by sending";
    io.restart();
    io.poll();
    ASSERT_TRUE(reply.done());
    EXPECT_EQ(reply.get().value(), "pong");
  }
  {
    auto [tx, rx] = oneshot<std::string>();
    Spawned<std::expected<std::string, ChannelError>> reply(io, rx.recv());
    io.restart();
    io.poll();
    { auto dropped = std::move(tx); }
    io.restart();
    io.poll();
    ASSERT_TRUE(reply.done());
    EXPECT_EQ(reply.get().error(), ChannelError::closed);
  }
}

TEST(Oneshot, RecvForTimesOutOnTheManualClock) {
  boost::asio::io_context io;
  ManualClock clock(io);
  auto [tx, rx] = oneshot<int>();
  Spawned<std::expected<int, ChannelError>> reply(io, rx.recv_for(500ms, clock));
  clock.advance(499ms);
  EXPECT_FALSE(reply.done());
  clock.advance(1ms);
  ASSERT_TRUE(reply.done());
  EXPECT_EQ(reply.get().error(), ChannelError::timed_out);
  // A reply that comes after the requester gave up is still there for a later look.
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_recv().value(), 1);
}

TEST(Oneshot, ReplyFromAPlainThread) {
  auto [tx, rx] = oneshot<int>();
  std::thread worker([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(5ms);
    (void)tx.send(42);
  });
  EXPECT_EQ(rx.recv_blocking_for(5s).value(), 42);
  worker.join();
}

// A pooled state is handed out again only once every end of its last exchange is gone,
// and then as new: nothing in it, neither end closed.
TEST(OneshotPool, ReusesAStateOnlyOnceItsEndsAreGoneAndAsNew) {
  OneshotPool<std::string> pool(1);
  auto [tx, rx] = pool.make();
  ASSERT_TRUE(tx.send("first"));
  {
    // The first state's receiver still holds it, its value unread: this pair gets another.
    auto [other_tx, other_rx] = pool.make();
    ASSERT_TRUE(other_tx.send("second"));
    EXPECT_EQ(other_rx.try_recv().value(), "second");
  }
  EXPECT_EQ(rx.try_recv().value(), "first");
  { auto dropped = std::move(rx); }

  auto [again_tx, again_rx] = pool.make();
  EXPECT_EQ(again_rx.try_recv().error(), ChannelError::empty);
  EXPECT_FALSE(again_tx.is_closed());
  ASSERT_TRUE(again_tx.send("third"));
  EXPECT_EQ(again_rx.try_recv().value(), "third");
}

}  // namespace
}  // namespace corvat::base::oneshot_test
