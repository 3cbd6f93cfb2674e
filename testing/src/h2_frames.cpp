/*
 * Builds raw HTTP/2 client frames as byte strings and reads frames back from a socket, so that a
 * test can put exact bytes on the wire. request() and rst_stream() make a payload and pass it to
 * frame(), which puts the nine-byte header in front; read_frame() takes that header apart again.
 * No connection state is kept, so the caller sends client_preface() first and picks the stream
 * numbers.
 */
#include "corvat/testing/h2_frames.hpp"

#include "corvat/testing/http_client.hpp"

namespace corvat::testing::h2 {
namespace {

void put_be(std::string& out, std::uint32_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Each length goes out as a single byte with the Huffman bit clear, so name and value must each
// stay below 127 bytes: ":path" becomes 0x05 and its five characters.
void literal(std::string& block, std::string_view name, std::string_view value) {
  block += '\0';  // literal without indexing, new name
  block += static_cast<char>(name.size());
  block += name;
  block += static_cast<char>(value.size());
  block += value;
}

bool read_exact(int fd, char* data, std::size_t size) {
  while (size > 0) {
    auto n = recv_some(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  put_be(out, static_cast<std::uint32_t>(payload.size()), 3);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  // The top bit of the stream field is reserved and goes out as zero.
  put_be(out, stream & 0x7fffffffu, 4);
  out += payload;
  return out;
}

std::string client_preface() { return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(type_settings, 0, 0, ""); }

std::string request(std::uint32_t stream, std::string_view method, std::string_view path, bool end_stream) {
  std::string block;
  literal(block, ":method", method);
  literal(block, ":scheme", "http");
  literal(block, ":path", path);
  literal(block, ":authority", "127.0.0.1");
  auto flags = static_cast<std::uint8_t>(flag_end_headers | (end_stream ? flag_end_stream : 0));
  return frame(type_headers, flags, stream, block);
}

std::string rst_stream(std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  put_be(payload, code, 4);
  return frame(type_rst_stream, 0, stream, payload);
}

// A close, error or timeout midway gives nullopt, and the bytes already read are lost to the
// caller.
std::optional<Frame> read_frame(int fd) {
  char header[9];
  if (!read_exact(fd, header, sizeof(header))) return std::nullopt;
  auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])); };
  Frame out;
  std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
  out.type = static_cast<std::uint8_t>(byte(3));
  out.flags = static_cast<std::uint8_t>(byte(4));
  out.stream = ((byte(5) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8)) & 0x7fffffffu;
  out.payload.resize(length);
  if (length > 0 && !read_exact(fd, out.payload.data(), length)) return std::nullopt;
  return out;
}

}  // namespace corvat::testing::h2
