/*
 * Checks the codec by worked cases, from the rate choice and the frame bytes to the settled
 * filters and the full round trip. Many expected counts come from dividing the samples pushed so
 * far by the rate factor, the remainder being the decimator's phase. Tests that compare levels
 * first push enough input to fill the filter history, since earlier outputs are still settling.
 */
#include "corvat/adaptive-pcm/adaptive_pcm.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/testing/allocation_counter.hpp"

namespace corvat::adaptive_pcm {
namespace {

using Bytes = std::vector<std::uint8_t>;

// `start` is the position of the first sample in the tone, so blocks made with consecutive starts
// join without a phase jump.
std::vector<float> sine(std::size_t n, double hz, double amplitude, std::size_t start = 0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz *
                                                   static_cast<double>(start + i) / 48000.0));
  }
  return v;
}

std::size_t frame_count(std::span<const std::uint8_t> f) { return f[4] | f[5] << 8; }

TEST(AdaptivePcm, RateCodeFollowsThePassband) {
  struct Case {
    SessionPassband passband;
    std::uint8_t code;
  };
  // Twice the bandwidth times 1.1 must fit the rate: 1800 Hz requires 3960 and gets 4000, 1350
  // requires 2970 and gets 3000. The edge 2727 requires 5999.4, while 2728 would require 6001.6
  // and move up to code 5.
  const Case cases[] = {
      {{}, 5},                                  // session start: -2850..2850, 8000 Hz
      {{false, 150, 2850, 600}, 5},
      {{false, 150, 1800, 600}, 3},             // 4000 Hz
      {{false, 150, 1350, 600}, 2},
      {{true, -250, 250, 600}, 1},              // B = 850 Hz
      {{true, -50, 50, 600}, 0},
      {{false, -5000, 5000, 600}, 6},
      {{false, -8000, 8000, 600}, 6},           // nothing is high enough
      {{false, 0, 0, 600}, 0},
      {{false, 0, 2727, 600}, 4},               // just under 6000 Hz required
      {{false, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 600}, 6},
      {{true, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(),
        std::numeric_limits<std::uint32_t>::max()}, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_rate_code(c.passband), c.code)
        << c.passband.is_cw << " " << c.passband.filter_low_hz << ".." << c.passband.filter_high_hz;
  }
}

TEST(AdaptivePcm, FramesOfTheDefaultPassband) {
  AdaptivePcmEncoder encoder(0x21);
  const std::vector<float> block(1024, 0.25f);
  auto frame = encoder.encode(block, {});
  // 1024 samples at factor 6 give 170 outputs (0xAA) with 4 inputs left over, and 7 + 2 x 170 =
  // 347 bytes.
  ASSERT_EQ(frame.size(), 347u);
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 7), (Bytes{0x21, 0x03, 0x00, 0x00, 0xAA, 0x00, 0x05}));
  EXPECT_EQ(encoder.decimator()->phase(), 4u);

  // The remainder carries over: 4 + 1024 gives 171 and leaves 2, 2 + 1024 gives 171 and leaves 0,
  // and 1024 alone gives 170.
  const std::size_t next[] = {171, 171, 170};
  for (std::size_t i = 0; i < 3; ++i) {
    frame = encoder.encode(block, {});
    EXPECT_EQ(frame_count(frame), next[i]);
    EXPECT_EQ(frame.size(), 7 + 2 * next[i]);
    EXPECT_EQ(frame[2] | frame[3] << 8, static_cast<int>(i + 1));
  }
  // The constant has passed the filter by now: 0.25 x 32768 = 8192, little-endian.
  const std::size_t last = 7 + 2 * (next[2] - 1);
  EXPECT_NEAR(static_cast<std::int16_t>(frame[last] | frame[last + 1] << 8), 8192, 4);
}

