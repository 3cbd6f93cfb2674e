// A MAC address: the identity of an openHPSDR radio (discovery replies carry it, the
// operator's per-radio settings are keyed by it) and of an Icom radio on the LAN.
//
//   auto mac = base::MacAddress::parse("00-1c-c0-12-34-56");   // any spelling
//   mac->to_string();                                          // "00:1C:C0:12:34:56"
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvat::base {

enum class LetterCase : std::uint8_t { lower, upper };

struct MacAddress {
  std::array<std::uint8_t, 6> bytes{};

  // Six two-digit groups joined by ':'. Upper case ("00:1C:C0:12:34:56") is how the proxy
  // writes a MAC in settings, listings and the API; discovery's log lines keep the lower
  // case radio tools print ("00:1c:c0:12:34:56").
  std::string to_string(LetterCase letters = LetterCase::upper) const;
  // The twelve upper-case digits without separators ("001CC0123456").
  std::string hex() const;

  // A MAC from any spelling: the ASCII hex digits of the text are taken in order and
  // everything else is ignored, so separators and case do not matter. Exactly twelve
  // digits are needed.
  static std::optional<MacAddress> parse(std::string_view text) noexcept;

  // Ordered byte by byte, first byte most significant.
  auto operator<=>(const MacAddress&) const = default;
};

}  // namespace corvat::base
