// A CAT radio's audio pump pieces: the receive audio the session gets from the sound card's
// ring, the panadapter drawn from it or from the radio's scope, the TUNE tone and the
// transmit audio written to the card.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/audio/ring.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"
#include "corvat/cat/transceiver.hpp"
#include "traditional/traditional_audio.hpp"
#include "corvat/spectrum/processor.hpp"
#include "corvat/testing/signal_analysis.hpp"

namespace corvat::radio::traditional_audio_test {
namespace {

using namespace corvat::radio::traditional;
using spectrum::SpectrumFrame;

// Values rise by 1e-5 from 0.1234567, far more than a float's spacing there, so no two are equal
// and an exact comparison reveals a block shifted by a single sample.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i) * 1e-5f + 0.1234567f;
  return v;
}

// The second resize trims the result to what pop really delivered; an empty ring gives an empty
// vector.
std::vector<float> pop_all(audio::SampleConsumer& ring) {
  std::vector<float> out(ring.available());
  out.resize(ring.pop(out));
  return out;
}

TEST(TraditionalRxAudio, MixGainBacklogAndVolume) {
  struct Case {
    const char* name;
    std::uint16_t channels;
    std::vector<float> input;
    bool wanted;
    float gain, volume;
    std::vector<float> expected;  // empty: the newest `count` of the input, as given
    std::size_t count;
  };
  // The frame means are (0.2 + 0.4) / 2 = 0.3, (-1.0 + 0.0) / 2 = -0.5 and 0.5.
  const std::vector<float> pairs{0.2f, 0.4f, -1.0f, 0.0f, 0.5f, 0.5f};
  const Case cases[] = {
      {"stereo frames become their mean", 2, pairs, true, 1, 1, {0.3f, -0.5f, 0.5f}, 3},
      {"unity gain and volume leave samples bit-identical", 1, ramp(960), true, 1, 1, {}, 960},
      {"gain and volume", 1, {0.25f, -0.5f}, true, 2, 0.5f, {0.25f, -0.5f}, 2},
      {"not wanted: drained, nothing sent", 2, pairs, false, 1, 1, {}, 0},
      {"half a frame stays for the next tick", 2, {0.1f, 0.3f, 0.9f}, true, 1, 1, {0.2f}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [producer, consumer] = audio::make_sample_ring(48'000);
    producer.push(c.input);
    RxAudio rx;
    auto out = rx.take(consumer, c.channels, c.wanted, c.gain, c.volume);
    ASSERT_EQ(out.size(), c.count);
    // Without listed values the output must equal the input's tail exactly, with no rounding
    // allowed. In the "not wanted" case count is 0, so the compared range is empty and the size
    // check above does the work.
    if (c.expected.empty()) {
      EXPECT_TRUE(std::equal(out.begin(), out.end(), c.input.end() - static_cast<std::ptrdiff_t>(c.count)));
    } else {
      for (std::size_t i = 0; i < c.count; ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]);
    }
    // Only an incomplete frame may remain: three samples in two channels leave 3 % 2 = 1, to be
    // joined by its other half later. Unwanted audio is drained too, so it cannot play late.
    EXPECT_EQ(consumer.available(), c.input.size() % c.channels);
  }
}

// 13000 samples are about 270.8 ms at 48 kHz, over the 250 ms limit. The newest 2400 (50 ms) are
// kept and 10600 dropped, which the log gives as 220 ms.
TEST(TraditionalRxAudio, BacklogIsCutToTheNewestFiftyMilliseconds) {
  auto [producer, consumer] = audio::make_sample_ring(48'000);
  const auto input = ramp(13'000);
  producer.push(input);
  auto [out_tx, out_rx] = base::channel<std::vector<float>>(4);
  base::log::Capture log;
  RxAudio rx;
  // send_stereo writes each mono sample to both sides, so 2400 kept samples become a block of
  // 4800.
  send_stereo(out_tx, rx.take(consumer, 1, true, 1, 1));
  EXPECT_EQ(log.count("TraditionalRadio: RX flush — dropped 220 ms audio backlog, kept 50 ms"), 1u);
  auto block = out_rx.try_recv();
  ASSERT_TRUE(block);
  ASSERT_EQ(block->size(), 2u * 2400);
  for (std::size_t i = 0; i < 2400; ++i) {
    ASSERT_EQ((*block)[2 * i], input[13'000 - 2400 + i]);
    ASSERT_EQ((*block)[2 * i + 1], input[13'000 - 2400 + i]);
  }
  // 12000 samples (exactly 250 ms) are still played in full.
  producer.push(ramp(12'000));
  // The limit itself does not trigger a cut, so the flush count stays at one.
  EXPECT_EQ(rx.take(consumer, 1, true, 1, 1).size(), 12'000u);
  EXPECT_EQ(log.count("RX flush"), 1u);
}

// A capture device that runs faster than real time backlogs on every 10 ms tick: the log
// gets the first flush, then one line a second with how many it left out.
TEST(TraditionalRxAudio, RepeatedFlushesAreSummarisedOnceASecond) {
  auto [producer, consumer] = audio::make_sample_ring(48'000);
  base::ManualClock clock;
  base::log::Capture log;
  RxAudio rx(&clock);
  // Each call pushes more than the 250 ms limit, forces one flush and moves the clock by one 10 ms
  // tick.
  const auto flush_once = [&] {
    producer.push(ramp(13'000));
    EXPECT_EQ(rx.take(consumer, 1, true, 1, 1).size(), RxAudio::backlog_kept);
    clock.advance(std::chrono::milliseconds(10));
  };
  // The flushes fall at 0 to 640 ms. The first is logged and the other 64 are only counted.
  for (int tick = 0; tick < 65; ++tick) flush_once();
  EXPECT_EQ(log.count("RX flush"), 1u) << "65 flushes in 650 ms";
  // This brings the clock to 1050 ms, more than a second after the first line, so the next flush
  // is logged and carries the 64 held back.
  clock.advance(std::chrono::milliseconds(400));
  flush_once();
  EXPECT_EQ(log.count("RX flush"), 2u);
  EXPECT_EQ(log.count("TraditionalRadio: RX flush — dropped 220 ms audio backlog, kept 50 ms (and 64 more like it"), 1u);
}

std::vector<float> tone(std::size_t n, double hz, double amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / 48'000.0));
  return v;
}

// On a tie the lowest index wins, because max_element returns the first largest bin.
std::size_t peak_index(const SpectrumFrame& f) {
  return static_cast<std::size_t>(std::max_element(f.bins.begin(), f.bins.end()) - f.bins.begin());
}

TEST(TraditionalPanadapter, ToneDrawnOnTheModesSideOfTheDial) {
  // 3000 Hz is bin 128 (23.4375 Hz per bin): right of the centre in USB, mirrored in LSB
  // and CWL, both sides in AM.
  struct Case {
    Mode mode;
    std::vector<std::size_t> peaks;
  };
  // Bin k lies at 1024 + k above the dial and at 1023 - k below it, so the tone falls on 1152 or
  // 895.
  const Case cases[] = {{Mode::USB, {1024 + 128}}, {Mode::CWL, {1023 - 128}}, {Mode::AM, {1024 + 128, 1023 - 128}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    auto [tx, rx] = base::channel<SpectrumFrame>(8);
    AudioPanadapter pan;
    const auto audio = tone(2048 + 100, 3000.0, 1.0);
    // The first push stops one sample short of the 2048 a frame needs, so nothing is sent. The
    // next one completes the frame and leaves 100 samples over, too few for a second.
    pan.push(std::span(audio).first(2047), c.mode, 7'074'000, tx);
    EXPECT_FALSE(rx.try_recv());
    pan.push(std::span(audio).subspan(2047), c.mode, 7'074'000, tx);
    auto frame = rx.try_recv();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->bins.size(), 2048u);
    EXPECT_EQ(frame->center_hz, 7'074'000u);
    EXPECT_EQ(frame->sample_rate, 48'000u);
    // A full-scale sine reads -6 dB (half its amplitude in each of the two mirrored bins).
    for (std::size_t p : c.peaks) EXPECT_NEAR(frame->bins[p], -6.02, 0.1);
    if (c.peaks.size() == 1) {
      EXPECT_EQ(peak_index(*frame), c.peaks[0]);
      const std::size_t other_side = c.peaks[0] >= 1024 ? 1023 - 128 : 1024 + 128;
      // The unused side is compared exactly: it is filled with the floor value, so no leakage from
      // the tone may appear there.
      EXPECT_EQ(frame->bins[other_side], AudioPanadapter::floor_db);
    }
  }
}

TEST(TraditionalPanadapter, SilenceReadsTheFloorAndAFullQueueDropsFrames) {
  auto [tx, rx] = base::channel<SpectrumFrame>(1);
  AudioPanadapter pan;
  // Three full windows make three frames, but the queue holds one. The first stays, the others are
  // dropped, and push does not wait for the reader.
  const std::vector<float> silence(3 * 2048, 0.0f);
  pan.push(silence, Mode::USB, 0, tx);
  auto frame = rx.try_recv();
  ASSERT_TRUE(frame);
  // Silence has zero magnitude, whose logarithm would be minus infinity; the floor keeps the bins
  // finite.
  EXPECT_TRUE(std::all_of(frame->bins.begin(), frame->bins.end(), [](float v) { return v == -180.0f; }));
  EXPECT_FALSE(rx.try_recv());
}

TEST(TraditionalPanadapter, ScopeSweepPoints) {
  // A point v is drawn at -120 + 120 * v / full_scale dB. With a full scale of 160, 80 gives -60
  // and 160 gives 0, while 255 goes on to 71.25 because points above full scale are not clamped.
  cat::ScopeSweep sweep{{0, 80, 160, 255}, 14'100'000, 100'000, 0, 160};
  auto frame = scope_frame(sweep);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bins, (std::vector<float>{-120.0f, -60.0f, 0.0f, -120.0f + 120.0f * 255.0f / 160.0f}));
  EXPECT_EQ(frame->center_hz, 14'100'000u);
  EXPECT_EQ(frame->sample_rate, 100'000u);
  sweep.full_scale = 0;  // read as a full scale of 1
  EXPECT_EQ(scope_frame(sweep)->bins[1], -120.0f + 120.0f * 80.0f);
  // 2^40 does not fit the frame's 32-bit rate, so it saturates at the largest value instead of
  // wrapping to 0.
  sweep.span_hz = 1ull << 40;
  EXPECT_EQ(scope_frame(sweep)->sample_rate, 0xFFFF'FFFFu);
  // A sweep from receiver 1 gives no frame at all.
  sweep.receiver = 1;
  EXPECT_FALSE(scope_frame(sweep));
}

TEST(TraditionalTxAudio, TuneIsAThousandHertzToneAndDrainsTheMicrophone) {
  struct Case {
    std::uint8_t power;
    double amplitude;
  };
  // Power is a percentage of full scale, and 200 is held at an amplitude of 1.0.
  for (const Case c : {Case{50, 0.5}, Case{100, 1.0}, Case{200, 1.0}}) {
    SCOPED_TRACE(static_cast<int>(c.power));
    auto parts = audio::MicBuffer::create();
    auto mic = audio::mic::buffer_source(parts.reader);
    // The backlog is larger than one 480-sample tick, so the first produce call has to discard all
    // of it, not just a block's worth. Speech left waiting would otherwise go out after tuning.
    parts.writer.push(std::vector<float>(3000, 0.9f));
    TuneTone tune;
    std::vector<float> out;
    for (int tick = 0; tick < 20; ++tick) {
      tune.produce(c.power, mic.get(), out);
      EXPECT_EQ(mic->available(), 0u);
      parts.writer.push(std::vector<float>(480, 0.9f));
    }
    // Each call appends 480 samples (10 ms) to out without clearing it, so 20 calls give 200 ms of
    // tone.
    ASSERT_EQ(out.size(), 20u * 480);
    EXPECT_NEAR(testing::dominant_frequency(out, 500, 1500, 1), 1000.0, 1.0);
    EXPECT_NEAR(testing::tone_amplitude(out, 1000.0), c.amplitude, 0.005);
    // A peak no higher than the tone's own amplitude shows that none of the 0.9 microphone samples
    // were mixed in.
    EXPECT_NEAR(*std::max_element(out.begin(), out.end()), c.amplitude, 0.005);
  }
  // The microphone is optional: with a null source the tone is still produced.
  TuneTone without_mic;
  std::vector<float> out;
  without_mic.produce(50, nullptr, out);
  EXPECT_EQ(out.size(), 480u);
}

TEST(TraditionalTxAudio, GainClipsAtFullScaleButThePeakShowsTheOvershoot) {
  auto [producer, consumer] = audio::make_sample_ring(64);
  float peak = 0.2f;
  // With a gain of 2 the samples become 0.6, 1.4 and -1.6. The ring gets them clipped to 1.0 and
  // -1.0 and copied to both channels, while peak takes the largest magnitude before clipping, 1.6.
  write_tx_block(std::vector<float>{0.3f, 0.7f, -0.8f}, 2.0f, 2, producer, peak);
  EXPECT_EQ(pop_all(consumer), (std::vector<float>{0.6f, 0.6f, 1.0f, 1.0f, -1.0f, -1.0f}));
  EXPECT_FLOAT_EQ(peak, 1.6f);
  // This block reaches only 0.2, so peak keeps 1.6: it accumulates over blocks until take_tx_level
  // reads and zeroes it.
  write_tx_block(std::vector<float>{0.1f}, 2.0f, 1, producer, peak);
  EXPECT_FLOAT_EQ(peak, 1.6f);
  EXPECT_EQ(pop_all(consumer), (std::vector<float>{0.2f}));
}

TEST(TraditionalTxAudio, SilenceWhileReceiving) {
  struct Case {
    std::size_t ring;
    std::uint16_t channels;
    std::size_t scratch;
    std::size_t written;
  };
  // One call writes 10 ms, 480 samples per channel, limited by the scratch size and the ring's
  // room. Stereo wants 960, which a scratch of 500 cuts to 500 and a ring of 300 to 300; mono
  // writes 480 however large the scratch is.
  const Case cases[] = {{48'000, 2, 960, 960}, {48'000, 2, 500, 500}, {48'000, 1, 4096, 480}, {300, 2, 960, 300}};
  for (const Case& c : cases) {
    auto [producer, consumer] = audio::make_sample_ring(c.ring);
    producer.push(std::vector<float>{});
    write_rx_silence(producer, c.channels, c.scratch);
    auto got = pop_all(consumer);
    EXPECT_EQ(got.size(), c.written);
    EXPECT_TRUE(std::all_of(got.begin(), got.end(), [](float v) { return v == 0.0f; }));
  }
}

}  // namespace
}  // namespace corvat::radio::traditional_audio_test
