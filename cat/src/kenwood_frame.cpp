/*
 * Splits a byte stream into semicolon-terminated frames, builds outgoing ones, and reads and pads
 * their decimal fields. The transport appends each read to one buffer and calls split_frames,
 * which moves the complete frames out and leaves an unfinished tail for the next read to complete.
 * The numeric parsers share one digit loop and report bad input as a malformed-frame error.
 */
#include "corvat/cat/kenwood_frame.hpp"

#include <algorithm>
#include <limits>

#include "corvat/base/log.hpp"

namespace corvat::cat {

namespace {
constexpr std::string_view kenwood_frame_log_target = "corvat_cat::kenwood::frame";

template <class U>
CatResult<U> parse_digits(std::span<const std::uint8_t> field) {
  if (field.empty()) return std::unexpected(CatError::malformed_frame("kenwood: empty numeric field"));
  U value = 0;
  for (std::uint8_t byte : field) {
    if (byte < '0' || byte > '9') return std::unexpected(CatError::malformed_frame("kenwood: non-digit in numeric field"));
    const U digit = byte - '0';
    // Tested before multiplying, since unsigned arithmetic would wrap silently: for 32 bits,
    // 429496729 followed by 5 gives the maximum 4294967295, while 6 is rejected because (max - 6)
    // / 10 is 429496728.
    if (value > (std::numeric_limits<U>::max() - digit) / 10)
      return std::unexpected(CatError::malformed_frame("kenwood: numeric field overflow"));
    value = value * 10 + digit;
  }
  return value;
}
}  // namespace

namespace kenwood {

Bytes encode_frame(std::span<const std::uint8_t> command) {
  Bytes out;
  out.reserve(command.size() + 1);
  append_frame(command, out);
  return out;
}

Bytes encode_frame(std::string_view command) { return encode_frame(as_bytes(command)); }

CatResult<std::uint32_t> parse_numeric_field(std::span<const std::uint8_t> field) {
  return parse_digits<std::uint32_t>(field);
}

CatResult<std::uint64_t> parse_numeric_field_u64(std::span<const std::uint8_t> field) {
  return parse_digits<std::uint64_t>(field);
}

CatResult<std::uint64_t> parse_frequency_field(std::span<const std::uint8_t> field, std::size_t digits) {
  if (field.size() != digits) return std::unexpected(CatError::malformed_frame("kenwood: frequency field of the wrong width"));
  return parse_digits<std::uint64_t>(field);
}

std::string zero_padded(std::uint64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  // A value wider than the field comes back uncut: at width 3, 7 gives 007 but 1234 stays 1234.
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

}  // namespace kenwood

void split_frames(Bytes& buffer, std::vector<KenwoodFrame>& frames) {
  frames.clear();
  auto start = buffer.begin();
  for (;;) {
    const auto end = std::find(start, buffer.end(), std::uint8_t{';'});
    if (end == buffer.end()) break;
    // Adjacent semicolons yield no empty frame: "FA;;TX" gives FA and leaves TX buffered.
    if (end != start) frames.emplace_back(start, end);
    start = end + 1;
  }
  buffer.erase(buffer.begin(), start);
  // Measured after the complete frames are erased, so only the unterminated tail counts, however
  // long the read was.
  if (buffer.size() > kenwood::max_unterminated) {
    CORVAT_WARN(kenwood_frame_log_target, "kenwood: discarding {} unterminated bytes (stream desync?)", buffer.size());
    buffer.clear();
  }
}

std::vector<KenwoodFrame> split_frames(Bytes& buffer) {
  std::vector<KenwoodFrame> frames;
  split_frames(buffer, frames);
  return frames;
}

}  // namespace corvat::cat
