/*
 * Drives a channel from many senders to one receiver through its try, awaited, timed and blocking
 * forms. The single-threaded tests poll an io_context until a coroutine parks, change the channel
 * from outside, then restart and poll to see whether it woke. Closing is checked from both ends: a
 * receiver still gets what was queued before it sees the close, while senders fail at once. Other
 * tests cover values that overtake the queue, real threads, and tasks still parked when their
 * context is destroyed.
 */
#include "corvat/base/channel.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/testing/async.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/base/runtime.hpp"

namespace corvat::base::channel_test {
namespace {

using namespace std::chrono_literals;
using testing::Spawned;

TEST(Channel, ReceiverDrainsQueuedValuesThenSeesCloseWhenLastSenderDrops) {
  boost::asio::io_context io;
  auto [tx, rx] = channel<int>(4);
  auto second = tx;
  // The receiver is a parameter, not a capture, because the coroutine outlives the temporary
  // lambda; parameters are moved into the coroutine frame.
  Spawned<std::vector<int>> received(io, [](Receiver<int> rx) -> boost::asio::awaitable<std::vector<int>> {
    std::vector<int> seen;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      seen.push_back(*v);
    }
    co_return seen;
  }(std::move(rx)));
  // Parks the receiver on an empty channel first, so the later sends have to wake it.
  io.poll();
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(second.try_send(2));
  { auto dropped = std::move(tx); }
  io.restart();
  io.poll();
  EXPECT_FALSE(received.done()) << "closed while a sender was still alive";
  ASSERT_TRUE(second.try_send(3));
  { auto dropped = std::move(second); }
  io.restart();
  io.poll();
  ASSERT_TRUE(received.done());
  EXPECT_EQ(received.get(), (std::vector<int>{1, 2, 3}));
}

TEST(Channel, TrySendTellsFullFromClosed) {
  auto [tx, rx] = channel<std::string>(2);
  EXPECT_TRUE(tx.try_send("a"));
  EXPECT_TRUE(tx.try_send("b"));
  EXPECT_EQ(tx.try_send("c").error(), ChannelError::full);
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_TRUE(tx.try_send("c"));
  EXPECT_FALSE(tx.is_closed());

  rx.close();
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.try_send("d").error(), ChannelError::closed);
  // Closing keeps what was queued.
  EXPECT_EQ(rx.try_recv().value(), "b");
  EXPECT_EQ(rx.try_recv().value(), "c");
  // The close is reported only after "b" and "c" have been taken; until then try_recv succeeds on
  // a closed channel.
  EXPECT_EQ(rx.try_recv().error(), ChannelError::closed);

  auto [tx2, rx2] = channel<int>(1);
  EXPECT_EQ(rx2.try_recv().error(), ChannelError::empty);
  { auto dropped = std::move(rx2); }
  EXPECT_EQ(tx2.try_send(1).error(), ChannelError::closed);
  EXPECT_EQ(fmt::format("{}", ChannelError::closed), "channel closed");
}

