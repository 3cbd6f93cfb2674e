#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "corvat/dsp-lite/primitives.hpp"
#include "dot.hpp"
#include "stop.hpp"

namespace corvat::dsp_lite {
namespace {

// Upper bound of the total decimation factor: far beyond any radio rate over 48000 Hz,
// and it keeps a wild rate from sizing the cascade.
constexpr std::uint64_t max_factor = 1 << 16;

}  // namespace

FirDecimatorQ15::FirDecimatorQ15(std::span<const float> taps, std::uint32_t factor)
    : line_(taps.empty() ? std::vector<std::int16_t>{0} : reversed(to_q15(taps))), factor_(std::max<std::uint32_t>(factor, 1)) {
  if (taps.empty()) stop("assertion failed: !coeffs.is_empty()");
}

std::optional<std::int16_t> FirDecimatorQ15::push(std::int16_t x) noexcept {
  std::int16_t y;
  return push(std::span<const std::int16_t>(&x, 1), &y) == 1 ? std::optional<std::int16_t>(y) : std::nullopt;
}

std::size_t FirDecimatorQ15::push(std::span<const std::int16_t> in, std::int16_t* out) noexcept {
  constexpr std::size_t chunk = StraightHistory<std::int16_t>::chunk;
  std::size_t made = 0;
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t taken = line_.append(in.data() + at, in.size() - at);
    // The samples that complete a period: the (factor - phase)-th appended, then every factor-th.
    const std::size_t first = factor_ - 1 - phase_;
    const std::size_t count = taken > first ? (taken - first - 1) / factor_ + 1 : 0;
    if (line_.narrow()) {
      // Every sum within 32 bits: the saturation below cannot act before rounding (a sum
      // above 2^31 - 1 - 0x4000 saturates to 32767 either way).
      std::array<std::int32_t, chunk> acc;
      line_.narrow_sums(taken, first, factor_, count, acc.data());
      for (std::size_t r = 0; r < count; ++r) out[made + r] = round_q15_narrow(acc[r]);
      made += count;
    } else {
      std::array<std::int64_t, chunk> acc;
      line_.sums(taken, first, factor_, count, acc.data());
      for (std::size_t r = 0; r < count; ++r) {
        // The sum is a 32-bit accumulator: saturate there before rounding.
        const std::int64_t sum = std::clamp<std::int64_t>(acc[r], std::numeric_limits<std::int32_t>::min(),
                                                          std::numeric_limits<std::int32_t>::max() - 0x4000);
        out[made++] = round_q15(sum);
      }
    }
    phase_ = static_cast<std::uint32_t>((phase_ + taken) % factor_);
    at += taken;
  }
  return made;
}

std::optional<float> HalfbandDecimator::Stage::push(float x) noexcept {
  history[pos] = x;
  history[pos + 31] = x;
  pos = pos + 1 == 31 ? 0 : pos + 1;
  phase = !phase;
  if (phase) return std::nullopt;  // the first of a pair
  const float* h = &history[pos];  // the 31 most recent samples, oldest first
  float y = centre * h[15];
  for (std::size_t j = 0; j < 8; ++j) {
    const std::size_t k = 2 * j + 1;
    y += odd[j] * (h[15 - k] + h[15 + k]);
  }
  return y;
}

std::optional<float> HalfbandDecimator::Final::push(float x) noexcept {
  float y;
  return push(std::span<const float>(&x, 1), &y) == 1 ? std::optional<float>(y) : std::nullopt;
}

std::size_t HalfbandDecimator::Final::push(std::span<const float> in, float* out) noexcept {
  std::size_t made = 0;
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t taken = line.append(in.data() + at, in.size() - at);
    // The samples that complete a period: the (factor - phase)-th appended, then every factor-th.
    const std::size_t first = factor - 1 - phase;
    const std::size_t count = taken > first ? (taken - first - 1) / factor + 1 : 0;
    line.outputs(taken, first, factor, count, out + made);
    made += count;
    phase = static_cast<std::uint32_t>((phase + taken) % factor);
    at += taken;
  }
  return made;
}

HalfbandDecimator::HalfbandDecimator(double input_rate, double output_rate) {
  std::uint64_t d = 1;
  if (std::isfinite(input_rate) && output_rate > 0.0) {
    const double ratio = std::round(input_rate / output_rate);
    if (ratio >= 1.0) d = ratio >= static_cast<double>(max_factor) ? max_factor : static_cast<std::uint64_t>(ratio);
  }
  factor_ = static_cast<std::uint32_t>(d);

  std::uint64_t g = d;
  if (d % 2 == 0 && d >= 4) {
    // Half-band taps: 4-term Blackman-Harris over 30, only the centre and odd offsets.
    auto window = [](int j) {
      const double a = 2.0 * std::numbers::pi * j / 30.0;
      return 0.35875 - 0.48829 * std::cos(a) + 0.14128 * std::cos(2 * a) - 0.01168 * std::cos(3 * a);
    };
    double centre = 0.5 * window(15);
    std::array<double, 8> odd{};
    double sum = centre;
    for (int j = 0; j < 8; ++j) {
      const int k = 2 * j + 1;
      const double sign = (k % 4 == 1) ? 1.0 : -1.0;
      odd[j] = sign * window(15 + k) / (k * std::numbers::pi);
      sum += 2.0 * odd[j];
    }
    if (sum > 1e-10) {
      centre /= sum;
      for (double& t : odd) t /= sum;
    }
    Stage stage;
    stage.centre = static_cast<float>(centre);
    for (int j = 0; j < 8; ++j) stage.odd[j] = static_cast<float>(odd[j]);

    std::uint64_t r = d;
    for (;;) {
      stages_.push_back(stage);
      g = r / 2;
      if (r >= 5 && r % 4 == 0) {
        r = g;
        continue;
      }
      break;
    }
  }
  output_rate_ = static_cast<float>(input_rate / static_cast<double>(d));
  if (!std::isfinite(output_rate_)) output_rate_ = 0.0f;
  if (g > 1) {
    // 5.5 x g over the 32-bit float just below 1/6: a hair above 33 g, so 33 g + 1.
    std::uint64_t n = static_cast<std::uint64_t>(std::ceil(5.5 * static_cast<double>(g) / static_cast<double>(0.16666666f)));
    n = std::clamp<std::uint64_t>(n, 15, 1023) | 1;
    const std::vector<float> taps = fir::design_lowpass(n, 0.41666669f * output_rate_, static_cast<float>(g) * output_rate_);
    final_.emplace(Final{taps, FirLine(taps), static_cast<std::uint32_t>(g), 0});
  }
}

std::optional<float> HalfbandDecimator::push(float x) noexcept {
  for (Stage& stage : stages_) {
    const std::optional<float> y = stage.push(x);
    if (!y) return std::nullopt;
    x = *y;
  }
  if (final_) return final_->push(x);
  return x;
}

std::size_t HalfbandDecimator::push(std::span<const float> in, float* out) noexcept {
  if (stages_.empty() && final_) return final_->push(in, out);
  std::size_t made = 0;
  for (const float x : in) {
    if (const std::optional<float> y = push(x)) out[made++] = *y;
  }
  return made;
}

HalfbandDecimatorQ15::HalfbandDecimatorQ15() : fir_(fir::design_lowpass(67, 10000.0f, 48000.0f), 2) {}

}  // namespace corvat::dsp_lite
