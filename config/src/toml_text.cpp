#include "toml_text.hpp"

#include <cmath>

#include <fmt/format.h>

#include "corvat/base/text.hpp"

namespace corvat::config::toml_text {

namespace {

// The TOML reader refuses number tokens longer than 126 characters, and the plain form
// of a very large or very small double runs to 300 digits and more. Such a value is
// written in exponent form instead, which reads back to the same double.
constexpr std::size_t longest_plain_float = 100;

}  // namespace

std::string float_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string text = base::format_float_plain(value);
  if (text.size() > longest_plain_float) return fmt::format("{}", value);  // shortest, e.g. "1e+300"
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string basic_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20 || byte == 0x7F)
          out += fmt::format("\\u{:04X}", byte);
        else
          out += c;
    }
  }
  out += '"';
  return out;
}

bool is_bare_key(std::string_view key) noexcept {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string key(std::string_view key) { return is_bare_key(key) ? std::string(key) : basic_string(key); }

}  // namespace corvat::config::toml_text
