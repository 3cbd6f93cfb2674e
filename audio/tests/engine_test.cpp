// The audio engine over a scripted stream facility: device selection and lists, capture
// format fallbacks, and the stream lifecycle of both directions.
#include "corvat/audio/engine.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "corvat/audio/device.hpp"
#include "corvat/base/log.hpp"
#include "corvat/testing/fake_audio_host.hpp"

namespace corvat::audio::engine_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeDevice;
using testing::FakeHost;
using Candidates = std::vector<std::pair<std::uint32_t, std::uint16_t>>;

DeviceConfigRange range(std::uint16_t ch, std::uint32_t lo, std::uint32_t hi, SampleFormat f = SampleFormat::F32) {
  return DeviceConfigRange{ch, lo, hi, f, BufferSizeRange{64, 8192}};
}

// With no ranges and no default given, the device has nothing to fall back on, so a test has to
// supply those for a retry to find candidates.
FakeDevice capture_device(std::string name, std::function<bool(StreamSettings)> accepts,
                          std::vector<DeviceConfigRange> ranges = {}, std::optional<DeviceConfig> def = {}) {
  FakeDevice d;
  d.device = AudioDevice{std::move(name), true, false};
  d.accepts = std::move(accepts);
  d.input_configs = std::move(ranges);
  if (def) d.default_input = *def;
  return d;
}

std::shared_ptr<FakeHost> host_with(std::vector<FakeDevice> devices) {
  auto host = std::make_shared<FakeHost>();
  host->devices_list = std::move(devices);
  return host;
}

// Takes what is queued at this moment and does not wait, which is enough because the tests call
// deliver themselves before draining.
std::vector<float> drain(CaptureConsumer& c) {
  std::vector<float> out(c.available());
  c.pop(out);
  return out;
}

// The default leads, then come range ends by their distance from the wanted rate. 8000 Hz is 40000
// away and mono goes before stereo for a mono caller; 96000 Hz stereo is 48000 away and falls
// beyond the limit of three. 48000 Hz mono is left out because it is the request that has already
// failed.
TEST(CaptureFallbacks, OrderAndLimit) {
  DeviceConfig def{44100, 2, SampleFormat::F32, {}};
  std::vector<DeviceConfigRange> ranges{range(2, 8000, 96000), range(1, 8000, 48000)};
  EXPECT_EQ(engine::capture_fallbacks(def, ranges, 48000, 1), (Candidates{{44100, 2}, {8000, 1}, {8000, 2}}));
  // Same distance, same channel standing: the higher rate first.
  EXPECT_EQ(engine::capture_fallbacks(std::nullopt, std::vector{range(1, 32000, 64000)}, 48000, 1),
            (Candidates{{64000, 1}, {32000, 1}}));
  // Never rate 0, never an incompatible count, never twice.
  DeviceConfig zero{0, 1, SampleFormat::F32, {}};
  // The caller wants stereo, so the mono ranges are out whatever their rate: the capture adapter
  // refuses to present one channel as two.
  EXPECT_EQ(engine::capture_fallbacks(zero, std::vector{range(1, 44100, 44100), range(1, 8000, 8000)}, 48000, 2),
            Candidates{});
  // The default and both ends of the one-rate range all name 44100 Hz mono, which must come out
  // once.
  EXPECT_EQ(engine::capture_fallbacks(DeviceConfig{44100, 1, SampleFormat::I16, {}},
                                      std::vector{range(1, 44100, 44100)}, 48000, 1),
            (Candidates{{44100, 1}}));
}

TEST(Capture, DirectFormatArrivesUnchanged) {
  base::log::Capture log("info");
  auto host = host_with({capture_device("mic", [](StreamSettings) { return true; }),
                         capture_device("mic2", [](StreamSettings) { return true; })});
  host->default_input_name = "mic";
  auto engine = AudioEngine::create(host);
  ASSERT_TRUE(engine);
  auto consumer = engine->start_capture(48000, 1);
  ASSERT_TRUE(consumer) << consumer.error();
  // 38400 samples are 0.8 s of mono at 48000 Hz. The overrun tests below rely on this size.
  EXPECT_EQ(consumer->capacity(), 38400u);
  host->inputs.back()->deliver(std::vector<float>{0.25f, -0.5f});
  EXPECT_EQ(drain(*consumer), (std::vector<float>{0.25f, -0.5f}));
  EXPECT_TRUE(log.contains("Input 'mic': requesting 48000 Hz, 1 ch, f32, buffer Default"));
  EXPECT_TRUE(log.contains("Input stream started: 48000 Hz, 1 ch on 'mic'"));
  EXPECT_FALSE(log.contains("capabilities"));

  // A new selection applies from the next start on; the running stream stays.
  ASSERT_TRUE(engine->set_input_device("mic2"));
  // Selecting mic2 leaves the stream on mic running; the device changes when start_capture is
  // called again.
  EXPECT_TRUE(host->inputs.back()->alive);
  ASSERT_TRUE(engine->start_capture(48000, 1));
  EXPECT_EQ(host->inputs.back()->device, "mic2");
}

