/*
 * Steps through UTF-8 text one code point at a time to count them or to find a byte position, both
 * ways using the same sequence check and moving one byte where it returns 0, so their positions
 * agree and the walk cannot stall.
 */
#include "utf8.hpp"

namespace corvat::config::utf8 {
namespace {

// The length of the well-formed sequence at `pos`, or 0 when it is ill-formed.
std::size_t sequence_length(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  // Bounds for the second byte alone; four lead bytes narrow them, so E0 9F 80 is refused because
  // 9F lies below A0.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the reads below: a cut-off E2 82 returns 0 here, and its two bytes then count
  // as two.
  if (pos + n > text.size()) return 0;
  if (byte(pos + 1) < lo || byte(pos + 1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (byte(pos + i) < 0x80 || byte(pos + i) > 0xBF) return 0;
  return n;
}

}  // namespace

std::size_t length(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size(); ++count) {
    const std::size_t n = sequence_length(text, pos);
    pos += n == 0 ? 1 : n;
  }
  return count;
}

std::size_t offset(std::string_view text, std::size_t index) noexcept {
  std::size_t pos = 0;
  for (; pos < text.size() && index > 0; --index) {
    const std::size_t n = sequence_length(text, pos);
    pos += n == 0 ? 1 : n;
  }
  return pos;
}

}  // namespace corvat::config::utf8
