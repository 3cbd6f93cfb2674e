// Hand-made HTTP/2 frames, for tests that act as a hostile client (rapid reset, floods):
// what a library client would refuse to send. Header blocks use HPACK literals without
// indexing or Huffman coding, so every name and value stays under 127 bytes.
//
//   std::string out = testing::h2::client_preface();
//   out += testing::h2::request(1, "GET", "/api/config");
//   out += testing::h2::rst_stream(1, testing::h2::cancel);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvat::testing::h2 {

inline constexpr std::uint8_t type_data = 0x0, type_headers = 0x1, type_rst_stream = 0x3, type_settings = 0x4,
                              type_goaway = 0x7, type_window_update = 0x8;
inline constexpr std::uint8_t flag_end_stream = 0x1, flag_end_headers = 0x4;
inline constexpr std::uint32_t cancel = 0x8;
inline constexpr std::uint32_t enhance_your_calm = 0xb;

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
// The connection preface and an empty SETTINGS frame.
std::string client_preface();
// HEADERS with END_HEADERS (and END_STREAM when `end_stream`) for a plain-HTTP request.
std::string request(std::uint32_t stream, std::string_view method, std::string_view path, bool end_stream = true);
std::string rst_stream(std::uint32_t stream, std::uint32_t code);

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};
// The next frame on a blocking socket; none when it closes or its receive timeout passes.
std::optional<Frame> read_frame(int fd);

}  // namespace corvat::testing::h2
