#include "corvat/dsp/agc.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <random>
#include <vector>

namespace corvat::dsp::agc_test {
namespace {

constexpr std::uint32_t rate = 48000;

// Runs the AGC over `seconds` of a constant-amplitude signal; returns the largest output.
double run(Agc& agc, double amplitude, double seconds) {
  std::vector<Sample> block(480);
  double peak = 0;
  for (int b = 0; b < static_cast<int>(seconds * 100); ++b) {
    std::fill(block.begin(), block.end(), Sample(amplitude, 0));
    agc.process(block);
    for (auto x : block) peak = std::max(peak, std::abs(x));
  }
  return peak;
}

TEST(Agc, TimingTablesByModeVoiceAndCw) {
  struct Case {
    AgcMode mode;
    bool cw;
    double hang, decay, attack;
  } cases[] = {
      {AgcMode::Fixed, false, 0, 0, 0},       {AgcMode::Long, false, 0.75, 2.0, 2.0},
      {AgcMode::Slow, false, 0.5, 0.5, 0.5},  {AgcMode::Medium, false, 0.25, 0.25, 0.25},
      {AgcMode::Fast, false, 0.1, 0.05, 0.05}, {AgcMode::Fixed, true, 0, 0, 0},
      {AgcMode::Long, true, 1.0, 1.0, 0.002}, {AgcMode::Slow, true, 0.75, 0.75, 0.002},
      {AgcMode::Medium, true, 0.5, 0.5, 0.002}, {AgcMode::Fast, true, 0.25, 0.25, 0.002},
  };
  for (const auto& c : cases) {
    Agc agc(rate);
    agc.set_cw_mode(c.cw);
    agc.set_mode(c.mode);
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.mode) << (c.cw ? " CW" : " voice"));
    EXPECT_NEAR(agc.attack_samples(), c.attack * rate, 1e-9);
    EXPECT_NEAR(agc.decay_samples(), c.decay * rate, 1e-9);
    EXPECT_EQ(agc.hang_samples(), static_cast<std::uint64_t>(std::floor(c.hang * rate)));
  }
}

TEST(Agc, FixedGainKeepsTheLookaheadDelay) {
  Agc agc(rate);
  agc.set_mode(AgcMode::Fixed);
  agc.set_fixed_gain_db(20 * std::log10(2.0));
  std::vector<Sample> block(2000);
  block[0] = Sample(0.25, -0.5);
  agc.process(block);
  EXPECT_EQ(agc.lookahead_len(), 960u);  // 20 ms
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (i == 960) {
      EXPECT_NEAR(block[i].real(), 0.5, 1e-12);
      EXPECT_NEAR(block[i].imag(), -1.0, 1e-12);
    } else {
      EXPECT_EQ(block[i], Sample{}) << i;
    }
  }
}

TEST(Agc, EnteringFixedFreezesTheGainReachedAtLeastUnity) {
  struct Case {
    double amplitude;  // the signal that brings the gain to about target / amplitude
    double frozen;
  } cases[] = {{0.251188643150958 / 0.5, 1.0}, {0.251188643150958 / 20, 20}};
  for (const auto& c : cases) {
    Agc agc(rate);
    run(agc, c.amplitude, 4);
    agc.set_mode(AgcMode::Fixed);
    EXPECT_NEAR(agc.fixed_gain(), c.frozen, c.frozen * 0.01);
  }
}

TEST(Agc, LookaheadBoundsAndCwTiming) {
  Agc agc(rate);
  agc.set_lookahead_ms(300);
  EXPECT_EQ(agc.lookahead_s(), 0.25);
  EXPECT_EQ(agc.lookahead_len(), 12000u);
  agc.set_lookahead_ms(std::nan(""));
  EXPECT_EQ(agc.lookahead_s(), 0.25);

  agc.set_lookahead_ms(10);
  agc.set_cw_mode(true);
  EXPECT_EQ(agc.lookahead_len(), 0u);
  EXPECT_NEAR(agc.attack_samples(), 0.002 * rate, 1e-9);
  agc.set_cw_mode(false);
  EXPECT_EQ(agc.lookahead_len(), 480u);
  EXPECT_NEAR(agc.attack_samples(), 0.25 * rate, 1e-9);

  // No look-ahead: an impulse passes at once.
  agc.set_lookahead_ms(0);
  std::vector<Sample> block(4);
  block[0] = Sample(0.1, 0);
  agc.process(block);
  EXPECT_GT(block[0].real(), 0);
}

TEST(Agc, LookaheadCatchesAStepWithoutOvershoot) {
  Agc agc(rate);
  run(agc, 1e-4, 1);  // quiet: the gain climbs toward its ceiling
  EXPECT_GT(agc.gain(), 100);
  const double peak = run(agc, 0.5, 0.5);
  // The gain was down before the step left the delay line.
  EXPECT_LT(peak, 0.251188643150958 * 1.01);
  EXPECT_NEAR(agc.gain(), 0.251188643150958 / 0.5, 1e-3);
}

