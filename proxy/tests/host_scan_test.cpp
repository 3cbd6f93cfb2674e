// The shared host scan behind GET /api/config: a burst of requests (a page load, or a
// client resetting streams as fast as it can) costs one scan, not one per request.
#include "config_api/host_scan.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "corvat/base/task_set.hpp"
#include "corvat/testing/async.hpp"

namespace corvat::proxy::host_scan::host_scan_test {
namespace {

using namespace std::chrono_literals;

struct CountingScan {
  std::atomic<int> scans{0};
  HostDevices operator()() {
    int n = ++scans;
    std::this_thread::sleep_for(50ms);  // the ALSA and udev scans take milliseconds
    return HostDevices{std::vector<devices::SerialPortInfo>{}, {"hw:" + std::to_string(n)}, {}};
  }
};

boost::asio::awaitable<std::string> first_input(ScanCache* cache) {
  auto devices = co_await cache->get();
  co_return devices->audio_in.front();
}

// `count` requests at once; the inputs they saw.
boost::asio::awaitable<std::vector<std::string>> burst(ScanCache* cache, int count) {
  auto executor = co_await boost::asio::this_coro::executor;
  base::TaskSet<std::string> requests(executor);
  for (int i = 0; i < count; ++i) requests.spawn(first_input(cache));
  std::vector<std::string> seen;
  for (;;) {
    auto done = co_await requests.join_next();
    if (!done) break;
    seen.push_back(done->value_or("failed"));
  }
  co_return seen;
}

TEST(HostScan, ABurstOfRequestsSharesOneScan) {
  CountingScan scan;
  base::ManualClock clock;
  ScanCache cache([&] { return scan(); }, clock);
  auto seen = testing::run_awaitable(burst(&cache, 50), 4);
  EXPECT_EQ(scan.scans.load(), 1);
  ASSERT_EQ(seen.size(), 50u);
  for (const auto& input : seen) EXPECT_EQ(input, "hw:1");

  // Within the lifetime the result stands; after it the host is scanned again.
  clock.advance(scan_lifetime - 1ms);
  EXPECT_EQ(testing::run_awaitable(first_input(&cache)), "hw:1");
  clock.advance(1ms);
  EXPECT_EQ(testing::run_awaitable(burst(&cache, 10), 2), std::vector<std::string>(10, "hw:2"));
  EXPECT_EQ(scan.scans.load(), 2);
}

TEST(HostScan, AFailedScanDoesNotStrandTheWaiters) {
  std::atomic<int> calls{0};
  base::ManualClock clock;
  ScanCache cache(
      [&]() -> HostDevices {
        if (++calls == 1) {
          std::this_thread::sleep_for(20ms);
          throw std::runtime_error("udev gone");
        }
        return HostDevices{std::vector<devices::SerialPortInfo>{}, {"hw:ok"}, {}};
      },
      clock);
  auto seen = testing::run_awaitable(burst(&cache, 5), 2);
  // The request that ran the failed scan fails; the others scan again and succeed.
  EXPECT_EQ(std::ranges::count(seen, "failed"), 1);
  EXPECT_EQ(std::ranges::count(seen, "hw:ok"), 4);
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace corvat::proxy::host_scan::host_scan_test
