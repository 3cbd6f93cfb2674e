// The capture format adapter: passthrough, mix-down, fixed-ratio conversion.
#include "capture_adapt.hpp"

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace corvat::audio::capture_adapt_test {
namespace {

struct Sink {
  explicit Sink(std::size_t capacity = 1 << 20) {
    auto [p, c] = make_sample_ring(capacity);
    producer = std::move(p);
    consumer = std::move(c);
  }
  std::vector<float> take() {
    std::vector<float> out(consumer.available());
    consumer.pop(out);
    return out;
  }
  SampleProducer producer;
  SampleConsumer consumer;
  std::atomic<std::size_t> overrun{0};
};

CaptureAdapter make(std::uint32_t R, std::uint16_t C, std::uint32_t r, std::uint16_t n) {
  auto a = CaptureAdapter::create(R, C, r, n);
  if (!a) ADD_FAILURE() << a.error();
  return std::move(*a);
}

TEST(CaptureAdapter, PassthroughCountsWhatTheRingRefuses) {
  auto a = make(48000, 1, 48000, 1);
  EXPECT_TRUE(a.passthrough());
  Sink sink(300);
  std::vector<float> block(480);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i);
  a.process(block, sink.producer, sink.overrun);
  auto got = sink.take();
  ASSERT_EQ(got.size(), 300u);
  EXPECT_EQ(got.back(), 299.0f);  // the oldest samples are kept, the newest dropped
  EXPECT_EQ(sink.overrun.load(), 180u);

  // A block shorter than a frame still goes through unchanged when nothing converts.
  auto stereo = make(48000, 2, 48000, 2);
  Sink s2;
  stereo.process(std::vector<float>{0.25f}, s2.producer, s2.overrun);
  EXPECT_EQ(s2.take(), std::vector<float>{0.25f});
}

TEST(CaptureAdapter, MixesDownToTheMeanOfEachFrame) {
  struct Case {
    std::uint16_t channels;
    std::vector<float> block;
    std::vector<float> out;
  };
  const Case cases[] = {
      {2, {0.5f, -0.5f, 1.0f, 0.0f}, {0.0f, 0.5f}},
      {2, {0.5f, -0.5f, 1.0f, 0.0f, 0.7f}, {0.0f, 0.5f}},  // a trailing partial frame is ignored
      {3, {0.3f, 0.6f, 0.9f, -0.3f, 0.0f, 0.0f}, {(0.3f + 0.6f + 0.9f) * (1.0f / 3), -0.3f * (1.0f / 3)}},
      {2, {0.4f}, {}},  // shorter than one frame: nothing pushed, nothing counted
  };
  for (const auto& c : cases) {
    auto a = make(48000, c.channels, 48000, 1);
    Sink sink;
    a.process(c.block, sink.producer, sink.overrun);
    EXPECT_EQ(sink.take(), c.out) << c.channels << " ch, " << c.block.size();
    EXPECT_EQ(sink.overrun.load(), 0u);
  }

  // A block longer than the scratch buffer grows it once and is converted in full.
  auto a = make(48000, 2, 48000, 1);
  EXPECT_EQ(a.scratch_frames(), 4096u);
  std::vector<float> big(2 * 5000, 0.25f);
  Sink sink;
  a.process(big, sink.producer, sink.overrun);
  EXPECT_EQ(sink.take().size(), 5000u);
  EXPECT_EQ(a.scratch_frames(), 5000u);
}

TEST(CaptureAdapter, RefusesFormatsItCannotPresent) {
  struct Case {
    std::uint32_t R;
    std::uint16_t C;
    std::uint32_t r;
    std::uint16_t n;
    const char* error;
  };
  const Case cases[] = {
      {48000, 1, 48000, 2, "cannot present a 1-channel device as 2 channels"},
      {48000, 4, 48000, 2, "cannot present a 4-channel device as 2 channels"},
      {0, 1, 48000, 1, "no 0 -> 48000 Hz resampler: "},
      {44100, 2, 0, 1, "no 44100 -> 0 Hz resampler: "},
  };
  for (const auto& c : cases) {
    auto a = CaptureAdapter::create(c.R, c.C, c.r, c.n);
    ASSERT_FALSE(a) << c.error;
    EXPECT_TRUE(a.error().starts_with(c.error)) << a.error();
  }
}

TEST(CaptureAdapter, ResamplesInFixedChunksAtTheFixedRatio) {
  struct Chunk {
    std::uint32_t rate;
    std::size_t frames;
  };
  for (auto c : {Chunk{8000, 64}, Chunk{13000, 65}, Chunk{44100, 220}, Chunk{48000, 240}, Chunk{96000, 480},
                 Chunk{192000, 960}})
    EXPECT_EQ(make(c.rate, 1, c.rate == 48000 ? 44100 : 48000, 1).chunk_frames(), c.frames) << c.rate;

  auto a = make(44100, 1, 48000, 1);
  Sink sink;
  a.process(std::vector<float>(100, 0.0f), sink.producer, sink.overrun);
  EXPECT_EQ(a.filled(), 100u);
  EXPECT_EQ(sink.consumer.available(), 0u);
  a.process(std::vector<float>(150, 0.0f), sink.producer, sink.overrun);
  EXPECT_EQ(a.filled(), 30u);

  // Two seconds of a 1 kHz tone, in odd blocks: past the converter's start-up delay each
  // second of input gives 48000 frames of the same tone.
  auto b = make(44100, 2, 48000, 1);  // mix-down, then conversion
  Sink out;
  std::vector<float> block;
  std::size_t sent = 0;
  std::size_t after_first_second = 0;
  while (sent < 2 * 44100) {
    std::size_t n = std::min<std::size_t>(333, 44100 - sent % 44100);
    block.assign(2 * n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      float v = static_cast<float>(std::sin(2 * std::numbers::pi * 1000.0 * double(sent + i) / 44100));
      block[2 * i] = block[2 * i + 1] = v;
    }
    b.process(block, out.producer, out.overrun);
    sent += n;
    if (sent == 44100) after_first_second = out.consumer.available();
  }
  auto got = out.take();
  EXPECT_GT(after_first_second, 46000u);
  EXPECT_NEAR(static_cast<double>(got.size() - after_first_second), 48000.0, 300.0);
  // Past the converter's start-up, the output is the tone at the new rate.
  double err = 0;
  std::size_t delay = 0;
  double best = 1e9;
  for (std::size_t d = 0; d < 2000; ++d) {
    double e = 0;
    for (std::size_t i = 10000; i < 10200; ++i) {
      double want = std::sin(2 * std::numbers::pi * 1000.0 * double(i - d) / 48000);
      e += std::abs(got[i] - want);
    }
    if (e < best) {
      best = e;
      delay = d;
    }
  }
  for (std::size_t i = 10000; i < 30000; ++i)
    err = std::max(err, std::abs(got[i] - std::sin(2 * std::numbers::pi * 1000.0 * double(i - delay) / 48000)));
  EXPECT_LT(err, 0.01) << "delay " << delay;
}

}  // namespace
}  // namespace corvat::audio::capture_adapt_test
