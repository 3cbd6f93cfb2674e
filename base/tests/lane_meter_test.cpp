// What admission reads of a lane: its run and wait over the last ten seconds or so, not over
// the moment since it last asked.
#include "lane_meter.hpp"

#include <pthread.h>
#include <time.h>

#include <latch>
#include <thread>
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

namespace corvat::base::lane_meter_test {
namespace {

using detail::ThreadsBeside;

// What the threads beside the lanes ran, as a running total over readings: the lanes and the
// threads no session waits on (request work, blocking jobs, the log) are left out; a thread
// seen at the first reading counts from then, one started later from its start; one that ended
// keeps what it ran.
TEST(ThreadsBeside, SumTheThreadsTheSessionsWaitOnOverTheirLives) {
  using namespace std::chrono;
  using T = ThreadsBeside::Thread;
  const pid_t lanes[] = {11, 12};
  ThreadsBeside beside;
  const T first[] = {{10, "corvat-proxy", 5ms},  {11, "corvat-lane", 900ms},  {12, "corvat-lane", 800ms},
                     {13, "webrtc-glib", 400ms}, {14, "corvat-rt", 700ms},    {15, "cw-keyer", 50ms}};
  EXPECT_EQ(beside.add(first, lanes), 0ms);
  const T second[] = {{10, "corvat-proxy", 5ms},    {11, "corvat-lane", 1900ms}, {12, "corvat-lane", 1800ms},
                      {13, "webrtc-glib", 700ms},   {14, "corvat-rt", 1700ms},   {15, "cw-keyer", 60ms},
                      {16, "corvat-relay", 30ms},   {17, "corvat-blocking", 500ms}, {18, "corvat-log", 90ms}};
  EXPECT_EQ(beside.add(second, lanes), 300ms + 10ms + 30ms);
  // The relay ended; the network thread ran on.
  const T third[] = {{13, "webrtc-glib", 800ms}, {15, "cw-keyer", 60ms}};
  EXPECT_EQ(beside.add(third, lanes), 340ms + 100ms);
}

// Names the calling thread `name`, spins until it has run `cpu` on a CPU, says so and waits
// for `end`.
void spin_named(const char* name, std::chrono::nanoseconds cpu, std::latch& spun, std::latch& end) {
  pthread_setname_np(pthread_self(), name);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    if (std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) >= cpu) break;
  }
  spun.count_down();
  end.wait();
}

// From the process's own threads, as the runtime reads them: a thread beside the lanes counts
// its CPU time (not the time it lived), a request thread does not, and what a thread ran stays
// counted after it has ended.
TEST(ThreadsBeside, ReadsTheProcessThreads) {
  using namespace std::chrono;
  ThreadsBeside beside;
  const pid_t no_lanes[] = {0};
  const auto before = beside.read(no_lanes);
  std::latch spun(2), end(1);
  std::thread sessions_thread(spin_named, "webrtc-glib", 30ms, std::ref(spun), std::ref(end));
  std::thread request_thread(spin_named, "corvat-rt", 300ms, std::ref(spun), std::ref(end));
  spun.wait();
  const auto spinning = beside.read(no_lanes);
  end.count_down();
  sessions_thread.join();
  request_thread.join();
  const auto after = beside.read(no_lanes);
  EXPECT_GE(spinning - before, 30ms);
  EXPECT_LT(spinning - before, 300ms);
  EXPECT_GE(after, spinning);
}

}  // namespace
}  // namespace corvat::base::lane_meter_test
