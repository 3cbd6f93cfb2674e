// Repeated log lines summarised: a line that an outside party can make the process write at
// will (a refused connection, a refused offer) is written the first time, then at most once
// a second with how many times it came meanwhile, so a flood of requests cannot flood the log.
//
//   static base::log::Repeats refused;
//   if (auto skipped = refused.note(clock.now())) {
//     CORVAT_WARN(target, "offer refused{}", base::log::repeats_suffix(*skipped));
//   }
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace corvat::base::log {

class Repeats {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  // None: leave this one out (it is counted). Otherwise write the line now, noting the
  // number of lines left out since the last one written.
  std::optional<std::size_t> note(time_point now) {
    std::lock_guard lock(mutex_);
    if (written_ && now >= *written_ && now - *written_ < std::chrono::seconds(1)) {
      ++skipped_;
      return std::nullopt;
    }
    written_ = now;
    auto skipped = skipped_;
    skipped_ = 0;
    return skipped;
  }

 private:
  std::mutex mutex_;
  std::optional<time_point> written_;
  std::size_t skipped_ = 0;
};

// " (and 1234 more like it since the last such line)", or nothing when none was left out.
inline std::string repeats_suffix(std::size_t skipped) {
  if (skipped == 0) return {};
  return fmt::format(" (and {} more like it since the last such line)", skipped);
}

}  // namespace corvat::base::log