TEST(Channel, TrySendManyTakesWhatFitsInOrderAndWakesTheReceiver) {
  boost::asio::io_context io;
  auto [tx, rx] = channel<std::string>(4);
  ASSERT_TRUE(tx.try_send("a"));
  // Takes the receiver by reference because the test closes it further down. The count ends the
  // loop, since the sender stays alive and no close would.
  Spawned<std::vector<std::string>> received(io, [](Receiver<std::string>& rx, std::size_t count)
                                                     -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    while (seen.size() < count) {
      auto v = co_await rx.recv();
      if (v) seen.push_back(std::move(*v));
    }
    co_return seen;
  }(rx, 4));
  io.poll();
  EXPECT_FALSE(received.done());

  // Two of the four fit in a channel that holds two already; what did not fit is left as it was.
  std::vector<std::string> burst{"b", "c", "d", "e"};
  auto [full_tx, full_rx] = channel<std::string>(4);
  ASSERT_TRUE(full_tx.try_send("x"));
  ASSERT_TRUE(full_tx.try_send("y"));
  EXPECT_EQ(full_tx.try_send_many(burst), 2u);
  // Accepted strings are moved out of the caller's vector and refused ones are untouched, so a
  // caller retries from the returned count, as the subspan(2) below does.
  EXPECT_EQ(burst, (std::vector<std::string>{"", "", "d", "e"}));
  EXPECT_EQ(full_tx.try_send_many(std::span<std::string>(burst).subspan(2)), 0u) << "full";
  EXPECT_EQ(full_rx.size(), 4u);

  std::vector<std::string> more{"b", "c", "d"};
  // The parked receiver already took "a", so all three fit. One batch has to be enough for it to
  // collect every value, not just the first.
  EXPECT_EQ(tx.try_send_many(more), 3u);
  io.restart();
  io.poll();
  ASSERT_TRUE(received.done());
  EXPECT_EQ(received.get(), (std::vector<std::string>{"a", "b", "c", "d"}));

  // Zero is also the answer for a full and for a closed channel, so the count alone does not say
  // why nothing was taken.
  EXPECT_EQ(tx.try_send_many(std::span<std::string>{}), 0u);
  rx.close();
  std::vector<std::string> late{"z"};
  EXPECT_EQ(tx.try_send_many(late), 0u) << "closed";
  EXPECT_EQ(late.front(), "z");
}

TEST(Channel, WaitingSendResumesWhenRoomFreesAndFailsWhenReceiverGoes) {
  boost::asio::io_context io;
  auto [tx, rx] = channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  Spawned<std::expected<void, ChannelError>> blocked(io, tx.send(2));
  Spawned<std::expected<void, ChannelError>> blocked_too(io, tx.send(3));
  io.poll();
  EXPECT_FALSE(blocked.done());
  // Frees one slot for two parked sends. The winner fills it again, so the other has to stay
  // parked.
  EXPECT_EQ(rx.try_recv().value(), 1);
  io.restart();
  io.poll();
  // Exactly one of the waiting sends got the freed slot.
  ASSERT_NE(blocked.done(), blocked_too.done());
  // Which send wins is left open; the test follows whichever is still waiting.
  auto& waiting = blocked.done() ? blocked_too : blocked;
  { auto dropped = std::move(rx); }
  io.restart();
  io.poll();
  ASSERT_TRUE(waiting.done());
  EXPECT_EQ(waiting.get().error(), ChannelError::closed);
}

// The queue's ring wraps and grows while values are queued: whatever the backlog, the
// receiver gets every value once, in order, move-only values included.
TEST(Channel, ValuesKeepTheirOrderAcrossTheQueueWrappingAndGrowing) {
  auto [tx, rx] = unbounded_channel<std::unique_ptr<int>>();
  int next_in = 0;
  int next_out = 0;
  bool in_order = true;
  // Backlogs that rise and fall, so the ring's start is mid-storage when it has to grow.
  for (int backlog : {3, 1, 6, 2, 17, 5, 40, 0, 100}) {
    while (next_in - next_out < backlog) ASSERT_TRUE(tx.try_send(std::make_unique<int>(next_in++)));
    // Draining only to half leaves values queued between rounds: a backlog of 17 stops at 8, and
    // the last one of 100 leaves 50 to be read after the sender is gone.
    while (next_in - next_out > backlog / 2) {
      auto value = rx.try_recv();
      ASSERT_TRUE(value);
      // The && stops next_out from advancing after a mismatch. The loop then runs the queue dry
      // and ends at the ASSERT_TRUE above.
      in_order = in_order && **value == next_out++;
    }
  }
  { auto dropped = std::move(tx); }
  while (auto value = rx.try_recv()) in_order = in_order && **value == next_out++;
  EXPECT_TRUE(in_order);
  // Order alone would not notice values missing at the end; equal counts do.
  EXPECT_EQ(next_out, next_in);
  EXPECT_EQ(rx.try_recv().error(), ChannelError::closed);
}

