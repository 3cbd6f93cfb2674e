// A media sink for the DSP session's tests: keeps every message, and refuses from a chosen
// message on; and readers of what the session sends (little-endian fields, raw-deflated
// spectrum rows, Opus audio).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <zlib.h>

#include "dsp/dsp_media.hpp"

namespace corvat::proxy::dsp::test {

class RecordingSink final : public MediaSink {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    ++attempts;
    if (fail_from && attempts > *fail_from) co_return std::unexpected(std::string("channel closed"));
    messages.emplace_back(message.begin(), message.end());
    co_return std::expected<void, std::string>{};
  }

  std::vector<std::vector<std::uint8_t>> messages;
  std::size_t attempts = 0;
  // Sends after this many succeed fail.
  std::optional<std::size_t> fail_from;
};

inline std::uint16_t u16_at(const std::vector<std::uint8_t>& m, std::size_t at) {
  return static_cast<std::uint16_t>(m.at(at) | m.at(at + 1) << 8);
}

inline std::uint64_t u64_at(const std::vector<std::uint8_t>& m, std::size_t at) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i) v |= std::uint64_t{m.at(at + i)} << (8 * i);
  return v;
}

inline std::uint32_t u32_at(const std::vector<std::uint8_t>& m, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t{m.at(at + i)} << (8 * i);
  return v;
}

// A raw deflate stream (no zlib or gzip wrapper) inflated; `expected` bounds the output.
inline std::vector<std::uint8_t> inflate_raw(std::span<const std::uint8_t> in, std::size_t expected) {
  std::vector<std::uint8_t> out(expected + 16);
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// The bins a spectrum message carries, inflated when its flag says so.
inline std::vector<std::int8_t> bins_of(std::span<const std::uint8_t> payload, bool deflated, std::size_t count) {
  const auto raw = deflated ? inflate_raw(payload, count) : std::vector<std::uint8_t>(payload.begin(), payload.end());
  return {raw.begin(), raw.end()};
}

// Decodes Opus audio messages (frame type, codec 2, sequence, 960, packet) in order with one
// libopus decoder: 960 samples each.
inline std::vector<float> decode_opus(const std::vector<std::vector<std::uint8_t>>& messages) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  EXPECT_EQ(error, OPUS_OK);
  if (error != OPUS_OK) return {};
  std::vector<float> decoded;
  std::vector<float> frame(960);
  for (const auto& m : messages) {
    const int n = m.size() > 6 ? opus_decode_float(decoder, m.data() + 6, static_cast<opus_int32>(m.size() - 6),
                                                   frame.data(), 960, 0)
                               : OPUS_INVALID_PACKET;
    EXPECT_EQ(n, 960);
    if (n != 960) break;
    decoded.insert(decoded.end(), frame.begin(), frame.end());
  }
  opus_decoder_destroy(decoder);
  return decoded;
}

}  // namespace corvat::proxy::dsp::test
