// The dot products under every FIR of the lite chains: taps stored oldest-first against
// the contiguous run of the straight history, so the loop runs forward and vectorises.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "corvat/dsp-lite/primitives.hpp"

namespace corvat::dsp_lite {

// Four-float vectors (SSE on x86-64, NEON on ARM) through the compiler's generic vector
// extension: left to itself the compiler turns the eight partial sums below into
// shuffles and stack spills rather than two vector accumulators.
using Float4 = float __attribute__((vector_size(16)));
using Index4 = std::int32_t __attribute__((vector_size(16)));

inline Float4 load4(const float* p) noexcept {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Lanes picked from two vectors by index (0-3 the first, 4-7 the second). GCC's builtin takes
// a run-time index vector; clang's takes constants only, so a clang build (the fuzz harness's)
// picks lane by lane.
[[gnu::always_inline]] inline Float4 shuffle2(Float4 a, Float4 b, Index4 index) noexcept {
#if defined(__clang__)
  Float4 out;
  for (int i = 0; i < 4; ++i) out[i] = (index[i] & 7) < 4 ? a[index[i] & 3] : b[index[i] & 3];
  return out;
#else
  return __builtin_shuffle(a, b, index);
#endif
}

// A spread tap as a vector, read in place: GCC's vector types may alias their element
// type, and TapLanes carries the vector's alignment.
inline const Float4& lanes(const TapLanes& t) noexcept { return *reinterpret_cast<const Float4*>(t.lane); }

// Lane j of the two accumulators is partial sum j of eight (every eighth product), summed
// pairwise at the end: the float result matches the one-by-one sum to rounding.
inline float reduce8(Float4 lo, Float4 hi) noexcept {
  return ((lo[0] + hi[0]) + (lo[1] + hi[1])) + ((lo[2] + hi[2]) + (lo[3] + hi[3]));
}

inline float dot(const float* a, const float* b, std::size_t n) noexcept {
  Float4 lo = {}, hi = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    lo += load4(a + k) * load4(b + k);
    hi += load4(a + k + 4) * load4(b + k + 4);
  }
  float acc = reduce8(lo, hi);
  for (; k < n; ++k) acc += a[k] * b[k];
  return acc;
}

// R dot products of the same taps against runs b, b + stride, b + 2 stride, ...: each
// one summed exactly as dot() sums it (bit for bit), but side by side, so the additions
// of one sum no longer wait on each other's latency.
template <std::size_t R>
inline void dot_many(const float* a, const float* b, std::size_t stride, std::size_t n, float* out) noexcept {
  Float4 lo[R] = {}, hi[R] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const Float4 a_lo = load4(a + k), a_hi = load4(a + k + 4);
    for (std::size_t r = 0; r < R; ++r) {
      lo[r] += a_lo * load4(b + r * stride + k);
      hi[r] += a_hi * load4(b + r * stride + k + 4);
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    float acc = reduce8(lo[r], hi[r]);
    for (std::size_t j = k; j < n; ++j) acc += a[j] * b[r * stride + j];
    out[r] = acc;
  }
}

// sum of a[k] x b[2 k]: the taps of a filter whose every second tap is zero.
inline float dot_every_other(const float* a, const float* b, std::size_t n) noexcept {
  // b[2 k] .. b[2 k + 14] for eight taps; the second half is gathered from loads at +8 and
  // +11 so that nothing past b[2 (n - 1)] is read.
  constexpr Index4 first = {0, 2, 4, 6};
  constexpr Index4 second = {0, 2, 5, 7};
  Float4 lo = {}, hi = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const float* run = b + 2 * k;
    lo += load4(a + k) * shuffle2(load4(run), load4(run + 4), first);
    hi += load4(a + k + 4) * shuffle2(load4(run + 8), load4(run + 11), second);
  }
  float acc = reduce8(lo, hi);
  for (; k < n; ++k) acc += a[k] * b[2 * k];
  return acc;
}

// R of the sums above against runs b, b + stride, ..., each summed exactly as
// dot_every_other sums it, side by side.
template <std::size_t R>
inline void dot_every_other_many(const float* a, const float* b, std::size_t stride, std::size_t n, float* out) noexcept {
  constexpr Index4 first = {0, 2, 4, 6};
  constexpr Index4 second = {0, 2, 5, 7};
  Float4 lo[R] = {}, hi[R] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const Float4 a_lo = load4(a + k), a_hi = load4(a + k + 4);
    for (std::size_t r = 0; r < R; ++r) {
      const float* run = b + r * stride + 2 * k;
      lo[r] += a_lo * shuffle2(load4(run), load4(run + 4), first);
      hi[r] += a_hi * shuffle2(load4(run + 8), load4(run + 11), second);
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    float acc = reduce8(lo[r], hi[r]);
    for (std::size_t j = k; j < n; ++j) acc += a[j] * b[r * stride + 2 * j];
    out[r] = acc;
  }
}

