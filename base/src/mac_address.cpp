/*
 * Formats a six-byte address as text and reads one back from its twelve hex digits, however they
 * are separated.
 */
#include "corvat/base/mac_address.hpp"

#include <fmt/format.h>

#include "corvat/base/text.hpp"

namespace corvat::base {

std::string MacAddress::to_string(LetterCase letters) const {
  const auto& b = bytes;
  if (letters == LetterCase::lower)
    return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b[0], b[1], b[2], b[3], b[4], b[5]);
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

std::string MacAddress::hex() const { return hex_encode_upper(bytes); }

std::optional<MacAddress> MacAddress::parse(std::string_view text) noexcept {
  MacAddress mac;
  std::size_t digits = 0;
  for (const char c : text) {
    const int v = hex_digit(c);
    // Anything but a hex digit is skipped, not refused.
    if (v < 0) continue;
    // Tested before the store, so the index below stays at most 5.
    if (digits == 12) return std::nullopt;  // thirteen or more
    auto& byte = mac.bytes[digits / 2];
    // High half first: "a5" stores 0xa0, then 0xa5.
    byte = static_cast<std::uint8_t>(digits % 2 == 0 ? v << 4 : byte | v);
    ++digits;
  }
  if (digits != 12) return std::nullopt;
  return mac;
}

}  // namespace corvat::base