TEST(AdaptivePcm, SequenceWrapsAndEmptyBlocksSendNothing) {
  AdaptivePcmEncoder encoder(1);
  EXPECT_TRUE(encoder.encode({}, {}).empty());
  const std::vector<float> five(5, 0.0f);
  EXPECT_TRUE(encoder.encode(five, {}).empty());  // factor 6: no output yet
  EXPECT_EQ(encoder.sequence(), 0);
  const std::vector<float> block(6, 0.0f);
  // The five samples above are still in the decimator, so each block of six completes one output
  // and leaves five again; 65536 frames bring the 16-bit number back to 0.
  for (int i = 0; i < 65536; ++i) encoder.encode(block, {});
  EXPECT_EQ(encoder.sequence(), 0);
  const auto frame = encoder.encode(block, {});
  EXPECT_EQ(frame[2], 0);
  EXPECT_EQ(frame[3], 0);
}

TEST(AdaptivePcm, DecimatorPhaseCarriesAcrossBlocks) {
  Decimator d(6);
  std::vector<float> out;
  const std::vector<float> hundred(100, 0.5f);
  for (float x : hundred) d.push(x, out);
  // 100 = 16 x 6 + 4, so two more samples complete the seventeenth output.
  EXPECT_EQ(out.size(), 16u);
  EXPECT_EQ(d.phase(), 4u);
  d.push(0.5f, out);
  EXPECT_EQ(out.size(), 16u);
  d.push(0.5f, out);  // the next block's second sample
  EXPECT_EQ(out.size(), 17u);
}

TEST(AdaptivePcm, RateChangeRestartsTheDecimatorButNotTheSequence) {
  AdaptivePcmEncoder encoder(7);
  const std::vector<float> block(7, 0.5f);
  encoder.encode(block, {});
  EXPECT_EQ(encoder.decimator()->phase(), 1u);
  // A passband change within the same rate keeps the filter and its phase.
  encoder.encode(block, {false, 150, 2850, 600});
  EXPECT_EQ(encoder.decimator()->phase(), 2u);
  const SessionPassband cw{true, -250, 250, 600};
  // 24 samples at factor 24 give one output, hence 7 + 2 = 9 bytes. The input vector may be a
  // temporary, since the frame lives in the encoder.
  auto frame = encoder.encode(std::vector<float>(24, 0.5f), cw);
  EXPECT_EQ(encoder.rate_code(), 1);
  EXPECT_EQ(encoder.decimator()->factor(), 24u);
  ASSERT_EQ(frame.size(), 9u);
  EXPECT_EQ(frame[0], 7);
  EXPECT_EQ(frame[2], 2);  // sequence continues
  EXPECT_EQ(frame[6], 1);
  EXPECT_EQ(encoder.passband().is_cw, true);
}

TEST(AdaptivePcm, SamplesSaturateAndNotANumberSendsZero) {
  struct Case {
    float input;
    std::int16_t sent;
  };
  const Case cases[] = {{1.0f, 32767}, {3.0f, 32767}, {-1.0f, -32768}, {-7.5f, -32768},
                        {std::numeric_limits<float>::quiet_NaN(), 0},
                        {std::numeric_limits<float>::infinity(), 0}};  // inf - inf in the filter
  for (const Case& c : cases) {
    AdaptivePcmEncoder encoder(0);
    std::span<const std::uint8_t> frame;
    // Four blocks are 2400 samples, far more than the 96 taps at factor 6, so the last output
    // depends on c.input alone.
    for (int i = 0; i < 4; ++i) frame = encoder.encode(std::vector<float>(600, c.input), {});
    // 600 divides by 6, so each frame holds 100 samples and this offset, 205, also fits the frames
    // of zeros below.
    const std::size_t last = frame.size() - 2;
    EXPECT_EQ(static_cast<std::int16_t>(frame[last] | frame[last + 1] << 8), c.sent) << c.input;
    // The filter forgets a bad block.
    for (int i = 0; i < 2; ++i) frame = encoder.encode(std::vector<float>(600, 0.0f), {});
    EXPECT_EQ(static_cast<std::int16_t>(frame[last] | frame[last + 1] << 8), 0) << c.input;
  }
}

