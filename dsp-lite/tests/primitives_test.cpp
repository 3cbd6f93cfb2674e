#include "corvat/dsp-lite/primitives.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "dot.hpp"
#include "sanitize.hpp"

namespace corvat::dsp_lite::primitives_test {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

TEST(LitePrimitives, FloatFirTapsMeetTheNewestSampleFirst) {
  FirFilter identity({1.0f, 0.0f, 0.0f});
  FirFilter previous({0.0f, 1.0f});
  const float input[] = {0.5f, -2.0f, 3.25f, 7.0f, -1.0f};
  float last = 0.0f;
  for (float x : input) {
    EXPECT_EQ(identity.process(x), x);
    EXPECT_EQ(previous.process(x), last);
    last = x;
  }
}

// The output for input t, summed as the filters sum it: eight interleaved partial sums
// over the taps oldest-first, paired at the end, then the taps past the last eight one by
// one; samples before the first are zero.
float reference_fir(const std::vector<float>& taps, const std::vector<float>& x, std::size_t t) {
  const std::size_t n = taps.size();
  auto tap = [&](std::size_t k) { return taps[n - 1 - k]; };  // oldest first
  auto sample = [&](std::size_t k) { return t + 1 + k >= n ? x[t + 1 + k - n] : 0.0f; };
  float part[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    for (std::size_t j = 0; j < 8; ++j) part[j] += tap(k + j) * sample(k + j);
  }
  float acc = ((part[0] + part[4]) + (part[1] + part[5])) + ((part[2] + part[6]) + (part[3] + part[7]));
  for (; k < n; ++k) acc += tap(k) * sample(k);
  return acc;
}

// Block sizes that cross the filters' internal history moves at varying offsets.
constexpr std::size_t test_blocks[] = {1, 5, 300, 1024, 7, 256};

// Runs a filter in place over x in blocks of varying size.
template <class T, class Filter>
std::vector<T> filter_in_blocks(Filter& f, std::vector<T> x) {
  for (std::size_t at = 0, b = 0; at < x.size(); ++b) {
    const std::size_t len = std::min(test_blocks[b % std::size(test_blocks)], x.size() - at);
    f.process(std::span(x.data() + at, len));
    at += len;
  }
  return x;
}

// Feeds a decimator x in blocks of varying size, then feeds a second one sample by
// sample: both must give want(t) for every factor-th input t and nothing else.
template <class T, class Decimator, class Want>
void expect_decimation(Decimator& by_block, Decimator& by_sample, std::size_t factor, const std::vector<T>& x, Want want) {
  std::vector<T> y(x.size());
  std::size_t made = 0;
  for (std::size_t at = 0, b = 0; at < x.size(); ++b) {
    const std::size_t len = std::min(test_blocks[b % std::size(test_blocks)], x.size() - at);
    made += by_block.push(std::span(x.data() + at, len), y.data() + made);
    at += len;
  }
  ASSERT_EQ(made, x.size() / factor);
  std::size_t k = 0;
  for (std::size_t t = 0; t < x.size(); ++t) {
    const std::optional<T> one = by_sample.push(x[t]);
    ASSERT_EQ(one.has_value(), (t + 1) % factor == 0) << t;
    if (!one) continue;
    const T expected = want(t);
    ASSERT_EQ(*one, expected) << "factor " << factor << ", sample " << t;
    ASSERT_EQ(y[k++], expected) << "factor " << factor << ", sample " << t;
  }
}

// Block-wise and sample-wise filtering and decimation give the same floats, bit for bit,
// whatever the block sizes, across the history's internal moves.
TEST(LitePrimitives, FloatFirHilbertAndDecimatorBlocksMatchTheSumSampleBySample) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> x(3000);
  for (float& v : x) v = u(rng);
  for (std::size_t n : {1, 7, 8, 63, 67, 255, 300}) {
    const std::vector<float> taps = fir::design_bandpass(n, 300, 2700, 24000);
    FirFilter by_sample(taps), by_block(taps);
    const std::vector<float> y = filter_in_blocks(by_block, x);
    for (std::size_t t = 0; t < x.size(); ++t) {
      const float want = reference_fir(taps, x, t);
      ASSERT_EQ(by_sample.process(x[t]), want) << n << " taps, sample " << t;
      ASSERT_EQ(y[t], want) << n << " taps, sample " << t;
    }
  }
  for (std::size_t n : {1, 3, 21, 41, 63, 255}) {  // 1, 2, 10, 20, 32, 128 non-zero taps
    Hilbert by_sample(n), by_block(n);
    const std::vector<float> y = filter_in_blocks(by_block, x);
    for (std::size_t t = 0; t < x.size(); ++t) ASSERT_EQ(by_sample.process(x[t]), y[t]) << "Hilbert " << n << ", sample " << t;
    // The direct path's delay, block-wise and sample by sample.
    std::vector<float> delayed = x;
    for (std::size_t at = 0, b = 0; at < delayed.size(); ++b) {
      const std::size_t len = std::min(test_blocks[b % std::size(test_blocks)], delayed.size() - at);
      by_block.delay(std::span(delayed.data() + at, len));
      at += len;
    }
    for (std::size_t t = 0; t < x.size(); ++t) {
      const float want = t >= n / 2 ? x[t - n / 2] : 0.0f;
      ASSERT_EQ(by_sample.delay(x[t]), want) << "Hilbert " << n << ", sample " << t;
      ASSERT_EQ(delayed[t], want) << "Hilbert " << n << ", sample " << t;
    }
  }
  for (double from : {48000.0, 72000.0, 120000.0}) {  // factors 2, 3, 5: no half-band stages
    HalfbandDecimator by_sample(from, 24000.0), by_block(from, 24000.0);
    ASSERT_EQ(by_sample.stages(), 0u);
    const std::vector<float> taps(by_sample.final_taps().begin(), by_sample.final_taps().end());
    expect_decimation(by_block, by_sample, by_sample.factor(), x, [&](std::size_t t) { return reference_fir(taps, x, t); });
  }
}