// The direct mono request is refused, and the default and the advertised range both lead to 48000
// Hz stereo. That format builds, and the adapter brings it back to what the caller asked for.
TEST(Capture, StereoOnlyDeviceIsMixedDownForAMonoCaller) {
  base::log::Capture log("info");
  auto host = host_with({capture_device(
      "usb", [](StreamSettings s) { return s.channels == 2; }, {range(2, 48000, 48000)},
      DeviceConfig{48000, 2, SampleFormat::F32, BufferSizeRange{64, 8192}})});
  host->default_input_name = "usb";
  auto engine = AudioEngine::create(host);
  auto consumer = engine->start_capture(48000, 1);
  ASSERT_TRUE(consumer) << consumer.error();
  // Two stereo frames become two mono samples: (0.5 - 0.5) / 2 = 0 and (1.0 + 0.0) / 2 = 0.5.
  host->inputs.back()->deliver(std::vector<float>{0.5f, -0.5f, 1.0f, 0.0f});
  EXPECT_EQ(drain(*consumer), (std::vector<float>{0.0f, 0.5f}));
  for (const char* line : {
           "Input 'usb': build failed for 48000 Hz, 1 ch, f32 (48000 Hz, 1 ch not accepted) — device capabilities follow",
           "Input 'usb': device default config is 48000 Hz, 2 ch, F32, buffer Range { min: 64, max: 8192 }",
           "Input 'usb': device advertises 1 config(s): 2 ch, 48000..48000 Hz, F32",
           "Input 'usb': retrying at 48000 Hz, 2 ch (device-advertised), converting to 48000 Hz, 1 ch",
           "Input stream started: 48000 Hz, 2 ch on 'usb', converted to 48000 Hz, 1 ch for the caller",
       })
    EXPECT_TRUE(log.contains(line)) << line;
  EXPECT_FALSE(log.contains("supports:")) << "each configuration is a debug line";
}

TEST(Capture, FailuresAndTheirMessages) {
  base::log::Capture log("info");
  // The fallback example: every candidate is tried in order and all fail.
  auto host = host_with(
      {capture_device("dev", [](StreamSettings) { return false; }, {range(2, 8000, 96000), range(1, 8000, 48000)},
                      DeviceConfig{44100, 2, SampleFormat::F32, {}}),
       capture_device("mono", [](StreamSettings s) { return s.channels == 1; }, {range(1, 8000, 48000)},
                      DeviceConfig{48000, 1, SampleFormat::F32, {}})});
  auto engine = AudioEngine::create(host);
  // The host names no default input, so the engine is created without a selection and the failure
  // shows when capture starts.
  EXPECT_TRUE(log.contains("No default input device found"));
  EXPECT_EQ(engine->start_capture(48000, 1).error(), "No input device selected");

  ASSERT_TRUE(engine->set_input_device("dev"));
  auto failed = engine->start_capture(48000, 1);
  ASSERT_FALSE(failed);
  std::vector<std::pair<std::uint32_t, std::uint16_t>> tried;
  for (auto s : host->input_attempts) tried.emplace_back(s.rate, s.channels);
  // The request itself is tried first, then the three fallbacks in the order that the
  // CaptureFallbacks test expects.
  EXPECT_EQ(tried, (Candidates{{48000, 1}, {44100, 2}, {8000, 1}, {8000, 2}}));
  // After retries the error carries the text of the last candidate tried; the earlier refusals are
  // found in the log.
  EXPECT_EQ(failed.error(), "Failed to build input stream on 'dev': 8000 Hz, 2 ch not accepted");
  EXPECT_TRUE(log.contains("Input 'dev': 44100 Hz, 2 ch rejected too (44100 Hz, 2 ch not accepted)"));

  // A mono-only device for a stereo caller: nothing to retry, the first text is reported.
  ASSERT_TRUE(engine->set_input_device("mono"));
  EXPECT_EQ(engine->start_capture(48000, 2).error(),
            "Failed to build input stream on 'mono': 48000 Hz, 2 ch not accepted");
}

