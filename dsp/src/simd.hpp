// Two-lane double vectors for the hot loops: one (I, Q) sample, or two taps, per
// instruction on x86 SSE2 and ARM NEON alike (GCC/Clang vector extensions).
#pragma once

#include "corvat/dsp/stage.hpp"

namespace corvat::dsp::detail {

typedef double v2d __attribute__((vector_size(16)));
typedef long long v2i __attribute__((vector_size(16)));
// Loads and stores go through the 8-byte-aligned form: a caller's samples need only the
// alignment of std::complex<double>, which is laid out as two doubles.
typedef double v2d_unaligned __attribute__((vector_size(16), aligned(8), may_alias));

inline v2d load(const Sample& s) { return *reinterpret_cast<const v2d_unaligned*>(&s); }
inline v2d load(const double* p) { return *reinterpret_cast<const v2d_unaligned*>(p); }
inline void store(Sample& s, v2d v) { *reinterpret_cast<v2d_unaligned*>(&s) = v; }

// Complex product of two (re, im) vectors.
inline v2d complex_mul(v2d x, v2d h) {
#if defined(__clang__)
  const v2d swapped = __builtin_shufflevector(x, x, 1, 0);  // (im, re)
#else
  const v2d swapped = __builtin_shuffle(x, v2i{1, 0});  // (im, re)
#endif
  return x * h[0] + swapped * v2d{-h[1], h[1]};
}

}  // namespace corvat::dsp::detail
