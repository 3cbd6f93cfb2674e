/*
 * Checks how an interval timer picks its next due time after late, punctual and restarted ticks.
 * stalled_run records a coroutine's ticks on a hand-driven clock, and a table compares those
 * records for three MissedTick behaviours. Two more tests poll try_tick on such a clock, and the
 * last one runs on the default clock with loose bounds.
 */
#include "corvat/base/interval.hpp"

#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/testing/async.hpp"

namespace corvat::base::interval_test {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

struct Tick {
  Ms taken;  // when the task took it, from the start
  Ms due;    // the instant tick() reported
  bool operator==(const Tick&) const = default;
};
void PrintTo(const Tick& t, std::ostream* os) { *os << "{" << t.taken.count() << "," << t.due.count() << "}"; }

// A 100 ms interval whose task is stalled from its first tick until 350 ms, then takes
// ticks as they come until 600 ms.
std::vector<Tick> stalled_run(MissedTick missed) {
  boost::asio::io_context io;
  ManualClock clock(io);
  const auto start = clock.now();
  std::vector<Tick> ticks;
  testing::Spawned<void> task(io, [&]() -> boost::asio::awaitable<void> {
    Interval interval(clock, 100ms, missed);
    auto record = [&](Clock::time_point due) {
      ticks.push_back({std::chrono::duration_cast<Ms>(clock.now() - start),
                       std::chrono::duration_cast<Ms>(due - start)});
    };
    const auto first = co_await interval.tick();
    record(first);
    co_await clock.sleep_for(350ms);  // the stall
    // At exactly 600 ms the loop still asks for another tick, which is why burst and skip end with
    // one at 700 ms, while delay ends at 650 ms.
    while (clock.now() - start <= 600ms) {
      const auto due = co_await interval.tick();
      record(due);
    }
  });
  clock.advance(700ms);
  return ticks;
}

TEST(Interval, MissedTickBehaviours) {
  // After the stall, burst hands out the ticks for 200 and 300 ms at once, delay counts on from
  // 350 to 450 ms, and skip goes to 400 ms, the next multiple of the period.
  struct Case {
    MissedTick missed;
    std::vector<Tick> expected;
  } cases[] = {
      {MissedTick::burst,
       {{0ms, 0ms}, {350ms, 100ms}, {350ms, 200ms}, {350ms, 300ms}, {400ms, 400ms}, {500ms, 500ms},
        {600ms, 600ms}, {700ms, 700ms}}},
      {MissedTick::delay, {{0ms, 0ms}, {350ms, 100ms}, {450ms, 450ms}, {550ms, 550ms}, {650ms, 650ms}}},
      {MissedTick::skip,
       {{0ms, 0ms}, {350ms, 100ms}, {400ms, 400ms}, {500ms, 500ms}, {600ms, 600ms}, {700ms, 700ms}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stalled_run(c.missed), c.expected) << "behaviour " << static_cast<int>(c.missed);
  }
}

TEST(Interval, ATickLateByLessThanAPeriodKeepsTheSchedule) {
  ManualClock clock;
  for (auto missed : {MissedTick::burst, MissedTick::delay, MissedTick::skip}) {
    const auto start = clock.now();
    Interval interval(clock, 100ms, missed);
    ASSERT_EQ(interval.try_tick(), start);
    clock.advance(150ms);
    ASSERT_EQ(interval.try_tick(), start + 100ms);
    EXPECT_EQ(interval.next(), start + 200ms) << static_cast<int>(missed);
    EXPECT_EQ(interval.try_tick(), std::nullopt);
    // Brings the clock to 200 ms after this pass began, where the next pass takes a fresh start
    // for its own interval.
    clock.advance(50ms);
  }
}

TEST(Interval, ResetStartsAFreshPeriod) {
  ManualClock clock;
  Interval interval(clock, clock.now() + 1s, 1s, MissedTick::skip);
  clock.advance(500ms);
  interval.reset();
  // Now at 1499 ms, past the first due time of 1000 ms, so an empty result proves that reset moved
  // it to 1500 ms.
  clock.advance(999ms);
  EXPECT_EQ(interval.try_tick(), std::nullopt);
  clock.advance(1ms);
  EXPECT_TRUE(interval.try_tick());
}

TEST(Interval, RealTimeTicks) {
  boost::asio::io_context io;
  std::vector<Clock::time_point> taken;
  Clock::time_point start{};
  testing::Spawned<void> task(io, [&]() -> boost::asio::awaitable<void> {
    start = default_clock().now();
    Interval interval(default_clock(), 10ms, MissedTick::skip);
    // The first tick is due at once, so four ticks span three periods, hence the 30 ms lower bound
    // below.
    for (int i = 0; i < 4; ++i) {
      co_await interval.tick();
      taken.push_back(default_clock().now());
    }
  });
  io.run();
  ASSERT_EQ(taken.size(), 4u);
  // Ticks stay on the 10 ms grid from the start, however late this thread runs.
  EXPECT_GE(taken.back() - start, 30ms);
  EXPECT_LT(taken.back() - start, 10s);
}

}  // namespace
}  // namespace corvat::base::interval_test
