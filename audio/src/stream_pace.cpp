#include "stream_pace.hpp"

namespace corvat::audio {

base::Clock::duration StreamPace::moved(std::uint64_t frames, bool device_keeps_time) {
  if (device_keeps_time) {
    // The device's clock paces the worker, whatever it is against the host's.
    from_.reset();
    return {};
  }
  const auto now = clock_.now();
  if (!from_) {
    from_ = now;
    frames_ = 0;
  }
  frames_ += frames;
  const auto due = *from_ + std::chrono::duration_cast<base::Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(frames_) / rate_));
  if (now + ahead_limit_ < due) return due - ahead_limit_ - now;
  // Fallen far behind (a stall): the count starts again rather than race to catch up.
  if (due + std::chrono::seconds(1) < now) from_.reset();
  return {};
}

}  // namespace corvat::audio
