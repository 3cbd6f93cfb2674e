/*
 * Feeds synthetic baseband, written as functions of time, through a demodulator and measures the
 * audio that comes out. `demodulate` drives the blocks and collects the output, while the
 * demodulator keeps its state from call to call, so a test can read its loop frequency, stereo
 * blend or noise level afterwards or go on with a second signal. Most tone measurements skip the
 * start of the output, where loops and filters are still settling. Output samples are complex:
 * wide FM carries the stereo difference in the imaginary part, and the mono audio checked here
 * leaves it at zero.
 */
#include "corvat/dsp/demodulator.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <random>

#include "corvat/testing/signal_analysis.hpp"
#include "signals.hpp"

namespace corvat::dsp::demodulator_test {
namespace {

constexpr double pi = std::numbers::pi;

// Runs `seconds` of a synthetic baseband through a fresh demodulator in 1024-sample
// blocks; returns the output samples.
std::vector<Sample> demodulate(Demodulator& demod, double rate, double seconds,
                               const std::function<Sample(double)>& signal) {
  const auto n = static_cast<std::size_t>(seconds * rate);
  std::vector<Sample> out;
  std::vector<Sample> block(1024);
  // Only whole blocks are run, so the length rounds up: 1.5 s at 48000 is 72000 samples, which
  // takes 71 blocks and gives 72704. `signal` is called once per sample in order, which callers
  // with a counter or a random generator rely on.
  for (std::size_t at = 0; at < n; at += block.size()) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = signal(static_cast<double>(at + i) / rate);
    // `process` overwrites the block and leaves its size alone; only the first `m` samples are
    // output when the mode decimates.
    const std::size_t m = demod.output_len(block.size());
    demod.process(block);
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(m));
  }
  return out;
}

struct ToneCase {
  const char* what;
  Mode mode;
  std::function<Sample(double)> signal;
  double frequency;
  // A sine of amplitude a has an rms of a / sqrt(2): 0.7071 for a unit sideband tone, 0.3536 for
  // AM at index 0.5.
  double tone_rms;
  double min_snr_db;
};

