// Cost of the sound-card callbacks per 10 ms period at 48 kHz: the capture callback in
// each of its conversions, and the playback fill callback with and without a keyed
// sidetone. The engine runs over a facility that calls the callbacks in the loop, so the
// measured path is exactly what the ALSA worker runs per period.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "corvat/audio/engine.hpp"
#include "corvat/base/log.hpp"

namespace {

using namespace corvat::audio;

// One device accepting a single capture format; streams only hand their callbacks over.
class LoopHost final : public StreamHost {
 public:
  LoopHost(std::uint32_t rate, std::uint16_t channels) : rate_(rate), channels_(channels) {}
  CaptureCallback capture;
  PlaybackCallback playback;

  std::expected<std::vector<AudioDevice>, std::string> devices() override {
    return std::vector<AudioDevice>{{"card", true, true}};
  }
  std::optional<AudioDevice> default_device(bool) override { return AudioDevice{"card", true, true}; }
  std::expected<DeviceConfig, std::string> default_config(const AudioDevice&, bool) override {
    return DeviceConfig{rate_, channels_, SampleFormat::F32, {}};
  }
  std::expected<std::vector<DeviceConfigRange>, std::string> supported_configs(const AudioDevice&, bool) override {
    return std::vector<DeviceConfigRange>{{channels_, rate_, rate_, SampleFormat::F32, {}}};
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const AudioDevice&, StreamSettings s,
                                                                         CaptureCallback data,
                                                                         ErrorCallback) override {
    if (s.rate != rate_ || s.channels != channels_) return std::unexpected(std::string("format refused"));
    capture = std::move(data);
    return std::make_unique<Idle>();
  }
  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const AudioDevice&, StreamSettings,
                                                                          PlaybackCallback data,
                                                                          ErrorCallback) override {
    playback = std::move(data);
    return std::make_unique<Idle>();
  }

 private:
  struct Idle final : Stream {
    std::expected<void, std::string> play() override { return {}; }
  };
  std::uint32_t rate_;
  std::uint16_t channels_;
};

// Capture: a device at (rate, channels) delivering 10 ms periods to a 48 kHz mono caller
// that keeps the ring drained.
void BM_CaptureCallback(benchmark::State& state) {
  corvat::base::log::set_filter("error");
  auto rate = static_cast<std::uint32_t>(state.range(0));
  auto channels = static_cast<std::uint16_t>(state.range(1));
  auto host = std::make_shared<LoopHost>(rate, channels);
  auto engine = AudioEngine::create(host);
  auto consumer = engine->start_capture(48000, 1);
  if (!consumer) {
    state.SkipWithError(consumer.error().c_str());
    return;
  }
  std::vector<float> period(rate / 100 * channels);
  for (std::size_t i = 0; i < period.size(); ++i) period[i] = static_cast<float>(std::sin(0.01 * double(i)));
  std::vector<float> sink(48000);
  for (auto _ : state) {
    host->capture(period);
    consumer->pop(sink);
  }
  state.SetLabel(fmt::format("{} Hz {} ch -> 48000 Hz 1 ch, per 10 ms period", rate, channels));
}
BENCHMARK(BM_CaptureCallback)->Args({48000, 1})->Args({48000, 2})->Args({44100, 1})->Args({44100, 2});

// Playback: 48 kHz stereo, 10 ms periods, the ring refilled each period; the sidetone
// keyed (the tone is synthesised for every frame) or absent.
void BM_PlaybackCallback(benchmark::State& state) {
  corvat::base::log::set_filter("error");
  bool with_sidetone = state.range(0) != 0;
  auto host = std::make_shared<LoopHost>(48000, 2);
  auto engine = AudioEngine::create(host);
  auto tone = with_sidetone ? Sidetone::create(600, 0.5f) : nullptr;
  auto producer = engine->start_playback(48000, 2, tone, false);
  if (tone) tone->push_key_edge(0, true);
  std::vector<float> audio(960, 0.1f);
  std::vector<float> buffer(960);
  for (int i = 0; i < 20; ++i) producer->push(audio);
  for (auto _ : state) {
    producer->push(audio);
    host->playback(buffer);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetLabel(with_sidetone ? "48000 Hz 2 ch, sidetone keyed, per 10 ms period"
                               : "48000 Hz 2 ch, no sidetone, per 10 ms period");
}
BENCHMARK(BM_PlaybackCallback)->Arg(0)->Arg(1);

}  // namespace
