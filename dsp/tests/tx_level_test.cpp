#include "corvat/dsp/tx_level.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

namespace corvat::dsp::tx_level_test {
namespace {

constexpr std::uint32_t rate = 48000;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

double db(double linear) { return 20.0 * std::log10(linear); }
double lin(double decibels) { return std::pow(10.0, decibels / 20.0); }

// Feeds `seconds` of a steady level `a` (alternating sign, so the envelope is exactly a)
// through the stage in 480-sample blocks.
void feed_level(DspStage& stage, double a, double seconds) {
  std::vector<Sample> block(480);
  for (int b = 0; b < static_cast<int>(std::lround(seconds * 100)); ++b) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = Sample(i % 2 ? a : -a, 0);
    stage.process(block);
  }
}

TEST(PowerMeter, MeanFollowsWithTheTimeConstantPeakHoldsTheLargest) {
  AlcMeter meter(rate);
  std::vector<Sample> block(4800, Sample(0.5, 0));  // 100 ms at power 0.25
  block[10] = Sample(0.6, 0.8);                     // power 1
  meter.process(block);
  EXPECT_NEAR(meter.mean_power(), 0.25 * (1 - std::exp(-1.0)), 1e-3);
  EXPECT_DOUBLE_EQ(meter.peak_power(), 1.0);
  std::vector<Sample> quiet(4800);
  meter.process(quiet);
  EXPECT_NEAR(meter.peak_power(), std::exp(-1.0), 1e-3) << "the peak decays over 100 ms";
  meter.process(std::span<Sample>{});
  EXPECT_NEAR(meter.peak_power(), std::exp(-1.0), 1e-3) << "an empty block changes nothing";
  meter.reset();
  EXPECT_EQ(meter.mean_power(), 0);
  EXPECT_EQ(meter.peak_power(), 0);
  EXPECT_EQ(meter.name(), "AlcMeter");
  EXPECT_EQ(MicMeter(rate).name(), "MicMeter");
}

TEST(Compressor, GainCurveWithMakeUp) {
  // -10 dB threshold, ratio 2, make-up +10 dB: full scale leaves at +5 dB, quiet input at +10.
  struct Case {
    double in_db, out_db;
  } cases[] = {{0, 5}, {-10, 0}, {-30, -20}, {-60, -50}};
  for (const auto& c : cases) {
    Compressor comp(rate);
    comp.set_enabled(true);
    std::vector<Sample> block(4800, Sample(lin(c.in_db), 0));  // 100 ms: settled
    comp.process(block);
    EXPECT_NEAR(db(std::abs(block.back())), c.out_db, 0.01) << c.in_db;
  }
}

// The compressor's gain is kept across transmissions, as the leveler's is; off returns it to
// unity.
TEST(Compressor, KeepsItsGainAcrossTransmissions) {
  Compressor comp(rate);
  comp.set_enabled(true);
  std::vector<Sample> block(4800, Sample(0.9, 0));
  comp.process(block);
  const double gain = comp.gain();
  ASSERT_LT(gain, 0.9);
  comp.reset();
  EXPECT_EQ(comp.gain(), gain);
  comp.set_enabled(false);
  EXPECT_EQ(comp.gain(), 1.0);
}

TEST(Compressor, SettingsAreBounded) {
  Compressor comp(rate);
  comp.set_ratio(0.5);
  EXPECT_EQ(comp.ratio(), 1.0);
  comp.set_ratio(nan);
  EXPECT_EQ(comp.ratio(), 1.0);
  comp.set_threshold_db(-400);
  EXPECT_EQ(comp.threshold_db(), Compressor::min_threshold_db);
  EXPECT_NEAR(comp.makeup(), 1000.0, 1e-9);
  comp.set_threshold_db(+40);
  EXPECT_EQ(comp.threshold_db(), 0.0);
  EXPECT_EQ(comp.makeup(), 1.0);
  comp.set_threshold_db(nan);
  EXPECT_EQ(comp.threshold_db(), 0.0);

  // An infinite ratio is a limiter at the threshold (then raised by the make-up).
  comp.set_threshold_db(-20);
  comp.set_ratio(inf);
  comp.set_enabled(true);
  std::vector<Sample> block(4800, Sample(0.9, 0));
  comp.process(block);
  EXPECT_NEAR(std::abs(block.back()), 1.0, 1e-6);
  comp.set_enabled(false);
  EXPECT_EQ(comp.gain(), 1.0);
}

TEST(MicAutoGain, RisesSlowlyTowardTargetStopsAtMaxAndHoldsBelowTheGate) {
  MicAutoGain agc(rate);
  agc.set_enabled(true);
  // -32 dBFS wants +20 dB (x10): a 1 s time constant covers 63 % of the way in 1 s.
  feed_level(agc, lin(-32), 1.0);
  EXPECT_NEAR(agc.gain(), 1 + 9 * (1 - std::exp(-1.0)), 0.1);
  feed_level(agc, lin(-32), 7.0);
  EXPECT_NEAR(db(agc.gain()), 20.0, 0.05);

  // Quieter input above the gate: +26 dB toward -12 dBFS, never beyond +30 dB.
  feed_level(agc, lin(-38), 10.0);
  EXPECT_NEAR(db(agc.gain()), 26.0, 0.05);
  EXPECT_LE(agc.gain(), MicAutoGain::max_gain);

  // A loud burst pulls the gain down within milliseconds.
  feed_level(agc, lin(-6), 0.05);
  EXPECT_NEAR(db(agc.gain()), -6.0, 0.1);

  // Below the gate (-40 dBFS) the gain is held once the envelope has fallen through it.
  feed_level(agc, lin(-46), 1.0);
  const double at_gate = agc.gain();
  feed_level(agc, lin(-46), 3.0);
  EXPECT_DOUBLE_EQ(agc.gain(), at_gate);

  agc.set_enabled(false);
  EXPECT_EQ(agc.gain(), 1.0);
}

TEST(Vox, ActiveAboveThresholdAndForTheHangTime) {
  Vox vox(rate);
  std::vector<Sample> loud(480, Sample(0.1, 0));
  vox.process(loud);
  EXPECT_FALSE(vox.active()) << "disabled";
  vox.set_enabled(true);
  vox.process(loud);  // 10 ms: the 5 ms envelope is well above -30 dB
  EXPECT_TRUE(vox.active());

  // After the signal stops, the envelope decays below -30 dB in ~57 ms (50 ms release), then
  // the 500 ms hang runs.
  std::vector<Sample> silence(48, Sample{});  // 1 ms blocks
  int ms = 0;
  while (vox.active() && ms < 2000) {
    vox.process(silence);
    ++ms;
  }
  EXPECT_GE(ms, 550);
  EXPECT_LE(ms, 570);

  vox.set_hang_ms(-5);
  EXPECT_EQ(vox.hang_samples(), 0u);
  vox.set_hang_ms(1e300);
  EXPECT_EQ(vox.hang_samples(), static_cast<std::uint64_t>(Vox::max_hang_ms * 48));
  vox.set_hang_ms(nan);
  EXPECT_EQ(vox.hang_samples(), static_cast<std::uint64_t>(Vox::max_hang_ms * 48));
  vox.set_threshold_db(-inf);
  EXPECT_NEAR(vox.threshold(), 1e-10, 1e-16);
  vox.process(loud);
  vox.set_enabled(false);
  EXPECT_FALSE(vox.active()) << "off drops the detection";
}

TEST(Leveler, LevelsTowardTargetWithinMaxGain) {
  Leveler lev(rate);
  lev.set_enabled(true);
  feed_level(lev, lin(-24), 5.0);
  EXPECT_NEAR(db(lev.gain()), 6.0, 0.05) << "-24 dB toward -18 dB";
  feed_level(lev, lin(-40), 5.0);
  EXPECT_NEAR(db(lev.gain()), 12.0, 0.01) << "limited to +12 dB";
}

// A transmission opens at the leveler's target, never above it, however loud the voice comes
// and whatever gain the last transmission left; the gain is kept from one transmission to the
// next (a voice that keeps its level keeps its gain), and only switching the stage off
// returns it to unity.
TEST(Leveler, OpensEveryTransmissionWithoutOvershootAndKeepsItsGain) {
  struct Case {
    const char* what;
    double first, later;  // the two transmissions' levels
  } cases[] = {
      {"loud, then loud", 0.5, 0.5},
      {"quiet, then quiet", 0.125, 0.125},
      {"quiet, then loud", 0.125, 0.5},
      {"loud, then quiet", 0.5, 0.125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Leveler lev(rate);
    lev.set_enabled(true);
    double gain_before = 0;
    for (const double level : {c.first, c.later}) {
      lev.reset();  // a new transmission
      if (gain_before > 0) {
        EXPECT_EQ(lev.gain(), gain_before) << "the gain is kept";
      }
      // A one-sided tone, as the leveler sees the voice: its magnitude is the level.
      std::vector<Sample> block(1024);
      double peak = 0;
      for (int b = 0; b < 100; ++b) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::polar(level, 0.09 * static_cast<double>(b * 1024 + i));
        lev.process(block);
        for (const auto& x : block) peak = std::max(peak, std::abs(x));
      }
      EXPECT_LE(peak, lev.target() * (1 + 1e-9)) << "never above the target";
      gain_before = lev.gain();
    }
    EXPECT_NEAR(lev.gain(), std::min(lev.target() / c.later, lev.max_gain()), 0.01);
  }
  Leveler lev(rate);
  lev.set_enabled(true);
  feed_level(lev, 0.5, 1.0);
  lev.set_enabled(false);
  EXPECT_EQ(lev.gain(), 1.0) << "off returns the gain to unity";
}

TEST(Leveler, MaxGainSettings) {
  struct Case {
    double db;
    bool accepted;
    double max_gain;
  } cases[] = {
      {12, true, lin(12)},
      {-200, true, 1e-10},
      {-200.5, false, lin(12)},  // the gain clamp would lose its order
      {-1e9, false, lin(12)},
      {nan, false, lin(12)},
      {-inf, false, lin(12)},
      {inf, false, lin(12)},
      {400, true, lin(Leveler::max_gain_db)},
  };
  for (const auto& c : cases) {
    Leveler lev(rate);
    lev.set_max_gain_db(12);
    EXPECT_EQ(lev.set_max_gain_db(c.db), c.accepted) << c.db;
    EXPECT_NEAR(lev.max_gain(), c.max_gain, c.max_gain * 1e-9) << c.db;
    EXPECT_GE(lev.max_gain(), Leveler::min_gain);
  }

  // At the lowest max gain the stage still produces finite output.
  Leveler lev(rate);
  lev.set_enabled(true);
  ASSERT_TRUE(lev.set_max_gain_db(-200));
  std::vector<Sample> block(4800, Sample(0.5, 0));
  lev.process(block);
  EXPECT_TRUE(std::isfinite(block.back().real()));
  EXPECT_LE(std::abs(block.back()), 0.5);

  lev.set_target_db(nan);
  EXPECT_NEAR(lev.target(), lin(-18), 1e-12);
  lev.set_target_db(30);
  EXPECT_EQ(lev.target(), 1.0);
}

TEST(Eq, PeakingSectionsBoostTheirBandAndPassFlatAtZero) {
  Eq eq(rate);
  eq.set_enabled(true);
  std::vector<Sample> tone(9600), out;
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = Sample(0.1 * std::sin(2 * std::numbers::pi * 1500 * i / rate), 0);
  out = tone;
  eq.process(out);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i].real(), tone[i].real(), 1e-15);

  eq.set_gains(0, 6, nan);  // a non-finite gain keeps the band's old setting
  out = tone;
  eq.process(out);
  double peak = 0;
  for (std::size_t i = out.size() / 2; i < out.size(); ++i) peak = std::max(peak, std::abs(out[i].real()));
  EXPECT_NEAR(db(peak / 0.1), 6.0, 0.2);

  eq.set_gains(1e6, -1e6, 0);  // clamped: the sections stay finite
  out = tone;
  eq.process(out);
  for (const auto& x : out) ASSERT_TRUE(std::isfinite(x.real()));
}

}  // namespace
}  // namespace corvat::dsp::tx_level_test