// Block-wise and sample-wise Q15 decimation against the plain sum: a 32-bit accumulator
// saturated before rounding, samples before the first zero.
TEST(LitePrimitives, Q15DecimatorBlocksMatchThePlainSum) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> u(-32768, 32767);
  std::vector<std::int16_t> x(3000);
  for (auto& v : x) v = static_cast<std::int16_t>(u(rng));
  // A low-pass whose taps fit the narrow sum, and one whose large taps saturate it.
  const std::vector<float> narrow = fir::design_lowpass(67, 10000.0f, 48000.0f);
  const std::vector<float> wide(40, 0.9f);
  for (const auto* taps : {&narrow, &wide}) {
    const std::vector<std::int16_t> q = to_q15(*taps);
    for (std::uint32_t factor : {1u, 2u, 3u}) {
      FirDecimatorQ15 by_sample(*taps, factor), by_block(*taps, factor);
      expect_decimation(by_block, by_sample, factor, x, [&](std::size_t t) {
        std::int64_t acc = 0;
        for (std::size_t j = 0; j < q.size() && j <= t; ++j) acc += std::int64_t{q[j]} * x[t - j];
        return round_q15(std::clamp<std::int64_t>(acc, INT32_MIN, INT32_MAX - 0x4000));
      });
    }
  }
}

