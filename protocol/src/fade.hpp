// The one shape of every edge the transmit stream makes by itself (a cut over, a lost element,
// a gap in the voice, a released carrier): a raised cosine, as the keyer shapes a CW element,
// so no such edge is wider on the air than a keyed one.
//
//   for (std::size_t k = 0; k < length; ++k) x[k] *= falling_gain(k, length);   // to silence
//   for (std::size_t k = 0; k < length; ++k) x[k] *= rising_gain(k, length);    // from it
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>

namespace corvat::protocol {

// The gain of sample `k` of a fall from full level over `length` samples: silence on the last.
inline double falling_gain(std::size_t k, std::size_t length) noexcept {
  return 0.5 * (1.0 + std::cos(std::numbers::pi * static_cast<double>(k + 1) / static_cast<double>(length)));
}

// The gain of sample `k` of a rise over `length` samples: silence on the first.
inline double rising_gain(std::size_t k, std::size_t length) noexcept { return falling_gain(length - 1 - k, length); }

}  // namespace corvat::protocol
