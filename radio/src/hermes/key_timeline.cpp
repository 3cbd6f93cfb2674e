// The key changes on the transmit stream.
#include "hermes/key_timeline.hpp"

#include <algorithm>

namespace corvat::radio::detail {

namespace {

constexpr std::int64_t tx_rate = 48'000;

// `d` (not negative) in transmit samples, rounded.
std::uint64_t samples_in(keyer::Instant::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // Adding half a second's worth of nanoseconds makes the division round to nearest: 60 ms gives
  // 60,000,000 x 48,000 / 1e9 = 2880 samples. `place` passes at most 5 s, so the product stays far
  // inside 64 bits.
  return static_cast<std::uint64_t>((ns * tx_rate + 500'000'000) / 1'000'000'000);
}

}  // namespace

void KeyTimeline::place(KeyChange change, std::optional<keyer::Instant> when, std::optional<keyer::Instant> now) {
  std::uint64_t at = head_;
  // With the head at 10,000 and the last change placed at 9,000, one timed 100 ms later goes to
  // 13,800, while one timed 10 ms later would fall at 9,480 and is moved up to the head.
  if (when && last_ && *when >= last_->second && *when - last_->second <= span)
    at = std::max(at, last_->first + samples_in(*when - last_->second));
  else if (when && now && *when > *now)
    at += samples_in(std::min<keyer::Instant::duration>(*when - *now, max_ahead));
  // Keeps the queue sorted by place, which lets `take_due` and `until_next` look at the front
  // alone.
  if (!waiting_.empty()) at = std::max(at, waiting_.back().at);
  waiting_.push_back({change, at});
  // After a change of unknown time the next one has nothing to keep its spacing from.
  if (when)
    last_.emplace(at, *when);
  else
    last_.reset();
}

std::optional<KeyChange> KeyTimeline::take_due() {
  if (waiting_.empty() || (waiting_.front().at > head_ && waiting_.size() <= max_waiting)) return std::nullopt;
  return take_any();
}

std::optional<KeyChange> KeyTimeline::take_any() {
  if (waiting_.empty()) return std::nullopt;
  const auto e = waiting_.front().change;
  waiting_.pop_front();
  return e;
}

void KeyTimeline::drop_ptt() {
  std::erase_if(waiting_, [](const Placed& p) { return std::holds_alternative<PttBehindKeys>(p.change); });
}

std::size_t KeyTimeline::until_next(std::size_t n) const {
  if (waiting_.empty() || waiting_.front().at <= head_) return n;
  return static_cast<std::size_t>(std::min<std::uint64_t>(n, waiting_.front().at - head_));
}

}  // namespace corvat::radio::detail