TEST(Capture, RestartStopsTheFirstStreamAndErrorsOnlyLog) {
  base::log::Capture log("info");
  auto host = host_with({capture_device("mic", [](StreamSettings) { return true; })});
  host->default_input_name = "mic";
  auto engine = AudioEngine::create(host);
  auto first = engine->start_capture(48000, 1);
  auto first_stream = host->inputs.back();
  // A stream error is logged and nothing more: the stop line checked further down comes from the
  // restart, not from this error.
  first_stream->error("device unplugged");
  EXPECT_EQ(log.count("Input stream error: device unplugged"), 1u);
  auto second = engine->start_capture(48000, 1);
  EXPECT_EQ(log.count("Input stream stopped"), 1u);
  EXPECT_FALSE(first_stream->alive);
  // A late block from the stopped stream must reach neither reader. The first consumer stays
  // empty, and the second holds just the 2.0 from its own stream.
  first_stream->deliver(std::vector<float>{1.0f});
  host->inputs.back()->deliver(std::vector<float>{2.0f});
  EXPECT_TRUE(drain(*first).empty());
  EXPECT_EQ(drain(*second), std::vector<float>{2.0f});

  // A failed restart also ends the running capture.
  host->devices_list[0].accepts = [](StreamSettings) { return false; };
  EXPECT_FALSE(engine->start_capture(48000, 1));
  EXPECT_EQ(log.count("Input stream stopped"), 2u);
  engine->stop_capture();
  EXPECT_EQ(log.count("Input stream stopped"), 2u);  // nothing running: nothing logged
}

// Waits, up to a bound no busy host reaches, until the log holds `text` `times` times.
bool logged(const base::log::Capture& log, std::string_view text, std::size_t times) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    // At least this many lines are enough here, so a surplus line does not make the wait fail. A
    // caller that needs an exact number checks the count itself afterwards.
    if (log.count(text) >= times) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Capture, AReaderThatFallsBehindGetsOneOverrunLinePerSecondWithDrops) {
  base::log::Capture log("warn");
  auto host = host_with({capture_device("slow-reader-mic", [](StreamSettings) { return true; })});
  host->default_input_name = "slow-reader-mic";
  auto engine = AudioEngine::create(host);
  auto consumer = engine->start_capture(48000, 1);
  // Nobody reads, so the ring keeps the first 38400 samples and refuses the other 40000 - 38400 =
  // 1600, the number the log line must show.
  host->inputs.back()->deliver(std::vector<float>(40000, 0.1f));
  // The line of the second with drops, however late a busy host wakes the reporter; then a
  // whole second without drops, which adds no line.
  EXPECT_TRUE(logged(log, "Input overrun on 'slow-reader-mic': dropped 1600 samples in the last second", 1));
  // Longer than the reporting period of one second, so a reporter that repeated its line without
  // new drops would be caught by the count.
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(log.count("Input overrun on 'slow-reader-mic'"), 1u);
  EXPECT_EQ(consumer->available(), 38400u);
}

// A stopped capture reports its last drops as it stops and never logs afterwards (a reporter
// left running would log into whatever the process does next, under a device long gone).
TEST(Capture, DropsOfAStoppedCaptureAreReportedAsItStopsAndNeverAfter) {
  base::log::Capture log("warn");
  auto host = host_with({capture_device("stopping-mic", [](StreamSettings) { return true; })});
  host->default_input_name = "stopping-mic";
  auto engine = AudioEngine::create(host);
  auto consumer = engine->start_capture(48000, 1);
  // This is 100 samples more than the ring holds. Stopping follows at once, before the reporter's
  // second is up, so those drops have to be reported by the stop itself.
  host->inputs.back()->deliver(std::vector<float>(38500, 0.1f));
  engine->stop_capture();
  // Checked without waiting: the line must be in the log by the time stop_capture returns.
  EXPECT_EQ(log.count("Input overrun on 'stopping-mic': dropped 100 samples in the last second"), 1u);
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(log.count("Input overrun on 'stopping-mic'"), 1u);
}

// Sets advertised ranges but no default output, which is why the build failure test expects the
// line about a missing default config.
FakeDevice playback_device(std::string name, bool accepts = true) {
  FakeDevice d;
  d.device = AudioDevice{std::move(name), false, true};
  d.accepts = [accepts](StreamSettings) { return accepts; };
  d.output_configs = std::vector{range(2, 44100, 48000)};
  return d;
}