// Four sums at once, one per vector lane: lane r is the sum of a[k] x b[r + step k]. The
// eight accumulators are the eight interleaved partial sums of dot() and
// dot_every_other() (tap k adds into partial k mod 8, in ascending k), paired the same
// way at the end, then the remaining taps one by one: every lane is, bit for bit, the sum
// those give for run b + r. Each tap is stored four times over (`spread`), so that a
// tap against four samples is one load, one multiply and one add, and the pairing and the
// remaining taps run on whole vectors instead of one sum at a time.
template <std::size_t Step>
inline void dot_lanes4(const TapLanes* spread, const float* b, std::size_t n, float* out) noexcept {
  Float4 acc[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::size_t l = 0; l < 8; ++l) acc[l] += lanes(spread[k + l]) * load4(b + Step * (k + l));
  }
  Float4 sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; k < n; ++k) sum += lanes(spread[k]) * load4(b + Step * k);
  std::memcpy(out, &sum, sizeof sum);
}

// dot_many<4> for runs one or two samples apart, its four sums finished side by side:
// the accumulators of each run are paired as reduce8 pairs them, after a 4 x 4 transpose
// that puts the four runs in the four lanes, and the taps past the last eight are added in
// order to all four at once. Bit for bit the sums of dot_many<4>.
template <std::size_t Stride>
inline void dot_many4(const float* a, const TapLanes* spread, const float* b, std::size_t n, float* out) noexcept {
  static_assert(Stride == 1 || Stride == 2);
  Float4 lo[4] = {}, hi[4] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const Float4 a_lo = load4(a + k), a_hi = load4(a + k + 4);
    for (std::size_t r = 0; r < 4; ++r) {
      lo[r] += a_lo * load4(b + r * Stride + k);
      hi[r] += a_hi * load4(b + r * Stride + k + 4);
    }
  }
  const Float4 s0 = lo[0] + hi[0], s1 = lo[1] + hi[1], s2 = lo[2] + hi[2], s3 = lo[3] + hi[3];
  const Float4 t0 = shuffle2(s0, s1, Index4{0, 4, 1, 5});
  const Float4 t1 = shuffle2(s0, s1, Index4{2, 6, 3, 7});
  const Float4 t2 = shuffle2(s2, s3, Index4{0, 4, 1, 5});
  const Float4 t3 = shuffle2(s2, s3, Index4{2, 6, 3, 7});
  // Lane r of c_j is partial pair j of run r.
  const Float4 c0 = shuffle2(t0, t2, Index4{0, 1, 4, 5});
  const Float4 c1 = shuffle2(t0, t2, Index4{2, 3, 6, 7});
  const Float4 c2 = shuffle2(t1, t3, Index4{0, 1, 4, 5});
  const Float4 c3 = shuffle2(t1, t3, Index4{2, 3, 6, 7});
  Float4 sum = (c0 + c1) + (c2 + c3);
  for (; k < n; ++k) {
    Float4 samples;
    if constexpr (Stride == 1) {
      samples = load4(b + k);
    } else {
      // b[k], b[k + 2], b[k + 4], b[k + 6], read no further than b[k + 6].
      samples = shuffle2(load4(b + k), load4(b + k + 3), Index4{0, 2, 5, 7});
    }
    sum += lanes(spread[k]) * samples;
  }
  std::memcpy(out, &sum, sizeof sum);
}

// Each value four times over, for dot_lanes4 and dot_many4.
inline std::vector<TapLanes> spread4(const std::vector<float>& values) {
  std::vector<TapLanes> out;
  out.reserve(values.size());
  for (const float v : values) out.push_back({{v, v, v, v}});
  return out;
}

// Sums of 16-bit products in a 32-bit accumulator. Written as plain loops over a count the
// compiler knows to be a multiple of 8, so that even -O2 (GCC's cheapest vectoriser model,
// which refuses loops that would need a scalar remainder) turns them into multiply-adds of
// 16-bit pairs into 32-bit lanes (pmaddwd on SSE2, smlal on NEON); a 64-bit accumulator
// would prevent that. Integer sums are exact in any order while no partial sum can leave
// 32 bits, which the callers ensure (see narrow_runs). Kept out of line: inlined into
// the loops of add_runs, GCC 12 at -O2 no longer finds the multiply-add pattern.
[[gnu::noinline]] inline std::int32_t dot_narrow(const std::int16_t* a, const std::int16_t* b, std::size_t n) noexcept {
  const std::size_t whole = n & ~std::size_t{7};
  std::int32_t acc = 0;
  for (std::size_t k = 0; k < whole; ++k) acc += std::int32_t{a[k]} * b[k];
  for (std::size_t k = whole; k < n; ++k) acc += std::int32_t{a[k]} * b[k];
  return acc;
}

