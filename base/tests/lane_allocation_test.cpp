// Tasks of one lane hand values to each other without allocating: a session's radio loop
// and its senders do so hundreds of times a second.
#include <cstddef>
#include <expected>

#include <gtest/gtest.h>

#include "corvat/base/channel.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/testing/allocation_counter.hpp"

namespace corvat::base::lane_allocation_test {
namespace {

// A session's radio loop and senders hand blocks to each other hundreds of times a second on
// their lane: once warm, a hand-over there (park, wake, resume) allocates nothing. On the
// shared context each task's strand takes its share; a lane's tasks need none. The second
// case is a task started from a lane task, on that task's executor.
TEST(RuntimeLanes, HandOversBetweenTasksOnALaneAllocateNothingOnceWarm) {
  auto runtime = Runtime::build(1, 1);
  ASSERT_TRUE(runtime);
  constexpr int warm_rounds = 16;
  constexpr int counted_rounds = 200;
  auto echo = [](Receiver<int> in, Sender<int> out) -> boost::asio::awaitable<void> {
    for (;;) {
      auto v = co_await in.recv();
      if (!v) break;
      (void)co_await out.send(*v);
    }
  };
  // The driver and the echo pass a value back and forth; the driver counts the lane thread's
  // allocations, its own and the echo's.
  auto drive = [](Sender<int> out, Receiver<int> in) -> boost::asio::awaitable<std::size_t> {
    testing::AllocationCounter news;
    for (int i = 0; i < warm_rounds + counted_rounds; ++i) {
      if (i == warm_rounds) news.reset();
      const auto sent = co_await out.send(i);
      if (!sent) co_return ~std::size_t{0};
      const auto echoed = co_await in.recv();
      if (echoed != i) co_return ~std::size_t{0};
    }
    co_return news.count();
  };
  struct Case {
    const char* what;
    bool from_lane_task;
  };
  for (const auto& c : {Case{"spawned on the lane", false}, Case{"spawned from a lane task", true}}) {
    auto counted = (*runtime)->block_on([](auto echo, auto drive, bool from_lane_task)
                                            -> boost::asio::awaitable<std::expected<std::size_t, JoinError>> {
      auto lane = Runtime::lease_lane();
      if (!lane) co_return std::unexpected(JoinError::failed("no lane"));
      auto [ping_tx, ping_rx] = channel<int>(1);
      auto [pong_tx, pong_rx] = channel<int>(1);
      if (!from_lane_task) {
        auto echoing = spawn(lane->executor(), echo(std::move(ping_rx), std::move(pong_tx)));
        co_return co_await spawn(lane->executor(), drive(std::move(ping_tx), std::move(pong_rx))).join();
      }
      auto parent = [](auto echo, auto drive, Receiver<int> ping_rx, Sender<int> pong_tx, Sender<int> ping_tx,
                       Receiver<int> pong_rx) -> boost::asio::awaitable<std::size_t> {
        const auto here = co_await boost::asio::this_coro::executor;
        auto echoing = spawn(here, echo(std::move(ping_rx), std::move(pong_tx)));
        auto driven = co_await spawn(here, drive(std::move(ping_tx), std::move(pong_rx))).join();
        co_return driven.value_or(~std::size_t{0});
      };
      co_return co_await spawn(lane->executor(), parent(echo, drive, std::move(ping_rx), std::move(pong_tx),
                                                        std::move(ping_tx), std::move(pong_rx)))
          .join();
    }(echo, drive, c.from_lane_task));
    ASSERT_TRUE(counted) << c.what;
    ASSERT_TRUE(*counted) << c.what;
    EXPECT_EQ(**counted, 0u) << c.what;
  }
}

}  // namespace
}  // namespace corvat::base::lane_allocation_test
