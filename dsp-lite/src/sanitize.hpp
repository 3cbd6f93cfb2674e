// What the float chains do to a sample from outside before it reaches any state.
#pragma once

#include <cmath>

namespace corvat::dsp_lite {

// Not-a-number or infinity would stay in every recursive state (levels, AGC, loops,
// biquads) for good: such a sample is dropped to 0. Full scale is 1.0; finite values
// beyond 2^16 are bounded so that no square or gain product overflows.
inline float clean_sample(float x) noexcept {
  constexpr float limit = 65536.0f;
  if (!std::isfinite(x)) return 0.0f;
  return x > limit ? limit : x < -limit ? -limit : x;
}

// A client-set edge in Hz: finite and within a band no radio here uses.
inline float clean_hz(float hz) noexcept {
  constexpr float limit = 1e6f;
  if (std::isnan(hz)) return 0.0f;
  return hz > limit ? limit : hz < -limit ? -limit : hz;
}

}  // namespace corvat::dsp_lite
