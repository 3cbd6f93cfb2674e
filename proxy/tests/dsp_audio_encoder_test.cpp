/*
 * Feeds synthetic 48 kHz blocks through the audio frame encoder and checks the bytes that reach a
 * recording sink, codec by codec. Each test pairs a fixture, holding the sink and the live
 * settings, with an encoder state that carries sequence numbers and leftover samples from one call
 * to the next, so the order of calls within a test matters. Frames start with a stream tag, a
 * codec byte, a 16-bit sequence and a 16-bit sample count, low byte first; adaptive PCM adds a
 * seventh byte.
 */
#include "dsp/dsp_audio_encoder.hpp"

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/async.hpp"
#include "dsp_test_sink.hpp"

namespace corvat::proxy::dsp::dsp_audio_encoder_test {
namespace {

using test::RecordingSink;
using test::u16_at;

// The settings sit outside the encoder state, so a test can change the bit rate or the passband
// between two blocks and see the same state react on its next call.
struct Fixture {
  RecordingSink sink;
  std::atomic<std::uint32_t> bitrate{32000};
  ReceiveModeCells mode = ReceiveModeCells::make();

  // Runs the coroutine to its end before returning, so the sink can be read at once. True means
  // the stream has to end because a send was refused; a block that yields no frame still returns
  // false.
  bool encode(AudioEncoderState& state, std::span<const float> block, AudioCodec codec) {
    return testing::run_awaitable(
        encode_audio_frame(block, state, static_cast<std::uint8_t>(codec), sink, bitrate, mode));
  }
};

// `start` is the index of the first sample in the whole signal. Passing the running total keeps
// the phase continuous when a tone is cut into blocks.
std::vector<float> tone(double hz, std::size_t n, double amplitude = 0.5, std::size_t start = 0) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * double(start + i) / 48000.0));
  return out;
}

