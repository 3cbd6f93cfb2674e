// Tells a receiver that has stopped (all-zero blocks, 250 in a row) from one that is only
// coming back from transmit: while the radio transmits, and for 500 ms after it unkeys, the
// receiver is muted and its zeros are expected, so they count as nothing.
//
//   SilenceWatch watch;
//   watch.unkeyed(now);
//   if (watch.silent_after(all_zero, transmitting, now)) stop("silent");
#pragma once

#include <chrono>
#include <optional>

namespace corvat::flex1500 {

class SilenceWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds unkey_quiet{500};
  static constexpr int silence_limit = 250;

  void unkeyed(Clock::time_point at) noexcept { last_unkey_ = at; }

  // One receive block: true when it makes the receiver silent.
  bool silent_after(bool all_zero, bool transmitting, Clock::time_point now) noexcept {
    const bool quiet_after_unkey = last_unkey_ && now - *last_unkey_ < unkey_quiet;
    if (transmitting || quiet_after_unkey || !all_zero) {
      zero_blocks_ = 0;
      return false;
    }
    return ++zero_blocks_ >= silence_limit;
  }

 private:
  std::optional<Clock::time_point> last_unkey_;
  int zero_blocks_ = 0;
};

}  // namespace corvat::flex1500
