#include "corvat/dsp/nr_block.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "corvat/base/log.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/testing/signal_analysis.hpp"
#include "nr_algorithms.hpp"

namespace corvat::dsp::nr_block_test {
namespace {

constexpr double pi = std::numbers::pi;

// Tones on whole bins of both the 512- and the 1024-point frames at 48 kHz, so a full
// Hann-windowed frame has no DC for the expander to remove.
std::vector<double> tones(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    x[i] = 0.2 * std::sin(2 * pi * 468.75 * t) + 0.1 * std::sin(2 * pi * 1031.25 * t + 1) +
           0.05 * std::sin(2 * pi * 2531.25 * t);
  }
  return x;
}

// Runs x through the block in blocks of `block` samples; returns the real parts.
std::vector<double> run(NrBlock& nr, const std::vector<double>& x, std::size_t block = 1024) {
  std::vector<double> out;
  std::vector<Sample> buf;
  for (std::size_t at = 0; at < x.size(); at += block) {
    const std::size_t n = std::min(block, x.size() - at);
    buf.assign(n, Sample{});
    for (std::size_t i = 0; i < n; ++i) buf[i] = {x[at + i], 0.25};
    nr.process(buf);
    for (const auto& s : buf) out.push_back(s.real());
  }
  return out;
}

TEST(NrBlock, UnitGainSettingsGiveTheInherentDelay) {
  struct Case {
    NrMode mode;
    std::size_t delay;
    std::function<void(NrBlock&)> unit_gain;
  };
  const Case cases[] = {
      {NrMode::Nr1, 256, [](NrBlock& nr) { nr.set_reduction(0); }},
      {NrMode::MultibandExpander, 512,
       [](NrBlock& nr) { nr.algorithms().expander.ratio_high = nr.algorithms().expander.ratio_low = 1.0; }},
      {NrMode::OmLsa, 511, [](NrBlock& nr) { nr.algorithms().omlsa.set_strength({1.0, 1.0}); }},
  };
  const auto x = tones(48 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.mode));
    NrBlock nr;
    nr.set_mode(c.mode);
    c.unit_gain(nr);
    const auto y = run(nr, x);
    // The expander drops each frame's DC bin: the half-empty first frames do have DC.
    double worst = 0;
    for (std::size_t i = c.delay + 1024; i < y.size(); ++i) worst = std::max(worst, std::abs(y[i] - x[i - c.delay]));
    EXPECT_LT(worst, 1e-9);
    if (c.mode != NrMode::MultibandExpander) {
      for (std::size_t i = 0; i < c.delay; ++i) ASSERT_LT(std::abs(y[i]), 1e-9) << i;
      for (std::size_t i = c.delay + 1; i < y.size(); ++i) ASSERT_NEAR(y[i], x[i - c.delay], 1e-9) << i;
    }
  }
}

// Blocks shorter than a hop or not a multiple of it (CW runs 64-sample blocks) keep the
// audio whole: the output is the input at one fixed delay, the hop plus the lead the
// block length needs.
TEST(NrBlock, ShortBlocksStayContinuous) {
  const auto x = tones(48 * 1024);
  for (const NrMode mode : {NrMode::Nr1, NrMode::MultibandExpander}) {
    for (const std::size_t block : {64, 300, 700}) {
      SCOPED_TRACE(fmt::format("{} in blocks of {}", mode, block));
      NrBlock nr;
      nr.set_mode(mode);
      nr.set_reduction(0);
      nr.algorithms().expander.ratio_high = nr.algorithms().expander.ratio_low = 1.0;
      const auto y = run(nr, x, block);
      const std::size_t hop = mode == NrMode::Nr1 ? 256 : 512;
      const std::size_t delay = 2 * hop - std::gcd(block, hop);
      double worst = 0;
      for (std::size_t i = delay + 1024; i < y.size() - block; ++i) worst = std::max(worst, std::abs(y[i] - x[i - delay]));
      EXPECT_LT(worst, 1e-9);
      if (mode == NrMode::Nr1) {
        for (std::size_t i = 0; i < delay; ++i) ASSERT_NEAR(y[i], 0.0, 1e-9) << i;
      }
    }
  }
}

