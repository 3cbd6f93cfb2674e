#include "corvat/protocol/compact_iq.hpp"

#include <algorithm>
#include <array>

namespace corvat::protocol::protocol1 {
namespace {

// The frame's shape; protocol1.hpp names the same numbers for the session, but this codec
// stays free of its socket and coroutine headers.
constexpr std::size_t compact_frame_size = 1032;
constexpr std::size_t compact_subframe_offsets[2] = {8, 520};
constexpr std::size_t compact_sample_area = 504;  // after the sync bytes and C0..C4

bool compact_has_sync(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] == 0x7F && bytes[at + 1] == 0x7F && bytes[at + 2] == 0x7F;
}

}  // namespace

bool is_compactable(std::span<const std::uint8_t> d) noexcept {
  return d.size() == compact_frame_size && d[0] == 0xEF && d[1] == 0xFE && d[2] == 0x01 &&
         compact_has_sync(d, compact_subframe_offsets[0]) && compact_has_sync(d, compact_subframe_offsets[1]);
}

std::size_t compact_iq_frame_into(std::span<const std::uint8_t> datagram, std::uint8_t receivers,
                                  std::span<std::uint8_t, max_compact_frame> out) noexcept {
  const std::size_t r = std::clamp<std::size_t>(receivers, 1, 8);
  // One receiver gives 8-byte slots, 63 to a subframe; three give 20-byte slots, 25 to a subframe,
  // and the last 4 bytes are padding.
  const std::size_t slot = 6 * r + 2;  // 24-bit I and Q per receiver, then 16 bits of microphone
  const std::size_t s = compact_sample_area / slot;
  auto* w = out.data();
  *w++ = 0xEE;
  for (const auto sub : compact_subframe_offsets) w = std::copy_n(datagram.data() + sub + 3, 5, w);
  for (const auto sub : compact_subframe_offsets) {
    const std::uint8_t* data = datagram.data() + sub + 8;
    for (std::size_t k = 0; k < s; ++k) {
      const std::uint8_t* sample = data + k * slot;
      for (std::size_t j = 0; j < r; ++j, sample += 6) {
        *w++ = sample[0];
        *w++ = sample[1];
        *w++ = sample[3];
        *w++ = sample[4];
      }
    }
  }
  return static_cast<std::size_t>(w - out.data());
}

std::string compact_iq_frame(std::span<const std::uint8_t> datagram, std::uint8_t receivers) {
  std::array<std::uint8_t, max_compact_frame> out;
  const auto size = compact_iq_frame_into(datagram, receivers, out);
  return std::string(reinterpret_cast<const char*>(out.data()), size);
}

std::optional<std::uint8_t> announced_receivers(std::span<const std::uint8_t> m) noexcept {
  if (m.size() != compact_frame_size || m[0] != 0xEF || m[1] != 0xFE || m[2] != 0x01 || m[3] != 0x02)
    return std::nullopt;
  for (const auto sub : compact_subframe_offsets) {
    if (!compact_has_sync(m, sub)) continue;
    const std::uint8_t c0 = m[sub + 3];
    // C4 holds the receiver count only in register 0, so a subframe for another register is passed
    // over.
    if (c0 != 0 && c0 != 1) continue;  // register 0, MOX off or on
    // Bits 3 to 5 hold the count less one: a C4 of 0x1C gives 3, so four receivers.
    return static_cast<std::uint8_t>(((m[sub + 7] >> 3) & 0x07) + 1);
  }
  return std::nullopt;
}

}  // namespace corvat::protocol::protocol1
