// What admission reads of a lane: its run and wait over the last ten seconds or so, not over
// the moment since it last asked.
#include "lane_meter.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvat::base::lane_meter_test
