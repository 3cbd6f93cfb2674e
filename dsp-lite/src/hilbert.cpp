#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

#include "corvat/dsp-lite/primitives.hpp"
#include "dot.hpp"
#include "stop.hpp"

namespace corvat::dsp_lite {

namespace hilbert {

std::vector<float> design_taps(std::size_t n) {
  const std::size_t length = n | 1;
  const auto centre = static_cast<std::ptrdiff_t>(n / 2);
  constexpr float pi = std::numbers::pi_v<float>;
  std::vector<float> taps(length, 0.0f);
  for (std::size_t i = 0; i < length; ++i) {
    const std::ptrdiff_t k = static_cast<std::ptrdiff_t>(i) - centre;
    if (k % 2 == 0) continue;
    float v = 2.0f / (pi * static_cast<float>(k));
    if (n >= 2) {
      const float a = 2.0f * pi * static_cast<float>(i) / static_cast<float>(length - 1);
      v *= 0.42f - 0.5f * std::cos(a) + 0.08f * std::cos(2.0f * a);
    }
    taps[i] = v;
  }
  return taps;
}

}  // namespace hilbert

namespace {

// The line of a transformer: its non-zero taps sit at odd offsets from the centre, so at
// one parity of index only.
FirLine hilbert_line(std::size_t n) {
  const std::vector<float> oldest_first = reversed(hilbert::design_taps(n));
  const std::size_t first = oldest_first.size() > 1 && oldest_first[0] == 0.0f ? 1 : 0;
  std::vector<float> every_other;
  for (std::size_t j = first; j < oldest_first.size(); j += 2) every_other.push_back(oldest_first[j]);
  return FirLine(oldest_first.size(), first, std::move(every_other));
}

}  // namespace

Hilbert::Hilbert(std::size_t n) : length_(n | 1), line_(hilbert_line(n)) { delay_.assign(length_ / 2, 0.0f); }

float Hilbert::process(float x) noexcept { return line_.filter(x); }

void Hilbert::process(std::span<float> block) noexcept { line_.filter(block); }

std::optional<Hilbert> Hilbert::for_mode(Mode mode, std::size_t n) {
  switch (mode) {
    case Mode::LSB:
    case Mode::USB:
    case Mode::DIGL:
    case Mode::DIGU:
      return Hilbert(n);
    default:
      return std::nullopt;
  }
}

float Hilbert::delay(float x) noexcept {
  // A one-tap transformer has no delay to match.
  if (delay_.empty()) return x;
  std::swap(x, delay_[index_]);
  index_ = index_ + 1 == delay_.size() ? 0 : index_ + 1;
  return x;
}

HilbertQ15::HilbertQ15(std::vector<std::int16_t> taps) : taps_(std::move(taps)) {
  if (taps_.empty()) stop("HilbertQ15 requires at least one coefficient");
  history_.assign(2 * taps_.size(), 0);
  const std::size_t half = (taps_.size() - 1) / 2;
  std::int64_t tap_sum = 0;
  for (std::size_t m = 0; m < half; ++m) {
    if (taps_[m] != 0) pairs_.push_back(static_cast<std::uint32_t>(m));
    tap_sum += std::abs(std::int32_t{taps_[m]});
  }
  // Every pair's difference is at most twice the limit, so every partial sum stays within
  // 2 x limit x (sum of |tap|) <= the 32-bit range.
  const std::int64_t limit = std::numeric_limits<std::int32_t>::max() / std::max<std::int64_t>(2 * tap_sum, 1);
  quiet_limit_ = static_cast<std::int32_t>(std::min<std::int64_t>(limit, 32768));
  if (std::find(taps_.begin(), taps_.begin() + static_cast<std::ptrdiff_t>(half), std::int16_t{-32768}) ==
      taps_.begin() + static_cast<std::ptrdiff_t>(half)) {
    quiet_oldest_first_.assign(taps_.size(), 0);
    for (std::size_t m = 0; m < half; ++m) {
      quiet_oldest_first_[m] = static_cast<std::int16_t>(-taps_[m]);
      quiet_oldest_first_[taps_.size() - 1 - m] = taps_[m];
    }
  }
}

std::int16_t HilbertQ15::process(std::int16_t x) noexcept {
  const std::size_t n = taps_.size();
  // The sample written n calls ago leaves the window as x enters it.
  loud_ -= std::abs(std::int32_t{history_[pos_]}) > quiet_limit_;
  loud_ += std::abs(std::int32_t{x}) > quiet_limit_;
  history_[pos_] = x;
  history_[pos_ + n] = x;
  const std::int16_t* newest = &history_[pos_ + n];
  const std::int16_t* oldest = &history_[pos_ + 1];
  // Odd symmetry: tap[L-1-m] = -tap[m], so one multiply serves each pair.
  std::int32_t acc = 0;
  if (loud_ == 0 && !quiet_oldest_first_.empty()) {
    // Every partial sum of any order stays within 32 bits here (see quiet_limit_).
    acc = dot_narrow(quiet_oldest_first_.data(), oldest, n);
  } else {
    acc = saturating_sum(newest, oldest);
  }
  pos_ = pos_ + 1 == n ? 0 : pos_ + 1;
  const std::int64_t rounded = std::min<std::int64_t>(std::int64_t{acc} + 0x4000, std::numeric_limits<std::int32_t>::max());
  return sat16(rounded >> 15);
}

std::int32_t HilbertQ15::saturating_sum(const std::int16_t* newest, const std::int16_t* oldest) const noexcept {
  std::int32_t acc = 0;
  for (const std::uint32_t m : pairs_) {
    const std::int32_t diff = std::int32_t{newest[-static_cast<std::ptrdiff_t>(m)]} - oldest[m];
    std::int32_t sum;
    if (__builtin_add_overflow(acc, diff * taps_[m], &sum)) {
      sum = acc > 0 ? std::numeric_limits<std::int32_t>::max() : std::numeric_limits<std::int32_t>::min();
    }
    acc = sum;
  }
  return acc;
}

}  // namespace corvat::dsp_lite