// Block-wise and sample-wise Q15 filtering against the plain 64-bit sum, rounded and
// saturated once: tap counts around the 8-sample vector width, and tap sets whose sum
// must be split into several 32-bit runs.
TEST(LitePrimitives, Q15FirBlocksMatchThePlainSum) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> u(-32768, 32767);
  std::vector<std::int16_t> x(3000);
  for (auto& v : x) v = static_cast<std::int16_t>(u(rng));
  std::vector<std::vector<std::int16_t>> tap_sets;
  for (std::size_t n : {1, 7, 8, 9, 63, 255, 300}) tap_sets.push_back(fir::design_bandpass_q15(n, 300, 2700, 24000));
  tap_sets.emplace_back(64, 32767);
  tap_sets.emplace_back(37, -32768);
  std::vector<std::int16_t> mixed(101);
  for (auto& t : mixed) t = static_cast<std::int16_t>(u(rng));
  tap_sets.push_back(mixed);
  for (const auto& taps : tap_sets) {
    FirFilterQ15 by_sample(taps), by_block(taps);
    const std::vector<std::int16_t> y = filter_in_blocks(by_block, x);
    for (std::size_t t = 0; t < x.size(); ++t) {
      std::int64_t acc = 0;
      for (std::size_t j = 0; j < taps.size() && j <= t; ++j) acc += std::int64_t{taps[j]} * x[t - j];
      const std::int16_t want = round_q15(acc);
      ASSERT_EQ(by_sample.process(x[t]), want) << taps.size() << " taps, sample " << t;
      ASSERT_EQ(y[t], want) << taps.size() << " taps, sample " << t;
    }
  }
}

TEST(LitePrimitives, Q15FirRoundsAndSaturates) {
  struct Case {
    std::int16_t tap, in, out;
  };
  const Case cases[] = {{16384, 3, 2}, {16384, -3, -1}, {16384, 32767, 16384}, {32767, -32768, -32767},
                        {-32768, -32768, 32767}};
  for (const Case& c : cases) {
    FirFilterQ15 f({c.tap});
    EXPECT_EQ(f.process(c.in), c.out) << c.tap << " x " << c.in;
    // The block path rounds its 32-bit sums without a 64-bit add.
    FirFilterQ15 g({c.tap});
    std::int16_t v[] = {c.in};
    g.process(std::span(v));
    EXPECT_EQ(v[0], c.out) << c.tap << " x " << c.in << ", block";
  }
  constexpr std::int32_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  for (const std::int32_t sum : {0, 1, -1, 0x3FFF, 0x4000, -0x4000, -0x4001, 0x7FFF, 0x8000 + 0x3FFF, -0x8000 - 0x4000,
                                 32767 * 32768 + 0x3FFF, 32767 * 32768 + 0x4000, -32768 * 32768 - 0x4000,
                                 -32768 * 32768 - 0x4001, lo, lo + 1, hi, hi - 0x4000, hi - 0x4001, 123456789, -987654321}) {
    EXPECT_EQ(round_q15_narrow(sum), round_q15(sum)) << sum;
  }
  // Many full-scale taps saturate instead of wrapping.
  FirFilterQ15 wide(std::vector<std::int16_t>(64, 32767));
  std::int16_t y = 0;
  for (int i = 0; i < 64; ++i) y = wide.process(32767);
  EXPECT_EQ(y, 32767);
}

TEST(LitePrimitives, FloatToQ15Truncates) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{0.5f, 16384}, {1.0f, 32767}, {-1.0f, -32768}, {-0.99999f, -32767}, {-1e-5f, 0},
                        {1e30f, 32767}, {-std::numeric_limits<float>::infinity(), -32768},
                        {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const Case& c : cases) EXPECT_EQ(q15_from_float(c.in), c.out) << c.in;
}

double response(std::span<const float> taps, double hz, double rate) {
  double re = 0, im = 0;
  for (std::size_t i = 0; i < taps.size(); ++i) {
    re += taps[i] * std::cos(two_pi * hz / rate * i);
    im += taps[i] * std::sin(two_pi * hz / rate * i);
  }
  return std::hypot(re, im);
}