TEST(Demodulator, EachModeGivesItsTone) {
  const double am_index = 0.5;
  // In the FM case the phase swings by deviation over tone frequency, 2.5 rad, so the frequency
  // peaks at 2500 Hz. With 5 kHz reading as 1.0, that is an amplitude of 0.5.
  const ToneCase cases[] = {
      {"USB, tone at +1 kHz", Mode::USB, [](double t) { return std::polar(1.0, 2 * pi * 1000 * t); }, 1000,
       std::sqrt(0.5), 80},
      {"LSB, tone at -1 kHz", Mode::LSB, [](double t) { return std::polar(1.0, -2 * pi * 1000 * t); }, 1000,
       std::sqrt(0.5), 80},
      {"CWU, carrier at 0 Hz", Mode::CWU, [](double) { return Sample(1, 0); }, 600, std::sqrt(0.5), 80},
      {"CWL, carrier at 0 Hz", Mode::CWL, [](double) { return Sample(1, 0); }, 600, std::sqrt(0.5), 80},
      {"AM, 50 % at 1 kHz", Mode::AM,
       [=](double t) { return std::polar(1 + am_index * std::cos(2 * pi * 1000 * t), 0.7); }, 1000,
       am_index / std::sqrt(2.0), 80},
      {"SAM, carrier 40 Hz off", Mode::SAM,
       [=](double t) { return std::polar(1 + am_index * std::cos(2 * pi * 1000 * t), 2 * pi * 40 * t + 1.0); },
       1000, am_index / std::sqrt(2.0), 40},
      {"FM, 2.5 kHz deviation at 1 kHz", Mode::FM,
       [](double t) { return std::polar(1.0, 2500.0 / 1000.0 * std::sin(2 * pi * 1000 * t)); }, 1000,
       0.5 / std::sqrt(2.0), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Demodulator demod(c.mode, 48000);
    const auto out = demodulate(demod, 48000, 1.5, c.signal);
    // Past the PLL's lock and the DC blockers' settling.
    const auto audio = testing::real_parts(std::span<const Sample>(out).subspan(24000));
    const auto a = testing::analyze_tone(audio, 48000);
    EXPECT_NEAR(a.frequency_hz, c.frequency, 0.5);
    // The tolerance is 3 % of the expected level, about 0.021 for the sideband tones.
    EXPECT_NEAR(a.tone_rms, c.tone_rms, 0.03 * c.tone_rms);
    EXPECT_GT(a.snr_db, c.min_snr_db);
    for (auto x : std::span<const Sample>(out).subspan(24000)) ASSERT_EQ(x.imag(), 0);
  }
}

TEST(Demodulator, SamLocksItsLoopToTheCarrierOffset) {
  Demodulator demod(Mode::SAM, 48000);
  demodulate(demod, 48000, 1.0, [](double t) { return std::polar(1.0, 2 * pi * 40 * t); });
  // The loop frequency is in radians per sample: 40 Hz at 48000 is 0.005236, and 1e-6 allows an
  // error of about 0.008 Hz.
  EXPECT_NEAR(demod.pll_freq(), 2 * pi * 40 / 48000, 1e-6);
}

TEST(Demodulator, TuneIsSilentAndSpecPassesIq) {
  Demodulator tune(Mode::TUNE, 48000), spec(Mode::SPEC, 48000);
  std::vector<Sample> block(64, Sample(0.3, -0.2));
  auto copy = block;
  spec.process(block);
  EXPECT_EQ(block, copy);
  tune.process(block);
  for (auto x : block) EXPECT_EQ(x, Sample{});
}

TEST(Demodulator, CwPitchFollowsItsMagnitudeAndRefusesNaN) {
  Demodulator demod(Mode::CWL, 48000);
  // The pitch keeps only the magnitude; the sign of the BFO comes from the mode, which is negative
  // for CWL.
  demod.set_cw_pitch(-700);
  EXPECT_EQ(demod.cw_pitch_hz(), 700);
  EXPECT_EQ(demod.bfo_hz(), -700);
  // NaN must leave the earlier pitch in place, since it would otherwise spoil the oscillator and
  // all audio after it.
  demod.set_cw_pitch(std::nan(""));
  EXPECT_EQ(demod.bfo_hz(), -700);
  const auto out = demodulate(demod, 48000, 0.5, [](double) { return Sample(1, 0); });
  EXPECT_NEAR(testing::analyze_tone(testing::real_parts(out), 48000).frequency_hz, 700, 0.5);
}

TEST(Demodulator, FmDcBlockAndNoiseMeasurement) {
  // A carrier that moves 5 kHz reads 1.0 and the DC blocker takes it away.
  Demodulator demod(Mode::FM, 48000);
  const auto out = demodulate(demod, 48000, 0.4, [](double t) {
    // The tone starts at phase 0, where the steady carrier already is, so the signal has a step in
    // frequency but no jump in phase.
    return t < 0.1 ? Sample(1.0, 0.0) : std::polar(1.0, 2 * pi * 5000 * (t - 0.1));
  });
  double peak = 0;
  for (auto x : out) peak = std::max(peak, x.real());
  EXPECT_GT(peak, 0.8);
  EXPECT_LT(peak, 1.1);  // the 63-tap low-pass rings a little on the step
  // By the last sample the blocker has had about 0.3 s to take the offset out.
  EXPECT_LT(std::abs(out.back().real()), 0.01);
  const double clean_noise = demod.noise_rms();

  // One 5 kHz off from the start is a DC the blocker starts on: no step comes out.
  Demodulator off(Mode::FM, 48000);
  const auto settled = demodulate(off, 48000, 0.1, [](double t) { return std::polar(1.0, 2 * pi * 5000 * t); });
  // The peak is taken from the very first sample, so a start-up step would show.
  double largest = 0;
  for (auto x : settled) largest = std::max(largest, std::abs(x.real()));
  EXPECT_LT(largest, 0.01);

  std::mt19937 rng(11);
  std::normal_distribution<double> g;
  Demodulator noisy(Mode::FM, 48000);
  demodulate(noisy, 48000, 0.2, [&](double) { return Sample(g(rng), g(rng)); });
  EXPECT_LT(clean_noise, 0.01);
  EXPECT_GT(noisy.noise_rms(), 1.0);
  EXPECT_GT(noisy.audio_rms(), noisy.noise_rms() * 0.5);

  // Empty blocks leave the measurements alone (no division by zero).
  noisy.process(std::span<Sample>{});
  EXPECT_TRUE(std::isfinite(noisy.noise_rms()));
}

// The pilot amplitude goes in through a shared pointer because the generator lets it change while
// running; here it stays fixed.
std::function<Sample(double)> stereo_fm(double rate, double left_hz, bool pilot) {
  return test_signals::stereo_fm(rate, left_hz, std::make_shared<double>(pilot ? 0.1 : 0.0));
}

TEST(Demodulator, WfmDecodesStereoAndDecimatesByFour) {
  const double rate = 192000;
  Demodulator demod(Mode::WFM, 192000);
  EXPECT_EQ(demod.output_len(1024), 256u);
  const auto out = demodulate(demod, rate, 2.0, stereo_fm(rate, 1000, true));
  // 2 s is 384000 samples, exactly 375 blocks of 1024, so nothing is rounded up and each block
  // yields 256.
  ASSERT_EQ(out.size(), 96000u);
  EXPECT_TRUE(demod.stereo_detected());
  EXPECT_NEAR(demod.stereo_blend(), 1.0, 0.01);

  std::vector<double> left, right;
  // The real part is the sum signal and the imaginary part the difference, so adding them gives
  // left and subtracting gives right. The first second is left out while the pilot detection and
  // the blend settle.
  for (auto x : std::span<const Sample>(out).subspan(48000)) {
    left.push_back(x.real() + x.imag());
    right.push_back(x.real() - x.imag());
  }
  const auto l = testing::analyze_tone(left, 48000);
  EXPECT_NEAR(l.frequency_hz, 1000, 0.5);
  // 0.9 x full deviation, through the 50 us de-emphasis at 1 kHz (-0.42 dB).
  EXPECT_NEAR(l.tone_rms, 0.9 / std::sqrt(2.0) * 0.9528, 0.02);
  EXPECT_GT(l.snr_db, 30);
  // Only the left channel carries the tone; what reaches the right must be at least 30 dB weaker.
  EXPECT_LT(testing::level_db(right) - testing::level_db(left), -30);
}

TEST(Demodulator, WfmWithoutPilotIsMono) {
  const double rate = 192000;
  Demodulator demod(Mode::WFM, 192000);
  const auto out = demodulate(demod, rate, 0.5, stereo_fm(rate, 1000, false));
  EXPECT_FALSE(demod.stereo_detected());
  EXPECT_EQ(demod.stereo_blend(), 0);
  // With the blend at exactly 0 no difference signal may remain, so the comparison is exact.
  for (auto x : out) ASSERT_EQ(x.imag(), 0);
  const auto a = testing::analyze_tone(testing::real_parts(std::span<const Sample>(out).subspan(8000)), 48000);
  EXPECT_NEAR(a.frequency_hz, 1000, 0.5);
}

}  // namespace
}  // namespace corvat::dsp::demodulator_test

