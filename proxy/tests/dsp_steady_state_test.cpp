// The DSP session's per-frame paths allocate nothing once they run: encoders, framers and
// the microphone decoder reuse their buffers.
#include <cmath>
#include <memory>
#include <numbers>

#include <gtest/gtest.h>

#include "corvat/testing/allocation_counter.hpp"
#include "corvat/testing/async.hpp"
#include "dsp/dsp_audio_encoder.hpp"
#include "dsp/dsp_events.hpp"
#include "dsp/dsp_mic.hpp"
#include "dsp/dsp_spectrum.hpp"

namespace corvat::proxy::dsp {
namespace {

// Counts what it is given without keeping it.
class CountingSink final : public MediaSink {
 public:
  // Finishes without suspending and touches only two counters, so the sink adds no buffer of its
  // own to what the encoder is measured on.
  boost::asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    bytes += message.size();
    ++messages;
    co_return std::expected<void, std::string>();
  }
  std::size_t bytes = 0;
  std::size_t messages = 0;
};

boost::asio::awaitable<std::size_t> allocations_while_encoding(AudioCodec codec) {
  std::vector<float> block(1024);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.4f * std::sin(0.07f * float(i));
  AudioEncoderState state(frame_main_audio);
  CountingSink sink;
  std::atomic<std::uint32_t> bitrate{32000};
  const auto mode = ReceiveModeCells::make();
  const auto c = static_cast<std::uint8_t>(codec);
  // Eight uncounted blocks first, so that whatever the encoder state sets up or grows on early use
  // is done before the counter starts.
  for (int i = 0; i < 8; ++i) co_await encode_audio_frame(block, state, c, sink, bitrate, mode);
  testing::AllocationCounter counter;
  for (int i = 0; i < 50; ++i) co_await encode_audio_frame(block, state, c, sink, bitrate, mode);
  // Read before the assertion below, so nothing gtest does can enter the number.
  const std::size_t allocations = counter.count();
  // The total includes the warm-up, 58 blocks in all. Without this check an encoder that sent
  // nothing would pass with zero allocations.
  EXPECT_GT(sink.messages, 40u);
  co_return allocations;
}

TEST(DspSteadyState, AudioEncodersAllocateNothingPerBlock) {
  for (auto codec : {AudioCodec::Pcm, AudioCodec::Ulaw, AudioCodec::Opus, AudioCodec::AdaptivePcm})
    EXPECT_EQ(testing::run_awaitable(allocations_while_encoding(codec)), 0u) << int(codec);
}

TEST(DspSteadyState, FramersAllocateNothingPerRow) {
  SpectrumFrame row;
  for (std::size_t i = 0; i < 4096; ++i) row.bins.push_back(-120.0f + float(i % 17));
  SpectrumFramer framer;
  std::vector<std::uint8_t> frame;
  // Room is made before counting starts: an event frame of up to 64 bytes then fits without the
  // vector growing.
  frame.reserve(64);
  const radio::RadioEvent event = radio::event::RxFrequency{0, 7'074'000};
  (void)framer.spectrum_message(row, 4096, 0);
  // Only spectrum_message has run by now. The first tx_message and monitor_message calls fall
  // inside the counted part, so they may not allocate even on first use.
  testing::AllocationCounter counter;
  for (std::uint16_t i = 0; i < 20; ++i) {
    // Even rows ask for 4096 bins and odd rows for 512, so switching width back and forth must not
    // reallocate either.
    EXPECT_FALSE(framer.spectrum_message(row, i % 2 ? 512 : 4096, i).empty());
    EXPECT_FALSE(framer.tx_message(row, static_cast<std::uint8_t>(i)).empty());
    EXPECT_FALSE(framer.monitor_message(row).empty());
    EXPECT_TRUE(build_event_frame(event, frame));
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(DspSteadyState, MicFramesDecodeWithoutAllocating) {
  MicFrameDecoder mic;
  std::vector<std::uint8_t> frame{0xB0, 0, 0, 0, 0xC0, 0x03};  // 960 samples
  frame.resize(6 + 2 * 960, 0x11);
  // The first decode stays uncounted and may size the decoder's buffer; the 20 that follow have
  // the same length and must reuse it.
  ASSERT_TRUE(mic.decode(frame));
  testing::AllocationCounter counter;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(mic.decode(frame));
  EXPECT_EQ(counter.count(), 0u);
  // The counter itself sees allocations.
  auto kept = std::make_unique<int>(1);
  EXPECT_EQ(counter.count(), 1u);
}

}  // namespace
}  // namespace corvat::proxy::dsp
