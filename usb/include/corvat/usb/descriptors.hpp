// Walking USB descriptors (device, configuration, interface, endpoint; little-endian fields).
//
//   for (auto d : DescriptorIter(bytes)) { if (d[1] == 5) ... }
//   auto group = find_descriptor_group(rest, 4, 9);   // an interface and what follows it
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvat::usb {

inline constexpr std::uint8_t descriptor_device = 1;
inline constexpr std::uint8_t descriptor_configuration = 2;
inline constexpr std::uint8_t descriptor_interface = 4;
inline constexpr std::uint8_t descriptor_endpoint = 5;

using Bytes = std::span<const std::uint8_t>;

// Yields one descriptor at a time; a bLength below 2 or past the end stops the walk with a warning.
class DescriptorIter {
 public:
  explicit DescriptorIter(Bytes buffer) : rest_(buffer) {}
  std::optional<Bytes> next();
  Bytes remaining() const noexcept { return rest_; }

 private:
  Bytes rest_;
};

// The next descriptor of `type` at least `min_length` long, with the descriptors after it up to
// the next one of the same type; `rest` moves past the group.
std::optional<Bytes> find_descriptor_group(Bytes& rest, std::uint8_t type, std::uint8_t min_length);

// Length of the configuration at the start of `rest` (its wTotalLength), or none when it is invalid.
std::optional<std::size_t> validate_config_descriptor(Bytes rest);

// The configurations after the 18-byte device descriptor, up to the first invalid one.
class ConfigIter {
 public:
  explicit ConfigIter(Bytes descriptors) : rest_(descriptors.size() > 18 ? descriptors.subspan(18) : Bytes{}) {}
  std::optional<Bytes> next();

 private:
  Bytes rest_;
};

inline std::uint16_t read_u16_le(Bytes b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace corvat::usb
