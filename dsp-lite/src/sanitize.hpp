// What the chains do to a sample from outside before it reaches any state, and the
// sample-level forms their block loops share.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace corvat::dsp_lite {

// Not-a-number or infinity would stay in every recursive state (levels, AGC, loops,
// biquads) for good: such a sample is dropped to 0. Full scale is 1.0; finite values
// beyond 2^16 are bounded so that no square or gain product overflows.
inline float clean_sample(float x) noexcept {
  // Written as a select rather than a branch, so that loops over samples vectorise.
  constexpr float limit = 65536.0f;
  const float bounded = x > limit ? limit : x < -limit ? -limit : x;
  return std::abs(x) <= std::numeric_limits<float>::max() ? bounded : 0.0f;
}

// q15_from_float(clean_sample(x)), in a form that vectorises: a sample that is not finite
// is 0, the rest truncates toward zero and saturates (clean_sample's bound at 2^16 lies
// beyond the saturation anyway).
inline std::int16_t q15_of_sample(float x) noexcept {
  const float scaled = std::min(std::max(x * 32768.0f, -32768.0f), 32767.0f);
  return static_cast<std::int16_t>(std::abs(x) <= std::numeric_limits<float>::max() ? scaled : 0.0f);
}

// hypot of finite arguments, rounded once from double: the squares are exact there and
// their sum nearly so. It is the value the C library's hypotf gives (computed the same
// way), in a form that vectorises.
inline float finite_hypot(float i, float q) noexcept {
  const double a = i, b = q;
  return static_cast<float>(std::sqrt(a * a + b * b));
}

// A client-set edge in Hz: finite and within a band no radio here uses.
inline float clean_hz(float hz) noexcept {
  constexpr float limit = 1e6f;
  if (std::isnan(hz)) return 0.0f;
  return hz > limit ? limit : hz < -limit ? -limit : hz;
}

}  // namespace corvat::dsp_lite
