/*
 * Feeds hand-built 0xB0 microphone frames to a decoder and checks the float samples, the refusals
 * and the captured log lines. Codecs 0 to 3 are PCM, u-law, Opus and adaptive PCM. The first two
 * tests use the decoder alone; the last sends decoded frames on into a bounded buffer until it
 * overflows.
 */
#include "dsp/dsp_mic.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "corvat/base/log.hpp"
#include "dsp/dsp_audio_encoder.hpp"

namespace corvat::proxy::dsp::dsp_mic_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes frame(std::uint8_t codec, std::uint16_t n, const Bytes& payload) {
  // The sample count goes low byte first: 480 (0x01E0) is sent as E0 01.
  Bytes out{0xB0, codec, 0xEE, 0xEE, static_cast<std::uint8_t>(n & 0xFF), static_cast<std::uint8_t>(n >> 8)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

TEST(DspMic, PcmAndUlaw) {
  MicFrameDecoder mic;
  base::log::Capture capture;
  // Samples are little-endian 16-bit: 00 40 is 16384, and 16384 / 32768 gives 0.5; 00 80 is
  // -32768, giving -1.0.
  auto pcm = mic.decode(frame(0, 2, {0x00, 0x40, 0x00, 0x80, 0x99}));  // the extra byte is ignored
  ASSERT_TRUE(pcm);
  EXPECT_EQ(std::vector<float>(pcm->begin(), pcm->end()), (std::vector<float>{0.5f, -1.0f}));

  EXPECT_FALSE(mic.decode(frame(0, 480, Bytes(959, 0))));
  EXPECT_TRUE(capture.contains("0xB0 PCM: short payload (959 < 960)"));
  EXPECT_EQ(mic.decode(frame(0, 480, Bytes(961, 0)))->size(), 480u);
  // A count of zero succeeds with no samples, unlike a refused frame, which yields no value.
  EXPECT_EQ(mic.decode(frame(0, 0, {}))->size(), 0u);

  // u-law: the encoder's codes come back to the value's quantisation step.
  for (float x : {0.0f, 0.5f, -0.25f, 0.99f, -0.01f}) {
    const auto code = ulaw_code(pcm_value(x));
    const auto back = mic.decode(frame(1, 1, {code}));
    ASSERT_TRUE(back);
    // u-law steps grow with the amplitude, so the tolerance does too: 0.03125 at 0.5, with a floor
    // of 0.001 near zero.
    EXPECT_NEAR((*back)[0], x, std::max(0.001f, std::abs(x) / 16)) << x;
  }
  // Drops the earlier short-payload line, so the check below proves these three refusals log
  // nothing.
  capture.clear();
  EXPECT_FALSE(mic.decode(frame(1, 4, {1, 2, 3})));
  EXPECT_FALSE(mic.decode(Bytes{0xB0, 0, 0, 0, 1}));
  EXPECT_FALSE(mic.decode(Bytes{0xA0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(capture.messages().empty());

  EXPECT_FALSE(mic.decode(frame(4, 1, {0, 0})));
  EXPECT_TRUE(capture.contains("unknown 0xB0 codec: 4"));
}

TEST(DspMic, OpusAndAdaptive) {
  MicFrameDecoder mic;
  base::log::Capture capture;
  EXPECT_FALSE(mic.decode(frame(2, 0, {1, 2, 3})));
  EXPECT_FALSE(mic.has_opus());

  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> tone(960);
  for (std::size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.3f * std::sin(2 * std::numbers::pi_v<float> * 440 * i / 48000);
  Bytes packet(4000);
  const int length = opus_encode_float(encoder, tone.data(), 960, packet.data(), 4000);
  // Freed before the assertion, which would leave the test early and leak the encoder.
  opus_encoder_destroy(encoder);
  ASSERT_GT(length, 0);
  packet.resize(static_cast<std::size_t>(length));

  const auto decoded = mic.decode(frame(2, 10000, packet));  // room is capped at 5760
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), 960u);
  EXPECT_TRUE(capture.contains("[DSP mic] Opus decoder initialised"));
  EXPECT_FALSE(mic.decode(frame(2, 480, packet)));  // a 960-sample packet in 480 of room
  EXPECT_TRUE(capture.contains("opus decode error: "));

  EXPECT_FALSE(mic.decode(frame(3, 10, {4, 0, 0})));
  EXPECT_TRUE(capture.contains("[DSP mic] AdaptivePcm decoder initialised"));
  // One leading byte plus 10 samples of two bytes makes 21.
  EXPECT_TRUE(capture.contains("adaptive mic decode error: codec3 body too short: need 21, got 3"));
  const auto adaptive = mic.decode(frame(3, 2, {4, 0, 0, 0, 0}));
  ASSERT_TRUE(adaptive);
  // 48000 / 6000 is 8, so 2 samples become 16.
  EXPECT_EQ(adaptive->size(), 16u);  // 6000 Hz up to 48000 Hz
}

TEST(DspMic, PushesIntoTheBufferAndReportsOverflow) {
  auto parts = audio::MicBuffer::create();
  MicFrameDecoder mic;
  base::log::Capture capture;
  Bytes payload(2 * 960, 0);
  // Twenty frames of 960 fill the buffer exactly, at 19200 samples; the next one displaces the
  // oldest 960.
  for (int i = 0; i < 20; ++i) handle_mic_frame(mic, parts.writer, frame(0, 960, payload));
  EXPECT_EQ(parts.reader.available(), parts.capacity);
  EXPECT_FALSE(capture.contains("mic buffer overflow"));
  handle_mic_frame(mic, parts.writer, frame(0, 960, payload));
  EXPECT_TRUE(
      capture.contains("mic buffer overflow: dropped 960 oldest samples (pushed 960/960); 1 overflow events so far"));
  handle_mic_frame(mic, parts.writer, frame(0, 960, payload));
  EXPECT_EQ(capture.count("mic buffer overflow"), 1u);  // then every 50th
  // A dropped frame counts for nothing.
  handle_mic_frame(mic, parts.writer, frame(0, 960, {}));
  EXPECT_EQ(parts.reader.available(), parts.capacity);
}

}  // namespace
}  // namespace corvat::proxy::dsp::dsp_mic_test
