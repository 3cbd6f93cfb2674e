/*
 * Checks the receive-audio stages on synthetic 48 kHz blocks: squelch, equaliser, superhet
 * emulation and the tone-removing Anf. A test builds a fresh stage, configures it through its
 * setters, then hands it blocks that process() overwrites in place, so a copy of the input is kept
 * where the two are compared. Bypassed stages are held to exact equality, while filtering and
 * ramps get tolerances. State carries over from call to call within a stage, so the order of the
 * calls is part of what is checked.
 */
#include "corvat/dsp/rx_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "corvat/testing/signal_analysis.hpp"

namespace corvat::dsp::rx_audio_test {
namespace {

constexpr double pi = std::numbers::pi;

// Puts the sine in the real part only and leaves the imaginary part 0. `start` offsets the sample
// index, so successive blocks can continue one waveform.
std::vector<Sample> tone(std::size_t n, double hz, double amplitude, double rate = 48000, std::size_t start = 0) {
  std::vector<Sample> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = Sample(amplitude * std::sin(2 * pi * hz * static_cast<double>(start + i) / rate), 0);
  }
  return v;
}

TEST(Squelch, InactiveSettingsPassAudioUnchanged) {
  struct Case {
    const char* what;
    bool enabled;
    double level;
    bool active_mode;
  } cases[] = {{"level 0", true, 0, true}, {"data mode", true, 0.9, false}, {"disabled", false, 0.9, true}};
  for (const auto& c : cases) {
    Squelch sq(48000);
    sq.configure(false, c.active_mode);
    sq.set_enabled(c.enabled);
    sq.set_level(c.level);
    auto block = tone(480, 1000, 1e-6);  // far below any threshold
    const auto copy = block;
    for (int i = 0; i < 100; ++i) {
      // process() works in place, so every pass starts from the clean copy. 100 blocks of 10 ms
      // make 1 s, longer than the 240 ms hang measured in FM below, which gives an acting squelch
      // time to close.
      block = copy;
      sq.process(block);
    }
    EXPECT_EQ(block, copy) << c.what;
  }
}

TEST(Squelch, FmHangThenSixMillisecondRampToSilence) {
  Squelch sq(48000);
  sq.configure(true, true);
  sq.set_enabled(true);
  sq.set_level(0.5);  // opens below a noise ratio of 0.54, stays open below 0.621
  std::vector<Sample> block(480);
  auto run = [&](double ratio) {
    sq.set_fm_noise_ratio(ratio);
    block.assign(480, Sample(0.5, 0.25));
    sq.process(block);
  };
  run(0.3);
  EXPECT_TRUE(sq.is_open());
  run(0.6);  // between the two thresholds: stays open, hang restarted
  EXPECT_TRUE(sq.is_open());

  // Noise from here on: 24 blocks (240 ms) untouched, the hang runs out in the 25th.
  for (int k = 0; k < 24; ++k) {
    run(0.9);
    ASSERT_EQ(block[479], Sample(0.5, 0.25)) << k;
  }
  run(0.9);
  EXPECT_FALSE(sq.is_open());
  // The ramp starts with this block's first sample and falls by 1/288 per sample, 288 samples
  // being 6 ms at 48 kHz: sample 143 has gain 1 - 144/288 = 0.5 and sample 287 reaches 0.
  EXPECT_NEAR(block[0].real(), 0.5 * (1 - 1.0 / 288), 1e-12);
  EXPECT_NEAR(block[143].real(), 0.25, 1e-12);  // halfway down 3 ms later
  EXPECT_LT(std::abs(block[287]), 1e-12);
  for (std::size_t i = 288; i < 480; ++i) ASSERT_EQ(block[i], Sample{}) << i;
  run(0.9);
  for (auto x : block) ASSERT_EQ(x, Sample{});

  // Closed, it needs the lower threshold to open again.
  run(0.6);
  EXPECT_FALSE(sq.is_open());
  // 0.5 is under the 0.54 needed to open; 0.6 was only under the 0.621 that keeps an open squelch
  // open.
  run(0.5);
  EXPECT_TRUE(sq.is_open());
  EXPECT_NEAR(block[287].real(), 0.5, 1e-12);  // ramped back up over 6 ms
}

TEST(Squelch, LevelSetsTheThresholdInDecibels) {
  // Level 0.5: opens above -60 dB RMS.
  struct Case {
    double rms_db;
    bool open;
  } cases[] = {{-50, true}, {-70, false}};
  for (const auto& c : cases) {
    Squelch sq(48000);
    sq.configure(false, true);
    sq.set_enabled(true);
    sq.set_level(0.5);
    // A real sine's RMS is its amplitude divided by the square root of 2, hence the factor: -50 dB
    // gives about 0.00447.
    const double amplitude = std::pow(10, c.rms_db / 20) * std::sqrt(2.0);
    for (int k = 0; k < 200; ++k) {
      auto block = tone(480, 1000, amplitude, 48000, 480 * static_cast<std::size_t>(k));
      sq.process(block);
    }
    EXPECT_EQ(sq.is_open(), c.open) << c.rms_db;
  }
}

TEST(RxEq, FlatIsTransparentAndWfmEqualisesBothChannels) {
  RxEq eq(48000);
  eq.set_enabled(true);
  auto block = tone(4800, 1000, 0.5);
  for (auto& x : block) x.imag(x.real());
  const auto copy = block;
  eq.process(block);
  for (std::size_t i = 0; i < block.size(); ++i) ASSERT_NEAR(std::abs(block[i] - copy[i]), 0, 1e-12);

  eq.set_wfm(true);
  eq.set_gains(0, 6, 0);
  block = copy;
  eq.process(block);
  // Skips the first 50 ms so that the filters' start-up does not enter the measured level.
  const auto re = testing::real_parts(std::span<const Sample>(block).subspan(2400));
  const auto im = testing::imag_parts(std::span<const Sample>(block).subspan(2400));
  const double in_db = testing::level_db(testing::real_parts(copy));
  EXPECT_NEAR(testing::level_db(re) - in_db, 6, 0.3);
  EXPECT_NEAR(testing::level_db(im) - in_db, 6, 0.3);

  eq.set_gains(NAN, 0, 0);  // refused
  eq.set_gains(1e9, -1e9, 0);  // clamped, still finite
  block = copy;
  eq.process(block);
  for (auto x : block) ASSERT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag()));
}

