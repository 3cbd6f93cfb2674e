// Exact text forms shared by logs, messages and wire formats, each written once:
// floats in shortest round-trip form, quoted texts, durations, debug-style records,
// OS errors, hex; with the numeric conversions and UTF-8 repair they rely on.
#pragma once

#include <array>
#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvat::base {

// ---- floats ---------------------------------------------------------------------------
// Shortest digits that read back as the same value at the value's own width (a float
// holding 0.1 gives "0.1"), always with a fraction: "1.0", "48000.0", "0.7"; the exponent
// form from 1e16 up and below 1e-4: "1e16", "2.5e-5"; "NaN", "inf", "-inf", "-0.0".
std::string format_float(double value);
std::string format_float(float value);
void append_float(std::string& out, double value);
void append_float(std::string& out, float value);

// Shortest digits, never an exponent and no fraction when whole: "1", "0.1",
// "100000000000000000000", "0.00001"; "NaN", "inf", "-0".
std::string format_float_plain(double value);
std::string format_float_plain(float value);

// The JSON number form of a finite float: shortest digits with a fraction kept for whole
// numbers ("100.0", "0.1"), exponent form for very large or small magnitudes ("1e16",
// "1e-7", "1.5e300"). Non-finite values give "NaN", "inf", "-inf" (not JSON: writers
// put null in their place).
std::string format_float_json(double value);
std::string format_float_json(float value);
void append_float_json(std::string& out, double value);
void append_float_json(std::string& out, float value);

// ---- quoted texts -----------------------------------------------------------------------
// "CQ \"X\"": backslash, quote, tab, CR, LF and NUL as two-character escapes, other
// control and invisible format characters as \u{hex}; invalid UTF-8 bytes as \x hex.
std::string quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);
// 'z', with the same escapes and the single quote escaped instead of the double one.
std::string quoted_char(char32_t c);
void append_quoted_char(std::string& out, char32_t c);

// Text from outside the process (a hub, a client, a radio, a file, a path) as a log line may
// hold it: the escapes of `quoted` without the quotes, so a line feed, a carriage return or
// an ESC sequence sent by a peer can neither start a forged line nor drive the terminal:
// a line feed is written `\n`, ESC `\u{1b}`, a byte that is not UTF-8 `\xff`. Every log line
// that carries outside text passes it through this one function.
std::string loggable(std::string_view text);

// Appends the UTF-8 encoding of a code point (U+FFFD for one that is not a scalar value).
void append_utf8(std::string& out, char32_t c);

// ---- optional and record forms ------------------------------------------------------------
// "Some(x)" / "None", with x the text `format` gives.
template <class T, class F>
std::string format_optional(const std::optional<T>& value, F&& format) {
  if (!value) return "None";
  return "Some(" + std::string(format(*value)) + ")";
}

// Builds `Name { a: 1, b: [00, 40] }`; with no field it is just `Name`.
class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) {}
  DebugStruct& field(std::string_view name, std::string_view value_text);
  std::string finish() const;

 private:
  std::string out_;
  bool has_fields_ = false;
};

// Two lower-case hex digits: "e0", "03".
std::string hex_byte(std::uint8_t byte);
// "[00, 40, 07]".
std::string hex_list(std::span<const std::uint8_t> bytes);

// ---- durations and OS errors ------------------------------------------------------------
// The largest unit in which the value is at least 1, with exact decimals and no trailing
// zeros: "6s", "1.5s", "200ms", "500µs", "1.25µs", "0ns".
std::string format_duration(std::chrono::nanoseconds duration);

// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// ---- numeric conversions -----------------------------------------------------------------
// Float to integer the saturating way: truncated toward zero, clamped to the type's
// range, NaN gives 0.
template <std::integral I>
constexpr I saturating_cast(double value) noexcept {
  if (value != value) return 0;  // NaN
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // 2^bits (or 2^(bits-1)) is exact as a double; anything at or above it saturates.
  constexpr double hi_exclusive = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  if (value <= lo) return std::numeric_limits<I>::min();
  if (value >= hi_exclusive) return std::numeric_limits<I>::max();
  return static_cast<I>(value);
}

// Halves rounded away from zero: 2.5 → 3, -2.5 → -3.
inline double round_half_away(double value) noexcept { return std::round(value); }
template <std::integral I>
I round_to(double value) noexcept {
  return saturating_cast<I>(std::round(value));
}

