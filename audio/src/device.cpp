/*
 * Turns what a StreamHost reports about its sound devices into lists for the caller: full
 * descriptions with rates and channels, or bare names. Both directions share one routine, chosen
 * by a `capture` flag, and the overloads without a host use the ALSA one. Failures never reach the
 * caller as errors: a failed enumeration is logged and gives an empty list.
 */
#include "corvat/audio/device.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvat/base/log.hpp"

namespace corvat::audio {

std::string_view to_string(SampleFormat format) noexcept {
  // Indexed by the enumerator's value, so the order here must follow SampleFormat, and a new
  // format needs its name at the matching place.
  static constexpr std::string_view names[] = {"I8",  "I16", "I24", "I32", "I64", "U8",
                                                "U16", "U24", "U32", "U64", "F32", "F64"};
  return names[static_cast<std::size_t>(format)];
}

// The doubled braces print as single ones: 64 and 4096 give "Range { min: 64, max: 4096 }".
std::string format_buffer_range(const std::optional<BufferSizeRange>& range) {
  if (!range) return "Unknown";
  return fmt::format("Range {{ min: {}, max: {} }}", range->min, range->max);
}

namespace device {

namespace {

constexpr std::string_view device_log_target = "corvat_audio::device";

std::vector<AudioDeviceInfo> list_devices(StreamHost& host, bool capture) {
  std::string_view direction = capture ? "input" : "output";
  std::optional<std::string> default_name;
  // Without a default device the name stays empty and no entry is marked as default.
  if (auto d = host.default_device(capture)) default_name = d->name;
  auto devices = host.devices();
  if (!devices) {
    CORVAT_WARN(device_log_target, "Failed to enumerate {} devices: {}", direction, devices.error());
    return {};
  }
  std::vector<AudioDeviceInfo> out;
  for (const auto& d : *devices) {
    if (capture ? !d.capture : !d.playback) continue;
    auto configs = host.supported_configs(d, capture);
    // One device that cannot be queried costs only its own entry; the rest are still listed.
    if (!configs) {
      CORVAT_WARN(device_log_target, "Skipping {} device '{}' (cannot query configs): {}", direction, d.name,
                  configs.error());
      continue;
    }
    AudioDeviceInfo info;
    info.name = d.name;
    for (const auto& r : *configs) {
      // Both ends of a range are listed even when they are not standard rates; equal ends go in
      // once.
      info.sample_rates.push_back(r.min_rate);
      if (r.max_rate != r.min_rate) info.sample_rates.push_back(r.max_rate);
      for (std::uint32_t rate : STANDARD_RATES)
        if (rate >= r.min_rate && rate <= r.max_rate) info.sample_rates.push_back(rate);
      info.max_channels = std::max(info.max_channels, r.channels);
    }
    // Ranges overlap and an end may itself be a standard rate, so duplicates are normal.
    // std::unique removes only neighbours, hence the sort first.
    std::sort(info.sample_rates.begin(), info.sample_rates.end());
    info.sample_rates.erase(std::unique(info.sample_rates.begin(), info.sample_rates.end()), info.sample_rates.end());
    info.is_default = default_name && *default_name == d.name;
    CORVAT_DEBUG(device_log_target, "{} device: '{}' default={} channels={} rates=[{}]", capture ? "Input" : "Output",
                 info.name, info.is_default, info.max_channels, fmt::join(info.sample_rates, ", "));
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

std::vector<AudioDeviceInfo> list_input_devices(StreamHost& host) { return list_devices(host, true); }
std::vector<AudioDeviceInfo> list_output_devices(StreamHost& host) { return list_devices(host, false); }
std::vector<AudioDeviceInfo> list_input_devices() { return list_devices(*alsa_host(), true); }
std::vector<AudioDeviceInfo> list_output_devices() { return list_devices(*alsa_host(), false); }

// Does not query configurations, so a device that list_devices skips for that reason still appears
// here.
std::vector<std::string> list_device_names(StreamHost& host, bool capture) {
  auto devices = host.devices();
  if (!devices) {
    CORVAT_WARN(device_log_target, "Failed to enumerate {} devices: {}", capture ? "input" : "output", devices.error());
    return {};
  }
  std::vector<std::string> names;
  for (const auto& d : *devices)
    if (capture ? d.capture : d.playback) names.push_back(d.name);
  return names;
}

std::vector<std::string> list_device_names(bool capture) { return list_device_names(*alsa_host(), capture); }

}  // namespace device

}  // namespace corvat::audio