TEST(AdaptivePcm, ShortBodiesAreRefusedAndLeaveTheDecoderAlone) {
  AdaptivePcmDecoder decoder = AdaptivePcm::new_decoder();
  EXPECT_EQ(decoder.rate_code(), 4);
  struct Case {
    std::size_t n;
    Bytes body;
    DecodeError error;
    const char* text;
  };
  // Rate bytes 6 and 2 differ from the decoder's 4, so storing the code before the length check
  // would show below. The last case has no text because its number depends on the width of size_t.
  const Case cases[] = {
      {3, Bytes{6, 1, 2, 3, 4, 5}, {7, 6}, "codec3 body too short: need 7, got 6"},
      {0, Bytes{}, {1, 0}, "codec3 body too short: need 1, got 0"},
      {5, Bytes{}, {1, 0}, "codec3 body too short: need 1, got 0"},
      {std::numeric_limits<std::size_t>::max(), Bytes{2, 0, 0},
       {std::numeric_limits<std::size_t>::max(), 3}, nullptr},
  };
  for (const Case& c : cases) {
    auto r = AdaptivePcm::decode(decoder, c.n, c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    if (c.text) {
      EXPECT_EQ(r.error().text(), c.text);
    }
    EXPECT_EQ(decoder.rate_code(), 4);
  }
  // Extra bytes beyond 2n + 1 are ignored; n = 0 gives no samples.
  auto r = AdaptivePcm::decode(decoder, 1, Bytes{4, 0x00, 0x40, 0xFF, 0xFF});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 8u);
  EXPECT_EQ(AdaptivePcm::decode(decoder, 0, Bytes{4})->size(), 0u);
}

TEST(AdaptivePcm, DecodeRestartsOnANewRateCode) {
  AdaptivePcmDecoder decoder = AdaptivePcm::new_decoder();
  auto r = AdaptivePcm::decode(decoder, 2, Bytes{9, 0, 0x40, 0, 0x40});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->size(), 8u);  // code 9 reads as 12000 Hz, factor 4
  EXPECT_EQ(decoder.rate_code(), 9);
  EXPECT_EQ(decoder.factor(), 4u);
  r = AdaptivePcm::decode(decoder, 2, Bytes{0, 0, 0x40, 0, 0x40});
  EXPECT_EQ(r->size(), 64u);
  EXPECT_EQ(decoder.factor(), 32u);
}

TEST(AdaptivePcm, InterpolatorPhasesHaveUnitGainAndAConstantSettles) {
  for (std::uint8_t code = 0; code < 7; ++code) {
    const Interpolator interpolator(factor_for_code(code));
    ASSERT_EQ(interpolator.phase_length(), 16u);
    for (std::size_t k = 0; k < interpolator.factor(); ++k) {
      double gain = 0.0;
      for (std::size_t j = 0; j < 16; ++j) gain += interpolator.phases()[k * 16 + j];
      // The design normalises the sum of all taps, not each phase, so a phase's gain is only close
      // to 1.
      EXPECT_NEAR(gain, 1.0, 0.0006) << "code " << int(code) << " phase " << k;
    }
    AdaptivePcmDecoder decoder = AdaptivePcm::new_decoder();
    Bytes body{code};
    for (int i = 0; i < 64; ++i) body.insert(body.end(), {0x00, 0x40});  // 16384
    auto r = AdaptivePcm::decode(decoder, 64, body);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->size(), 64u * factor_for_code(code));
    // Every phase of the last input sample: 0.05 % at the decoder's start rate, and
    // within the phase gains' 0.06 % at the others.
    const float tolerance = 0.5f * (code == 4 ? 0.0005f : 0.0006f);
    // The last factor() outputs all come from the last input, one per phase, and by then 64 inputs
    // have long filled the 16-sample history.
    for (std::size_t k = 1; k <= interpolator.factor(); ++k) {
      EXPECT_NEAR((*r)[r->size() - k], 0.5f, tolerance) << "code " << int(code) << " phase " << k;
    }
  }
}

