// The dot products under every FIR of the lite chains: taps stored oldest-first against
// the contiguous run of the doubled history, so the loop runs forward and vectorises.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvat::dsp_lite {

// Eight partial sums: the float result matches the one-by-one sum to rounding.
inline float dot(const float* a, const float* b, std::size_t n) noexcept {
  float s[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::size_t j = 0; j < 8; ++j) s[j] += a[k + j] * b[k + j];
  }
  float acc = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
  for (; k < n; ++k) acc += a[k] * b[k];
  return acc;
}

// sum of a[k] x b[2 k]: the taps of a filter whose every second tap is zero.
inline float dot_every_other(const float* a, const float* b, std::size_t n) noexcept {
  float s[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::size_t j = 0; j < 8; ++j) s[j] += a[k + j] * b[2 * (k + j)];
  }
  float acc = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
  for (; k < n; ++k) acc += a[k] * b[2 * k];
  return acc;
}

inline std::int64_t dot(const std::int16_t* a, const std::int16_t* b, std::size_t n) noexcept {
  std::int64_t acc = 0;
  for (std::size_t k = 0; k < n; ++k) acc += std::int32_t{a[k]} * b[k];
  return acc;
}

template <class T>
std::vector<T> reversed(const std::vector<T>& taps) {
  return {taps.rbegin(), taps.rend()};
}

}  // namespace corvat::dsp_lite
