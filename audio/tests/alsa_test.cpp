// The real ALSA facility on alsa-lib's "null" PCM (present wherever alsa-lib is), and on
// the snd-aloop loopback card where that kernel module is loaded.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "corvat/audio/device.hpp"
#include "corvat/audio/engine.hpp"
#include "corvat/audio/stream_host.hpp"
#include "corvat/base/log.hpp"

namespace corvat::audio::alsa_test {
namespace {

using namespace std::chrono_literals;

// Calls the predicate every 5 ms and once more after the deadline, so a state reached during the
// last sleep still counts. The predicate can run many times, so any side effect in it is repeated.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 2000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

TEST(Alsa, NullPcmIsListedBothWaysWithFloatConfigs) {
  auto names_in = device::list_device_names(true);
  auto names_out = device::list_device_names(false);
  EXPECT_NE(std::find(names_in.begin(), names_in.end(), "null"), names_in.end());
  EXPECT_NE(std::find(names_out.begin(), names_out.end(), "null"), names_out.end());
  auto configs = alsa_host()->supported_configs(AudioDevice{"null", true, true}, true);
  ASSERT_TRUE(configs) << configs.error();
  // One single range has to meet all the conditions: a float mono range that excludes 48000 Hz
  // does not pass because some other range covers that rate.
  EXPECT_TRUE(std::any_of(configs->begin(), configs->end(), [](const DeviceConfigRange& r) {
    return r.format == SampleFormat::F32 && r.channels == 1 && r.min_rate <= 48000 && r.max_rate >= 48000;
  }));
  auto listed = device::list_input_devices();
  auto null = std::find_if(listed.begin(), listed.end(), [](const AudioDeviceInfo& d) { return d.name == "null"; });
  ASSERT_NE(null, listed.end());
  EXPECT_TRUE(std::find(null->sample_rates.begin(), null->sample_rates.end(), 48000u) != null->sample_rates.end());

  // A card that does not exist must give an error, not an empty list of configurations.
  auto missing = alsa_host()->supported_configs(AudioDevice{"hw:CARD=99,DEV=0", true, true}, true);
  EXPECT_FALSE(missing);
}

TEST(Alsa, CaptureAndPlaybackRunOnTheNullPcm) {
  base::log::Capture log("info");
  auto engine = AudioEngine::create();
  ASSERT_TRUE(engine);
  ASSERT_TRUE(engine->set_input_device("null"));
  ASSERT_TRUE(engine->set_output_device("null"));

  auto capture = engine->start_capture(48000, 1);
  ASSERT_TRUE(capture) << capture.error();
  EXPECT_TRUE(log.contains("Input stream started: 48000 Hz, 1 ch on 'null'"));
  EXPECT_TRUE(eventually([&] { return capture->available() > 0; }));

  auto tone = Sidetone::create(600, 0.5f);
  // Low latency matters here. The 9600 samples pushed below are 100 ms of stereo, while a stream
  // without it holds its start gate until 11520 samples are queued, so the ring would not drain.
  auto playback = engine->start_playback(48000, 2, tone, true);
  ASSERT_TRUE(playback) << playback.error();
  std::vector<float> audio(9600, 0.1f);
  ASSERT_EQ(playback->push(audio), audio.size());
  // The worker drains the ring into the device.
  EXPECT_TRUE(eventually([&] { return playback->room() == ring_capacity(48000, 2); }));

  engine->stop_capture();
  engine->stop_playback();
  EXPECT_TRUE(log.contains("Input stream stopped"));
  EXPECT_TRUE(log.contains("Output stream stopped"));
  EXPECT_FALSE(log.contains("stream error"));
}

// alsa-lib's "null" PCM takes and gives periods at once: a stream on it is held to its rate,
// as a sound card would be, never handing its callback hundreds of millions of samples a
// second (counted as input overruns, and two threads spinning).
TEST(Alsa, TheNullPcmIsPacedLikeASoundCard) {
  for (const bool capture : {true, false}) {
    SCOPED_TRACE(capture ? "capture" : "playback");
    std::atomic<std::uint64_t> samples{0};
    const AudioDevice null{"null", true, true};
    // With one channel a sample is a frame, so the samples counted can be compared with 48000 per
    // second directly.
    const StreamSettings settings{48000, 1};
    auto error = [](const std::string&) {};
    auto stream = capture ? alsa_host()->build_input_stream(
                                null, settings, [&](std::span<const float> block) { samples += block.size(); }, error)
                          : alsa_host()->build_output_stream(
                                null, settings, [&](std::span<float> block) { samples += block.size(); }, error);
    ASSERT_TRUE(stream) << stream.error();
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE((*stream)->play());
    std::this_thread::sleep_for(500ms);
    // The stream is destroyed before the clock is read, so the measured time covers the whole run
    // of the callback. A run of 0.5 s then allows 48000 * 0.55 = 26400 samples.
    stream->reset();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // At most the time it ran, one buffer ahead and a period on top.
    EXPECT_LE(static_cast<double>(samples.load()), 48000.0 * (seconds + 0.05));
    // The upper bound alone would also pass for a stream that moved nothing.
    EXPECT_GT(samples.load(), 0u);
  }
}

// What is played into device 0 of the loopback card comes out of the capture side of device 1, so
// the two directions are checked against each other without sound hardware.
TEST(Alsa, LoopbackCardCarriesSamples) {
  if (::access("/proc/asound/Loopback", F_OK) != 0)
    GTEST_SKIP() << "snd-aloop is not loaded on this machine (modprobe snd-aloop to run this test)";
  auto engine = AudioEngine::create();
  ASSERT_TRUE(engine);
  // The plughw name comes first because that layer converts formats the card does not take; the
  // bare hw name is tried when the first is not found.
  ASSERT_TRUE(engine->set_output_device("plughw:CARD=Loopback,DEV=0").has_value() ||
              engine->set_output_device("hw:CARD=Loopback,DEV=0").has_value());
  ASSERT_TRUE(engine->set_input_device("plughw:CARD=Loopback,DEV=1").has_value() ||
              engine->set_input_device("hw:CARD=Loopback,DEV=1").has_value());
  auto playback = engine->start_playback(48000, 2, nullptr, true);
  ASSERT_TRUE(playback) << playback.error();
  auto capture = engine->start_capture(48000, 2);
  ASSERT_TRUE(capture) << capture.error();
  std::vector<float> block(960, 0.5f);
  // Each attempt offers 10 ms of stereo and empties the capture ring. The result of the push is
  // ignored, since a full playback ring does no harm here. The 0.4 threshold separates the 0.5
  // signal from silence and leaves room for small conversion errors.
  bool heard = eventually([&] {
    playback->push(block);
    std::vector<float> got(capture->available());
    capture->pop(got);
    return std::any_of(got.begin(), got.end(), [](float v) { return v > 0.4f; });
  }, 3000ms);
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace corvat::audio::alsa_test