TEST(AdaptivePcm, LowpassDesignIsSymmetricWithUnitDcGain) {
  const std::vector<float> taps = design_lowpass_fir(96, 0.95 / 12.0);
  double sum = 0.0;
  for (float t : taps) sum += t;
  EXPECT_NEAR(sum, 1.0, 1e-6);
  // The decimator lays the taps over its history oldest first without reversing them, which equals
  // a convolution only because they mirror.
  for (std::size_t i = 0; i < taps.size(); ++i) EXPECT_EQ(taps[i], taps[taps.size() - 1 - i]);
}

// Encoder and decoder together carry a tone inside the passband at its level and
// remove one far above it.
TEST(AdaptivePcm, RoundTripKeepsTheToneAndDropsTheOutOfBand) {
  struct Case {
    SessionPassband passband;
    double hz;
    double gain;  // expected output amplitude for unit input
  };
  // Unfiltered, the 9000 Hz tone would fold to 1000 Hz at the low rate of 8000, so that case
  // depends on the decimator's low-pass.
  const Case cases[] = {{{}, 1000.0, 1.0}, {{true, -250, 250, 600}, 600.0, 1.0},
                        {{false, 150, 1800, 600}, 1500.0, 1.0}, {{}, 9000.0, 0.0}};
  for (const Case& c : cases) {
    AdaptivePcmEncoder encoder(0);
    AdaptivePcmDecoder decoder = AdaptivePcm::new_decoder();
    std::vector<float> out;
    for (std::size_t b = 0; b < 24; ++b) {
      const auto frame = encoder.encode(sine(1000, c.hz, 0.5, b * 1000), c.passband);
      if (frame.empty()) continue;
      // The body starts at byte 6 with the rate code; frame type, codec byte, sequence and count
      // come before it.
      auto audio = AdaptivePcm::decode(decoder, frame_count(frame), frame.subspan(6));
      ASSERT_TRUE(audio.has_value());
      out.insert(out.end(), audio->begin(), audio->end());
    }
    // Amplitude of the last 9600 samples (whole periods of every test tone).
    ASSERT_GE(out.size(), 12000u);
    double power = 0.0;
    for (std::size_t i = out.size() - 9600; i < out.size(); ++i) power += double(out[i]) * out[i];
    // A sine of amplitude A has mean square A²/2, so the root of twice the power gives A; dividing
    // by the input's 0.5 gives the gain.
    const double amplitude = std::sqrt(2.0 * power / 9600.0) / 0.5;
    EXPECT_NEAR(amplitude, c.gain, 0.02) << c.hz;
  }
}

TEST(AdaptivePcm, SteadyStateAllocatesNothing) {
  AdaptivePcmEncoder encoder(0);
  AdaptivePcmDecoder decoder = AdaptivePcm::new_decoder();
  const std::vector<float> block = sine(1024, 1000, 0.5);
  std::vector<std::uint8_t> body;
  body.reserve(4096);
  const auto round_trip = [&] {
    const auto frame = encoder.encode(block, {});
    body.assign(frame.begin() + 6, frame.end());
    return AdaptivePcm::decode(decoder, frame_count(frame), body).has_value();
  };
  // The first trip builds the encoder's filter for code 5 and moves the decoder from code 4 to 5,
  // both of which allocate, so counting starts only after the warm-up.
  ASSERT_TRUE(round_trip());
  ASSERT_TRUE(round_trip());
  testing::AllocationCounter counter;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(round_trip());
  EXPECT_EQ(counter.count(), 0u);
}

TEST(AdaptivePcmDeathTest, FactorZeroStops) {
  // The statement runs in a child process whose stderr is matched against the text, so stop must
  // write its message before it aborts.
  EXPECT_DEATH(Interpolator(0), "factor must be ≥ 1");
  EXPECT_DEATH(Decimator(0), "factor must be ≥ 1");
}

}  // namespace
}  // namespace corvat::adaptive_pcm