// Eight of the sums above, of the same taps against runs b, b + stride, ..., b + 7 stride:
// each tap load serves eight runs, and the eight accumulators still fit the sixteen
// vector registers of SSE2 (thirty-two on NEON).
[[gnu::noinline]] inline void dot_narrow8(const std::int16_t* a, const std::int16_t* b, std::size_t stride, std::size_t n,
                                          std::int32_t* out) noexcept {
  const std::int16_t* b0 = b;
  const std::int16_t* b1 = b + stride;
  const std::int16_t* b2 = b + 2 * stride;
  const std::int16_t* b3 = b + 3 * stride;
  const std::int16_t* b4 = b + 4 * stride;
  const std::int16_t* b5 = b + 5 * stride;
  const std::int16_t* b6 = b + 6 * stride;
  const std::int16_t* b7 = b + 7 * stride;
  const std::size_t whole = n & ~std::size_t{7};
  std::int32_t s0 = 0, s1 = 0, s2 = 0, s3 = 0, s4 = 0, s5 = 0, s6 = 0, s7 = 0;
  for (std::size_t k = 0; k < whole; ++k) {
    const std::int32_t t = a[k];
    s0 += t * b0[k];
    s1 += t * b1[k];
    s2 += t * b2[k];
    s3 += t * b3[k];
    s4 += t * b4[k];
    s5 += t * b5[k];
    s6 += t * b6[k];
    s7 += t * b7[k];
  }
  for (std::size_t k = whole; k < n; ++k) {
    const std::int32_t t = a[k];
    s0 += t * b0[k];
    s1 += t * b1[k];
    s2 += t * b2[k];
    s3 += t * b3[k];
    s4 += t * b4[k];
    s5 += t * b5[k];
    s6 += t * b6[k];
    s7 += t * b7[k];
  }
  out[0] = s0;
  out[1] = s1;
  out[2] = s2;
  out[3] = s3;
  out[4] = s4;
  out[5] = s5;
  out[6] = s6;
  out[7] = s7;
}

// round_q15 of a 32-bit sum, without leaving 32 bits: with sum = h x 2^15 + l (0 <= l <
// 2^15), (sum + 0x4000) >> 15 is h + ((l + 0x4000) >> 15). Saturated to 16 bits.
inline std::int16_t round_q15_narrow(std::int32_t sum) noexcept {
  const std::int32_t r = (sum >> 15) + (((sum & 0x7FFF) + 0x4000) >> 15);
  return static_cast<std::int16_t>(r > 32767 ? 32767 : r < -32768 ? -32768 : r);
}

// Zeros in front of taps (oldest first) up to a multiple of 8: a zero tap adds nothing,
// and the sums then need no scalar remainder.
inline std::vector<std::int16_t> padded_to_8(const std::vector<std::int16_t>& oldest_first) {
  std::vector<std::int16_t> padded((8 - oldest_first.size() % 8) % 8, 0);
  padded.insert(padded.end(), oldest_first.begin(), oldest_first.end());
  return padded;
}

// Adds to out[r] the sums, run by run, of the taps against the windows run + r x stride.
template <class Sum>
inline void add_runs(const std::int16_t* taps, const std::vector<std::uint32_t>& ends, const std::int16_t* run,
                     std::size_t stride, std::size_t count, Sum* out) noexcept {
  std::fill(out, out + count, Sum{0});
  std::size_t from = 0;
  for (const std::uint32_t end : ends) {
    const std::size_t n = end - from;
    std::size_t r = 0;
    std::int32_t eight[8];
    for (; r + 8 <= count; r += 8) {
      dot_narrow8(taps + from, run + r * stride + from, stride, n, eight);
      for (std::size_t i = 0; i < 8; ++i) out[r + i] += eight[i];
    }
    for (; r < count; ++r) out[r] += dot_narrow(taps + from, run + r * stride + from, n);
    from = end;
  }
}

// The taps cut into runs whose absolute sum times the largest sample magnitude (32768)
// fits in 32 bits (the end of each run): no partial sum of a run can leave 32 bits, so
// the sums of the runs added in 64 bits give exactly the 64-bit sum. Most designs are one
// run; a single tap always fits.
inline std::vector<std::uint32_t> narrow_runs(const std::vector<std::int16_t>& taps) {
  std::vector<std::uint32_t> ends;
  std::int64_t sum = 0;
  for (std::size_t k = 0; k < taps.size(); ++k) {
    const std::int64_t t = std::abs(std::int32_t{taps[k]});
    if ((sum + t) * 32768 > std::numeric_limits<std::int32_t>::max()) {
      ends.push_back(static_cast<std::uint32_t>(k));
      sum = 0;
    }
    sum += t;
  }
  ends.push_back(static_cast<std::uint32_t>(taps.size()));
  return ends;
}

template <class T>
std::vector<T> reversed(const std::vector<T>& taps) {
  return {taps.rbegin(), taps.rend()};
}

}  // namespace corvat::dsp_lite