// The forms the block loops use (selects rather than branches, so that they vectorise)
// against the plain ones: a sample from outside bounded or dropped, then truncated to Q15;
// a magnitude from double squares against the C library's hypotf.
TEST(LitePrimitives, VectorisableSampleFormsMatchThePlainOnes) {
  const auto plain_clean = [](float x) {
    if (!std::isfinite(x)) return 0.0f;
    return x > 65536.0f ? 65536.0f : x < -65536.0f ? -65536.0f : x;
  };
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> xs = {0.0f, -0.0f, 1e-45f, -1e-40f, 0.5f, -0.5f, 32766.5f / 32768.0f, 32767.0f / 32768.0f,
                           0.99999f, 1.0f, -1.0f, std::nextafter(-1.0f, -2.0f), 1.5f, -3.0f, 65536.0f, -65536.5f,
                           1e30f, -1e30f, std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(), inf, -inf,
                           std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN()};
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.2f, 1.2f);
  for (int i = 0; i < 2000; ++i) xs.push_back(u(rng));
  for (const float x : xs) {
    ASSERT_EQ(std::bit_cast<std::uint32_t>(clean_sample(x)), std::bit_cast<std::uint32_t>(plain_clean(x))) << x;
    ASSERT_EQ(q15_of_sample(x), q15_from_float(plain_clean(x))) << x;
  }
  for (std::size_t k = 0; k + 1 < xs.size(); ++k) {
    const float i = plain_clean(xs[k]), q = plain_clean(xs[k + 1]);
    ASSERT_EQ(finite_hypot(i, q), std::hypot(i, q)) << i << ", " << q;
  }
}

TEST(LitePrimitives, FilterDesigns) {
  EXPECT_EQ(fir::design_bandpass(63, -2850, -150, 24000), fir::design_bandpass(63, 150, 2850, 24000));
  EXPECT_EQ(fir::design_bandpass(63, -400, 400, 24000), fir::design_lowpass(63, 400, 24000));
  EXPECT_EQ(fir::design_bandpass(63, 0.5f, 3000, 24000), fir::design_lowpass(63, 3000, 24000));

  const std::vector<float> bp = fir::design_bandpass(127, 150, 2850, 24000);
  EXPECT_NEAR(response(bp, 1500, 24000), 1.0, 0.02);
  EXPECT_LT(response(bp, 6000, 24000), 0.01);
  const std::vector<float> lp = fir::design_lowpass(63, 3600, 24000);
  EXPECT_NEAR(response(lp, 0, 24000), 1.0, 1e-5);
  EXPECT_LT(response(lp, 8000, 24000), 0.01);
  const std::vector<float> tx = fir::design_tx_bandpass(100, 2900, 48000);
  ASSERT_EQ(tx.size(), 129u);
  EXPECT_NEAR(response(tx, 1500, 48000), 1.0, 1e-4);
  EXPECT_EQ(fir::design_lowpass(1, 1000, 48000), std::vector<float>{1.0f});
  EXPECT_TRUE(fir::design_lowpass(0, 1000, 48000).empty());
}

TEST(LitePrimitives, HilbertTapsAreOddWithZerosAtEvenOffsets) {
  const std::vector<float> taps = hilbert::design_taps(64);
  ASSERT_EQ(taps.size(), 65u);
  for (std::size_t i = 0; i < taps.size(); ++i) {
    const long k = static_cast<long>(i) - 32;
    if (k % 2 == 0) {
      EXPECT_EQ(taps[i], 0.0f) << k;
    }
    EXPECT_NEAR(taps[i], -taps[64 - i], 1e-6) << k;
  }
  EXPECT_EQ(hilbert::design_taps(1).size(), 1u);
  EXPECT_TRUE(Hilbert::for_mode(Mode::DIGU, 63).has_value());
  EXPECT_FALSE(Hilbert::for_mode(Mode::AM, 63).has_value());
  // A one-tap transformer has nothing to delay.
  Hilbert one(1);
  EXPECT_EQ(one.delay(0.25f), 0.25f);
}

