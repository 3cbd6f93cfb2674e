/*
 * Checks the spectral compressor in two ways: by reading the per-bin gain curve that configure()
 * derives from the anchors, and by streaming samples through process() and measuring what comes
 * out. Streaming tests configure the stage, enable it, and then use run(), which cuts the input
 * into uneven blocks. Output lags input by `latency` samples, so comparisons are either shifted by
 * that amount or taken late in a steady tone. Bad settings must be dropped or bounded before they
 * reach the gains.
 */
#include "corvat/dsp/stft_compressor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

namespace corvat::dsp::stft_compressor_test {
namespace {

using radio_messages::SpectralAnchor;
using radio_messages::SpectralCompressorSettings;

constexpr std::uint32_t rate = 48000;
constexpr std::size_t latency = StftCompressor::latency;

// Amplitude decibels to a linear factor: 20 dB gives 10, 6 dB about 1.995.
double lin(double db) { return std::pow(10.0, db / 20.0); }

// An anchor is frequency in Hz, compressor gain in dB, EQ gain in dB. The count records the list's
// full length, while entries beyond the fixed array are not stored, so a longer list cannot write
// past its end.
SpectralCompressorSettings settings_with(std::initializer_list<SpectralAnchor> anchors) {
  SpectralCompressorSettings s;
  s.anchor_count = static_cast<std::uint8_t>(anchors.size());
  std::size_t i = 0;
  for (const auto& a : anchors) {
    if (i < s.anchors.size()) s.anchors[i] = a;
    ++i;
  }
  return s;
}

// One-sided tone (complex exponential) of amplitude a.
std::vector<Sample> tone(double a, double hz, std::size_t len) {
  std::vector<Sample> x(len);
  for (std::size_t i = 0; i < len; ++i) x[i] = std::polar(a, 2 * std::numbers::pi * hz * static_cast<double>(i) / rate);
  return x;
}

// Runs the stage over x in ragged blocks (the stream must not care how it is cut).
std::vector<Sample> run(StftCompressor& sc, std::vector<Sample> x) {
  // Sizes repeat in this order and the last block is cut to what remains. x is taken by value, so
  // the caller's input stays available for comparison.
  const std::size_t sizes[] = {1024, 64, 333, 1};
  std::size_t at = 0, k = 0;
  while (at < x.size()) {
    const std::size_t len = std::min(sizes[k++ % 4], x.size() - at);
    sc.process(std::span(x).subspan(at, len));
    at += len;
  }
  return x;
}

TEST(StftCompressor, FlatCurveIsAPureDelay) {
  StftCompressor sc(rate);
  sc.configure(settings_with({}));
  sc.set_enabled(true);
  std::mt19937 rng(3);
  std::normal_distribution<double> g(0, 0.05);
  std::vector<Sample> in(20000);
  for (auto& x : in) x = Sample(g(rng), g(rng));
  const auto out = run(sc, in);
  for (std::size_t i = 0; i < latency; ++i) ASSERT_LT(std::abs(out[i]), 1e-15) << i;
  double worst = 0;
  // Output i belongs to input i - latency; starting at `latency` also keeps that unsigned index
  // from wrapping.
  for (std::size_t i = latency; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - in[i - latency]));
  EXPECT_LT(worst, 1e-12);

