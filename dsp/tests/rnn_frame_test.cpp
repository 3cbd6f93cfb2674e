#include "rnn_frame.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "corvat/testing/signal_analysis.hpp"
#include "ssb_rnn.hpp"
#include "stock_rnn_nr.hpp"

namespace corvat::dsp::rnn_frame_test {
namespace {

constexpr double pi = std::numbers::pi;

// The lag search written out: one normalised dot product per lag.
double brute_correlation(std::span<const float> p, std::size_t lag) {
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = 0; i + lag < p.size(); ++i) {
    xy += static_cast<double>(p[i + lag]) * p[i];
    xx += static_cast<double>(p[i + lag]) * p[i + lag];
    yy += static_cast<double>(p[i]) * p[i];
  }
  return xy / (std::sqrt(xx * yy) + 1e-12);
}

std::size_t brute_lag(std::span<const float> p, std::size_t lo, std::size_t hi) {
  double best = 0;
  std::size_t lag = lo;
  for (std::size_t l = lo; l <= hi; ++l) {
    const double c = brute_correlation(p, l);
    if (c > best) {
      best = c;
      lag = l;
    }
  }
  return lag;
}

// A voice-like buzz: harmonics of a gliding fundamental with formant-like weights, noise.
std::vector<float> voiced(std::size_t n, double rate, double f0, double glide, std::mt19937& rng, double noise) {
  std::normal_distribution<double> g(0, noise);
  std::vector<float> x(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double f = f0 * (1 + glide * static_cast<double>(i) / static_cast<double>(n));
    phase += 2 * pi * f / rate;
    double v = 0;
    for (int h = 1; h * f < rate / 2 && h <= 30; ++h) {
      const double hf = h * f;
      v += std::sin(h * phase) / h * (1 + 2 * std::exp(-std::pow((hf - 700) / 300, 2)) + std::exp(-std::pow((hf - 1800) / 400, 2)));
    }
    x[i] = static_cast<float>(3000 * v + g(rng));
  }
  return x;
}

TEST(PitchSearch, PicksTheDirectSearchLagUpToNearTies) {
  struct Case {
    const char* name;
    RnnFrameLayout layout;
    double rate;
  };
  std::mt19937 rng(11);
  for (const auto& c : {Case{"stock", stock_rnn_layout, 48000}, Case{"ssb", ssb_rnn_layout, 12000}}) {
    PitchSearch search(c.layout.pitch_buffer, c.layout.min_lag, c.layout.max_lag);
    int exact = 0;
    for (int trial = 0; trial < 40; ++trial) {
      const double f0 = 70 + 9 * trial;
      auto p = voiced(c.layout.pitch_buffer, c.rate, f0, trial % 3 == 0 ? 0.05 : 0.0, rng, trial % 2 ? 300 : 3000);
      const std::size_t fast = search.find(p);
      const std::size_t direct = brute_lag(p, c.layout.min_lag, c.layout.max_lag);
      if (fast == direct) {
        ++exact;
      } else {
        EXPECT_NEAR(brute_correlation(p, fast), brute_correlation(p, direct), 1e-6) << c.name << " f0 " << f0;
      }
    }
    EXPECT_GE(exact, 36) << c.name;
    // A voice starting after digital silence, and a faint one after a loud one: the quiet
    // overlaps must not drown in the transform's rounding.
    for (const double faint : {0.0, 1e-5}) {
      auto p = voiced(c.layout.pitch_buffer, c.rate, 150, 0.0, rng, 100);
      for (std::size_t i = 0; i < p.size() * 2 / 3; ++i) p[i] *= static_cast<float>(faint);
      const std::size_t fast = search.find(p);
      const std::size_t direct = brute_lag(p, c.layout.min_lag, c.layout.max_lag);
      if (fast != direct) {
        EXPECT_NEAR(brute_correlation(p, fast), brute_correlation(p, direct), 1e-6) << c.name << " onset " << faint;
      }
    }
    // Nothing correlates positively: the smallest lag.
    std::vector<float> silence(c.layout.pitch_buffer, 0.0f);
    EXPECT_EQ(search.find(silence), c.layout.min_lag) << c.name;
  }
}

// Below the silence threshold the frames keep unit gains, so the reducer is a pure delay
// of one frame (with everything above the top band edge removed).
TEST(RnnFrame, QuietAudioPassesDelayedByOneFrame) {
  for (WeightSet set : {WeightSet::Nr2, WeightSet::Nr3}) {
    RnnFrame frame(stock_rnn_layout, weights_blob(set));
    std::vector<float> x(480 * 20), y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = 0.05f * static_cast<float>(std::sin(2 * pi * 1000 * i / 48000.0));
    for (std::size_t at = 0; at < x.size(); at += 480) {
      frame.process(std::span(x).subspan(at, 480), std::span(y).subspan(at, 480));
    }
    // The tone's abrupt start spreads a little energy above 20 kHz, which goes.
    for (std::size_t i = 0; i < 480; ++i) ASSERT_NEAR(y[i], 0.0f, 5e-4f);
    for (std::size_t i = 480; i < 960; ++i) ASSERT_NEAR(y[i], x[i - 480], 5e-4f) << i;
    for (std::size_t i = 960; i < x.size(); ++i) ASSERT_NEAR(y[i], x[i - 480], 1e-5f) << i;
  }
}

// Blocks of 1024 at 48 kHz are not whole 120-sample chunks: the converter carries the
// remainder, so the 12 kHz stream has no gaps and the queues stay bounded.
TEST(SsbRnnNr, TenSecondsOf1024BlocksStayContinuousAndBounded) {
  SsbRnnNr nr(weights_blob(WeightSet::Nr3));
  ASSERT_TRUE(nr.has_model());
  // Quiet enough to stay below the silence threshold: the output is the delayed input.
  const double amplitude = 2e-6;
  std::vector<double> out;
  std::vector<Sample> block(1024);
  std::size_t most_queued = 0;
  std::size_t n = 0;
  for (int b = 0; b < 470; ++b) {
    for (auto& s : block) s = {amplitude * std::sin(2 * pi * 1000 * static_cast<double>(n++) / 48000.0), 0};
    nr.process_block(block, 48000);
    EXPECT_LT(nr.input_queued(), SsbRnnNr::frame);
    most_queued = std::max(most_queued, nr.output_queued());
    for (const auto& s : block) out.push_back(s.real());
  }
  EXPECT_TRUE(nr.has_resamplers());
  EXPECT_LT(most_queued, 1024u + 4 * SsbRnnNr::frame);
  // After start-up: no inserted zeros, one clean tone at its level.
  const std::span<const double> steady(out.begin() + 48000, out.end());
  for (std::size_t i = 1; i < steady.size(); ++i) {
    ASSERT_FALSE(steady[i] == 0.0 && steady[i - 1] == 0.0) << i;
  }
  const auto tone = testing::analyze_tone(steady, 48000);
  EXPECT_NEAR(tone.frequency_hz, 1000, 1);
  EXPECT_GT(tone.snr_db, 60);
  EXPECT_NEAR(20 * std::log10(tone.tone_rms * std::sqrt(2) / amplitude), 0, 0.2);
}

TEST(SsbRnnNr, AtTwelveKilohertzNoConverterIsBuilt) {
  SsbRnnNr nr(weights_blob(WeightSet::Nr2));
  std::vector<Sample> block(240);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = {1e-6 * static_cast<double>(i % 7), 0};
  const auto input = block;
  nr.process_block(block, 12000);
  EXPECT_FALSE(nr.has_resamplers());
  // One frame of delay: 240 in, 240 out, the first 120 of them from the empty memory.
  for (std::size_t i = 120; i < 240; ++i) EXPECT_NEAR(block[i].real(), input[i - 120].real(), 1e-9);
  nr.process_block(block, 48000);
  EXPECT_TRUE(nr.has_resamplers());
  nr.reset();
  EXPECT_FALSE(nr.has_resamplers());
  EXPECT_EQ(nr.output_queued(), 0u);
}

}  // namespace
}  // namespace corvat::dsp::rnn_frame_test
