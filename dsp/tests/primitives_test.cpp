/*
 * Checks the DSP building blocks against results worked out independently: filter designs by their
 * gain, symmetry or tap values, the FFT convolver and the real FIR by a direct convolution sum,
 * and the stage chain by the lengths and values it leaves in a block. The filters carry history
 * from call to call, so input goes in strictly in order and a comparison starts from a new or
 * reset object. Random input comes from fixed seeds, which keeps a failure repeatable.
 */
#include "corvat/dsp/primitives.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "corvat/dsp/stage.hpp"
#include "simd.hpp"

namespace corvat::dsp::primitives_test {
namespace {

constexpr double pi = std::numbers::pi;

// A stage that keeps every default.
class Plain final : public DspStage {
 public:
  void process(std::span<Sample>) override {}
  void set_sample_rate(std::uint32_t) override {}
};

// Doubles the samples it is handed and reports half their number, so a sample's final value tells
// how many of these stages touched it. The tag tells two instances of the type apart.
class Tagged final : public DspStage {
 public:
  explicit Tagged(int tag) : tag(tag) {}
  void process(std::span<Sample> block) override {
    for (auto& x : block) x *= 2.0;
  }
  std::size_t output_len(std::size_t n) const override { return n / 2; }
  void set_sample_rate(std::uint32_t) override {}
  int tag;
};

TEST(StageChain, DefaultsAndLookupByType) {
  StageChain chain;
  chain.stages.push_back(std::make_unique<Plain>());
  chain.stages.push_back(std::make_unique<Tagged>(1));
  chain.stages.push_back(std::make_unique<Tagged>(2));
  EXPECT_EQ(chain.stages[0]->name(), "Unnamed");
  EXPECT_EQ(chain.stages[0]->output_len(77), 77u);

  // The earlier of two stages of one type is the one found.
  ASSERT_NE(find_stage<Tagged>(chain), nullptr);
  EXPECT_EQ(find_stage<Tagged>(chain)->tag, 1);
  // The lookup must also work through a const reference to the chain.
  const StageChain& view = chain;
  EXPECT_EQ(find_stage<Tagged>(view)->tag, 1);

  StageChain without;
  without.stages.push_back(std::make_unique<Plain>());
  EXPECT_EQ(find_stage<Tagged>(without), nullptr);

  // Each stage sees the length the one before it left: 8 -> 4 -> 2.
  std::vector<Sample> block(8, Sample(1, 0));
  EXPECT_EQ(chain.process(block), 2u);
  // Doubled by both Tagged stages, 1 -> 2 -> 4; Plain changes neither values nor length.
  EXPECT_EQ(block[0], Sample(4, 0));
  EXPECT_EQ(block[4], Sample(2, 0));  // only the first half went through the second Tagged
}

TEST(Designs, RealLowpassIsOddWithUnitDcGain) {
  for (std::size_t n : {62u, 63u, 181u}) {
    auto taps = design_real_lowpass(n, 3600, 48000);
    // n | 1 raises an even length to the next odd one: 62 gives 63 taps, while 63 and 181 stay as
    // they are. An odd length has a single centre tap.
    EXPECT_EQ(taps.size(), n | 1);
    double sum = 0;
    for (double t : taps) sum += t;
    EXPECT_NEAR(sum, 1.0, 1e-12);
    EXPECT_DOUBLE_EQ(taps.front(), taps.back());
  }
}

TEST(Designs, BandpassTurnsARealToneIntoItsPositiveHalf) {
  const auto taps = design_complex_bandpass(2048, 100, 2900, 48000);
  FftConvolver conv(taps, 1024);
  std::vector<Sample> block(1024);
  std::size_t t = 0;
  double min_mag = 1, max_mag = 0, rotation = 0;
  Sample last{};
  for (int b = 0; b < 8; ++b) {
    // t runs on across blocks, so the tone has no phase jump at a block edge that would disturb
    // the magnitude.
    for (auto& x : block) x = std::cos(2 * pi * 1000 * static_cast<double>(t++) / 48000);
    conv.process(block);
    if (b < 4) continue;  // past the filter's 2048-tap settling
    for (auto& y : block) {
      min_mag = std::min(min_mag, std::abs(y));
      max_mag = std::max(max_mag, std::abs(y));
      // The argument of y times the conjugate of its predecessor is the phase step between them.
      // The first measured sample has no predecessor, which leaves 4 * 1024 - 1 steps to average
      // over.
      if (last != Sample{}) rotation += std::arg(y * std::conj(last));
      last = y;
    }
  }
  // A real cosine is the sum of two opposite rotations of amplitude 0.5, so with one removed the
  // magnitude is a constant 0.5. Ripple from a remaining image would push the minimum and maximum
  // apart.
  EXPECT_NEAR(min_mag, 0.5, 1e-3);
  EXPECT_NEAR(max_mag, 0.5, 1e-3);
  // Positive rotation of 1000 Hz: the negative image is gone.
  EXPECT_NEAR(rotation / (4 * 1024 - 1), 2 * pi * 1000 / 48000, 1e-6);
}

TEST(Designs, BadRatesAndEdgesGivePassThroughNotNaN) {
  for (double rate : {0.0, -1.0, std::nan("")}) {
    auto bp = design_complex_bandpass(16, 100, 200, rate);
    // The unit tap sits at (n - 1) / 2, which is index 7 for both 16 and 15 taps.
    EXPECT_EQ(bp[7], Sample(1, 0));
    auto lp = design_real_lowpass(15, 100, rate);
    EXPECT_EQ(lp[7], 1.0);
  }
  auto bp = design_complex_bandpass(16, std::nan(""), 200, 48000);
  for (auto t : bp) EXPECT_TRUE(std::isfinite(t.real()) && std::isfinite(t.imag()));
  // Equal edges: an empty passband, zero taps (the centre gain is too small to normalise).
  for (auto t : design_complex_bandpass(64, 1000, 1000, 48000)) EXPECT_EQ(t, Sample{});
}

// partitions is the tap count divided by the block size, rounded up: 300 taps in blocks of 64 need
// 5.
struct ConvolverCase {
  std::size_t taps;
  std::size_t block;
  std::size_t partitions;
};

class ConvolverMatchesDirect : public ::testing::TestWithParam<ConvolverCase> {};

TEST_P(ConvolverMatchesDirect, OnRandomInput) {
  const auto c = GetParam();
  std::mt19937 rng(7);
  std::normal_distribution<double> g;
  std::vector<Sample> taps(c.taps);
  for (auto& t : taps) t = Sample(g(rng), g(rng));
  std::vector<Sample> input(c.block * 5);
  for (auto& x : input) x = Sample(g(rng), g(rng));

  FftConvolver conv(taps, c.block);
  EXPECT_EQ(conv.partitions(), c.partitions);
  std::vector<Sample> output(input);
  // Each block is filtered in place, and the tail of one block reaches into the next through the
  // convolver's history.
  for (std::size_t b = 0; b < 5; ++b) conv.process(std::span(output).subspan(b * c.block, c.block));

  double worst = 0;
  for (std::size_t n = 0; n < input.size(); ++n) {
    Sample y{};
    // The bound k <= n treats everything before the first sample as zero, matching a convolver
    // that starts with empty history.
    for (std::size_t k = 0; k < taps.size() && k <= n; ++k) y += taps[k] * input[n - k];
    // Dividing by 1 + |y| makes the error relative for large outputs and absolute for small ones,
    // so an output near zero does not inflate it.
    worst = std::max(worst, std::abs(y - output[n]) / (1.0 + std::abs(y)));
  }
  EXPECT_LT(worst, 1e-9);

  // The two-lane copy of the multiply-add (what a CPU without AVX2 runs) gives the same bits.
  detail::two_lanes_only = true;
  FftConvolver narrow(taps, c.block);
  std::vector<Sample> narrow_output(input);
  for (std::size_t b = 0; b < 5; ++b) narrow.process(std::span(narrow_output).subspan(b * c.block, c.block));
  // The flag is shared by all convolvers, so it must be cleared before other tests run. An ASSERT
  // between setting and clearing it would return early on failure and leave it on.
  detail::two_lanes_only = false;
  EXPECT_EQ(narrow_output, output);

  // After reset the history is gone: the first block matches a fresh convolver.
  conv.reset();
  FftConvolver fresh(taps, c.block);
  // b is copied before either block is processed, because process overwrites its input.
  std::vector<Sample> a(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(c.block)), b(a);
  conv.process(a);
  fresh.process(b);
  EXPECT_EQ(a, b);
}

// Covers an exact fit, a whole multiple, a partly filled last partition, the smallest possible
// filter, and 65 taps in blocks of 16, where the fifth partition holds a single tap.
INSTANTIATE_TEST_SUITE_P(Sizes, ConvolverMatchesDirect,
                         ::testing::Values(ConvolverCase{2048, 2048, 1}, ConvolverCase{4096, 2048, 2},
                                           ConvolverCase{300, 64, 5}, ConvolverCase{1, 1, 1},
                                           ConvolverCase{65, 16, 5}));

TEST(FftConvolverDeath, RefusesImpossibleSizes) {
  std::vector<Sample> taps(8, Sample(1, 0));
  // The expected message is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(FftConvolver(taps, 1000), "block_size must be a power of 2 for efficient FFT \\(got 1000\\)");
  EXPECT_DEATH(FftConvolver(taps, 0), "block_size must be > 0");
  EXPECT_DEATH(FftConvolver(std::span<const Sample>{}, 64), "FIR taps must not be empty");
  EXPECT_DEATH(design_complex_bandpass(1, 0, 100, 48000), "ntaps must be > 1");
  EXPECT_DEATH(RealFir(std::span<const double>{}), "RealFir requires at least one tap");
  FftConvolver conv(taps, 64);
  std::vector<Sample> wrong(63);
  EXPECT_DEATH(conv.process(wrong), "block length mismatch");
}

TEST(RealFir, MatchesDirectConvolution) {
  const std::vector<double> taps{0.5, -0.25, 0.125, 1.0, 0.75};
  RealFir fir(taps);
  // Eleven samples against five taps cover both the start, where history is still partly empty,
  // and the steady state after it.
  std::vector<double> x{1, 0, 0, 2, -1, 3, 0.5, 0, 0, 0, 4};
  for (std::size_t n = 0; n < x.size(); ++n) {
    double expect = 0;
    for (std::size_t k = 0; k < taps.size() && k <= n; ++k) expect += taps[k] * x[n - k];
    EXPECT_DOUBLE_EQ(fir.filter(x[n]), expect) << n;
  }
}

// |H(e^jw)| of a section at frequency f.
double response(const Biquad& q, double f, double rate) {
  const std::complex<double> z1 = std::polar(1.0, -2 * pi * f / rate);
  // The denominator begins with a plain 1, so the section's coefficients must already be
  // normalised by a0.
  return std::abs((q.b0 + q.b1 * z1 + q.b2 * z1 * z1) / (1.0 + q.a1 * z1 + q.a2 * z1 * z1));
}

TEST(Biquad, DesignsHaveTheirGains) {
  const double r = 48000;
  struct Case {
    const char* what;
    Biquad q;
    double f;
    double gain_db;
  } cases[] = {
      {"peaking +6 dB at its centre", design_peaking(1000, 6, r), 1000, 6},
      {"peaking -12 dB at its centre", design_peaking(300, -12, r), 300, -12},
      {"peaking far from its centre", design_peaking(2500, 6, r), 50, 0},
      {"all-pass", design_allpass(1100, r), 3000, 0},
      {"low-pass at DC", design_lowpass(2500, r), 0, 0},
      {"low-pass well above its corner", design_lowpass(2500, r), 20000, -40},
      {"high-pass at Nyquist", design_highpass(4500, r), 24000, 0},
      {"high-pass at its corner (Q 1/sqrt 2)", design_highpass(4500, r), 4500, -3.0103},
      {"low shelf at DC", design_low_shelf(500, r), 0, 4.5},
      {"low shelf high up", design_low_shelf(500, r), 15000, 0},
  };
  for (const auto& c : cases) {
    const double db = 20 * std::log10(response(c.q, c.f, r));
    // A target of -40 dB or lower is a ceiling for the stopband; the other cases must hit their
    // gain within 0.05 dB.
    if (c.gain_db <= -40) {
      EXPECT_LT(db, c.gain_db) << c.what;
    } else {
      EXPECT_NEAR(db, c.gain_db, 0.05) << c.what;
    }
  }
}

TEST(Biquad, PeakingAtZeroDbPassesTheSignalUnchanged) {
  Biquad q = design_peaking(1000, 0, 48000);
  std::mt19937 rng(1);
  std::normal_distribution<double> g;
  std::vector<Sample> block(500);
  for (auto& x : block) x = Sample(g(rng), g(rng));
  auto copy = block;
  q.process_re(block);
  for (std::size_t i = 0; i < block.size(); ++i) {
    // At 0 dB the numerator and denominator cancel, but the recursion still rounds, so the real
    // part is compared with a tolerance. process_re must not touch the imaginary part, so that is
    // compared exactly.
    EXPECT_NEAR(block[i].real(), copy[i].real(), 1e-12);
    EXPECT_EQ(block[i].imag(), copy[i].imag());
  }
}

}  // namespace
}  // namespace corvat::dsp::primitives_test