TEST(Agc, CwAttackFallsWithTheAttackTimeThenHangsThenDecays) {
  Agc agc(rate);
  agc.set_cw_mode(true);  // Medium CW: attack 2 ms, hang 0.5 s, decay 0.5 s
  std::vector<Sample> one(1, Sample(0.5, 0));
  agc.process(one);  // gain starts at 1; desired is about 0.5
  const double desired = 0.251188643150958 / 0.5;
  const double coef = 1 - std::exp(-1 / (0.002 * rate));
  EXPECT_NEAR(agc.gain(), 1 + (desired - 1) * coef, 1e-12);
  run(agc, 0.5, 0.1);
  EXPECT_NEAR(agc.gain(), desired, 1e-3);

  // Signal gone: the gain holds for the hang (0.5 s), then rises.
  run(agc, 0, 0.45);
  EXPECT_NEAR(agc.gain(), desired, 1e-3);
  run(agc, 0, 0.1);
  EXPECT_GT(agc.gain(), desired * 1.01);
}

// Audio that overran the AGC's gain: a look-ahead too short for the onset (or none), or a
// release so fast that the gain follows the waveform. The output stays at or below full
// scale whatever arrives.
TEST(Agc, OutputNeverExceedsFullScale) {
  constexpr double target = 0.251188643150958;
  struct Case {
    const char* what;
    double lookahead_ms;
    std::optional<double> decay_ms;  // else the mode's own
    double loud;                     // after 1 s of weak noise, so the gain has climbed
    bool impulse;                    // one sample of it, else a 1 kHz tone
    double at_most;
  } cases[] = {
      {"impulse, no look-ahead", 0, {}, 1.0, true, 1.0},
      {"strong carrier, default look-ahead", 20, {}, 100.0, false, 1.0},
      {"strong carrier, no look-ahead", 0, {}, 100.0, false, 1.0},
      {"tone, no look-ahead", 0, {}, 0.5, false, 1.0},
      // A 0 ms release still holds the peak over an audio cycle: the tone sits at the target.
      {"tone, release 0 ms", 20, 0.0, 0.5, false, target * 1.05},
      {"tone, release -5 ms", 20, -5.0, 0.5, false, target * 1.05},
      {"tone, release 0 ms, no look-ahead", 0, 0.0, 0.5, false, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Agc agc(rate);
    agc.set_mode(AgcMode::Medium);  // loads the table times
    agc.set_lookahead_ms(c.lookahead_ms);
    if (c.decay_ms) agc.set_decay_ms(*c.decay_ms);
    std::vector<Sample> block(480);
    std::uint32_t seed = 1;
    double peak = 0;
    for (std::size_t b = 0; b < 300; ++b) {  // 3 s: 1 s of noise, then the signal
      for (std::size_t k = 0; k < block.size(); ++k) {
        const std::size_t n = b * block.size() + k;
        seed = seed * 1664525u + 1013904223u;
        double x = 1e-4 * (static_cast<double>(seed >> 8) / 8388608.0 - 1.0);
        if (n >= rate) {
          x += c.impulse ? (n == rate ? c.loud : 0.0) : c.loud * std::sin(2 * M_PI * 1000 * n / rate);
        }
        block[k] = Sample(x, 0);
      }
      agc.process(block);
      for (auto x : block) peak = std::max(peak, std::abs(x));
    }
    EXPECT_LE(peak, c.at_most * (1 + 1e-12));  // full scale, to rounding
    EXPECT_GT(peak, 0.1);  // the signal did come through
  }
}

// The gain works a chunk of samples at a time and moves the look-ahead line in runs: blocks
// of any length, across chunks and the line's end, give the output of one long block.
TEST(Agc, BlocksOfAnyLengthGiveTheSameOutput) {
  std::mt19937 rng(5);
  std::normal_distribution<double> g(0, 0.01);
  std::vector<Sample> input(6000);
  for (std::size_t i = 0; i < input.size(); ++i) {
    const double burst = (i / 700) % 2 == 1 ? 0.8 : 0.0;  // strong bursts over weak noise
    input[i] = Sample(g(rng) + burst * std::sin(0.05 * static_cast<double>(i)), g(rng));
  }
  for (const double lookahead_ms : {20.0, 1.0, 0.0}) {
    SCOPED_TRACE(lookahead_ms);
    Agc whole(rate), pieces(rate);
    whole.set_lookahead_ms(lookahead_ms);
    pieces.set_lookahead_ms(lookahead_ms);
    auto a = input;
    whole.process(a);
    auto b = input;
    std::size_t at = 0;
    for (std::size_t len : {1u, 127u, 128u, 129u, 47u, 1000u, 4568u}) {
      pieces.process(std::span(b).subspan(at, len));
      at += len;
    }
    ASSERT_EQ(at, input.size());
    for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
  }
}

TEST(Agc, SettingsRefuseNonFiniteValues) {
  Agc agc(rate);
  agc.set_decay_ms(std::nan(""));
  agc.set_decay_ms(INFINITY);
  agc.set_target_db(std::nan(""));
  agc.set_fixed_gain_db(INFINITY);
  EXPECT_NEAR(agc.fixed_gain(), 1e10, 1);
  agc.set_mode(AgcMode::Fixed);
  std::vector<Sample> block(1000, Sample(1, 0));
  agc.process(block);
  agc.set_mode(AgcMode::Fast);
  agc.set_decay_ms(-5);
  agc.set_target_db(-INFINITY);
  block.assign(1000, Sample(0.5, 0));
  agc.process(block);
  for (auto x : block) ASSERT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag()));
  EXPECT_TRUE(std::isfinite(agc.gain()));
}

}  // namespace
}  // namespace corvat::dsp::agc_test
