// Sound-device lists for the configuration API and the terminal configurator.
//
//   for (const auto& d : device::list_output_devices()) … d.name, d.sample_rates …
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvat/audio/stream_host.hpp"

namespace corvat::audio {

struct AudioDeviceInfo {
  std::string name;
  bool is_default = false;
  std::uint16_t max_channels = 0;
  std::vector<std::uint32_t> sample_rates;  // ascending, no duplicates
};

namespace device {

inline constexpr std::uint32_t STANDARD_RATES[] = {8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000, 384000};

// Never fail: an enumeration error gives an empty list, a device whose configurations
// can't be queried is left out (both with a warning).
std::vector<AudioDeviceInfo> list_input_devices(StreamHost& host);
std::vector<AudioDeviceInfo> list_output_devices(StreamHost& host);
std::vector<AudioDeviceInfo> list_input_devices();
std::vector<AudioDeviceInfo> list_output_devices();

// Only the names of the devices of one direction, in enumeration order, without querying
// their configurations: what a settings page offers for `audio_in` / `audio_out`.
std::vector<std::string> list_device_names(bool capture);
std::vector<std::string> list_device_names(StreamHost& host, bool capture);

}  // namespace device

}  // namespace corvat::audio
