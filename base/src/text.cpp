/*
 * Turns numbers, characters, bytes and durations into text, and checks or decodes UTF-8, hex and
 * dotted IPv4 text. Float output goes through three steps: zeros and non-finite values are written
 * directly, other values are reduced to their shortest digits and a decimal position, and each
 * style then picks positional or exponential layout. Quoting and log escaping share one path that
 * decodes UTF-8 and escapes what would not be visible; lossy conversion and validation use the
 * same decoder. The functions keep no shared state, and several append to the caller's string
 * while a thin wrapper returns a new one.
 */
#include "corvat/base/text.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <string.h>  // strerror_r

#include <fmt/format.h>

namespace corvat::base {

namespace {

// The shortest decimal digits of a finite, non-zero value at its own width and the
// position of the decimal point: value = 0.DIGITS × 10^point.
struct Decimal {
  bool negative = false;
  // Not NUL-terminated: only the first `count` characters are set. The first digit is never 0,
  // because zero itself is handled before a Decimal is made.
  char digits[32];
  int count = 0;
  // May be negative or larger than `count`: 0.00015 has digits "15" and point -3, 1500 has digits
  // "15" and point 4.
  int point = 0;
};

// Lets to_chars pick the fewest digits that read back to the same F, then takes its scientific
// form apart: 1.5e+16 gives digits "15" and exponent 16, so point 17.
template <class F>
Decimal shortest(F value) {
  Decimal d;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // the buffer holds any float
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') d.digits[d.count++] = *p;
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' after the 'e' has to be stepped over
  // or the exponent would stay 0.
  if (p < end) std::from_chars(p[1] == '+' ? p + 2 : p + 1, end, exponent);
  // Scientific form has one digit before the point, while Decimal puts the point before the first
  // digit, hence one more.
  d.point = exponent + 1;
  return d;
}

// A count of zero or less adds nothing, so callers can pass a difference without checking it.
void append_zeros(std::string& out, int n) {
  if (n > 0) out.append(static_cast<std::size_t>(n), '0');
}

// Digits with the decimal point placed; `whole_fraction` adds ".0" to whole numbers.
void append_positional(std::string& out, const Decimal& d, bool whole_fraction) {
  // Three layouts by where the point falls: before the digits (point -3, "15" gives 0.00015),
  // among them (point 2, "125" gives 12.5), or at or past their end (point 4, "15" gives 1500).
  if (d.point <= 0) {
    out += "0.";
    append_zeros(out, -d.point);
    out.append(d.digits, static_cast<std::size_t>(d.count));
  } else if (d.point < d.count) {
    out.append(d.digits, static_cast<std::size_t>(d.point));
    out += '.';
    out.append(d.digits + d.point, static_cast<std::size_t>(d.count - d.point));
  } else {
    out.append(d.digits, static_cast<std::size_t>(d.count));
    append_zeros(out, d.point - d.count);
    if (whole_fraction) out += ".0";
  }
}

// The exponent has no plus sign and no padding: 1e16, 1.5e-7. It is `point` less one because one
// digit moves in front of the point.
void append_exponential(std::string& out, const Decimal& d) {
  out += d.digits[0];
  if (d.count > 1) {
    out += '.';
    out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
  }
  fmt::format_to(std::back_inserter(out), "e{}", d.point - 1);
}

// Writes the values that have no digits to lay out and returns true when it did. It must run
// before `shortest`, which expects a finite, non-zero value. The caller chooses the spelling of
// zero.
template <class F>
bool append_special(std::string& out, F value, std::string_view zero) {
  if (std::isnan(value)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(value)) {
    out += value < 0 ? "-inf" : "inf";
    return true;
  }
  if (value == 0) {
    // Negative zero compares equal to 0, so only the sign bit tells it apart; it comes out as
    // "-0.0" or "-0".
    if (std::signbit(value)) out += '-';
    out += zero;
    return true;
  }
  return false;
}

template <class F>
void append_float_impl(std::string& out, F value) {
  if (append_special(out, value, "0.0")) return;
  const Decimal d = shortest(value);
  if (d.negative) out += '-';
  const F magnitude = std::fabs(value);
  // The bounds are converted to F so that a value is compared at its own width. 1e-4f is slightly
  // below the double 1e-4 and would otherwise be written with an exponent instead of as 0.0001.
  if (magnitude < static_cast<F>(1e-4) || magnitude >= static_cast<F>(1e16)) {
    append_exponential(out, d);
  } else {
    append_positional(out, d, true);
  }
}

// Never uses an exponent, so the text grows with the magnitude: 1e21 is a 1 followed by 21 zeros,
// with no ".0".
template <class F>
std::string format_plain_impl(F value) {
  std::string out;
  if (append_special(out, value, "0")) return out;
  const Decimal d = shortest(value);
  if (d.negative) out += '-';
  append_positional(out, d, false);
  return out;
}

// `max_point`: the largest decimal-point position written without an exponent;
// `min_point`: the smallest (exclusive), as "0.000ddd".
template <class F>
void append_json_impl(std::string& out, F value, int max_point, int min_point) {
  if (append_special(out, value, "0.0")) return;
  const Decimal d = shortest(value);
  if (d.negative) out += '-';
  // Decides on the digit position rather than the magnitude. With limits 16 and -5, 1e15 (point
  // 16) and 1e-5 (point -4) stay positional, while 1e16 (point 17) and 1e-6 (point -5) get an
  // exponent.
  if (d.point <= max_point && d.point > min_point) {
    append_positional(out, d, true);
  } else {
    append_exponential(out, d);
  }
}

bool is_invisible(char32_t c) {
  if (c < 0x20 || c == 0x7f) return true;
  if (c >= 0x80 && c < 0xa0) return true;
  if (c == 0xad) return true;
  if (c >= 0x300 && c <= 0x36f) return true;  // combining marks: show them apart
  if (c >= 0x200b && c <= 0x200f) return true;
  if (c >= 0x2028 && c <= 0x202e) return true;
  if (c >= 0x2060 && c <= 0x206f) return true;
  if (c == 0xfeff) return true;
  if (c >= 0xfff9 && c <= 0xfffb) return true;
  if (c >= 0xe000 && c <= 0xf8ff) return true;  // private use
  // The mask ignores the plane, so this matches the last two code points of each one: U+FFFE,
  // U+FFFF, U+1FFFE and so on.
  if ((c & 0xfffe) == 0xfffe) return true;      // noncharacters
  return false;
}

void append_escaped_char(std::string& out, char32_t c, char quote) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    default: break;
  }
  if (c == static_cast<char32_t>(quote)) {
    out += '\\';
    out += quote;
    return;
  }
  if (is_invisible(c)) {
    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    return;
  }
  append_utf8(out, c);
}

