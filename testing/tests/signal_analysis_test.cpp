#include "corvat/testing/signal_analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>

namespace corvat::testing::signal_analysis_test {
namespace {

constexpr double pi = std::numbers::pi;

// The analysis the DSP tests lean on, checked against signals whose answers are known.
TEST(SignalAnalysis, ToneFrequencyLevelAndSnr) {
  struct Case {
    double hz;
    double amplitude;
    double noise_rms;
    double dc;
    double snr_db;  // expected
  } cases[] = {
      {1000, 0.5, 0.005, 0, 20 * std::log10(0.5 / std::sqrt(2.0) / 0.005)},  // 37 dB
      {600.3, 0.1, 0.01, 0.3, 20 * std::log10(0.1 / std::sqrt(2.0) / 0.01)},  // DC ignored: 17 dB
      {3333.3, 1.0, 0.0001, 0, 20 * std::log10(1 / std::sqrt(2.0) / 0.0001)},
  };
  std::mt19937 rng(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hz);
    std::normal_distribution<double> g(0, c.noise_rms);
    std::vector<double> x(48000);
    for (std::size_t i = 0; i < x.size(); ++i) {
      x[i] = c.dc + c.amplitude * std::sin(2 * pi * c.hz * static_cast<double>(i) / 48000) + g(rng);
    }
    const auto a = analyze_tone(x, 48000);
    EXPECT_NEAR(a.frequency_hz, c.hz, 0.05);
    EXPECT_NEAR(a.tone_rms, c.amplitude / std::sqrt(2.0), 0.01 * c.amplitude);
    // The noise in the tone's own bins counts as tone: a fraction of a dB.
    EXPECT_NEAR(a.snr_db, c.snr_db, 0.5);
  }
}

// The generated test signals carry what their names say, and the single-frequency
// measurement reads them back in either sample width.
TEST(SignalAnalysis, GeneratedSignalsReadBackAtTheirToneAndAmplitude) {
  constexpr std::size_t n = 48000;
  // A lower-sideband tone turns clockwise: its phase falls by 2 pi f / rate a sample.
  const auto lsb = complex_tone<double>(n, -1000, 0.25);
  EXPECT_NEAR(std::arg(lsb[1] / lsb[0]), -2 * pi * 1000 / 48000, 1e-9);
  EXPECT_NEAR(std::abs(lsb[777]), 0.25, 1e-12);

  const auto am = am_signal<float>(n, 700, 0.5, 0.2);  // 0.2 carrier, 0.1 tone
  const std::vector<float> envelope = real_parts(am);
  EXPECT_NEAR(tone_amplitude(envelope, 700), 0.1, 1e-4);
  EXPECT_NEAR(tone_amplitude(envelope, 1400), 0.0, 1e-4);
  EXPECT_EQ(dominant_frequency(envelope, 200, 3000), 700);
  EXPECT_EQ(imag_parts(am), std::vector<float>(n, 0.0f));

  // 3 kHz deviation by 1 kHz: the instantaneous frequency swings +-3000 Hz around 0.
  const auto fm = fm_signal<double>(n, 1000, 3000);
  double widest = 0;
  for (std::size_t i = 1; i < 48; ++i) widest = std::max(widest, std::abs(std::arg(fm[i] / fm[i - 1])) * 48000 / (2 * pi));
  EXPECT_NEAR(widest, 3000, 10);
  EXPECT_NEAR(std::abs(fm[123]), 1.0, 1e-12);

  const std::vector<double> wide(envelope.begin(), envelope.end());
  EXPECT_NEAR(tone_amplitude(wide, 700), tone_amplitude(envelope, 700), 1e-7);
  EXPECT_NEAR(rms(envelope), rms(wide), 1e-7);
  EXPECT_NEAR(ratio_db(0.5), -6.0206, 1e-4);
}

TEST(SignalAnalysis, SilenceAndShortRecords) {
  std::vector<double> silence(4800, 0.0);
  EXPECT_EQ(level_db(silence), -400);
  EXPECT_EQ(analyze_tone(silence, 48000).tone_rms, 0);
  EXPECT_EQ(analyze_tone(std::vector<double>(3, 1.0), 48000).frequency_hz, 0);
  EXPECT_NEAR(level_db(std::vector<double>(10, 0.1)), -20, 1e-9);
}

TEST(SignalAnalysis, BandLevelOfComplexRecords) {
  // Two one-sided components, +1 kHz at magnitude 0.5 and -2 kHz at 0.001, plus DC.
  std::vector<std::complex<double>> x(48000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / 48000;
    x[i] = std::polar(0.5, 2 * pi * 1000 * t) + std::polar(0.001, -2 * pi * 2000 * t) + 0.1;
  }
  struct Case {
    double low, high, db;
  } cases[] = {
      {500, 1500, 20 * std::log10(0.5)},   // -6 dB
      {-3000, -1000, -60},                 // the lower sideband alone
      {-10, 10, -20},                      // DC
      {1100, 24000, -400},                 // nothing there but window leakage
      {-24000, 24000, 10 * std::log10(0.25 + 1e-6 + 0.01)},
  };
  for (const auto& c : cases) {
    const double got = band_level_db(x, 48000, c.low, c.high);
    if (c.db < -300) {
      EXPECT_LT(got, -120) << c.low;
    } else {
      EXPECT_NEAR(got, c.db, 0.05) << c.low;
    }
  }
  EXPECT_EQ(band_level_db(std::vector<std::complex<double>>(4800), 48000, -100, 100), -400);
}

}  // namespace
}  // namespace corvat::testing::signal_analysis_test
