/*
 * Keeps the pause and the reporting interval apart: every failure lengthens the pause, while only
 * some produce a line to log.
 */
#include "device_retry.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace corvat::audio {

DeviceRetry::Step DeviceRetry::failed(const std::string& error) {
  const auto now = clock_->now();
  Step step{.wait = wait_, .report = std::nullopt};
  // The step already holds the old pause, so successive failures wait 100, 200, 400, 800, 1600,
  // 3200, then 5000 ms.
  wait_ = std::min(wait_ * 2, longest_wait);
  if (!lost_) {
    lost_ = true;
    reported_at_ = now;
    unreported_ = 0;
    step.report = error;
    return step;
  }
  ++unreported_;
  if (now - reported_at_ >= report_every) {
    step.report = fmt::format("{} ({} failed attempts to reopen the device since the last report)", error, unreported_);
    reported_at_ = now;
    unreported_ = 0;
  }
  return step;
}

bool DeviceRetry::recovered() {
  const bool was_lost = lost_;
  lost_ = false;
  wait_ = first_wait;
  unreported_ = 0;
  return was_lost;
}

}  // namespace corvat::audio