// Decodes one UTF-8 sequence at `i`; returns its length, 0 when it is invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& c) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    c = b;
    return 1;
  }
  std::size_t need = 0;
  // Range allowed for the next continuation byte. Some lead bytes narrow it for the second byte
  // only: e0 and f0 to reject overlong forms, ed to reject surrogates, f4 to reject values above
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    need = 1;
    c = b & 0x1f;
  } else if (b >= 0xe0 && b <= 0xef) {
    need = 2;
    c = b & 0x0f;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    need = 3;
    c = b & 0x07;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  std::size_t j = i + 1;
  // Each continuation byte adds six bits: e2 82 ac gives 2, then 0x82, then 0x20ac. On failure `c`
  // may hold a partial value, so callers must look at the returned length first.
  for (std::size_t t = 0; t < need; ++t, ++j) {
    if (j >= s.size()) return 0;
    const auto cb = static_cast<unsigned char>(s[j]);
    if (cb < lo || cb > hi) return 0;
    // From the third byte on, the full continuation range applies again.
    lo = 0x80;
    hi = 0xbf;
    c = (c << 6) | (cb & 0x3f);
  }
  return need + 1;
}

// Length of the maximal prefix at `i` that could start a valid sequence (at least 1).
std::size_t invalid_run(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  if (b >= 0xc2 && b <= 0xdf) {
    need = 1;
  } else if (b >= 0xe0 && b <= 0xef) {
    need = 2;
    if (b == 0xe0) lo = 0xa0;
    if (b == 0xed) hi = 0x9f;
  } else if (b >= 0xf0 && b <= 0xf4) {
    need = 3;
    if (b == 0xf0) lo = 0x90;
    if (b == 0xf4) hi = 0x8f;
  } else {
    // A stray continuation byte, or a byte that can never lead a sequence, is skipped alone.
    return 1;
  }
  std::size_t j = i + 1;
  // Uses the same ranges as `decode_utf8` but stops at the first byte that does not fit, leaving
  // it to be decoded afresh. A text ending in e2 82 gives 2, while e0 80 gives 1, since 80 is too
  // low after e0.
  for (std::size_t t = 0; t < need && j < s.size(); ++t, ++j) {
    const auto cb = static_cast<unsigned char>(s[j]);
    if (cb < lo || cb > hi) break;
    lo = 0x80;
    hi = 0xbf;
  }
  return j - i;
}