TEST(DspAudioEncoder, PcmValuesAndHeader) {
  Fixture f;
  AudioEncoderState state(frame_main_audio);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> block{1.0f, -1.0f, 1.5f, 0.5f, nan, 0.0f};
  EXPECT_FALSE(f.encode(state, block, AudioCodec::Pcm));
  ASSERT_EQ(f.sink.messages.size(), 1u);
  // Samples are clamped, scaled by 32767 and cut toward zero: 1.5 gives 0x7FFF like 1.0, -1.0
  // gives 0x8001 and not 0x8000, and 0.5 gives 16383 (0x3FFF). NaN becomes silence.
  const std::vector<std::uint8_t> expected{0xA0, 0x00, 0x00, 0x00, 0x06, 0x00, 0xFF, 0x7F, 0x01,
                                           0x80, 0xFF, 0x7F, 0xFF, 0x3F, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(f.sink.messages[0], expected);
  EXPECT_FALSE(f.encode(state, block, AudioCodec::Pcm));
  EXPECT_EQ(u16_at(f.sink.messages[1], 2), 1);
}

TEST(DspAudioEncoder, UlawCodes) {
  struct Case {
    float sample;
    std::uint8_t code;
  };
  // Codes are stored inverted, so silence is 0xFF and full scale positive is 0x80. For 0.25 the
  // sample is 8191; adding the bias of 132 gives 8323, which is segment 6 with mantissa 0, so 0x60
  // inverted is 0x9F. -1 and -3 fall in the same lowest step and share 0x7F.
  const Case cases[] = {{0.0f, 0xFF}, {-1.0f / 32767.0f, 0x7F}, {-3.0f / 32767.0f, 0x7F}, {1.0f, 0x80}, {-1.0f, 0x00},
                        {0.25f, 0x9F}};
  Fixture f;
  AudioEncoderState state(frame_second_audio);
  std::vector<float> block;
  for (const auto& c : cases) block.push_back(c.sample);
  f.encode(state, block, AudioCodec::Ulaw);
  ASSERT_EQ(f.sink.messages.size(), 1u);
  const auto& m = f.sink.messages[0];
  EXPECT_EQ(m[0], 0xA6);
  EXPECT_EQ(m[1], 1);
  ASSERT_EQ(m.size(), 6 + std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(m[6 + i], cases[i].code) << cases[i].sample;
}

TEST(DspAudioEncoder, EmptyAndOversizedBlocksSendNothing) {
  Fixture f;
  AudioEncoderState state(frame_main_audio);
  EXPECT_FALSE(f.encode(state, {}, AudioCodec::Pcm));
  // One more sample than the 16-bit count field can hold. The block is dropped whole, and neither
  // it nor the empty one uses up a sequence number.
  const std::vector<float> huge(65536, 0.1f);
  EXPECT_FALSE(f.encode(state, huge, AudioCodec::Pcm));
  EXPECT_TRUE(f.sink.messages.empty());
  EXPECT_EQ(state.seq(), 0);
}

// The dominant frequency of `samples`, searched in 10 Hz steps.
double peak_hz(std::span<const float> samples) {
  double best_hz = 0, best_power = -1;
  for (double hz = 100; hz <= 4000; hz += 10) {
    // Goertzel's recurrence: one pass over the samples for each candidate gives the power at that
    // single frequency, without a full transform.
    const double w = 2 * std::numbers::pi * hz / 48000.0;
    double s1 = 0, s2 = 0;
    for (float x : samples) {
      const double s0 = x + 2 * std::cos(w) * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
    if (power > best_power) best_power = power, best_hz = hz;
  }
  return best_hz;
}

TEST(DspAudioEncoder, OpusDecodesToTheTone) {
  for (std::uint32_t bitrate : {32000u, 64000u}) {
    Fixture f;
    f.bitrate = bitrate;
    base::log::Capture capture;
    AudioEncoderState state(frame_main_audio);
    std::size_t at = 0;
    // `at` moves on with each block, so the encoder sees one unbroken sine; restarting the phase
    // every 1000 samples would add clicks to the spectrum.
    for (int i = 0; i < 24; ++i, at += 1000) ASSERT_FALSE(f.encode(state, tone(1200, 1000, 0.5, at), AudioCodec::Opus));
    EXPECT_TRUE(capture.contains(fmt::format("[DSP audio] Opus encoder initialised @ {} bps", bitrate)));
    ASSERT_EQ(f.sink.messages.size(), 25u);  // 24000 samples: 25 frames of 960
    EXPECT_EQ(state.opus_pending(), 0u);

    for (std::size_t i = 0; i < f.sink.messages.size(); ++i) {
      const auto& m = f.sink.messages[i];
      EXPECT_EQ(m[0], 0xA0);
      EXPECT_EQ(m[1], 2);
      EXPECT_EQ(u16_at(m, 2), i);
      EXPECT_EQ(u16_at(m, 4), 960);
    }
    const auto decoded = test::decode_opus(f.sink.messages);
    ASSERT_EQ(decoded.size(), 25u * 960);
    // Past the codec's start-up, the tone comes back at its frequency.
    EXPECT_NEAR(peak_hz(std::span(decoded).subspan(4800)), 1200, 10) << bitrate;
  }
}

TEST(DspAudioEncoder, OpusFramingCarriesRemainders) {
  Fixture f;
  AudioEncoderState state(frame_main_audio);
  // Opus frames hold 960 samples. 500 is too few to send; 1000 sends one and keeps 40; 2040 sends
  // two and keeps 120.
  f.encode(state, tone(600, 500), AudioCodec::Opus);
  EXPECT_TRUE(f.sink.messages.empty());
  f.encode(state, tone(600, 500), AudioCodec::Opus);
  EXPECT_EQ(f.sink.messages.size(), 1u);
  EXPECT_EQ(state.opus_pending(), 40u);
  f.encode(state, tone(600, 2000), AudioCodec::Opus);
  EXPECT_EQ(f.sink.messages.size(), 3u);
  EXPECT_EQ(state.opus_pending(), 120u);

  // A new bit rate rebuilds the encoder and loses what was pending.
  base::log::Capture capture;
  f.bitrate = 64000;
  f.encode(state, tone(600, 100), AudioCodec::Opus);
  EXPECT_TRUE(capture.contains("[DSP audio] Opus encoder initialised @ 64000 bps"));
  // 100 and not 220: the 120 samples held by the old encoder are gone.
  EXPECT_EQ(state.opus_pending(), 100u);

  // Leaving Opus drops its encoder; the sequence runs on across codecs.
  f.encode(state, tone(600, 10), AudioCodec::Pcm);
  EXPECT_FALSE(state.has_opus());
  EXPECT_EQ(state.opus_pending(), 0u);
  EXPECT_EQ(u16_at(f.sink.messages.back(), 2), 3);
}

TEST(DspAudioEncoder, OpusThatCannotBeBuiltFallsBackToPcm) {
  Fixture f;
  f.bitrate = 0;  // libopus refuses a zero bit rate
  base::log::Capture capture;
  AudioEncoderState state(frame_main_audio);
  EXPECT_FALSE(f.encode(state, tone(600, 100), AudioCodec::Opus));
  EXPECT_TRUE(capture.contains("opus encoder init failed: "));
  EXPECT_TRUE(capture.contains(" — falling back to PCM for this frame"));
  ASSERT_EQ(f.sink.messages.size(), 1u);
  // The frame is labelled with the codec really used, and carries all 100 samples since PCM needs
  // no 960-sample framing.
  EXPECT_EQ(f.sink.messages[0][1], 0);
  EXPECT_EQ(u16_at(f.sink.messages[0], 4), 100);
  EXPECT_FALSE(state.has_opus());
}

TEST(DspAudioEncoder, AdaptivePcmFollowsThePassband) {
  Fixture f;
  AudioEncoderState state(frame_main_audio);
  // Default passband -2850..2850: 8000 Hz, factor 6; 100 samples give 16.
  f.encode(state, tone(600, 100), AudioCodec::AdaptivePcm);
  ASSERT_EQ(f.sink.messages.size(), 1u);
  const auto& m = f.sink.messages[0];
  EXPECT_EQ(m[0], 0xA0);
  EXPECT_EQ(m[1], 3);
  EXPECT_EQ(u16_at(m, 2), 0);
  EXPECT_EQ(u16_at(m, 4), 16);
  EXPECT_EQ(m[6], 5);
  EXPECT_EQ(m.size(), 7u + 2 * 16);

  // CW with a 800 Hz filter at 600 Hz pitch: 3000 Hz.
  f.mode.cw_mode->store(true);
  f.mode.set_filter(-400, 400);
  f.encode(state, tone(600, 160), AudioCodec::AdaptivePcm);
  // This byte tells the rate: 5 stood for 8000 Hz above, 2 stands for 3000 Hz. The new filter
  // takes effect on the next block with the sequence running on.
  EXPECT_EQ(f.sink.messages.back()[6], 2);
  EXPECT_EQ(u16_at(f.sink.messages.back(), 2), 1);

  // Away to PCM and back: the adaptive sequence starts over, the PCM one runs on.
  f.encode(state, tone(600, 10), AudioCodec::Pcm);
  // The adaptive encoder is dropped on leaving the codec and its sequence goes with it, while the
  // PCM counter lives in the state itself.
  EXPECT_EQ(state.adaptive(), nullptr);
  EXPECT_EQ(u16_at(f.sink.messages.back(), 2), 0);
  f.encode(state, tone(600, 160), AudioCodec::AdaptivePcm);
  EXPECT_EQ(u16_at(f.sink.messages.back(), 2), 0);
  f.encode(state, tone(600, 10), AudioCodec::Pcm);
  EXPECT_EQ(u16_at(f.sink.messages.back(), 2), 1);
}

TEST(DspAudioEncoder, RefusedSendEndsTheStream) {
  struct Case {
    AudioCodec codec;
    std::size_t samples;
    const char* log;
  };
  // Each block is long enough to produce a frame at once. Opus needs its full 960 samples, as a
  // shorter block would only be buffered and never meet the refusing sink.
  const Case cases[] = {{AudioCodec::Pcm, 100, "DSP audio DC send error: channel closed"},
                        {AudioCodec::Ulaw, 100, "DSP audio DC send error: channel closed"},
                        {AudioCodec::Opus, 960, "DSP audio DC send error: channel closed"},
                        {AudioCodec::AdaptivePcm, 600, "DSP audio (adaptive) DC send error: channel closed"}};
  for (const auto& c : cases) {
    Fixture f;
    f.sink.fail_from = 0;
    base::log::Capture capture;
    AudioEncoderState state(frame_main_audio);
    EXPECT_TRUE(f.encode(state, tone(600, c.samples), c.codec));
    EXPECT_TRUE(capture.contains(c.log)) << c.log;
  }
}

}  // namespace
}  // namespace corvat::proxy::dsp::dsp_audio_encoder_test
