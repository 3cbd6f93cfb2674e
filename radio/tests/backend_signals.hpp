// Synthetic signals for the backend tests and what the tests read off the audio.
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace corvat::radio::test {

// A carrier at `hz` above the tuned frequency (an upper-sideband tone of that pitch),
// samples [start, start + n) of it.
inline std::vector<std::complex<double>> tone(double hz, double rate, std::size_t n, std::size_t start = 0,
                                              double amplitude = 0.1) {
  std::vector<std::complex<double>> v(n);
  for (std::size_t k = 0; k < n; ++k) {
    v[k] = std::polar(amplitude, 2.0 * std::numbers::pi * hz * static_cast<double>(start + k) / rate);
  }
  return v;
}

// The pitch of a steady tone from the upward zero crossings of the real parts.
inline double pitch_hz(std::span<const std::complex<double>> audio, double rate) {
  std::size_t first = 0, last = 0, crossings = 0;
  for (std::size_t k = 1; k < audio.size(); ++k) {
    if (audio[k - 1].real() < 0.0 && audio[k].real() >= 0.0) {
      if (crossings == 0) first = k;
      last = k;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return static_cast<double>(crossings - 1) * rate / static_cast<double>(last - first);
}

inline double rms(std::span<const std::complex<double>> v) {
  double sum = 0.0;
  for (const auto& x : v) sum += std::norm(x);
  return v.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(v.size()));
}

}  // namespace corvat::radio::test
