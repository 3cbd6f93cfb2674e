// The radio loop and the DSP session's senders select once per block: once warm, a
// select over queues and notifications allocates nothing, whether a source is ready at
// once or the task parks, with clock sources among them or not. Counted through
// operator new: Asio's recycled handler memory comes from the C allocator when its small
// per-thread cache misses, which the C-level counter also sees (two per round here).
#include <cstddef>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/interval.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/testing/allocation_counter.hpp"

namespace corvat::base::select_allocation_test {
namespace {

using namespace std::chrono_literals;

constexpr int warm_rounds = 16;
constexpr int counted_rounds = 200;

// The sources of the selects below, in the order they are given.
struct ValueQuietNotify {
  enum : std::size_t { value, quiet, notify };
};
struct PollMeterNotifyKeepalive {
  enum : std::size_t { poll, meter, notify, keepalive };
};
struct QuietSlowFast {
  enum : std::size_t { quiet, slow, fast };
};

struct Counts {
  std::size_t news = 0;
  int rounds = 0;
};

// Each round: the waiter parks on the notify (among sources that stay quiet), the waker
// notifies it. `select_once` runs one select over `notify` and its own quiet sources.
// The waiter runs on the io_context's own executor, or `as_task` on the strand that every
// spawned task (a radio's loop among them) runs on.
template <class SelectOnce>
Counts parked_rounds(boost::asio::io_context& io, Notify& notify, SelectOnce select_once, bool as_task) {
  Counts out;
  int started = 0;  // rounds the waiter has begun
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    testing::AllocationCounter news;
    for (int i = 0; i < warm_rounds + counted_rounds; ++i) {
      if (i == warm_rounds) {
        news.reset();
      }
      started = i + 1;
      auto awaited = co_await select_once();
      if (awaited) ++out.rounds;
    }
    out.news = news.count();
  };
  auto waker = [&]() -> boost::asio::awaitable<void> {
    for (int i = 0; i < warm_rounds + counted_rounds; ++i) {
      while (started != i + 1) co_await boost::asio::post(io, boost::asio::use_awaitable);
      co_await boost::asio::post(io, boost::asio::use_awaitable);  // let it park
      notify.notify_waiters();
      while (out.rounds != i + 1) co_await boost::asio::post(io, boost::asio::use_awaitable);
    }
  };
  if (as_task)
    (void)spawn(io.get_executor(), waiter());
  else
    boost::asio::co_spawn(io, waiter(), boost::asio::detached);
  boost::asio::co_spawn(io, waker(), boost::asio::detached);
  io.run();
  return out;
}

TEST(SelectAllocation, ParkedSelectAllocatesNothingOnceWarm) {
  for (bool as_task : {false, true}) {
    for (bool fair : {false, true}) {
      SCOPED_TRACE(as_task ? "a spawned task" : "on the io_context");
      boost::asio::io_context io;
      auto [tx, rx] = channel<int>(16);
      auto [quiet_tx, quiet_rx] = channel<int>(16);
      Notify notify;
      const Counts c = parked_rounds(
          io, notify,
          [&]() -> boost::asio::awaitable<bool> {
            auto chosen = fair ? select_fair(rx, quiet_rx, notify) : select(rx, quiet_rx, notify);
            auto next = co_await std::move(chosen);
            co_return next.index() == ValueQuietNotify::notify;
          },
          as_task);
      EXPECT_EQ(c.rounds, warm_rounds + counted_rounds) << fair;
      EXPECT_EQ(c.news, 0u) << "fair " << fair;
    }
  }
}

// A radio's loop selects over its poll and meter intervals on the real clock about a
// hundred times a second, nearly always woken by something else: each wait arms and
// disarms every interval's timer.
TEST(SelectAllocation, ParkedSelectOverIntervalsAllocatesNothingOnceWarm) {
  boost::asio::io_context io;
  Clock& clock = default_clock();
  Interval poll(clock, clock.now() + 1h, 200ms, MissedTick::skip);
  Interval meter(clock, clock.now() + 1h, 1s, MissedTick::skip);
  Interval keepalive(clock, clock.now() + 1h, 30s, MissedTick::delay);
  Notify notify;
  for (bool as_task : {false, true}) {
    SCOPED_TRACE(as_task ? "a spawned task" : "on the io_context");
    const Counts c = parked_rounds(
        io, notify,
        [&]() -> boost::asio::awaitable<bool> {
          auto next = co_await select(poll, meter, notify, keepalive);
          co_return next.index() == PollMeterNotifyKeepalive::notify;
        },
        as_task);
    io.restart();
    EXPECT_EQ(c.rounds, warm_rounds + counted_rounds);
    EXPECT_EQ(c.news, 0u);
  }
}

// The interval that does tick: every tick is a timer that expired, then is armed again.
TEST(SelectAllocation, TickingIntervalAllocatesNothingOnceWarm) {
  boost::asio::io_context io;
  Clock& clock = default_clock();
  Interval fast(clock, 1ms, MissedTick::delay);
  Interval slow(clock, clock.now() + 1h, 1s, MissedTick::skip);
  Notify quiet;
  int ticks = 0;
  std::size_t news = 0;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        testing::AllocationCounter counter;
        for (int i = 0; i < 8 + 40; ++i) {
          if (i == 8) counter.reset();
          auto next = co_await select(quiet, slow, fast);
          if (next.index() == QuietSlowFast::fast) ++ticks;
        }
        news = counter.count();
      },
      boost::asio::detached);
  io.run();
  EXPECT_EQ(ticks, 8 + 40);
  EXPECT_EQ(news, 0u);
}

// A queue that fills and drains with every burst (a radio's audio and spectrum queues) keeps
// its room: once it has held its largest backlog, values pass through without allocating.
TEST(SelectAllocation, ChannelPassesValuesWithoutAllocatingOnceWarm) {
  auto [tx, rx] = channel<int>(256);
  bool all_passed = true;
  auto burst = [&] {
    for (int i = 0; i < 100; ++i) all_passed = all_passed && tx.try_send(i).has_value();
    for (int i = 0; i < 100; ++i) all_passed = all_passed && rx.try_recv() == i;
  };
  burst();
  testing::AllocationCounter news;
  for (int round = 0; round < 50; ++round) burst();
  EXPECT_EQ(news.count(), 0u);
  EXPECT_TRUE(all_passed);
}

}  // namespace
}  // namespace corvat::base::select_allocation_test