TEST(Playback, StreamPlaysRingAudioWithTheSidetone) {
  base::log::Capture log("info");
  auto host = host_with({playback_device("spk")});
  host->default_output_name = "spk";
  auto engine = AudioEngine::create(host);
  auto tone = Sidetone::create(600, 0.5f);
  auto producer = engine->start_playback(48000, 2, tone, false);
  ASSERT_TRUE(producer) << producer.error();
  EXPECT_TRUE(log.contains("Output 'spk': requesting 48000 Hz, 2 ch, f32, buffer Default"));
  EXPECT_TRUE(log.contains("Output stream started: 48000 Hz, 2 ch on 'spk'"));
  auto stream = host->outputs.back();
  // One sample short of the start level: 11520 samples are 120 ms of stereo at 48000 Hz. The pull
  // that follows must give silence and leave the queued audio in place.
  producer->push(std::vector<float>(11519, 0.25f));
  EXPECT_EQ(stream->pull(480), std::vector<float>(480, 0.0f));  // gate closed, key up
  // The edge goes in after start_playback because push_key_edge drops edges while no ring is
  // attached.
  tone->push_key_edge(0, true);
  // This sample brings the ring to 11520, since the silent pull consumed nothing, and so opens the
  // gate for the next pull.
  producer->push(std::vector<float>(1, 0.25f));
  auto out = stream->pull(480);
  EXPECT_EQ(out[0], 0.25f);   // envelope 1/240 at phase 0: the tone starts from zero
  // Index 100 is frame 50 of the first channel, 600 * 50 / 48000 = 0.625 of a cycle into the tone
  // and so clear of a zero crossing, where the sum would equal the plain audio.
  EXPECT_NE(out[100], 0.25f);  // and rises

  stream->error("underrun");
  EXPECT_TRUE(log.contains("Output stream error: underrun"));
  engine->stop_playback();
  EXPECT_TRUE(log.contains("Output stream stopped"));
  EXPECT_FALSE(stream->alive);
}

// The device advertises the requested format and still refuses it. Unlike capture, playback tries
// no other format, and the error carries the text of that one refusal.
TEST(Playback, BuildFailureLogsCapabilitiesAndNothingRetries) {
  base::log::Capture log("info");
  auto host = host_with({playback_device("spk", false)});
  host->default_output_name = "spk";
  auto engine = AudioEngine::create(host);
  auto producer = engine->start_playback(48000, 2, nullptr, true);
  ASSERT_FALSE(producer);
  EXPECT_EQ(producer.error(), "Failed to build output stream on 'spk': 48000 Hz, 2 ch not accepted");
  EXPECT_TRUE(log.contains("Output 'spk': build failed for 48000 Hz, 2 ch, f32, buffer Default — device capabilities follow"));
  EXPECT_TRUE(log.contains("Output 'spk': device reports no default config (not a playback device)"));
  EXPECT_TRUE(log.contains("Output 'spk': device advertises 1 config(s): 2 ch, 44100..48000 Hz, F32"));

  // An engine can be created on a host without devices; the missing selection is reported when a
  // stream is started.
  auto none = AudioEngine::create(host_with({}));
  EXPECT_EQ(none->start_playback(48000, 2, nullptr, false).error(), "No output device selected");
}

TEST(Selection, NamesMatchExactlyAndFallbacksFindCaptureFlavouredEntries) {
  base::log::Capture log("info");
  FakeDevice both;
  both.device = AudioDevice{"default", true, true};
  FakeDevice capture_only = capture_device("line", [](StreamSettings) { return true; }, {},
                                           DeviceConfig{48000, 2, SampleFormat::F32, {}});
  FakeDevice twin_capture = capture_device("twin", [](StreamSettings) { return true; }, {},
                                           DeviceConfig{48000, 2, SampleFormat::F32, {}});
  FakeDevice twin_plain;
  // Both entries share a name, and the one without the capture flag has to win. The check that the
  // selected device has capture unset tells the two apart.
  twin_plain.device = AudioDevice{"twin", false, false};  // listed, yet opens no capture
  auto host = host_with({both, capture_only, twin_capture, twin_plain});
  host->default_output_name = "default";
  auto engine = AudioEngine::create(host);

  // Names are compared with their case, so neither spelling finds the device listed as default.
  EXPECT_EQ(engine->set_output_device("Default").error(), "Output device 'Default' not found");
  EXPECT_EQ(engine->set_input_device("DEFAULT").error(), "Input device 'DEFAULT' not found");
  EXPECT_EQ(engine->output_device()->name, "default");  // a failed selection changes nothing

  ASSERT_TRUE(engine->set_output_device("line"));
  EXPECT_TRUE(log.contains("Output device set to 'line' (fallback to input-flavored Device)"));
  ASSERT_TRUE(engine->set_output_device("twin"));
  EXPECT_TRUE(
      log.contains("Output device set to 'twin' (via devices() fallback — output_devices() didn't enumerate it)"));
  EXPECT_FALSE(engine->output_device()->capture);
  ASSERT_TRUE(engine->set_output_device("default"));
  EXPECT_TRUE(log.contains("Output device set to 'default'"));

  // An enumeration failure has its own message, so that it is not mistaken for a device that is
  // absent.
  host->enumerate_error = "card busy";
  EXPECT_EQ(engine->set_input_device("line").error(), "Failed to enumerate input devices: card busy");
  EXPECT_EQ(engine->set_output_device("line").error(), "Failed to enumerate output devices: card busy");
}