TEST(NrBlock, ImaginaryPartsSurviveHopModes) {
  NrBlock nr;
  nr.set_mode(NrMode::Nr1);
  std::vector<Sample> block(300, Sample{0.1, 0.7});
  nr.process(block);
  for (const auto& s : block) ASSERT_EQ(s.imag(), 0.7);
}

TEST(NrBlock, SettersClampAndIgnoreNonFinite) {
  NrBlock nr;
  auto& a = nr.algorithms();
  nr.set_reduction(20);
  EXPECT_EQ(a.spectral.reduction, 10.0);
  EXPECT_EQ(a.expander.floor_db, -24.0);
  nr.set_reduction(0);
  EXPECT_EQ(a.spectral.reduction, 0.0);
  EXPECT_EQ(a.expander.floor_db, -1.0);
  nr.set_reduction(std::nan(""));
  EXPECT_EQ(a.spectral.reduction, 0.0);

  struct StrengthCase {
    float strength;
    std::uint8_t omlsa;
    float exponent;
    double ratio_high;
  };
  for (const auto& c : {StrengthCase{0.5f, 0, 0.5f, 1.75}, StrengthCase{1.0f, 1, 1.0f, 2.5},
                        StrengthCase{1.5f, 2, 1.5f, 3.25}, StrengthCase{7.0f, 2, 7.0f, 5.5},
                        // A negative exponent would make a zero band gain infinite.
                        StrengthCase{-2.0f, 0, 0.0f, 1.075}}) {
    SCOPED_TRACE(c.strength);
    nr.set_strength(c.strength);
    EXPECT_EQ(a.omlsa.strength_index(), c.omlsa);
    EXPECT_EQ(a.stock->exponent(), c.exponent);
    EXPECT_EQ(a.ssb->exponent(), c.exponent);
    EXPECT_DOUBLE_EQ(a.expander.ratio_high, c.ratio_high);
  }
  nr.set_strength(INFINITY);
  EXPECT_EQ(a.stock->exponent(), 0.0f);

  nr.set_release_ms(5);
  EXPECT_EQ(a.expander.release_s, 0.02);
  nr.set_release_ms(1000);
  EXPECT_EQ(a.expander.release_s, 0.5);
  nr.set_threshold_db(-3);
  EXPECT_EQ(a.expander.threshold_db, 0.0);
  nr.set_knee_db(0);
  EXPECT_EQ(a.expander.knee_db, 0.5);
  nr.set_knee_db(NAN);
  EXPECT_EQ(a.expander.knee_db, 0.5);
}

TEST(NrBlock, ExpanderFirstHopAfterResetIsTwoAndAQuarterDbHalved) {
  ExpanderNr e(48000);
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0, 0.1);
  for (auto& v : e.hop_in) v = noise(rng);
  e.process_hop();
  // Floor 1.5 x the band's own power: 1.76 dB above it, so 5 + 1.76 dB below threshold at
  // ratio 1.5 gives -2.25 dB; smoothing in time halves it on the first hop.
  const double raw = (5 + 10 * std::log10(1.5)) * (1 / 1.5 - 1);
  EXPECT_NEAR(raw, -2.25, 0.01);
  for (std::size_t band : {0, 1, 8}) EXPECT_NEAR(e.gain_db()[band], raw / 2, 1e-9) << band;
  // The voice bands expand more gently.
  const double gentle = (5 + 10 * std::log10(1.5)) * (1 / 1.35 - 1);
  EXPECT_NEAR(e.gain_db()[2], (0.25 * raw + 0.5 * raw + 0.25 * gentle) / 2, 1e-9);
}

TEST(NrBlock, ExpanderBandMapAt48k) {
  ExpanderNr e(48000);
  const double bin_hz = 48000.0 / 1024;
  for (std::size_t k = 0; k < ExpanderNr::bins; ++k) {
    const double f = k * bin_hz;
    const std::size_t expected = f < 280 ? 0 : f > 282 && f < 353 ? 1 : f > 2237 ? 10 : e.band_of_bin(k);
    EXPECT_EQ(e.band_of_bin(k), expected) << f;
  }
}