constexpr char lower_digits[] = "0123456789abcdef";
constexpr char upper_digits[] = "0123456789ABCDEF";

std::string hex_encode_with(std::span<const std::uint8_t> bytes, const char* digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Needs an even text length, as it reads two characters per step, and room for half that many
// bytes in `out`. Both callers check this first. Bytes decoded before a bad character stay
// written.
std::expected<void, HexError> decode_pairs(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    // The character goes through unsigned char so that a byte above 0x7f does not become a
    // negative number. The index is that of the character itself, not of its pair: "0g" fails at
    // 1.
    if (hi < 0)
      return std::unexpected(HexError{HexError::Kind::invalid_character,
                                      static_cast<unsigned char>(text[i]), i});
    const int lo = hex_digit(text[i + 1]);
    if (lo < 0)
      return std::unexpected(HexError{HexError::Kind::invalid_character,
                                      static_cast<unsigned char>(text[i + 1]), i + 1});
    out[i / 2] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return {};
}

}  // namespace

std::string format_float(double value) {
  std::string out;
  append_float_impl(out, value);
  return out;
}
// Kept apart from the double overload because widening would change the digits: 0.1f gives "0.1",
// but the same value as a double gives "0.10000000149011612".
std::string format_float(float value) {
  std::string out;
  append_float_impl(out, value);
  return out;
}
void append_float(std::string& out, double value) { append_float_impl(out, value); }
void append_float(std::string& out, float value) { append_float_impl(out, value); }

std::string format_float_plain(double value) { return format_plain_impl(value); }
std::string format_float_plain(float value) { return format_plain_impl(value); }

void append_float_json(std::string& out, double value) { append_json_impl(out, value, 16, -5); }
// The float limits differ from the double ones: 1e12f is still positional and 1e13f is not, and at
// the small end 1e-6f is positional while 1e-7f gets an exponent.
void append_float_json(std::string& out, float value) { append_json_impl(out, value, 13, -6); }
std::string format_float_json(double value) {
  std::string out;
  append_float_json(out, value);
  return out;
}
std::string format_float_json(float value) {
  std::string out;
  append_float_json(out, value);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form, so they become U+FFFD, and what is
  // appended is well-formed.
  if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) c = 0xfffd;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

namespace {

// Each character as `quoted` writes it, without the surrounding quotes; `quote` is escaped.
void append_escaped(std::string& out, std::string_view text, char quote) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(text, i, c);
    // An invalid byte is shown as \xNN and only that byte is skipped, so each byte of a broken
    // sequence can be seen. `utf8_lossy` instead replaces a whole broken prefix at once.
    if (n == 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    append_escaped_char(out, c, quote);
    i += n;
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  append_escaped(out, text, '"');
  out += '"';
}

// Line breaks and control characters come out escaped, so the result stays on one line. Quotes of
// either kind are left alone.
std::string loggable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // NUL is never a quote here: it has its own escape before the quote is looked at.
  append_escaped(out, text, '\0');
  return out;
}

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

void append_quoted_char(std::string& out, char32_t c) {
  out += '\'';
  append_escaped_char(out, c, '\'');
  out += '\'';
}

std::string quoted_char(char32_t c) {
  std::string out;
  append_quoted_char(out, c);
  return out;
}

// The first field opens the brace and later ones add a comma, giving " { a: 1, b: 2". The value is
// added as given, so the caller does any quoting.
DebugStruct& DebugStruct::field(std::string_view name, std::string_view value_text) {
  out_ += has_fields_ ? ", " : " { ";
  has_fields_ = true;
  out_ += name;
  out_ += ": ";
  out_ += value_text;
  return *this;
}

// Closes the brace on a copy, leaving the builder unchanged. Without fields no brace was opened,
// so the text is returned alone.
std::string DebugStruct::finish() const { return has_fields_ ? out_ + " }" : out_; }

std::string hex_byte(std::uint8_t byte) {
  // The braces make a string of two characters; parentheses would choose the constructor taking a
  // count and a character.
  return std::string{lower_digits[byte >> 4], lower_digits[byte & 15]};
}

std::string hex_list(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += lower_digits[bytes[i] >> 4];
    out += lower_digits[bytes[i] & 15];
  }
  out += ']';
  return out;
}

