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

void Hilbert::delay(std::span<float> block) noexcept {
  if (delay_.empty()) return;
  float* line = delay_.data();
  const std::size_t size = delay_.size();
  for (float& x : block) {
    std::swap(x, line[index_]);
    index_ = index_ + 1 == size ? 0 : index_ + 1;
  }
}

namespace {

// Whether a Q15 transformer can run as one plain dot product: a tap of -32768 has no
// 16-bit negative.
bool has_quiet_form(const std::vector<std::int16_t>& taps) {
  const auto half = taps.begin() + static_cast<std::ptrdiff_t>((taps.size() - 1) / 2);
  return std::find(taps.begin(), half, std::int16_t{-32768}) == half;
}

// Odd symmetry: tap[L-1-m] = -tap[m], so the pair sum of tap[m] (x[t-m] - x[t-(L-1-m)]) is
// a dot product over the window, oldest first, with -tap[m] at m and +tap[m] at L-1-m.
std::vector<std::int16_t> quiet_form(const std::vector<std::int16_t>& taps) {
  std::vector<std::int16_t> oldest_first(taps.empty() ? 1 : taps.size(), 0);
  if (taps.empty() || !has_quiet_form(taps)) return oldest_first;
  for (std::size_t m = 0; m < (taps.size() - 1) / 2; ++m) {
    oldest_first[m] = static_cast<std::int16_t>(-taps[m]);
    oldest_first[taps.size() - 1 - m] = taps[m];
  }
  return oldest_first;
}

// The 32-bit sum rounded to Q15; the rounding constant saturates at the top.
std::int16_t round_sum(std::int32_t acc) {
  const std::int64_t rounded = std::min<std::int64_t>(std::int64_t{acc} + 0x4000, std::numeric_limits<std::int32_t>::max());
  return sat16(rounded >> 15);
}

}  // namespace

HilbertQ15::HilbertQ15(std::vector<std::int16_t> taps) : taps_(std::move(taps)), line_(quiet_form(taps_)) {
  if (taps_.empty()) stop("HilbertQ15 requires at least one coefficient");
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
  has_quiet_ = has_quiet_form(taps_);
  quiet_run_ = taps_.size();  // the history starts as zeros

  const std::vector<std::int16_t> full = quiet_form(taps_);
  const auto zero_at = [&](std::size_t parity) {
    for (std::size_t k = parity; k < full.size(); k += 2) {
      if (full[k] != 0) return false;
    }
    return true;
  };
  if (has_quiet_ && (zero_at(1) || zero_at(0))) {
    parity_ = zero_at(1) ? 0 : 1;
    std::vector<std::int16_t> half;
    for (std::size_t k = parity_; k < full.size(); k += 2) half.push_back(full[k]);
    half_taps_ = padded_to_8(half);
    half_run_ = {static_cast<std::uint32_t>(half_taps_.size())};
    half_pad_ = half_taps_.size() - half.size();
    lane_size_ = half_pad_ + StraightHistory<std::int16_t>::chunk / 2 + half.size() + 1;
    lanes_.assign(2 * lane_size_, 0);
  }
}

void HilbertQ15::deinterleave(std::size_t taken) noexcept {
  // Window position parity_ + j + 2 i of output j is lane (j % 2) at j / 2 + i: every
  // position the chunk's outputs read, from that of output 0 on.
  const std::int16_t* s = line_.window(taken, 0) + parity_;
  const std::size_t h = half_taps_.size() - half_pad_;
  const std::size_t positions = taken + 2 * h - 2;
  std::int16_t* even = lanes_.data() + half_pad_;
  std::int16_t* odd = lanes_.data() + lane_size_ + half_pad_;
  for (std::size_t k = 0; k + 1 < positions; k += 2) {
    even[k / 2] = s[k];
    odd[k / 2] = s[k + 1];
  }
  if (positions % 2 == 1) even[positions / 2] = s[positions - 1];
}

void HilbertQ15::quiet_sums(std::size_t taken, std::size_t j0, std::size_t count, std::int32_t* out) noexcept {
  if (half_taps_.empty()) {
    line_.narrow_sums(taken, j0, 1, count, out);
    return;
  }
  std::array<std::int32_t, StraightHistory<std::int16_t>::chunk / 2 + 1> part;
  for (std::size_t parity = 0; parity < 2; ++parity) {
    // The outputs of this parity: every second one from the first at or after j0.
    const std::size_t first = j0 + (j0 % 2 != parity ? 1 : 0);
    if (first >= j0 + count) continue;
    const std::size_t n = (j0 + count - first + 1) / 2;
    add_runs(half_taps_.data(), half_run_, lanes_.data() + parity * lane_size_ + first / 2, 1, n, part.data());
    for (std::size_t r = 0; r < n; ++r) out[first - j0 + 2 * r] = part[r];
  }
}

std::int16_t HilbertQ15::process(std::int16_t x) noexcept {
  process(std::span<std::int16_t>(&x, 1));
  return x;
}

void HilbertQ15::process(std::span<std::int16_t> block) noexcept {
  const std::size_t n = taps_.size();
  std::array<std::int32_t, StraightHistory<std::int16_t>::chunk> acc;
  // Takes the window's newest sample into the quiet count; true when the whole window is
  // within the limit.
  const auto quiet_after = [&](std::int16_t x) {
    quiet_run_ = std::abs(std::int32_t{x}) > quiet_limit_ ? 0 : std::min(quiet_run_ + 1, n);
    return has_quiet_ && quiet_run_ == n;
  };
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t taken = line_.append(block.data() + at, block.size() - at);
    if (!half_taps_.empty()) deinterleave(taken);
    for (std::size_t j = 0; j < taken;) {
      // A run of quiet windows as plain dot products, then at most one loud one pair by pair.
      std::size_t end = j;
      while (end < taken && quiet_after(line_.window(taken, end)[n - 1])) ++end;
      quiet_sums(taken, j, end - j, acc.data());
      for (std::size_t r = j; r < end; ++r) block[at + r] = round_sum(acc[r - j]);
      if (end < taken) {
        const std::int16_t* oldest = line_.window(taken, end);
        block[at + end] = round_sum(saturating_sum(oldest + (n - 1), oldest));
        ++end;
      }
      j = end;
    }
    at += taken;
  }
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