  // Disabled, the block passes untouched; re-enabled, the stream restarts with silence.
  sc.set_enabled(false);
  EXPECT_EQ(run(sc, in), in);
  sc.set_enabled(true);
  const auto again = run(sc, in);
  for (std::size_t i = 0; i < latency; ++i) ASSERT_LT(std::abs(again[i]), 1e-15) << i;
  EXPECT_NEAR(std::abs(again[latency + 100] - in[100]), 0, 1e-12);
}

TEST(StftCompressor, AnchorCurves) {
  struct Case {
    const char* what;
    SpectralCompressorSettings settings;
    // Bins are 48000 / 2048 = 23.4375 Hz apart, and the upper half holds negative frequencies.
    // With anchors of 0 dB at 500 Hz and 10 dB at 1500 Hz, bin 32 is 750 Hz, a quarter of the way,
    // so 2.5 dB; bin 2048 - 32 is -750 Hz and gets the same gain.
    std::vector<std::pair<std::size_t, double>> bin_db;  // bin, expected comp gain in dB
  } cases[] = {
      {"no anchors", settings_with({}), {{0, 0}, {64, 0}, {1024, 0}, {2047, 0}}},
      {"one anchor extends flat", settings_with({{1000, 6, 0}}), {{0, 6}, {43, 6}, {1024, 6}, {1500, 6}}},
      {"interpolated between two",
       settings_with({{500, 0, 0}, {1500, 10, 0}}),
       {{16, 0}, {32, 2.5}, {48, 6.25}, {64, 10}, {500, 10}, {2048 - 32, 2.5}}},
      {"unsorted anchors are sorted",
       settings_with({{1500, 10, 0}, {500, 0, 0}}),
       {{16, 0}, {32, 2.5}, {64, 10}}},
      {"only the first 8 count",
       settings_with({{100, 1, 0}, {200, 1, 0}, {300, 1, 0}, {400, 1, 0}, {500, 1, 0}, {600, 1, 0}, {700, 1, 0},
                      {800, 1, 0}}),
       {{0, 1}, {1024, 1}}},
      {"equal frequencies take the lower anchor",
       settings_with({{1000, 3, 0}, {1000, 9, 0}, {2000, 9, 0}}),
       {{0, 3}, {64, 9}}},
      {"gains are bounded", settings_with({{1000, 1e30f, 0}}), {{10, StftCompressor::max_gain_db}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    StftCompressor sc(rate);
    sc.configure(c.settings);
    // comp_gain() holds linear factors, so they are converted to dB before the comparison.
    for (auto [bin, expected] : c.bin_db) EXPECT_NEAR(20 * std::log10(sc.comp_gain()[bin]), expected, 1e-9) << bin;
  }

  // A ninth anchor is carried in the record's count but ignored.
  auto nine = settings_with({});
  for (std::size_t i = 0; i < 8; ++i) nine.anchors[i] = {static_cast<float>(100 * (i + 1)), 1, 0};
  nine.anchor_count = 9;
  StftCompressor sc(rate);
  sc.configure(nine);
  EXPECT_EQ(sc.anchors().size(), 8u);
}

TEST(StftCompressor, EqPartOnlyWhenEnabled) {
  // The compressor gain is 0 dB, so any change in level comes from the 6 dB EQ part. A single
  // anchor applies at every frequency, hence also at the 1500 Hz of the tone.
  auto s = settings_with({{1000, 0, 6}});
  for (bool eq : {false, true}) {
    s.eq_enabled = eq;
    StftCompressor sc(rate);
    sc.configure(s);
    sc.set_enabled(true);
    const auto in = tone(0.01, 1500, 12000);
    const auto out = run(sc, in);
    EXPECT_NEAR(std::abs(out[10000]) / 0.01, eq ? lin(6) : 1.0, 1e-9) << eq;
  }
}

TEST(StftCompressor, LoudBinsAreCappedQuietOnesGetTheCurve) {
  // 1500 Hz is bin 64 exactly. +20 dB for everything.
  for (double a : {0.001, 0.5}) {
    StftCompressor sc(rate);
    sc.configure(settings_with({{1000, 20, 0}}));
    sc.set_enabled(true);
    const auto out = run(sc, tone(a, 1500, 12000));
    // A complex exponential has constant magnitude, so one sample in the settled part is enough to
    // read the gain.
    const double gain = std::abs(out[10000]) / a;
    if (a < 0.01) {
      // Even after x10 this tone's bin stays far below the cap of 1, so it gets the whole 20 dB.
      EXPECT_NEAR(gain, 10.0, 1e-9);
    } else {
      // The tone's bin reads 0.5 x 2/pi = 0.32 normalised and is capped at 1 (x3.1); its
      // quieter neighbours in the window's main lobe add a little more.
      EXPECT_GT(gain, 3.0);
      EXPECT_LT(gain, 5.0);
    }
  }
}

TEST(StftCompressor, ClientNonsenseNeverMakesInfiniteGainOrNaN) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // The first three anchors each have one non-finite field and are dropped whole. The fourth is
  // finite throughout, so it is kept and its 1e30 EQ gain is bounded instead.
  auto s = settings_with({{nan, 6, 0}, {1000, inf, 0}, {2000, 3, -inf}, {1500, 40, 1e30f}});
  s.pre_gain_db = nan;
  s.post_gain_db = 1e30f;
  s.eq_enabled = true;
  StftCompressor sc(rate);
  EXPECT_EQ(sc.configure(s), 3u) << "three anchors have a non-finite field";
  ASSERT_EQ(sc.anchors().size(), 1u);
  EXPECT_EQ(sc.anchors()[0].eq_gain_db, StftCompressor::max_gain_db);
  // A NaN pre-gain falls back to a factor of 1, whereas the huge but finite post-gain is held at
  // the maximum.
  EXPECT_EQ(sc.pre_gain(), 1.0);
  EXPECT_EQ(sc.post_gain(), lin(StftCompressor::max_gain_db));
  for (double g : sc.comp_gain()) ASSERT_TRUE(std::isfinite(g));

  // Silence (a silent bin takes the full curve gain) and a full-scale tone both stay finite.
  sc.set_enabled(true);
  std::vector<Sample> in(8192);
  const auto loud = tone(1.0, 1000, 8192);
  std::copy(loud.begin(), loud.end(), in.begin());
  for (const auto& x : run(sc, in)) ASSERT_TRUE(std::isfinite(x.real()) && std::isfinite(x.imag()));
}

}  // namespace
}  // namespace corvat::dsp::stft_compressor_test
