// What admission reads of a lane: its run and wait over the last ten seconds or so, not over
// the moment since it last asked.
#include "lane_meter.hpp"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/base/clock.hpp"

namespace corvat::base::lane_meter_test {
namespace {

using namespace std::chrono_literals;
using detail::LaneMeter;
using detail::ThreadTimes;

// A lane that ran a tenth of each second for ten seconds, then flat out for a fifth of a second
// (a session's start-up): the window still reads about a tenth, where the moment reads all of
// it. Ten quiet seconds later the busy stretch has left the window.
TEST(LaneMeter, TheWindowFollowsTheLoadNotAMomentsSpike) {
  LaneMeter meter;
  const LaneMeter::Clock::time_point start{};
  ThreadTimes times;
  for (int second = 0; second <= 10; ++second) {
    meter.record(start + std::chrono::seconds(second), times, 1);
    times.ran += 100ms;
    times.waited += 20ms;
  }
  times.ran -= 100ms;
  times.waited -= 20ms;
  times.ran += 200ms;
  meter.record(start + 10200ms, times, 1);
  EXPECT_NEAR(meter.demand(), 1.0, 1e-9);
  EXPECT_NEAR(meter.over_window().ran, 1.2 / 10.2, 1e-9);
  EXPECT_NEAR(meter.over_window().waited, 0.2 / 10.2, 1e-9);
  for (int second = 11; second <= 25; ++second) meter.record(start + std::chrono::seconds(second), times, 1);
  EXPECT_NEAR(meter.over_window().ran, 0.0, 1e-9);
  EXPECT_NEAR(meter.over_window().waited, 0.0, 1e-9);
}

// A stretch of a lane's life: what share of it the lane's thread ran, and waited to run.
struct Phase {
  std::chrono::milliseconds lasts;
  double ran;
  double waited;
};

// What the kernel would say of a thread that has lived through `phases`, `elapsed` in.
ThreadTimes times_after(const std::vector<Phase>& phases, std::chrono::nanoseconds elapsed) {
  ThreadTimes times;
  for (const auto& phase : phases) {
    const auto part = std::min<std::chrono::nanoseconds>(elapsed, phase.lasts);
    times.ran += std::chrono::duration_cast<std::chrono::nanoseconds>(part * phase.ran);
    times.waited += std::chrono::duration_cast<std::chrono::nanoseconds>(part * phase.waited);
    elapsed -= part;
  }
  return times;
}

// Long quiet stretches without a lease or an offer, measured steadily as the runtime does:
// when admission then asks, the window is the last ten seconds, not the stretch since the
// last time anyone asked (which spans the hour).
TEST(LaneMeter, TheWindowIsTheLastTenSecondsAfterAnHourWithoutAsking) {
  using namespace std::chrono;
  const struct {
    const char* what;
    std::vector<Phase> phases;
    double ran, waited;  // over the window admission reads
  } cases[] = {
      // A session's start-up after an hour at a tenth: 9.8 s at a tenth and 0.2 s at 0.9 of
      // the 10.2 s window (the hour's average would read 0.100).
      {"an hour at 10 %, then 200 ms at 90 %", {{1h, 0.1, 0.0}, {200ms, 0.9, 0.0}}, 1.18 / 10.2, 0.0},
      // Other programs have held the lane's CPU for the last minutes.
      {"an hour idle, then two minutes kept waiting", {{58min, 0.0, 0.0}, {2min, 0.05, 0.5}}, 0.05, 0.5},
      // A load that ended long ago counts no more.
      {"ten busy minutes, then fifty quiet ones", {{10min, 0.9, 0.1}, {50min, 0.0, 0.0}}, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boost::asio::io_context io;
    ManualClock clock(io);
    const auto start = clock.now();
    LaneMeter meter;
    meter.record(start, {}, 1);  // the lease that started the lane's session
    auto measure = [&] { meter.record(clock.now(), times_after(c.phases, clock.now() - start), 1); };
    boost::asio::co_spawn(io, detail::measure_steadily(clock, measure), boost::asio::detached);
    nanoseconds lasts{};
    for (const auto& phase : c.phases) lasts += phase.lasts;
    clock.advance(lasts);
    measure();  // admission asks
    EXPECT_NEAR(meter.over_window().ran, c.ran, 1e-6);
    EXPECT_NEAR(meter.over_window().waited, c.waited, 1e-6);
  }
}

}  // namespace
}  // namespace corvat::base::lane_meter_test
