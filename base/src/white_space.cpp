#include "corvat/base/text.hpp"

namespace corvat::base {
namespace {

bool ascii_white_space(unsigned char c, WhiteSpace space) noexcept {
  if (space == WhiteSpace::blank) return c == ' ' || c == '\t';
  return c == ' ' || (c >= 0x09 && c <= 0x0D);
}

// The length of the white-space character that starts `text`, or 0. Beyond ASCII the
// Unicode White_Space characters are matched by their exact UTF-8 bytes, so an overlong
// or otherwise malformed sequence never counts as white space.
std::size_t white_space_at(std::string_view text, WhiteSpace space) noexcept {
  if (text.empty()) return 0;
  const auto b = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  if (ascii_white_space(b(0), space)) return 1;
  if (space != WhiteSpace::unicode) return 0;
  if (b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                   // U+2000..U+200A, U+2028, U+2029, U+202F
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The length of the white-space character that ends `text`, or 0. A continuation byte is
// never a character's first byte, so at most one of the three lengths can match.
std::size_t white_space_before_end(std::string_view text, WhiteSpace space) noexcept {
  for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
    if (white_space_at(text.substr(text.size() - n), space) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trim(std::string_view text, WhiteSpace space) noexcept {
  while (const std::size_t n = white_space_at(text, space)) text.remove_prefix(n);
  while (const std::size_t n = white_space_before_end(text, space)) text.remove_suffix(n);
  return text;
}

}  // namespace corvat::base
