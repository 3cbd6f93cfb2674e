// Whether a CAT radio on a serial port still answers, judged from what its polls hear: silent
// once its reads have gone unanswered for 5 s since its last answer (the limit the network
// radio's link uses), answering again with its first answer. While it is silent, the client
// is told every 2 s that the radio is asked again. A radio whose answers still come, but past
// their requests' limit (the transport hears them, late), is not silent but slow: that is told
// once, and its key is left alone. A pure state machine on the task's clock.
//
//   RadioSilence silence(clock.now());
//   if (silence.heard(result)) ...;                            // answering again
//   if (auto attempt = silence.due(now, late_at)) ...;         // 1: it fell silent; then every 2 s
//   else if (silence.late_due(now, late_at)) ...;              // it answers, late
//
// The radio's port stays open meanwhile: a busy radio, or one switched off, is not a lost
// cable, and its sound card may still be heard.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "corvat/base/clock.hpp"
#include "traditional/traditional_polls.hpp"

namespace corvat::radio::traditional {

class RadioSilence {
 public:
  static constexpr base::Clock::duration limit = std::chrono::seconds(5);
  static constexpr base::Clock::duration retell = std::chrono::seconds(2);

  // `answered_at`: the last answer known (the radio answered its connect probe).
  explicit RadioSilence(base::Clock::time_point answered_at) : last_answer_(answered_at) {}

  // What a poll heard; true when an answer ends a silence.
  bool heard(const HeardResult& result) {
    if (!result.answered) {
      last_unanswered_ = std::max(last_unanswered_, result.at);
      return false;
    }
    last_answer_ = std::max(last_answer_, result.at);
    late_told_ = false;
    if (!silent_) return false;
    silent_ = false;
    attempt_ = 0;
    return true;
  }

  // The number of the report due now while the radio is silent (1: it has just fallen
  // silent), or none. `late_at`: when an answer last came past its limit.
  std::optional<std::uint32_t> due(base::Clock::time_point now,
                                   std::optional<base::Clock::time_point> late_at = std::nullopt) {
    if (!silent_) {
      if (!unanswered_for_limit(now) || heard_late(now, late_at)) return std::nullopt;
      silent_ = true;
      next_report_ = now;
    }
    if (now < next_report_) return std::nullopt;
    next_report_ = now + retell;
    return ++attempt_;
  }

  // True once when its reads have gone unanswered in time for the silence limit while its
  // answers still come, late; once more after it has answered in time meanwhile.
  bool late_due(base::Clock::time_point now, std::optional<base::Clock::time_point> late_at) {
    if (silent_ || late_told_ || !unanswered_for_limit(now) || !heard_late(now, late_at)) return false;
    late_told_ = true;
    return true;
  }

  bool silent() const noexcept { return silent_; }

 private:
  bool unanswered_for_limit(base::Clock::time_point now) const {
    return last_unanswered_ > last_answer_ && now - last_answer_ >= limit;
  }
  static bool heard_late(base::Clock::time_point now, std::optional<base::Clock::time_point> late_at) {
    return late_at && now - *late_at < limit;
  }

  base::Clock::time_point last_answer_;
  base::Clock::time_point last_unanswered_{};
  base::Clock::time_point next_report_{};
  bool silent_ = false;
  bool late_told_ = false;
  std::uint32_t attempt_ = 0;
};

}  // namespace corvat::radio::traditional
