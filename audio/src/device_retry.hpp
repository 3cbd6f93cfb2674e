// What a stream's worker does once its sound device has failed beyond recovery (unplugged, its
// driver gone): it opens the device again after 100 ms, doubling the pause up to 5 s, and
// reports the first failure and then one line a minute with the count, so a lost device
// neither floods the log nor goes unnoticed.
//
//   DeviceRetry retry(base::default_clock());
//   for (auto error = first_error;;) {
//     auto step = retry.failed(error);
//     if (step.report) report(*step.report);
//     pause(step.wait);
//     if (reopen()) { retry.recovered(); break; }
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "corvat/base/clock.hpp"

namespace corvat::audio {

class DeviceRetry {
 public:
  static constexpr std::chrono::milliseconds first_wait{100};
  static constexpr std::chrono::milliseconds longest_wait{5000};
  static constexpr std::chrono::seconds report_every{60};

  explicit DeviceRetry(const base::Clock& clock) : clock_(&clock) {}

  struct Step {
    std::chrono::milliseconds wait;     // before the next attempt
    std::optional<std::string> report;  // a line for the owner's log, when one is due
  };
  // The failure that lost the device, or a failed attempt to open it again.
  Step failed(const std::string& error);
  // The device works again: the next loss starts over. True when it had been lost.
  bool recovered();
  bool lost() const noexcept { return lost_; }

 private:
  const base::Clock* clock_;
  bool lost_ = false;
  std::chrono::milliseconds wait_ = first_wait;
  base::Clock::time_point reported_at_{};
  std::size_t unreported_ = 0;
};

}  // namespace corvat::audio