TEST(SuperhetEmulator, FadesOutWithinFiveMillisecondsThenCostsNothing) {
  SuperhetEmulator sh(48000);
  sh.set_enabled(true);
  auto block = tone(4800, 700, 0.2);
  sh.process(block);
  EXPECT_GT(sh.mix(), 0.99);

  sh.set_strength(0);
  block = tone(240, 700, 0.2);  // 5 ms
  sh.process(block);
  // Exactly 0, not merely small: the next block has to come out bit for bit unchanged.
  EXPECT_EQ(sh.mix(), 0);
  block = tone(480, 700, 0.2);
  const auto copy = block;
  sh.process(block);
  EXPECT_EQ(block, copy);

  // In WFM it never acts.
  sh.set_strength(1);
  sh.set_wfm(true);
  sh.process(block);
  EXPECT_EQ(block, copy);
}

TEST(Anf, RemovesASteadyToneOnlyWhenEnabledAndNotInWfm) {
  Anf anf;
  auto block = tone(48000, 1000, 0.3);
  const auto copy = block;
  anf.process(block);
  EXPECT_EQ(block, copy);

  anf.set_enabled(true);
  anf.process(block);
  const double first = testing::level_db(testing::real_parts(std::span<const Sample>(block).first(4800)));
  // The first and last 100 ms of the same second are compared, because the tone is suppressed
  // progressively as the stage adapts.
  const double last = testing::level_db(testing::real_parts(std::span<const Sample>(block).last(4800)));
  EXPECT_LT(last, first - 10);
  EXPECT_LT(last - testing::level_db(testing::real_parts(copy)), -12);

  anf.set_wfm(true);
  block = copy;
  anf.process(block);
  EXPECT_EQ(block, copy);
}

}  // namespace
}  // namespace corvat::dsp::rx_audio_test
