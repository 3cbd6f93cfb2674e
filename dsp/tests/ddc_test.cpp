/*
 * Checks a decimating down-converter and the resampler that can run on it. The half-band design
 * and the stages chosen for a pair of rates are held to fixed numbers; noise then goes through
 * several instances, whose outputs must agree exactly whatever the block lengths or kernel width.
 * Tones show gain, alias rejection and tuning. `process` works in place and returns how many
 * samples at the front of the buffer are output, so callers cut the buffer to that count or read
 * no further. Random inputs use fixed seeds, so each run sees the same samples.
 */
#include "corvat/dsp/ddc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <numbers>
#include <random>

#include "corvat/dsp/resample.hpp"
#include "corvat/testing/signal_analysis.hpp"
#include "simd.hpp"

namespace corvat::dsp::ddc_test {
namespace {

constexpr double pi = std::numbers::pi;

TEST(DdcHalfBand, Coefficients) {
  const auto hb = DdcHalfBand::design();
  // The tolerance is half a unit in the seventh decimal, so the design has to reproduce every
  // digit written here.
  EXPECT_NEAR(hb.centre, 0.5000008, 5e-8);
  EXPECT_NEAR(hb.h[0], 0.3103159, 5e-8);
  EXPECT_NEAR(hb.h[1], -0.0842285, 5e-8);
  EXPECT_NEAR(hb.h[2], 0.0331409, 5e-8);
  EXPECT_NEAR(hb.h[3], -0.0121862, 5e-8);
  // Unit gain at 0 Hz: centre + 2 * sum of the odd taps.
  double dc = hb.centre;
  // The centre and twice the four taps checked above give only 0.9940850; the taps after them must
  // bring the remaining 0.0059.
  for (double h : hb.h) dc += 2 * h;
  EXPECT_NEAR(dc, 1.0, 1e-12);
}

TEST(Ddc, StructureByFactor) {
  struct Case {
    double in;
    double out;
    std::uint64_t factor;
    std::size_t halfbands;
    // Half-bands each halve the rate and this stage does the rest: 2^halfbands * final_decimation
    // equals factor, as in 8 * 5 = 40. A power of two still leaves 2 for this stage, so 16 is
    // three half-bands and a final 2.
    std::uint64_t final_decimation;
    // In these cases 33 taps per unit of final decimation, plus one if that is even: 2 gives 67, 5
    // gives 165. The huge factor stops at 2047, and factor 1 has no filter, hence 0.
    std::size_t final_taps;
  } cases[] = {
      {96000, 48000, 2, 0, 2, 67},       {144000, 48000, 3, 0, 3, 99},    {192000, 48000, 4, 1, 2, 67},
      {240000, 48000, 5, 0, 5, 165},     {288000, 48000, 6, 1, 3, 99},    {384000, 48000, 8, 2, 2, 67},
      {480000, 48000, 10, 1, 5, 165},    {768000, 48000, 16, 3, 2, 67},   {1536000, 48000, 32, 4, 2, 67},
      {1920000, 48000, 40, 3, 5, 165},   {2400000, 48000, 50, 1, 25, 825}, {48000, 48000, 1, 0, 1, 0},
      {0, 48000, 1, 0, 1, 0},            {-5, 48000, 1, 0, 1, 0},         {NAN, 48000, 1, 0, 1, 0},
      {48000, 0, 1, 0, 1, 0},            {1e300, 1, UINT64_MAX, 0, UINT64_MAX, 2047},
  };
  for (const auto& c : cases) {
    // Zero, negative or NaN rates must fall back to factor 1, and a ratio too large for the
    // integer must saturate at UINT64_MAX.
    Ddc ddc(c.in, c.out);
    SCOPED_TRACE(::testing::Message() << c.in << " -> " << c.out);
    EXPECT_EQ(ddc.factor(), c.factor);
    EXPECT_EQ(ddc.halfband_count(), c.halfbands);
    EXPECT_EQ(ddc.final_decimation(), c.final_decimation);
    EXPECT_EQ(ddc.final_taps(), c.final_taps);
  }
}

TEST(Ddc, FactorOnePassesEverySampleUnchanged) {
  // Equal rates and an unusable input rate both give factor 1, where push returns a value for each
  // sample.
  for (double in : {48000.0, 0.0}) {
    Ddc ddc(in, 48000);
    for (int i = 0; i < 10; ++i) {
      const Sample x(i * 0.5, -i);
      auto y = ddc.push(x);
      ASSERT_TRUE(y.has_value());
      EXPECT_EQ(*y, x);
    }
  }
}

TEST(Ddc, OutputsOnlyWhenDueAcrossBlocks) {
  Ddc ddc(192000, 48000);
  std::vector<int> due;
  for (int i = 1; i <= 16; ++i) {
    if (ddc.push(Sample(1, 0))) due.push_back(i);
  }
  // At factor 4 an output is due with the last sample of each group, not the first.
  EXPECT_EQ(due, (std::vector<int>{4, 8, 12, 16}));

  // Blocks of awkward lengths (across the filters' internal passes) give the same outputs
  // as one long block, to the bit, and so does pushing sample by sample.
  std::mt19937 rng(3);
  std::normal_distribution<double> g;
  std::vector<Sample> input(5000);
  for (auto& x : input) x = Sample(g(rng), g(rng));
  for (const double in : {2400000.0, 384000.0, 192000.0}) {
    SCOPED_TRACE(in);
    Ddc whole(in, 48000), pieces(in, 48000), single(in, 48000);
    auto a = input;
    const std::size_t na = whole.process(a);
    std::vector<Sample> b;
    std::size_t at = 0;
    // The lengths add up to 5000, so `pieces` sees the whole input. The empty block must change
    // nothing, and the single sample leaves the decimator in the middle of a group.
    for (std::size_t len : {0u, 1u, 49u, 50u, 999u, 3901u}) {
      std::vector<Sample> part(input.begin() + static_cast<std::ptrdiff_t>(at),
                               input.begin() + static_cast<std::ptrdiff_t>(at + len));
      part.resize(pieces.process(part));
      b.insert(b.end(), part.begin(), part.end());
      at += len;
    }
    std::vector<Sample> c;
    for (const auto x : input) {
      if (auto y = single.push(x)) c.push_back(*y);
    }
    // 5000 divides evenly by the factors 50, 8 and 4, giving 100, 625 and 1250 outputs.
    ASSERT_EQ(na, input.size() / whole.factor());
    ASSERT_EQ(b.size(), na);
    ASSERT_EQ(c.size(), na);
    // `a` still has its 5000 entries; only the first `na` are output.
    for (std::size_t i = 0; i < na; ++i) {
      EXPECT_EQ(a[i], b[i]) << i;
      EXPECT_EQ(a[i], c[i]) << i;
    }
  }
}

// What a CPU without AVX2 runs (the two-lane kernels) gives the bits of the four-lane ones,
// by block and by single sample, whichever stages the factor builds.
TEST(Ddc, TwoLaneKernelsGiveTheSameBits) {
  std::mt19937 rng(5);
  std::normal_distribution<double> g;
  std::vector<Sample> input(6000);
  for (auto& x : input) x = Sample(g(rng), g(rng));
  // Factors 50, 8, 4, 2 and 5: the first three build half-bands, the last two only the final
  // filter.
  for (const double in : {2400000.0, 384000.0, 192000.0, 96000.0, 240000.0}) {
    SCOPED_TRACE(in);
    Ddc wide(in, 48000), narrow(in, 48000), narrow_single(in, 48000);
    auto a = input;
    a.resize(wide.process(a));
    // This switch lives outside the Ddc objects, so `wide` has to finish before it is set. It is
    // cleared again before the checks, or later tests would run on the two-lane kernels too.
    detail::two_lanes_only = true;
    auto b = input;
    b.resize(narrow.process(b));
    std::vector<Sample> c;
    for (const auto x : input) {
      if (auto y = narrow_single.push(x)) c.push_back(*y);
    }
    detail::two_lanes_only = false;
    EXPECT_EQ(b, a);
    EXPECT_EQ(c, a);
  }
}

// Callers' samples need only the alignment of std::complex<double> (8 bytes).
TEST(Ddc, WorksOnSamplesAtAnEightByteOffset) {
  // The leading double puts `samples` 8 bytes into the struct. In a heap block aligned to 16 bytes
  // they are then off a 16-byte boundary, where an aligned vector load would fault.
  struct Packed {
    double pad;
    std::array<Sample, 64> samples;
  };
  auto packed = std::make_unique<Packed>();
  for (std::size_t i = 0; i < 64; ++i) packed->samples[i] = Sample(static_cast<double>(i), -1);
  std::vector<Sample> plain(packed->samples.begin(), packed->samples.end());
  Ddc a(192000, 48000), b(192000, 48000);
  ASSERT_EQ(a.process(packed->samples), b.process(plain));
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(packed->samples[i], plain[i]);
}

// A tone inside the output band passes at unit gain; one that would alias is removed.
TEST(Ddc, PassbandAndAliasRejection) {
  struct Case {
    double in;
    // In Hz. The rejected tones would fold into the output if they got through: 60000 - 48000
    // lands on 12000, and 150000 - 3 * 48000 on 6000.
    double tone;
    double expect_db;  // level of the output relative to the input
  } cases[] = {
      {2400000, 5000, 0},  {2400000, -12000, 0}, {384000, 3000, 0},    {192000, 15000, 0},
      {2400000, 60000, -90}, {384000, 50000, -90}, {384000, -70000, -90}, {192000, 150000, -90},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.in << " Hz, tone " << c.tone);
    Ddc ddc(c.in, 48000);
    const std::size_t n = static_cast<std::size_t>(c.in / 2);  // 0.5 s
    std::vector<Sample> x(n);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::polar(1.0, 2 * pi * c.tone * static_cast<double>(i) / c.in);
    x.resize(ddc.process(x));
    // Half a second of input is 24000 outputs at any of these rates, for example 1200000 / 50.
    ASSERT_EQ(x.size(), 24000u);
    // The first 2000 outputs, about 42 ms, are skipped because the filters start empty and their
    // run-in would disturb the level.
    std::span<const Sample> settled(x.begin() + 2000, x.end());
    double power = 0;
    for (auto v : settled) power += std::norm(v);
    // The input has power 1, so the output power in dB is already relative to it. The tiny addend
    // keeps the logarithm finite if the output is exactly zero.
    const double db = 10 * std::log10(power / static_cast<double>(settled.size()) + 1e-300);
    if (c.expect_db < 0) {
      EXPECT_LT(db, c.expect_db);
    } else {
      EXPECT_NEAR(db, 0, 0.05);
    }
  }
}

TEST(Ddc, NcoMovesTheTunedSignalToZero) {
  Ddc ddc(384000, 48000);
  ddc.set_nco(true, 100000);
  std::vector<Sample> x(38400);
  // 101000 Hz less the 100000 Hz tuning leaves the 1000 Hz expected below.
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::polar(1.0, 2 * pi * 101000 * static_cast<double>(i) / 384000);
  x.resize(ddc.process(x));
  auto re = testing::real_parts(std::span<const Sample>(x).subspan(500));
  auto a = testing::analyze_tone(re, 48000);
  EXPECT_NEAR(a.frequency_hz, 1000, 1);
}

TEST(Resampler, ResetGivesTheOutputOfAFreshOne) {
  std::mt19937 rng(5);
  std::normal_distribution<double> g;
  std::vector<Sample> input(20000);
  for (auto& x : input) x = Sample(g(rng), g(rng));

  auto run = [&](Resampler& r) {
    r.push(input);
    // `available` sizes the buffer and the count from `pop` trims it, so the vector holds only
    // samples really delivered.
    std::vector<Sample> out(r.available());
    out.resize(r.pop(out));
    return out;
  };
  for (bool sinc : {false, true}) {
    SCOPED_TRACE(sinc ? "sinc" : "ddc");
    auto make = [&] { return sinc ? *Resampler::sinc(192000, 48000, 512) : Resampler::ddc(192000, 48000); };
    Resampler used = make();
    run(used);
    // 77 is 19 * 4 + 1, so the factor-4 path is left with unread outputs and one sample towards
    // the next.
    used.push(std::span(input).first(77));  // something pending when reset comes
    used.reset();
    Resampler fresh = make();
    const auto a = run(used);
    const auto b = run(fresh);
    // Two empty outputs would compare equal and prove nothing.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
    EXPECT_EQ(used.available(), 0u);
  }
}

TEST(Resampler, SincConvertsARateAndRefusesBadSettings) {
  auto r = Resampler::sinc(44100, 48000, 441);
  ASSERT_TRUE(r.has_value());
  std::vector<Sample> x(44100);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::polar(0.5, 2 * pi * 1000 * static_cast<double>(i) / 44100);
  r->push(x);
  std::vector<Sample> out(r->available());
  out.resize(r->pop(out));
  // The converter holds back its filter's latency.
  EXPECT_NEAR(static_cast<double>(out.size()), 48000, 3000) << out.size();
  auto a = testing::analyze_tone(testing::real_parts(std::span<const Sample>(out).subspan(2000)), 48000);
  EXPECT_NEAR(a.frequency_hz, 1000, 0.5);
  EXPECT_NEAR(a.tone_rms, 0.5 / std::sqrt(2.0), 0.01);

  // Bad settings come back as an empty result: a zero rate, a NaN rate, and a zero third argument.
  EXPECT_FALSE(Resampler::sinc(0, 48000, 100).has_value());
  EXPECT_FALSE(Resampler::sinc(48000, NAN, 100).has_value());
  EXPECT_FALSE(Resampler::sinc(48000, 8000, 0).has_value());
}

}  // namespace
}  // namespace corvat::dsp::ddc_test
