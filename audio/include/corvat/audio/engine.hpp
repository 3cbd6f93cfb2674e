// The sound-card engine: one per audio thread, remembering the chosen capture and
// playback devices and owning at most one running stream of each direction.
//
//   auto engine = AudioEngine::create();            // the default devices
//   engine->set_output_device("plughw:CARD=1,DEV=0");
//   auto out = engine->start_playback(48000, 2, sidetone, false);
//   out->push(samples);                              // never blocks
//   auto in = engine->start_capture(48000, 1);       // exactly this format, converted
//
// Streams run their callbacks on the facility's worker threads and meet their owner only
// through lock-free rings (and the sidetone's atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "corvat/audio/ring.hpp"
#include "corvat/audio/sidetone.hpp"
#include "corvat/audio/stream_host.hpp"

namespace corvat::audio {

class AudioEngine {
 public:
  static std::expected<AudioEngine, std::string> create(std::shared_ptr<StreamHost> host = alsa_host());

  AudioEngine(AudioEngine&&) noexcept = default;
  // Stops this engine's streams first.
  AudioEngine& operator=(AudioEngine&& other) noexcept;
  ~AudioEngine();

  std::expected<void, std::string> set_input_device(std::string_view name);
  std::expected<void, std::string> set_output_device(std::string_view name);

  // Stops any running capture first, also when the new one fails.
  std::expected<CaptureConsumer, std::string> start_capture(std::uint32_t rate, std::uint16_t channels);
  std::expected<PlaybackProducer, std::string> start_playback(std::uint32_t rate, std::uint16_t channels,
                                                              std::shared_ptr<Sidetone> sidetone, bool low_latency);
  void stop_capture();
  void stop_playback();

  // The running stream's device went away (unplugged): the owner can tell the operator "audio
  // device lost"; the stream goes on by itself once the device is back.
  bool input_device_lost() const noexcept { return input_stream_ && input_stream_->device_lost(); }
  bool output_device_lost() const noexcept { return output_stream_ && output_stream_->device_lost(); }

  const std::optional<AudioDevice>& input_device() const noexcept { return input_device_; }
  const std::optional<AudioDevice>& output_device() const noexcept { return output_device_; }

 private:
  explicit AudioEngine(std::shared_ptr<StreamHost> host) : host_(std::move(host)) {}

  std::shared_ptr<StreamHost> host_;
  std::optional<AudioDevice> output_device_;
  std::optional<AudioDevice> input_device_;
  std::unique_ptr<Stream> output_stream_;
  std::unique_ptr<Stream> input_stream_;
  // Reports the running capture's drops once a second; stopped and joined with it, so a
  // stopped capture never logs afterwards.
  std::jthread overrun_log_;
};

namespace engine {

// The format to ask of a device: always 48000 Hz; `wanted` channels when a range at
// 48000 Hz offers them (32-bit float ranges first), else the fewest such a range offers.
std::pair<std::uint32_t, std::uint16_t> choose_stream_config(std::span<const DeviceConfigRange> ranges,
                                                             std::uint16_t wanted);

// The device's default and supported configurations, at info level; `input` picks the
// kind word "Input" or "Output".
void log_device_capabilities(StreamHost& host, const AudioDevice& device, std::string_view name, bool input);
void log_supported_configs(std::string_view kind, std::string_view name, std::span<const DeviceConfigRange> configs);

// Candidates for a capture the device refused: its default, then its advertised ranges
// nearest the requested rate; at most three, never the request itself.
std::vector<std::pair<std::uint32_t, std::uint16_t>> capture_fallbacks(
    const std::optional<DeviceConfig>& default_config, std::span<const DeviceConfigRange> ranges,
    std::uint32_t rate, std::uint16_t channels);

}  // namespace engine

}  // namespace corvat::audio