// Minimum and maximum that ignore a NaN operand (NaN only when both are NaN).
inline double min_ignoring_nan(double a, double b) noexcept { return std::fmin(a, b); }
inline double max_ignoring_nan(double a, double b) noexcept { return std::fmax(a, b); }
inline float min_ignoring_nan(float a, float b) noexcept { return std::fmin(a, b); }
inline float max_ignoring_nan(float a, float b) noexcept { return std::fmax(a, b); }

// ---- UTF-8 -----------------------------------------------------------------------------
bool is_valid_utf8(std::string_view bytes) noexcept;
// The offset of the first byte that begins no valid sequence, or none.
std::optional<std::size_t> first_invalid_utf8(std::string_view bytes) noexcept;
// Valid sequences kept; each maximal invalid subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// ---- white space ------------------------------------------------------------------------
// Which characters `trim` removes.
enum class WhiteSpace : std::uint8_t {
  // The Unicode White_Space characters, in UTF-8: what an operator or a client may type or
  // paste (names, hosts, hook commands, control-line values, configuration texts).
  unicode,
  // Tab, line feed, vertical tab, form feed, carriage return and space: texts whose format
  // defines white space in ASCII and may carry other bytes as data (radio CAT replies).
  ascii,
  // Space and tab only: HTTP's optional white space around a field value, SDP's blanks.
  blank,
};
// `text` without white space at either end. Malformed UTF-8 is never taken for white space.
//   trim("\u00a0 IC-7300\t")           // "IC-7300" (a no-break space and a tab removed)
//   trim(" a\r\n", WhiteSpace::blank)  // "a\r\n"
std::string_view trim(std::string_view text, WhiteSpace space = WhiteSpace::unicode) noexcept;

// ---- ASCII case --------------------------------------------------------------------------
// Protocol words (header names, content types, host names, model names) compare without
// regard to ASCII case; every other byte, UTF-8 included, is left as it is.
std::string ascii_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

// ---- IP addresses ------------------------------------------------------------------------
// Four decimal parts of 0-255 without leading zeros: "10.0.0.1"; not "010.0.0.1" (octal
// to some parsers), not "1.2.3", no surrounding space.
std::optional<std::array<std::uint8_t, 4>> parse_ipv4(std::string_view text) noexcept;

// How far an address leads: every "is this address local" question of the proxy (whom the
// configuration API trusts, which radio a session may reach, whether a hub may go without
// a key) is answered from this one classification.
enum class AddressReach : std::uint8_t {
  this_machine,   // loopback: 127.0.0.0/8, ::1, the name "localhost"
  local_network,  // private 10/8, 172.16/12, 192.168/16; link-local 169.254/16, fe80::/10;
                  // unique local fc00::/7
  beyond,         // anything else, IPv4-mapped IPv6 (::ffff:a.b.c.d) included
};
AddressReach reach_of(const std::array<std::uint8_t, 4>& ipv4) noexcept;
AddressReach reach_of(const std::array<std::uint8_t, 16>& ipv6) noexcept;
// A host as a URL or a Host header names it, without brackets and port: "localhost" (as
// written, in lower case: a caller that takes names without regard to case lowers them
// first), an IPv4 address (`parse_ipv4`) or an IPv6 address without zone, in either case.
// Other names: nothing (no name is resolved).
std::optional<AddressReach> reach_of_host(std::string_view host) noexcept;
// Private, loopback or link-local: an IPv4 address that does not lead beyond this network.
inline bool is_local_ipv4(const std::array<std::uint8_t, 4>& octets) noexcept {
  return reach_of(octets) != AddressReach::beyond;
}

// ---- hex -------------------------------------------------------------------------------
std::string hex_encode(std::span<const std::uint8_t> bytes);
// The value of one ASCII hex digit of either case; -1 for any other character.
int hex_digit(char c) noexcept;
std::string hex_encode_upper(std::span<const std::uint8_t> bytes);

struct HexError {
  enum class Kind : std::uint8_t { odd_length, invalid_character, invalid_length };
  Kind kind = Kind::odd_length;
  char32_t character = 0;  // invalid_character: the byte, taken as a code point
  std::size_t index = 0;   // invalid_character: its byte position
  // "Odd number of digits", "Invalid character 'g' at position 0", "Invalid string length".
  std::string text() const;
};

// Either case is accepted; the length is checked before the digits.
std::expected<std::vector<std::uint8_t>, HexError> hex_decode(std::string_view text);
// Decodes into exactly `out.size()` bytes ("Invalid string length" otherwise).
std::expected<void, HexError> hex_decode_to(std::string_view text, std::span<std::uint8_t> out);

}  // namespace corvat::base
