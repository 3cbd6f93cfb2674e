/*
 * Helpers that turn configuration text into ids and addresses, shared by the entry and discovery
 * conversions. They report unusable text by returning nothing, except `slugify`, which always
 * gives a non-empty id.
 */
#include "corvat/config/ids.hpp"

#include <fmt/format.h>

#include "corvat/base/text.hpp"

namespace corvat::config {
std::string Ipv4Address::to_string() const {
  return fmt::format("{}.{}.{}.{}", octets[0], octets[1], octets[2], octets[3]);
}

namespace persist {

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = base::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// "  Café #2 " first becomes "-caf-2-", then "caf-2" once the outer dashes are cut. Different
// texts can give the same id: "Rig 1" and "rig-1" both end as "rig-1".
std::string slugify(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool after_separator = false;
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
      after_separator = false;
    } else if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
      after_separator = false;
    } else {
      // Every byte of a multi-byte character lands here too; the run collapses to one '-'.
      if (!after_separator) out.push_back('-');
      after_separator = true;
    }
  }
  const std::size_t begin = out.find_first_not_of('-');
  // Nothing but separators, or no text at all, still needs an id.
  if (begin == std::string::npos) return "radio";
  const std::size_t end = out.find_last_not_of('-');
  return out.substr(begin, end - begin + 1);
}

std::optional<Ipv4Address> parse_ipv4(std::string_view text) noexcept {
  if (auto octets = base::parse_ipv4(text)) return Ipv4Address{*octets};
  return std::nullopt;
}

}  // namespace persist
}  // namespace corvat::config
