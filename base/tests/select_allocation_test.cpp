// The radio loop and the DSP session's senders select once per block: once warm, a
// select over queues and notifications allocates nothing, whether a source is ready at
// once or the task parks. (A clock source still arms a timer per wait.) Counted through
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
#include "corvat/base/notify.hpp"
#include "corvat/base/select.hpp"
#include "corvat/testing/allocation_counter.hpp"

namespace corvat::base {
namespace {

constexpr int warm_rounds = 16;
constexpr int counted_rounds = 200;

struct Counts {
  std::size_t news = 0;
  int rounds = 0;
};

// Each round: the waiter parks on the notify (among sources that stay quiet), the waker
// notifies it.
Counts parked_rounds(bool fair) {
  boost::asio::io_context io;
  auto [tx, rx] = channel<int>(16);
  auto [quiet_tx, quiet_rx] = channel<int>(16);
  Notify notify;
  Counts out;
  int started = 0;  // rounds the waiter has begun
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    testing::AllocationCounter news;
    for (int i = 0; i < warm_rounds + counted_rounds; ++i) {
      if (i == warm_rounds) {
        news.reset();
      }
      started = i + 1;
      auto next = fair ? co_await select_fair(rx, quiet_rx, notify) : co_await select(rx, quiet_rx, notify);
      if (next.index() == 2) ++out.rounds;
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
  boost::asio::co_spawn(io, waiter(), boost::asio::detached);
  boost::asio::co_spawn(io, waker(), boost::asio::detached);
  io.run();
  return out;
}

TEST(SelectAllocation, ParkedSelectAllocatesNothingOnceWarm) {
  for (bool fair : {false, true}) {
    const Counts c = parked_rounds(fair);
    EXPECT_EQ(c.rounds, warm_rounds + counted_rounds) << fair;
    EXPECT_EQ(c.news, 0u) << "fair " << fair;
  }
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
}  // namespace corvat::base
