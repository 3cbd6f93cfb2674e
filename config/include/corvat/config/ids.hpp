// Radio ids and the address texts of the configuration.
//
// Every configured radio id, and every composite role lookup, goes through
// persist::slugify, so "IC-7300 Shack" and "ic 7300 shack" name the same radio.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvat/base/mac_address.hpp"

namespace corvat::config {

// Settings are keyed by MAC texts in any spelling; MacAddress::parse reads them.
using base::MacAddress;

struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  // Dotted decimal ("192.168.1.20").
  std::string to_string() const;
  auto operator<=>(const Ipv4Address&) const = default;
};

namespace persist {

// The text trimmed of Unicode white space (base::trim), or nothing when there is no text or it trims to nothing.
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text);

// Free text to a radio id: ASCII letters lower-cased, digits kept, every run of other
// characters one '-', none at either end; "radio" when nothing is left.
std::string slugify(std::string_view text);

// A strict dotted-decimal IPv4 address: four numbers 0..255 of one to three digits,
// no leading zeros (a lone 0 is fine), nothing around them.
std::optional<Ipv4Address> parse_ipv4(std::string_view text) noexcept;

}  // namespace persist
}  // namespace corvat::config
