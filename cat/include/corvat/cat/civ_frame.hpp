// CI-V framing: one message in memory, its wire form, the scanner that cuts frames out
// of a received byte stream, and the packed-BCD forms of frequencies and levels.
//
//   auto bytes = civ::frame::encode_frame({.to = 0x94, .from = 0xE0, .cmd = 0x03});
//   buffer.insert(buffer.end(), read.begin(), read.end());
//   for (civ::Frame& f : civ::decode_frames(buffer)) ...;   // consumed bytes leave buffer
//
// Wire form: FE FE to from cmd data… FD. There is no escaping, no checksum and no length
// field, so a data byte of 0xFD cannot be carried: the scanner ends a frame at the first
// 0xFD. Nor can FE FE be: a preamble met inside a frame means the frame was cut short on the
// line, and the scanner starts a new one there. Everything here is a pure function over byte
// lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include "corvat/cat/error.hpp"

namespace corvat::cat::civ {

inline constexpr std::uint8_t preamble = 0xFE;
inline constexpr std::uint8_t end_of_message = 0xFD;
inline constexpr std::uint8_t controller_address = 0xE0;  // our own address on the bus
inline constexpr std::uint8_t broadcast_address = 0x00;  // `to` of transceive frames
inline constexpr std::uint8_t reply_ok = 0xFB;
inline constexpr std::uint8_t reply_nak = 0xFA;

// A frame's data bytes. The replies to a polled radio's queries carry a few bytes (a
// frequency five, a meter three) and fit inline, so a reply handed to its caller allocates
// nothing; a scope sweep spills to the heap.
using FrameData = boost::container::small_vector<std::uint8_t, 16>;

struct Frame {
  std::uint8_t to = 0;
  std::uint8_t from = 0;
  std::uint8_t cmd = 0;
  FrameData data;

  bool operator==(const Frame&) const = default;
};

// "Frame { to: e0, from: a4, cmd: 03, data: [00, 40, 07, 14, 00] }".
std::string to_string(const Frame& frame);

namespace frame {

// FE FE to from cmd data… FD.
std::vector<std::uint8_t> encode_frame(const Frame& frame);
// The same into `out`, which holds at least data.size() + 6 bytes; the bytes written.
std::size_t encode_frame_to(std::uint8_t to, std::uint8_t from, std::uint8_t cmd, std::span<const std::uint8_t> data,
                            std::span<std::uint8_t> out);

// 10 decimal digits in 5 bytes, least significant pair first, the lower digit of a pair
// in the low nibble: 14,074,000 Hz is 00 40 07 14 00. Digits above the tenth are dropped
// (callers refuse such values first).
std::array<std::uint8_t, 5> bcd_le_freq_encode(std::uint64_t hz);
// The first 5 bytes (the caller guarantees them); "BCD-LE non-decimal nibble".
CatResult<std::uint64_t> bcd_le_freq_decode(std::span<const std::uint8_t> bytes);

// 2n decimal digits in n bytes, most significant pair first: 255 in two bytes is 02 55.
// Digits above the width are dropped.
std::vector<std::uint8_t> bcd_be_encode(std::uint32_t value, std::size_t width);
// One packed-BCD byte, tens in the high nibble; "BCD-BE non-decimal nibble".
CatResult<std::uint8_t> bcd_byte_decode(std::uint8_t byte);

}  // namespace frame

// Cuts the complete frames out of the front of `buffer`, in arrival order. Bytes that
// cannot start a frame are dropped, and so is a frame cut short by a new preamble; a partial
// frame stays for the next call. Never fails.
std::vector<Frame> decode_frames(std::vector<std::uint8_t>& buffer);

// The largest accumulation a reader keeps. A preamble followed by a stream that never
// brings 0xFD would otherwise grow without end; the bound sits well above the largest
// frame a radio sends (a one-division scope sweep of 475 points is 497 bytes).
inline constexpr std::size_t accumulation_limit = 2048;

// As decode_frames, for a reader's accumulation buffer: while what is left exceeds
// `limit` (an unterminated frame longer than any real one), its stale preamble is
// dropped and scanning resumes behind it. Adds the number of bytes dropped so, and those of
// frames cut short by a new preamble, to `dropped`.
std::vector<Frame> decode_frames_bounded(std::vector<std::uint8_t>& buffer, std::size_t limit,
                                         std::size_t& dropped);
// The same into `frames` (cleared first), whose capacity a reader keeps from read to read.
void decode_frames_bounded(std::vector<std::uint8_t>& buffer, std::size_t limit, std::size_t& dropped,
                           std::vector<Frame>& frames);

}  // namespace corvat::cat::civ

template <>
struct fmt::formatter<corvat::cat::civ::Frame> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const corvat::cat::civ::Frame& frame, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(corvat::cat::civ::to_string(frame), ctx);
  }
};