TEST(NrBlock, Nr2FirstBlockEndsInZerosAndKeepsTheRemainderQueued) {
  NrBlock nr;
  nr.set_mode(NrMode::Nr2);
  std::vector<Sample> block(1024);
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0, 0.05);
  for (auto& s : block) s = {noise(rng), 0.3};
  nr.process(block);
  double second_frame = 0;
  for (std::size_t i = 480; i < 960; ++i) second_frame += std::norm(block[i]);
  EXPECT_GT(second_frame, 1e-4);
  for (std::size_t i = 960; i < 1024; ++i) ASSERT_EQ(block[i], Sample{}) << i;
  for (std::size_t i = 0; i < 960; ++i) ASSERT_EQ(block[i].imag(), 0.0);
  EXPECT_EQ(nr.algorithms().stock->input_queued(), 64u);
  EXPECT_EQ(nr.algorithms().stock->output_queued(), 0u);
}

TEST(NrBlock, ModeSwitchesLogAndStartClean) {
  base::log::Capture log;
  NrBlock nr;
  EXPECT_TRUE(log.contains("NrBlock: initialized with 'rnn-nr' feature ENABLED"));
  auto& stock = *nr.algorithms().stock;
  nr.set_mode(NrMode::Nr2);
  std::vector<Sample> block(1024, Sample{0.1, 0});
  nr.process(block);
  ASSERT_EQ(stock.input_queued(), 64u);

  log.clear();
  nr.set_mode(NrMode::Nr2);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(stock.input_queued(), 64u);

  // Nr2 goes on being heard while Nr3 settles in an instance of its own.
  nr.set_mode(NrMode::Nr3);
  EXPECT_TRUE(log.contains("NR: switching from Nr2 to Nr3"));
  auto& nr3 = *nr.algorithms().stock;
  EXPECT_EQ(stock.weight_set(), WeightSet::Nr2);
  EXPECT_EQ(nr3.weight_set(), WeightSet::Nr3);
  EXPECT_EQ(nr3.input_queued(), 0u);
  EXPECT_EQ(nr3.output_queued(), 0u);
  EXPECT_EQ(nr3.frame_algorithm().model()->vad_gru.activation, Activation::Tanh);

  // A rate change rebuilds the reducers and re-announces the mode, reloading its set.
  log.clear();
  nr.set_sample_rate(48000);
  EXPECT_TRUE(log.contains("NR: switching from Off to Nr3"));
  EXPECT_EQ(nr.algorithms().stock->weight_set(), WeightSet::Nr3);

  nr.set_mode(NrMode::Nr2);
  EXPECT_EQ(nr.algorithms().stock->weight_set(), WeightSet::Nr2);
  EXPECT_EQ(nr.algorithms().stock->frame_algorithm().model()->vad_gru.activation, Activation::Relu);
}

TEST(NrBlock, WfmEmptyBlocksAndAbsentNr6PassThrough) {
  const NrMode modes[] = {NrMode::Off, NrMode::Nr1, NrMode::Nr2, NrMode::Nr3, NrMode::Nr6,
                          NrMode::MultibandExpander, NrMode::OmLsa};
  std::mt19937 rng(9);
  std::normal_distribution<double> noise(0, 0.2);
  std::vector<Sample> input(1024);
  for (auto& s : input) s = {noise(rng), noise(rng)};
  for (const NrMode mode : modes) {
    SCOPED_TRACE(fmt::format("{}", mode));
    NrBlock nr;
    nr.set_mode(mode);
    nr.process(std::span<Sample>{});
    nr.set_wfm(true);
    auto block = input;
    nr.process(block);
    EXPECT_EQ(block, input);
    if (mode == NrMode::Nr6 && !nr.algorithms().ssb->has_model()) {
      nr.set_wfm(false);
      nr.process(block);
      EXPECT_EQ(block, input);
    }
  }
}

