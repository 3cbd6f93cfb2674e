// Small numeric helpers shared by the stages.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>

namespace corvat::dsp::detail {

inline constexpr double pi = std::numbers::pi;
inline constexpr double two_pi = 2 * std::numbers::pi;

// Brings a phase back into -pi..pi by one correction of 2 pi. A step beyond 2 pi per
// sample (a nonsense frequency) must still not let the phase run away, hence the
// remainder fallback.
inline double wrap_phase(double phase) {
  if (phase > pi) {
    phase -= two_pi;
  } else if (phase < -pi) {
    phase += two_pi;
  }
  if (phase > pi || phase < -pi) phase = std::remainder(phase, two_pi);
  return phase;
}

// Magnitude of a sample. std::hypot guards against overflow and underflow of the squares,
// which samples in the audio range (bounded far inside 1e150) never reach, at several times
// the cost per sample; the plain square root agrees with it to within an ulp or two.
inline double magnitude(std::complex<double> x) { return std::sqrt(x.real() * x.real() + x.imag() * x.imag()); }

// Amplitude ratio of a level in decibels.
inline double db_to_linear(double db) { return std::pow(10.0, db / 20.0); }

// Phase step in radians per sample of a frequency; 0 at an unusable rate.
inline double phase_step(double hz, double rate) { return rate > 0 ? hz * two_pi / rate : 0.0; }

// One-pole coefficient 1 - exp(-1/(tau * rate)); 1 (no smoothing) at an unusable rate.
inline double one_pole(double tau_s, double rate) {
  const double samples = tau_s * rate;
  return samples > 0 ? 1.0 - std::exp(-1.0 / samples) : 1.0;
}

}  // namespace corvat::dsp::detail