TEST(LitePrimitives, HilbertRunsItsDesignTaps) {
  // It skips the zero taps; the result is the plain FIR's to rounding, for every length.
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 63u, 64u, 255u, 256u}) {
    Hilbert h(n);
    FirFilter plain(hilbert::design_taps(n));
    EXPECT_EQ(h.length(), n | 1);
    unsigned seed = 7;
    for (int i = 0; i < 3 * static_cast<int>(n) + 20; ++i) {
      seed = seed * 1103515245u + 12345u;
      const float x = static_cast<float>((seed >> 9) & 0xFFFF) / 32768.0f - 1.0f;
      ASSERT_NEAR(h.process(x), plain.process(x), 1e-5f) << "n " << n << " sample " << i;
    }
  }
}

TEST(LitePrimitives, Q15HilbertFollowsTheFloatOne) {
  Hilbert h(255);
  HilbertQ15 q(to_q15(hilbert::design_taps(255)));
  double worst = 0.0, peak = 0.0;
  for (int i = 0; i < 2000; ++i) {
    const float x = static_cast<float>(0.7 * std::sin(two_pi * 1000.0 * i / 24000.0));
    const float yf = h.process(x);
    const float yq = q.process(q15_from_float(x)) / 32768.0f;
    if (i > 300) {
      worst = std::max(worst, std::abs(double(yf) - yq));
      peak = std::max(peak, std::abs(double(yq)));
    }
  }
  EXPECT_LT(worst, 0.002);
  EXPECT_NEAR(peak, 0.7, 0.02);  // a quadrature copy at the input's level
}