TEST(Channel, DroppingTheReceiverReleasesQueuedValues) {
  // A queued request owns its reply sender: the requester must see the reply close.
  auto [tx, rx] = channel<OneshotSender<int>>(4);
  auto [reply_tx, reply_rx] = oneshot<int>();
  // From here the queue is the sole owner of the reply sender, so only destroying the queued value
  // can close the reply.
  ASSERT_TRUE(tx.try_send(std::move(reply_tx)));
  EXPECT_EQ(reply_rx.try_recv().error(), ChannelError::empty);
  { auto dropped = std::move(rx); }
  EXPECT_EQ(reply_rx.try_recv().error(), ChannelError::closed);
}

TEST(Channel, RecvForTimesOutOnTheClockAndStillDeliversLaterValues) {
  boost::asio::io_context io;
  ManualClock clock(io);
  auto [tx, rx] = channel<int>(4);
  Spawned<std::expected<int, ChannelError>> first(io, rx.recv_for(5s, clock));
  // The clock is built on io, so advancing it also runs the tasks it wakes and no poll is needed.
  // At 4999ms the wait is 1ms short; at exactly 5s it times out.
  clock.advance(4999ms);
  EXPECT_FALSE(first.done());
  clock.advance(1ms);
  ASSERT_TRUE(first.done());
  EXPECT_EQ(first.get().error(), ChannelError::timed_out);
  EXPECT_EQ(clock.armed(), 0u) << "the time-out left an alarm behind";

  Spawned<std::expected<int, ChannelError>> second(io, rx.recv_for(5s, clock));
  clock.advance(1s);
  // Arrives 1s into a 5s wait, so the value has to end the wait, not the deadline.
  ASSERT_TRUE(tx.try_send(7));
  clock.settle();
  ASSERT_TRUE(second.done());
  EXPECT_EQ(second.get().value(), 7);

  Spawned<std::expected<int, ChannelError>> third(io, rx.recv_for(5s, clock));
  { auto dropped = std::move(tx); }
  clock.settle();
  ASSERT_TRUE(third.done());
  EXPECT_EQ(third.get().error(), ChannelError::closed);
}

