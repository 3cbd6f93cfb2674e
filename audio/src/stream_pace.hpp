// Holds a stream's worker to the stream's rate when its device keeps no time of its own.
//
//   StreamPace pace(base::default_clock(), settings.rate);
//   const auto moved = snd_pcm_writei(pcm, data, period);
//   pause(pace.moved(moved, device_keeps_time(pcm)));  // zero unless the device runs free
//
// A sound card moves frames by its own clock and blocks the worker when its buffer is full
// (playback) or empty (capture); that clock is never the host's (a crystal is off by tens of
// ppm, a USB codec follows the bus), so holding a card to the host's time drains its playback
// or overruns its capture a buffer's worth of drift later (40 ms at 2,000 ppm: every 20 s).
// alsa-lib's "null" device has no clock: it takes and gives periods at once, and its worker
// would spin. The device's own position tells them apart: a card that has just taken a period
// holds it (less than its whole buffer is free), and one that has just given one has not
// overrun (less than its whole buffer waits), while the null device shows its whole buffer free
// (or waiting) after every period. Only a device that shows that is held, to its nominal rate,
// never more than `ahead_limit` ahead of its own time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "corvat/base/clock.hpp"

namespace corvat::audio {

class StreamPace {
 public:
  StreamPace(base::Clock& clock, std::uint32_t rate, std::chrono::microseconds ahead_limit)
      : clock_(clock), rate_(rate), ahead_limit_(ahead_limit) {}

  // `frames` went to or came from the device, which then showed (`device_keeps_time`) that it
  // moves them by a clock of its own. How long the worker waits before its next period: zero
  // unless the device runs free and ahead of the stream's time.
  base::Clock::duration moved(std::uint64_t frames, bool device_keeps_time);

  // The device was started again (an xrun recovered, the device reopened): the count starts
  // afresh.
  void restart() { from_.reset(); }

 private:
  base::Clock& clock_;
  std::uint32_t rate_;
  std::chrono::microseconds ahead_limit_;
  // The stream's own time while the device runs free: when it was first counted, and the
  // frames since.
  std::optional<base::Clock::time_point> from_;
  std::uint64_t frames_ = 0;
};

}  // namespace corvat::audio