TEST(LitePrimitives, Q15HilbertSaturatesItsSumInOrder) {
  // Reference: every pair in order, a 32-bit sum that saturates at each step. Full-scale
  // square waves drive the sum past 32 bits, where skipping zero taps must not matter.
  const std::vector<std::int16_t> taps = to_q15(hilbert::design_taps(255));
  HilbertQ15 h(taps);
  std::vector<std::int16_t> x;
  unsigned seed = 3;
  for (int i = 0; i < 600; ++i) {
    seed = seed * 1103515245u + 12345u;
    x.push_back(static_cast<std::int16_t>((seed >> 8) & 0xFFFF));
  }
  // The worst case: every pair at full scale with its tap's sign, so the sum runs far
  // past 32 bits when the pattern lines up (at index 600 + 254).
  std::vector<std::int16_t> worst(255);
  for (std::size_t m = 0; m < 127; ++m) {
    worst[254 - m] = taps[m] >= 0 ? 32767 : -32768;  // x[t - m]
    worst[m] = taps[m] >= 0 ? -32768 : 32767;        // x[t - (254 - m)]
  }
  x.insert(x.end(), worst.begin(), worst.end());
  x.insert(x.end(), 300, 0);
  // Then a window of samples within -4 dBFS, which no pair pattern can drive past 32 bits:
  // the sum may skip its saturation tests there and must still agree.
  for (int i = 0; i < 600; ++i) {
    seed = seed * 1103515245u + 12345u;
    x.push_back(static_cast<std::int16_t>(static_cast<std::int32_t>((seed >> 8) % 40001) - 20000));
  }
  // The same input in blocks of varying size: runs of quiet windows and loud ones inside
  // one block.
  HilbertQ15 by_block(taps);
  const std::vector<std::int16_t> y = filter_in_blocks(by_block, x);
  int saturated = 0;
  for (std::size_t t = 0; t < x.size(); ++t) {
    const auto at = [&](std::size_t back) -> std::int32_t { return back > t ? 0 : x[t - back]; };
    std::int64_t acc = 0;
    for (std::size_t m = 0; m < 127; ++m) {
      acc += std::int64_t{at(m) - at(254 - m)} * taps[m];
      const std::int64_t clamped =
          std::clamp<std::int64_t>(acc, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
      saturated += clamped != acc;
      acc = clamped;
    }
    const std::int64_t rounded = std::min<std::int64_t>(acc + 0x4000, std::numeric_limits<std::int32_t>::max());
    ASSERT_EQ(h.process(x[t]), sat16(rounded >> 15)) << t;
    ASSERT_EQ(y[t], sat16(rounded >> 15)) << t;
  }
  EXPECT_GT(saturated, 0);
}

// Shorter transformers, whose non-zero taps do not fill whole vectors, over a signal
// that moves between quiet and loud stretches: block-wise and sample-wise against the
// pairs one by one.
TEST(LitePrimitives, Q15HilbertBlocksOfAnyLengthMatchThePairs) {
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> quiet(-3000, 3000), loud(-32768, 32767);
  std::vector<std::int16_t> x(3000);
  for (std::size_t t = 0; t < x.size(); ++t) x[t] = static_cast<std::int16_t>((t / 400) % 3 == 2 ? loud(rng) : quiet(rng));
  for (std::size_t n : {1, 3, 7, 31, 63, 127}) {
    const std::vector<std::int16_t> taps = to_q15(hilbert::design_taps(n));
    HilbertQ15 by_sample(taps), by_block(taps);
    const std::vector<std::int16_t> y = filter_in_blocks(by_block, x);
    const std::size_t l = taps.size();
    for (std::size_t t = 0; t < x.size(); ++t) {
      const auto at = [&](std::size_t back) -> std::int32_t { return back > t ? 0 : x[t - back]; };
      std::int64_t acc = 0;
      for (std::size_t m = 0; m < (l - 1) / 2; ++m) {
        acc = std::clamp<std::int64_t>(acc + std::int64_t{at(m) - at(l - 1 - m)} * taps[m],
                                       std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
      }
      const std::int16_t want = sat16(std::min<std::int64_t>(acc + 0x4000, std::numeric_limits<std::int32_t>::max()) >> 15);
      ASSERT_EQ(by_sample.process(x[t]), want) << n << " taps, sample " << t;
      ASSERT_EQ(y[t], want) << n << " taps, sample " << t;
    }
  }
}

TEST(LitePrimitives, HalfbandDecimatorLayouts) {
  struct Case {
    double in, out;
    std::size_t stages;
    std::uint32_t factor, final_factor;
    std::size_t final_taps;
    float rate;
  };
  const Case cases[] = {
      {48000, 24000, 0, 2, 2, 67, 24000},  {192000, 24000, 2, 8, 2, 67, 24000},
      {96000, 48000, 0, 2, 2, 67, 48000},  {144000, 48000, 0, 3, 3, 101, 48000},
      {384000, 24000, 3, 16, 2, 67, 24000}, {288000, 24000, 2, 12, 3, 101, 24000},
      {480000, 48000, 1, 10, 5, 167, 48000}, {192000, 48000, 1, 4, 2, 67, 48000},
      {48000, 48000, 0, 1, 1, 0, 48000},
      // Rates a caller got wrong: no decimation rather than a fault.
      {std::numeric_limits<double>::quiet_NaN(), 48000, 0, 1, 1, 0, 0},
      {48000, 0, 0, 1, 1, 0, 48000}, {48000, -1, 0, 1, 1, 0, 48000},
      {48000, std::numeric_limits<double>::quiet_NaN(), 0, 1, 1, 0, 48000},
  };
  for (const Case& c : cases) {
    HalfbandDecimator d(c.in, c.out);
    EXPECT_EQ(d.stages(), c.stages) << c.in << "/" << c.out;
    EXPECT_EQ(d.factor(), c.factor) << c.in << "/" << c.out;
    EXPECT_EQ(d.final_factor(), c.final_factor) << c.in << "/" << c.out;
    EXPECT_EQ(d.final_taps().size(), c.final_taps) << c.in << "/" << c.out;
    if (!std::isnan(c.in)) {
      EXPECT_EQ(d.output_rate(), c.rate) << c.in << "/" << c.out;
    }
  }
  const HalfbandDecimator half(48000, 24000);
  EXPECT_EQ(std::vector<float>(half.final_taps().begin(), half.final_taps().end()),
            fir::design_lowpass(67, 10000, 48000));
  EXPECT_EQ(HalfbandDecimator(1e12, 1).factor(), 65536u);  // bounded, not sized by the caller
  EXPECT_EQ(HalfbandDecimator(31 * 48000, 48000).final_taps().size(), 1023u);
  EXPECT_EQ(HalfbandDecimator(48000, 48000).push(0.125f), 0.125f);
}

// Amplitude of a tone after decimation, from the last `count` outputs.
double decimated_amplitude(HalfbandDecimator& d, double hz, double rate, std::size_t inputs) {
  std::vector<float> out;
  for (std::size_t i = 0; i < inputs; ++i) {
    if (auto y = d.push(static_cast<float>(std::sin(two_pi * hz * i / rate)))) out.push_back(*y);
  }
  double power = 0.0;
  for (std::size_t i = out.size() / 2; i < out.size(); ++i) power += double(out[i]) * out[i];
  return std::sqrt(2.0 * power / static_cast<double>(out.size() - out.size() / 2));
}

TEST(LitePrimitives, HalfbandCascadePassesTheBandAndRejectsAliases) {
  HalfbandDecimator pass(192000, 24000);
  EXPECT_NEAR(decimated_amplitude(pass, 3000, 192000, 40000), 1.0, 0.01);
  HalfbandDecimator alias(192000, 24000);
  EXPECT_LT(decimated_amplitude(alias, 30000, 192000, 40000), 0.003);
  HalfbandDecimator three(144000, 48000);
  EXPECT_LT(decimated_amplitude(three, 40000, 144000, 30000), 0.003);
}

TEST(LitePrimitives, DecimatorsOutputOnEveryFactorthInput) {
  FirDecimatorQ15 d(std::vector<float>{0.5f}, 2);
  for (int i = 1; i <= 8; ++i) {
    const auto y = d.push(1000);
    EXPECT_EQ(y.has_value(), i % 2 == 0) << i;
    if (y) {
      EXPECT_EQ(*y, 500);
    }
  }
  HalfbandDecimatorQ15 q;
  int outputs = 0;
  std::int16_t last = 0;
  for (int i = 0; i < 400; ++i) {
    if (auto y = q.push(16384)) {
      ++outputs;
      last = *y;
    }
  }
  EXPECT_EQ(outputs, 200);
  EXPECT_NEAR(last, 16384, 8);
}

TEST(LitePrimitives, NotchRemovesASteadyToneAndIsTransparentWhenOff) {
  LiteAnf anf;
  std::vector<float> block(3 * 24000);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(0.5 * std::sin(two_pi * 1000.0 * i / 24000.0));
  const std::vector<float> original = block;
  anf.process(block);
  EXPECT_EQ(block, original);
  anf.set_enabled(true);
  anf.process(block);
  double tail = 0.0;
  for (std::size_t i = block.size() - 2400; i < block.size(); ++i) tail = std::max(tail, std::abs(double(block[i])));
  // The leak holds the predictor a little short of a perfect null: about -16 dB.
  EXPECT_LT(tail, 0.125) << "of 0.5";
}

TEST(LitePrimitives, BlankerCutsAnImpulseAndTheSevenAfter) {
  LiteNoiseBlanker nb;
  nb.set_enabled(true);
  nb.set_threshold(0.3f);
  float i = 0.01f, q = 0.0f;
  nb.process(i, q);  // seeds the mean
  for (int k = 0; k < 100; ++k) {
    i = 0.01f;
    q = 0.0f;
    nb.process(i, q);
  }
  const float mean = nb.mean();
  float pi = 0.4f, pq = 0.0f;  // 40 times the mean: above (0.3 x 95 + 5) = 33.5
  nb.process(pi, pq);
  EXPECT_EQ(pi, 0.0f);
  EXPECT_EQ(nb.mean(), mean);
  for (int k = 0; k < 8; ++k) {
    i = 0.01f;
    q = 0.0f;
    nb.process(i, q);
    EXPECT_EQ(i, k < 7 ? 0.0f : 0.01f) << k;
  }
  // A peak 30 times the mean passes.
  i = 0.3f;
  nb.process(i, q);
  EXPECT_EQ(i, 0.3f);

  nb.set_threshold(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(nb.threshold(), 0.3f);
  nb.set_threshold(7.0f);
  EXPECT_EQ(nb.threshold(), 1.0f);
  nb.set_enabled(false);
  EXPECT_EQ(nb.threshold(), 0.5f);
  EXPECT_EQ(nb.mean(), 0.0f);
}

TEST(LitePrimitives, Q15OscillatorTableAndSteps) {
  const auto& t = NcoQ15::table();
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[64], 32766);
  EXPECT_EQ(t[32], 23169);
  EXPECT_EQ(t[192], -32767);
  NcoQ15 nco;
  const auto first = nco.next();
  EXPECT_EQ(first.sin, 0);
  EXPECT_EQ(first.cos, 32766);

  struct Case {
    double hz, rate;
    std::uint32_t step;
  };
  const Case cases[] = {{600, 24000, 107374182u}, {-600, 24000, ~107374182u + 1u}, {12000, 24000, 0x80000000u},
                        {48000, 24000, 0u}, {-24000, 24000, 0u}, {std::numeric_limits<double>::quiet_NaN(), 24000, 0u},
                        {600, 0, 0u}};
  for (const Case& c : cases) EXPECT_EQ(NcoQ15::step_for(c.hz, c.rate), c.step) << c.hz << "/" << c.rate;

  // A quarter turn per sample: sine 0, 32766, 0, -32767.
  NcoQ15 quarter{0, 0x40000000u};
  const std::int32_t sines[] = {0, 32766, 0, -32767};
  for (std::int32_t s : sines) EXPECT_EQ(quarter.next().sin, s);
}

TEST(LitePrimitives, FloatOscillatorWrapsItsPhase) {
  Nco nco{0.0f, 3.0f};
  for (int i = 0; i < 1000; ++i) {
    nco.next();
    ASSERT_LE(std::abs(nco.phase), std::numbers::pi_v<float> + 1e-6f);
  }
}

TEST(LitePrimitives, EqualiserBoostsItsBandAndStaysFinite) {
  ThreeBandEq eq(24000);
  std::vector<float> block(4800);
  auto fill = [&] {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(0.1 * std::sin(two_pi * 1000.0 * i / 24000.0));
  };
  fill();
  const std::vector<float> original = block;
  eq.process(block);
  EXPECT_EQ(block, original);  // off
  eq.enabled = true;
  eq.set_gains(0, 12, 0);
  eq.process(block);
  double peak = 0.0;
  for (std::size_t i = 2400; i < block.size(); ++i) peak = std::max(peak, std::abs(double(block[i])));
  EXPECT_NEAR(peak, 0.1 * std::pow(10.0, 12.0 / 20.0), 0.01);

  eq.set_gains(std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1e30f);
  fill();
  eq.process(block);
  for (float v : block) ASSERT_TRUE(std::isfinite(v));
}

TEST(LitePrimitivesDeathTest, EmptyTapListsStop) {
  EXPECT_DEATH(FirFilter(std::vector<float>{}), "FirFilter requires at least one coefficient");
  EXPECT_DEATH(FirFilterQ15(std::vector<std::int16_t>{}), "FirFilterQ15 requires at least one coefficient");
  EXPECT_DEATH(FirDecimatorQ15(std::vector<float>{}, 2), "assertion failed: !coeffs.is_empty\\(\\)");
}

}  // namespace
}  // namespace corvat::dsp_lite::primitives_test