TEST(Channel, BlockingFormsServePlainThreads) {
  auto [tx, rx] = channel<int>(2);
  // The thread takes the only sender with it; its end closes the channel and so ends the receive
  // loop below.
  std::thread producer([tx = std::move(tx)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send_blocking(i));
  });
  int expected = 0;
  while (auto v = rx.recv_blocking()) EXPECT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 100);
  EXPECT_EQ(rx.recv_blocking_for(1ms).error(), ChannelError::closed);

  // tx2 is unused but must stay alive: without a sender the receive would report closed, not
  // timed_out.
  auto [tx2, rx2] = channel<int>(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx2.recv_blocking_for(20ms).error(), ChannelError::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

// Real threads: producers on plain threads and on runtime tasks, one async consumer.
TEST(Channel, ManyProducersOnManyThreadsLoseNothing) {
  auto runtime = Runtime::build(4);
  ASSERT_TRUE(runtime);
  constexpr int per_producer = 2000;
  // 16 slots for 8000 values, so senders keep running into a full queue and have to wait for room.
  auto [tx, rx] = channel<int>(16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([tx]() mutable {
      for (int i = 0; i < per_producer; ++i) ASSERT_TRUE(tx.send_blocking(1));
    });
  for (int t = 0; t < 2; ++t)
    spawn((*runtime)->executor(), [](Sender<int> tx) -> boost::asio::awaitable<void> {
      for (int i = 0; i < per_producer; ++i) (void)co_await tx.send(1);
    }(tx));
  { auto dropped = std::move(tx); }
  // The test's own sender is dropped just before this. Kept, it would hold the channel open after
  // the four producers finish and block_on would never return.
  auto total = (*runtime)->block_on([](Receiver<int> rx) -> boost::asio::awaitable<int> {
    int sum = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      sum += *v;
    }
    co_return sum;
  }(std::move(rx)));
  // Joined only after the consumer has drained the channel: joined earlier, the producers would
  // block on a full queue with nobody reading.
  for (auto& t : threads) t.join();
  ASSERT_TRUE(total);
  // Every value is 1, so the sum counts deliveries: 4 * 2000 = 8000.
  EXPECT_EQ(*total, 4 * per_producer);
}

// Negative values go ahead of the others (a release past a backlog of settings); one passing a
// positive value of the same magnitude drops it (a key-down asked before its release), and one
// passing an even value amends it.
bool is_negative(const int& v) { return v < 0; }
// Returning false drops the passed value; otherwise it stays, possibly changed in place. With -5
// ahead, 5 is dropped, 2 becomes 1002 and 7 is untouched; -100 then turns 1002 into 2002.
bool still_stands(const int& ahead, int& earlier) {
  if (earlier == -ahead) return false;
  if (earlier > 0 && earlier % 2 == 0) earlier += 1000;
  return true;
}
// The reserve is room on top of the capacity for overtaking values only: the channel of 3 below
// holds three ordinary values and then two negatives.
constexpr Overtaking<int> negatives_go_ahead{.reserve = 2, .goes_ahead = &is_negative, .passes = &still_stands};

TEST(Channel, AValueThatGoesAheadFindsRoomInAFullQueueAndIsTakenOutOfTurn) {
  boost::asio::io_context io;
  auto [tx, rx] = channel<int>(3, negatives_go_ahead);
  ASSERT_TRUE(tx.try_send(5));
  ASSERT_TRUE(tx.try_send(2));
  ASSERT_TRUE(tx.try_send(7));
  EXPECT_EQ(tx.try_send(9).error(), ChannelError::full) << "an ordinary value took the reserve";
  ASSERT_TRUE(tx.try_send(-5)) << "a value going ahead waited behind a full queue";
  ASSERT_TRUE(tx.try_send(-100));
  EXPECT_EQ(tx.try_send(-7).error(), ChannelError::full) << "the reserve is bounded";

  // Taken out of turn: the first value going ahead, with what it dropped; the rest keep their order.
  auto first = rx.ahead_branch().try_take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->value, -5);
  EXPECT_EQ(first->dropped, (std::vector<int>{5}));
  auto second = rx.ahead_branch().try_take();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value, -100);
  EXPECT_TRUE(second->dropped.empty());
  EXPECT_FALSE(rx.ahead_branch().try_take()) << "nothing left to go ahead";
  std::vector<int> rest;
  while (auto v = rx.try_recv()) rest.push_back(*v);
  // 2 was passed twice and amended each time.
  EXPECT_EQ(rest, (std::vector<int>{2002, 7}));

  // A receiver waiting only for values going ahead wakes for one, not for an ordinary one.
  Spawned<int> ahead(io, [](Receiver<int>& rx) -> boost::asio::awaitable<int> {
    auto got = co_await wait_branch(rx.ahead_branch());
    co_return got.value;
  }(rx));
  // This 4 stays queued without waking the task. The -1 sent next passes it, which is why it comes
  // out as 1004 at the end.
  ASSERT_TRUE(tx.try_send(4));
  io.poll();
  EXPECT_FALSE(ahead.done());
  ASSERT_TRUE(tx.try_send(-1));
  io.restart();
  io.poll();
  ASSERT_TRUE(ahead.done());
  EXPECT_EQ(ahead.get(), -1);
  EXPECT_EQ(rx.try_recv().value(), 1004);
}

// The failing call runs in a child process, whose error output is matched against the text.
TEST(ChannelDeathTest, AZeroCapacityIsAProgrammingError) {
  EXPECT_DEATH(channel<int>(0), "channel capacity must be at least 1");
}

TEST(Channel, ShuttingTheContextDownFreesTasksParkedOnTheirOwnChannel) {
  // Declared outside the block because the counters are destroyed along with the context and still
  // write to it.
  int live = 0;
  {
    boost::asio::io_context io;
    for (int i = 0; i < 3; ++i)
      boost::asio::co_spawn(io, [](testing::LiveCounter) -> boost::asio::awaitable<void> {
        auto [tx, rx] = channel<int>(1);
        (void)co_await rx.recv();  // never comes: this task holds the sender itself
      }(testing::LiveCounter(live)), [](std::exception_ptr) {});
    // Each task now holds both ends of its channel in its own frame, so no close can ever wake it.
    // Only destroying the context can free the frames and bring the count back to 0.
    io.poll();
    EXPECT_EQ(live, 3);
  }
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace corvat::base::channel_test