// The unreadable device is skipped with a log line and the others keep the host's order, so the
// list is a, b, c. The speaker stays out because it does not capture.
TEST(DeviceList, RatesChannelsAndSkippedDevices) {
  base::log::Capture log("debug");
  FakeDevice a = capture_device("a", {}, {range(2, 44100, 48000)});
  FakeDevice b = capture_device("b", {}, {range(1, 8000, 96000), range(4, 48000, 48000, SampleFormat::I16)});
  FakeDevice c = capture_device("c", {}, {range(2, 48000, 48000), range(2, 48000, 48000)});
  FakeDevice broken = capture_device("broken", {});
  broken.input_configs = std::unexpected(std::string("device busy"));
  FakeDevice speaker = playback_device("speaker");
  auto host = host_with({a, broken, b, c, speaker});
  host->default_input_name = "b";
  auto list = device::list_input_devices(*host);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].sample_rates, (std::vector<std::uint32_t>{44100, 48000}));
  // A wide range is shown as the common rates inside it, not just as its two ends. The second
  // range adds no rate but raises the channel count to 4, so integer formats count too.
  EXPECT_EQ(list[1].sample_rates, (std::vector<std::uint32_t>{8000, 11025, 16000, 22050, 44100, 48000, 96000}));
  EXPECT_EQ(list[1].max_channels, 4u);
  EXPECT_TRUE(list[1].is_default);
  EXPECT_FALSE(list[0].is_default);
  // Two identical ranges, each with equal ends, still give the rate once.
  EXPECT_EQ(list[2].sample_rates, std::vector<std::uint32_t>{48000});
  EXPECT_TRUE(log.contains("Skipping input device 'broken' (cannot query configs): device busy"));
  EXPECT_TRUE(log.contains("Input device: 'b' default=true channels=4 rates=[8000, 11025, 16000, 22050, 44100, "
                           "48000, 96000]"));
  EXPECT_EQ(device::list_device_names(*host, false), std::vector<std::string>{"speaker"});

  host->enumerate_error = "no sound";
  // Listing returns no error to its caller: a failed enumeration gives an empty list, and the
  // reason goes to the log.
  EXPECT_TRUE(device::list_output_devices(*host).empty());
  EXPECT_TRUE(log.contains("Failed to enumerate output devices: no sound"));
}

// Among ranges that cover 48000 Hz, float goes before integer, and then the wanted channel count
// is preferred over list order. Thus six float channels beat four integer ones when two are
// wanted. If no range covers the rate, the wanted count is kept.
TEST(ChooseStreamConfig, AlwaysFortyEightKilohertz) {
  struct Case {
    const char* name;
    std::vector<DeviceConfigRange> ranges;
    std::uint16_t wanted, channels;
    bool warns;
  };
  const Case cases[] = {
      {"float stereo only", {range(2, 44100, 48000)}, 1, 2, false},
      {"float mono and stereo", {range(2, 8000, 48000), range(1, 8000, 48000)}, 1, 1, false},
      {"integer mono only", {range(1, 8000, 48000, SampleFormat::I16)}, 2, 1, false},
      {"float wins over integer", {range(4, 48000, 48000, SampleFormat::I16), range(6, 48000, 48000)}, 2, 6, false},
      {"nothing at 48000", {range(1, 8000, 44100)}, 2, 2, true},
      {"empty", {}, 2, 2, false},
  };
  for (const auto& c : cases) {
    base::log::Capture log("warn");
    auto [rate, channels] = engine::choose_stream_config(c.ranges, c.wanted);
    EXPECT_EQ(rate, 48000u) << c.name;
    EXPECT_EQ(channels, c.channels) << c.name;
    // Compares in both directions, so a needless warning fails as well. An empty list gives no
    // warning, while a list that stops at 44100 Hz does.
    EXPECT_EQ(log.contains("device does not advertise 48000 Hz; requesting it anyway (host may resample)"), c.warns)
        << c.name;
  }
}

}  // namespace
}  // namespace corvat::audio::engine_test