namespace corvat::dsp::demodulator_test {
namespace {

// Stereo comes above a pilot level of 0.0175 and goes only below 0.011.
TEST(Demodulator, WfmStereoDetectionHasHysteresis) {
  struct Case {
    const char* what;
    // The detector's level is half this amplitude: 0.1 reads as 0.05, 0.028 as 0.014 and 0.018 as
    // 0.009. 0.014 lies between the two thresholds, so there the result depends on what came
    // before.
    double first_pilot;  // amplitude for 1 s, then
    double then_pilot;   // for 1 s more
    bool stereo;
  } cases[] = {
      {"level 0.014 never brings stereo", 0.028, 0.028, false},
      {"level 0.014 keeps stereo that came with 0.05", 0.1, 0.028, true},
      {"level 0.009 drops it", 0.1, 0.018, false},
  };
  const double rate = 192000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Demodulator demod(Mode::WFM, 192000);
    auto pilot = std::make_shared<double>(c.first_pilot);
    const auto signal = test_signals::stereo_fm(rate, 1000, pilot);
    // `demodulate` starts its own time at 0 on each call. This counter runs on through both calls
    // instead, so the pilot's phase does not jump where its amplitude changes.
    std::size_t t = 0;
    auto run = [&] {
      demodulate(demod, rate, 1.0, [&](double) { return signal(static_cast<double>(t++) / rate); });
    };
    run();
    *pilot = c.then_pilot;
    // The generator shares `pilot`, so the same demodulator now hears the new amplitude with its
    // detection state kept.
    run();
    EXPECT_EQ(demod.stereo_detected(), c.stereo);
    if (!c.stereo) {
      // The blend fades out rather than switching off, so a small remainder is allowed.
      EXPECT_LT(demod.stereo_blend(), 0.05);
    }
  }
}

}  // namespace
}  // namespace corvat::dsp::demodulator_test