// Uses the largest unit that gives a whole part of at least 1 and writes the fraction exactly,
// without rounding or trailing zeros: 1,500,000 ns is "1.5ms".
std::string format_duration(std::chrono::nanoseconds duration) {
  std::string out;
  std::int64_t count = duration.count();
  std::uint64_t ns = 0;
  if (count < 0) {
    out += '-';
    // Negating the smallest int64 would overflow, so one is added before the negation and given
    // back in unsigned arithmetic.
    ns = static_cast<std::uint64_t>(-(count + 1)) + 1;
  } else {
    ns = static_cast<std::uint64_t>(count);
  }
  auto decimal = [&out](std::uint64_t whole, std::uint64_t fraction, std::uint64_t divisor,
                        std::string_view unit) {
    fmt::format_to(std::back_inserter(out), "{}", whole);
    if (fraction) {
      out += '.';
      // `divisor` is the weight of the next digit, which keeps leading zeros: a fraction of
      // 50,000,000 with divisor 100,000,000 writes 0, then 5, so 1.05s. The loop ends once nothing
      // is left, which drops trailing zeros.
      while (fraction && divisor) {
        out += static_cast<char>('0' + fraction / divisor);
        fraction %= divisor;
        divisor /= 10;
      }
    }
    out += unit;
  };
  if (ns >= 1'000'000'000) {
    decimal(ns / 1'000'000'000, ns % 1'000'000'000, 100'000'000, "s");
  } else if (ns >= 1'000'000) {
    decimal(ns / 1'000'000, ns % 1'000'000, 100'000, "ms");
  } else if (ns >= 1'000) {
    decimal(ns / 1'000, ns % 1'000, 100, "µs");
  } else {
    decimal(ns, 0, 1, "ns");
  }
  return out;
}

std::string os_error_text(int errnum) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  // `text` may point into `buf`, so it has to be copied into the result before returning.
  return fmt::format("{} (os error {})", text, errnum);
}

std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // ASCII bytes are passed over without a call to the decoder.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t n = decode_utf8(bytes, i, c);
    // The offset is where the broken sequence starts, not the byte that broke it. Everything
    // before it is valid UTF-8.
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view bytes) noexcept { return !first_invalid_utf8(bytes); }

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(bytes, i, c);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // U+FFFD in UTF-8, written once for each invalid run. The run is at least one byte long, so
      // the loop moves forward.
      out += "\xef\xbf\xbd";
      i += invalid_run(bytes, i);
    }
  }
  return out;
}

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  return hex_encode_with(bytes, lower_digits);
}
std::string hex_encode_upper(std::span<const std::uint8_t> bytes) {
  return hex_encode_with(bytes, upper_digits);
}

std::string HexError::text() const {
  switch (kind) {
    case Kind::odd_length: return "Odd number of digits";
    case Kind::invalid_length: return "Invalid string length";
    case Kind::invalid_character: break;
  }
  // Only this kind uses `character` and `index`; the length errors leave them at 0.
  return fmt::format("Invalid character {} at position {}", quoted_char(character), index);
}

std::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text) {
  // Checked before decoding because `decode_pairs` reads the second character of each pair without
  // a bounds check. Empty text is valid and gives an empty vector.
  if (text.size() % 2) return std::unexpected(HexError{HexError::Kind::odd_length, 0, 0});
  std::vector<std::uint8_t> out(text.size() / 2);
  if (auto done = decode_pairs(text, out.data()); !done) return std::unexpected(done.error());
  return out;
}

// The text must fill `out` exactly. A length error leaves `out` untouched, but an invalid
// character can leave its first bytes overwritten.
std::expected<void, HexError> hex_decode_to(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 2) return std::unexpected(HexError{HexError::Kind::odd_length, 0, 0});
  if (text.size() / 2 != out.size())
    return std::unexpected(HexError{HexError::Kind::invalid_length, 0, 0});
  return decode_pairs(text, out.data());
}

// ---- ASCII case --------------------------------------------------------------------------

namespace {
// Changes only A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// unchanged.
char lower_char(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  }
  return true;
}

// ---- IPv4 ------------------------------------------------------------------------------

std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) noexcept {
  std::array<std::uint8_t, 4> octets{};
  std::size_t pos = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const std::size_t start = pos;
    unsigned value = 0;
    // At most three digits are read, so `value` cannot exceed 999 or overflow. A fourth digit then
    // fails the test for a dot or, in the last part, the test for the end of the text.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    const std::size_t length = pos - start;
    if (length == 0 || value > 255) return std::nullopt;
    // A leading zero is refused, so "01" fails while a plain "0" passes.
    if (length > 1 && text[start] == '0') return std::nullopt;
    octets[part] = static_cast<std::uint8_t>(value);
  }
  // Rejects anything after the fourth number, such as a space, a port or a further dot.
  if (pos != text.size()) return std::nullopt;
  return octets;
}


}  // namespace corvat::base
