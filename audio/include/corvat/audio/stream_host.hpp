// The sound-card stream facility the engine works through: device enumeration, device
// capabilities, and streams of interleaved 32-bit float samples whose callbacks run on a
// worker thread of the stream. `alsa_host()` is the real one; tests substitute a fake
// to drive format fallbacks and callbacks sample by sample.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvat::audio {

enum class SampleFormat : std::uint8_t { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };
std::string_view to_string(SampleFormat format) noexcept;

struct BufferSizeRange {
  std::uint32_t min = 0;  // frames
  std::uint32_t max = 0;
};

// One supported configuration as the device reports it.
struct DeviceConfigRange {
  std::uint16_t channels = 0;
  std::uint32_t min_rate = 0;  // Hz, inclusive
  std::uint32_t max_rate = 0;
  SampleFormat format = SampleFormat::F32;
  std::optional<BufferSizeRange> buffer;  // none: the device gives no range
};

struct DeviceConfig {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::F32;
  std::optional<BufferSizeRange> buffer;
};

// "Range { min: 64, max: 8192 }" or "Unknown".
std::string format_buffer_range(const std::optional<BufferSizeRange>& range);

// A device as the facility lists it; the name is the ALSA PCM identifier.
struct AudioDevice {
  std::string name;
  bool capture = false;
  bool playback = false;
};

struct StreamSettings {
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
};

// A built stream; it runs its callbacks once started and stops its worker when dropped. A
// device that goes away is reported once through the error callback (then once a minute) and
// opened again until it returns.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual std::expected<void, std::string> play() = 0;
  // The device went away and the stream is waiting for it to come back (it then goes on by
  // itself); safe from any thread.
  virtual bool device_lost() const noexcept { return false; }
};

using CaptureCallback = std::function<void(std::span<const float>)>;
using PlaybackCallback = std::function<void(std::span<float>)>;
using ErrorCallback = std::function<void(const std::string&)>;

class StreamHost {
 public:
  virtual ~StreamHost() = default;
  // Every device, whatever its directions, in enumeration order.
  virtual std::expected<std::vector<AudioDevice>, std::string> devices() = 0;
  virtual std::optional<AudioDevice> default_device(bool capture) = 0;
  virtual std::expected<DeviceConfig, std::string> default_config(const AudioDevice& device, bool capture) = 0;
  virtual std::expected<std::vector<DeviceConfigRange>, std::string> supported_configs(const AudioDevice& device,
                                                                                       bool capture) = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_input_stream(const AudioDevice& device,
                                                                                 StreamSettings settings,
                                                                                 CaptureCallback data,
                                                                                 ErrorCallback error) = 0;
  virtual std::expected<std::unique_ptr<Stream>, std::string> build_output_stream(const AudioDevice& device,
                                                                                  StreamSettings settings,
                                                                                  PlaybackCallback data,
                                                                                  ErrorCallback error) = 0;
};

// The ALSA facility: "default", the PCM name hints, then hw:/plughw: names of every card's
// PCM devices; one worker thread per stream.
std::shared_ptr<StreamHost> alsa_host();

}  // namespace corvat::audio
