// Two-lane double vectors for the hot loops: one (I, Q) sample, or two taps, per
// instruction on x86 SSE2 and ARM NEON alike (GCC/Clang vector extensions). Four-lane
// vectors hold two samples: one AVX instruction where the CPU has it, two SSE2 or NEON
// ones where it does not.
//
// The build targets baseline x86-64. A loop marked CORVAT_DSP_CLONES is compiled twice,
// for baseline x86-64 and for x86-64-v3 (four-lane AVX2), and the loader picks the copy the
// CPU runs; on other compilers and architectures it is an ordinary function. Defining
// CORVAT_DSP_BASELINE_ONLY builds the baseline copy alone, to test it on a CPU that would
// pick the other.
#pragma once

#include "corvat/dsp/stage.hpp"

namespace corvat::dsp::detail {

typedef double v2d __attribute__((vector_size(16)));
typedef long long v2i __attribute__((vector_size(16)));
// Loads and stores go through the 8-byte-aligned form: a caller's samples need only the
// alignment of std::complex<double>, which is laid out as two doubles.
typedef double v2d_unaligned __attribute__((vector_size(16), aligned(8), may_alias));

// Four-lane values are passed by value only to these inline helpers, inlined into their
// callers: the baseline and AVX conventions for passing them never meet at a real call.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef double v4d __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32)));
typedef double v4d_unaligned __attribute__((vector_size(32), aligned(8), may_alias));

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(CORVAT_DSP_BASELINE_ONLY)
#define CORVAT_DSP_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
// A kernel that needs a different shape per lane width (two-lane SSE2 has 16 registers,
// and four-lane values kept on it spill) comes as two functions: one marked
// CORVAT_DSP_WIDE for four-lane AVX2, one for the baseline, the first picked where
// wide_lanes() holds. Both must give the same bits: each lane runs the same operations in
// the same order, and multiplies and adds are never fused.
#define CORVAT_DSP_WIDE_LANES 1
#define CORVAT_DSP_WIDE __attribute__((target("avx2")))
inline bool wide_lanes() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}
#else
#define CORVAT_DSP_CLONES
#endif

inline v2d load(const Sample& s) { return *reinterpret_cast<const v2d_unaligned*>(&s); }
inline v2d load(const double* p) { return *reinterpret_cast<const v2d_unaligned*>(p); }
inline void store(Sample& s, v2d v) { *reinterpret_cast<v2d_unaligned*>(&s) = v; }

inline v4d load4(const Sample* s) { return *reinterpret_cast<const v4d_unaligned*>(s); }
inline v4d load4(const double* p) { return *reinterpret_cast<const v4d_unaligned*>(p); }
inline void store4(Sample* s, const v4d& v) { *reinterpret_cast<v4d_unaligned*>(s) = v; }

// (re, im, re, im) -> (im, re, im, re): swaps within each sample.
inline v4d swap_pairs(const v4d& x) {
#if defined(__clang__)
  return __builtin_shufflevector(x, x, 1, 0, 3, 2);
#else
  return __builtin_shuffle(x, v4i{1, 0, 3, 2});
#endif
}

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
