// A lost sound device: the pauses between attempts to open it again, and what is reported.
#include "device_retry.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/base/clock.hpp"

namespace corvat::audio::device_retry_test {
namespace {

using namespace std::chrono_literals;

// The manual clock moves by exactly the wait that was returned, so three minutes of failures run
// at once and the time of each report is exact.
TEST(DeviceRetry, BacksOffTo5SecondsAndReportsTheFirstFailureThenOnceAMinute) {
  base::ManualClock clock;
  DeviceRetry retry(clock);
  std::vector<std::chrono::milliseconds> waits;
  std::vector<std::pair<std::chrono::milliseconds, std::string>> reports;  // when, what
  std::chrono::milliseconds at{0};
  // The device stays away for three minutes: every attempt to reopen it fails.
  while (at < 180s) {
    auto step = retry.failed("No such device");
    if (step.report) reports.emplace_back(at, *step.report);
    waits.push_back(step.wait);
    clock.advance(step.wait);
    at += step.wait;
  }
  EXPECT_TRUE(retry.lost());
  const std::vector<std::chrono::milliseconds> first{100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms, 5000ms};
  ASSERT_GT(waits.size(), first.size());
  EXPECT_EQ(std::vector(waits.begin(), waits.begin() + 8), first);
  for (auto wait : waits) EXPECT_LE(wait, 5000ms);
  // Failures at 0, 0.1, 0.3, 0.7, 1.5, 3.1, 6.3 s and then every 5 s: 11.3, …, 56.3, 61.3 s.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], std::make_pair(0ms, std::string("No such device")));
  EXPECT_EQ(reports[1].first, 61300ms);
  // The count includes the failure that makes the report: six from 0.1 to 6.3 s and eleven from
  // 11.3 to 61.3 s give 17. The failure at 56.3 s stays silent because a full minute has not
  // passed.
  EXPECT_EQ(reports[1].second, "No such device (17 failed attempts to reopen the device since the last report)");
  EXPECT_EQ(reports[2].first, 121300ms);
  // Counting starts again after a report: 66.3 to 121.3 s in steps of 5 s is 12 failures. The next
  // report would fall at 181.3 s, past the end of the loop.
  EXPECT_EQ(reports[2].second, "No such device (12 failed attempts to reopen the device since the last report)");
  EXPECT_EQ(waits.size(), 6u + 35u) << "six in the first 6.3 s, then one each 5 s (not ten a second)";
}

TEST(DeviceRetry, ADeviceThatReturnsStartsTheNextLossAfresh) {
  base::ManualClock clock;
  DeviceRetry retry(clock);
  EXPECT_FALSE(retry.recovered()) << "nothing was lost";
  // Six failures use up the waits from 100 to 3200 ms, 6.3 s in all. Without a reset the next wait
  // would be 5000 ms and the next report would be held back.
  for (int i = 0; i < 6; ++i) clock.advance(retry.failed("Input/output error").wait);
  EXPECT_TRUE(retry.recovered());
  EXPECT_FALSE(retry.lost());
  auto step = retry.failed("No such device");
  EXPECT_EQ(step.wait, 100ms);
  EXPECT_EQ(step.report, std::optional<std::string>("No such device")) << "a new loss is reported at once";
}

}  // namespace
}  // namespace corvat::audio::device_retry_test
