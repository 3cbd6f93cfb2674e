// Kenwood-style ASCII framing: commands and answers are two letters and a value, each
// ended by ";" (FA014074000;). The QMX, the FX-4CR and the Yaesu NewCAT radios speak it.
//
//   port.write(kenwood::encode_frame(as_bytes("FA")));     // "FA;"
//   buffer.insert(buffer.end(), read.begin(), read.end());
//   for (auto& frame : split_frames(buffer)) ...;         // "FA014074000", no ";"
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "corvat/cat/error.hpp"

namespace corvat::cat {

using Bytes = std::vector<std::uint8_t>;
// One frame without its ";". A radio's answers are short ("FA014074000", "SM00012") and
// fit inline, so a reply handed to its caller allocates nothing; longer ones spill to the
// heap.
using KenwoodFrame = boost::container::small_vector<std::uint8_t, 32>;

namespace kenwood {

// The largest remainder without ";" that is kept for the next read; anything longer is a
// desynchronised stream and is thrown away.
inline constexpr std::size_t max_unterminated = 256;

// The command followed by ";". Nothing is checked or escaped.
Bytes encode_frame(std::span<const std::uint8_t> command);
Bytes encode_frame(std::string_view command);
// The same appended to `out`, any byte container (a request queued inline).
template <class Out>
void append_frame(std::span<const std::uint8_t> command, Out& out) {
  out.insert(out.end(), command.begin(), command.end());
  out.push_back(';');
}

// Decimal digits only (no sign, no blank; leading zeros allowed): "kenwood: empty numeric
// field", "kenwood: non-digit in numeric field", "kenwood: numeric field overflow".
CatResult<std::uint32_t> parse_numeric_field(std::span<const std::uint8_t> field);
CatResult<std::uint64_t> parse_numeric_field_u64(std::span<const std::uint8_t> field);

// A frequency field of a model's fixed width: exactly `digits` decimal digits. One of another
// length is a byte lost or added on the line ("FA1407400" for "FA14074000"), never a frequency:
// "kenwood: frequency field of the wrong width".
CatResult<std::uint64_t> parse_frequency_field(std::span<const std::uint8_t> field, std::size_t digits);

// The decimal digits of `value`, left-padded with "0" to `width`; longer values in full.
std::string zero_padded(std::uint64_t value, std::size_t width);

}  // namespace kenwood

// Cuts the ";"-terminated frames out of the front of `buffer` (without their ";"; empty
// ones are dropped). A remainder of more than 256 bytes without ";" is discarded with a
// warning.
std::vector<KenwoodFrame> split_frames(Bytes& buffer);
// The same into `frames` (cleared first), whose capacity a reader keeps from read to read.
void split_frames(Bytes& buffer, std::vector<KenwoodFrame>& frames);

// Text and bytes, for building commands and reading frames.
// How a radio that acknowledges no set refuses one: it reads back as it was.
inline constexpr const char* read_back_differs = "it reads back as it was";

inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace corvat::cat