// The receive chain carries the block in its slot after the AGC; in WFM it is bypassed.
TEST(NrBlock, SitsInTheReceiveChain) {
  for (const Mode mode : {Mode::USB, Mode::WFM}) {
    SCOPED_TRACE(fmt::format("{}", mode));
    const std::uint32_t rate = mode == Mode::WFM ? 192000 : 48000;
    RxDsp off(mode, rate, 1024), nr1(mode, rate, 1024);
    ASSERT_EQ(off.chain().stages[7].get(), find_stage<NrBlock>(off.chain()));
    find_stage<NrBlock>(nr1.chain())->set_mode(NrMode::Nr1);
    std::mt19937 rng(2);
    std::normal_distribution<double> g(0, 0.01);
    double differs = 0;
    for (int b = 0; b < 20; ++b) {
      std::vector<Sample> in(1024);
      for (auto& s : in) s = {g(rng), g(rng)};
      auto a = in;
      const std::size_t n = off.process(a);
      ASSERT_EQ(nr1.process(in), n);
      for (std::size_t i = 0; i < n; ++i) differs = std::max(differs, std::abs(a[i] - in[i]));
    }
    if (mode == Mode::WFM) {
      EXPECT_EQ(differs, 0.0);
    } else {
      EXPECT_GT(differs, 1e-6);
    }
  }
}

// A receive chain's first blocks are silent (its filters' delay): spectral subtraction must
// still learn the noise that follows, or it never subtracts anything.
TEST(NrBlock, SpectralSubtractionLearnsTheNoiseAfterASilentStart) {
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0, 0.1);
  std::vector<double> x(48000, 0.0);
  for (std::size_t i = 4096; i < x.size(); ++i) x[i] = g(rng);
  NrBlock nr;
  nr.set_mode(NrMode::Nr1);
  nr.set_reduction(4.0);
  const auto y = run(nr, x);
  const double in = testing::rms(std::span(x).last(8192));
  const double out = testing::rms(std::span(y).last(8192));
  EXPECT_LT(out, in * 0.5) << "a steady noise is cut by more than 6 dB";
}

TEST(NrBlock, OmLsaStrengthChangesKeepItsStatistics) {
  NrBlock nr;
  nr.set_mode(NrMode::OmLsa);
  std::mt19937 rng(4);
  std::normal_distribution<double> g(0, 0.1);
  std::vector<double> x(48000);
  for (auto& v : x) v = g(rng);
  const auto before = run(nr, std::vector<double>(x.begin(), x.begin() + 24576));
  nr.set_strength(1.6f);
  EXPECT_EQ(nr.algorithms().omlsa.strength_index(), 2);
  nr.set_mode(NrMode::Nr1);
  nr.set_mode(NrMode::OmLsa);  // mode changes leave OM-LSA alone too
  const auto after = run(nr, std::vector<double>(x.begin() + 24576, x.end()));
  // No restart: no 511-sample silence, and the stronger setting suppresses the noise more.
  EXPECT_GT(std::abs(after[10]), 0.0);
  const double level_before = testing::rms(std::span(before).last(8192));
  const double level_after = testing::rms(std::span(after).last(8192));
  EXPECT_LT(level_after, level_before * 0.8);
}

// Steady noise is suppressed by the same amount before and after its level rises by
// 10 dB: the noise estimate takes the new level within a second instead of treating it
// as speech.
TEST(NrBlock, OmLsaFollowsARiseOfTheNoise) {
  NrBlock nr;
  nr.set_mode(NrMode::OmLsa);
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0, 1);
  constexpr std::size_t second = 48000;
  std::vector<double> x(6 * second);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = (i < 3 * second ? 0.01 : 0.0316) * g(rng);
  const auto y = run(nr, x);
  // Output over input in dB for one stretch (the output lags by 511 samples).
  auto suppression_db = [&](std::size_t from, std::size_t to) {
    const std::span<const double> in(x.data() + from, to - from), out(y.data() + from + 511, to - from);
    return 20 * std::log10(testing::rms(out) / testing::rms(in));
  };
  const double before = suppression_db(2 * second, 3 * second - 511);
  const double after = suppression_db(4 * second, 5 * second);
  EXPECT_LT(before, -12.0);
  EXPECT_NEAR(after, before, 1.5);
}

}  // namespace
}  // namespace corvat::dsp::nr_block_test
