// A sound-card stream facility made of plain data, for the audio engine's tests and its users':
// devices with scripted capabilities and streams whose callbacks the test runs by hand, sample
// by sample.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvat/audio/stream_host.hpp"

namespace corvat::testing {

using audio::AudioDevice;
using audio::CaptureCallback;
using audio::DeviceConfig;
using audio::DeviceConfigRange;
using audio::ErrorCallback;
using audio::PlaybackCallback;
using audio::Stream;
using audio::StreamHost;
using audio::StreamSettings;

struct FakeDevice {
  AudioDevice device;
  std::expected<DeviceConfig, std::string> default_input = std::unexpected(std::string("not a capture device"));
  std::expected<DeviceConfig, std::string> default_output = std::unexpected(std::string("not a playback device"));
  std::expected<std::vector<DeviceConfigRange>, std::string> input_configs = std::vector<DeviceConfigRange>{};
  std::expected<std::vector<DeviceConfigRange>, std::string> output_configs = std::vector<DeviceConfigRange>{};
  // Whether a stream of this format builds; the default accepts everything.
  std::function<bool(StreamSettings)> accepts = [](StreamSettings) { return true; };
};

// What a built stream exposes to the test; outlives the stream.
struct FakeStreamControl {
  std::string device;
  StreamSettings settings;
  CaptureCallback capture;
  PlaybackCallback playback;
  ErrorCallback error;
  bool playing = false;
  bool alive = true;
  // The device was unplugged (the stream waits for it); set from the test's thread.
  std::atomic<bool> lost{false};

  void deliver(std::span<const float> block) {
    if (alive && playing) capture(block);
  }
  std::vector<float> pull(std::size_t samples) {
    std::vector<float> out(samples, -99.0f);  // the callback must overwrite every sample
    if (alive && playing) playback(out);
    return out;
  }
};

class FakeHost final : public StreamHost {
 public:
  std::vector<FakeDevice> devices_list;
  std::optional<std::string> enumerate_error;
  std::optional<std::string> default_input_name;
  std::optional<std::string> default_output_name;
  std::vector<StreamSettings> input_attempts;
  std::vector<std::shared_ptr<FakeStreamControl>> inputs;
  std::vector<std::shared_ptr<FakeStreamControl>> outputs;

  std::expected<std::vector<AudioDevice>, std::string> devices() override;
  std::optional<AudioDevice> default_device(bool capture) override;
  std::expected<DeviceConfig, std::string> default_config(const AudioDevice& device, bool capture) override;
  std::expected<std::vector<DeviceConfigRange>, std::string> supported_configs(const AudioDevice& device,
                                                                               bool capture) override;
  std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const AudioDevice& device,
                                                                         StreamSettings settings, CaptureCallback data,
                                                                         ErrorCallback error) override;
  std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const AudioDevice& device,
                                                                          StreamSettings settings,
                                                                          PlaybackCallback data,
                                                                          ErrorCallback error) override;

 private:
  const FakeDevice* find(const AudioDevice& device) const;
  std::expected<std::unique_ptr<Stream>, std::string> build(const AudioDevice& device, StreamSettings settings,
                                                            CaptureCallback capture, PlaybackCallback playback,
                                                            ErrorCallback error);
};

}  // namespace corvat::testing
