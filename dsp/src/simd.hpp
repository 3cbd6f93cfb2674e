// Two-lane double vectors for the hot loops: one (I, Q) sample, or two taps, per
// instruction on x86 SSE2 and ARM NEON alike (GCC/Clang vector extensions). Four-lane
// vectors hold two samples in one AVX instruction; they are used only in functions built
// for AVX2, since on two-lane hardware the compiler keeps them on the stack.
//
// The build targets baseline x86-64. A kernel worth four lanes comes as two functions with
// the same arithmetic per lane: one marked CORVAT_DSP_WIDE, built for AVX2 and taken where
// wide_lanes() says the CPU has it, and a two-lane one shaped for SSE2's 16 registers,
// taken everywhere else (and the only one on other compilers and architectures). Defining
// CORVAT_DSP_BASELINE_ONLY builds the two-lane ones alone, to test them on a CPU that
// would take the others.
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

// Set by tests alone (before any kernel runs on another thread): every kernel takes its
// two-lane copy, so one process can compare the copies' outputs.
inline bool two_lanes_only = false;

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(CORVAT_DSP_BASELINE_ONLY)
// Both copies must give the same bits: each lane runs the same operations in the same
// order, and multiplies and adds are never fused (the library builds with
// -ffp-contract=off), so a result does not depend on the CPU it ran on.
#define CORVAT_DSP_WIDE_LANES 1
#define CORVAT_DSP_WIDE __attribute__((target("avx2")))
inline bool wide_lanes() {
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2 && !two_lanes_only;
}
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

// (re, im) -> (im, re).
inline v2d swap_pair(v2d x) {
#if defined(__clang__)
  return __builtin_shufflevector(x, x, 1, 0);
#else
  return __builtin_shuffle(x, v2i{1, 0});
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
