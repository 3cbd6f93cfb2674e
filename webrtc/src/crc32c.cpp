/*
 * Computes CRC32c over byte spans and uses it to fill or verify the checksum field of an SCTP
 * packet. Both update routines take and return the state before the final inversion, so a checksum
 * can be continued over several pieces; the finished value starts at 0xFFFFFFFF and is inverted at
 * the end. On x86-64 a flag read from the processor chooses the SSE 4.2 routine, and the table
 * serves everywhere else.
 */
#include "crc32c.hpp"

#include <array>
#include <cstring>

namespace corvat::webrtc {
namespace {

// Reflected polynomial of CRC32c.
constexpr std::uint32_t polynomial = 0x82F63B78;

// Entry i is the state that byte i leaves after eight shifts from zero. For i = 128 seven shifts
// bring the bit down to 1, and the eighth drops it and yields the polynomial itself.
constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
    table[i] = c;
  }
  return table;
}
constexpr auto table = make_table();

// The running CRC state (before the final inversion) continued over `data`.
std::uint32_t update_by_table(std::uint32_t c, std::span<const std::uint8_t> data) {
  for (const std::uint8_t byte : data) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t update_sse42(std::uint32_t state, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t crc = state;
  // Eight bytes a step, the rest singly: 20 bytes take two words and four single bytes. The memcpy
  // allows data at any alignment.
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    crc = __builtin_ia32_crc32di(crc, word);
  }
  auto c = static_cast<std::uint32_t>(crc);
  for (; n > 0; --n, ++p) c = __builtin_ia32_crc32qi(c, *p);
  return c;
}

const bool has_sse42 = __builtin_cpu_supports("sse4.2");
#endif

std::uint32_t update(std::uint32_t state, std::span<const std::uint8_t> data) {
#if defined(__x86_64__)
  if (has_sse42) return update_sse42(state, data);
#endif
  return update_by_table(state, data);
}

}  // namespace

bool crc32c_in_hardware() {
#if defined(__x86_64__)
  return has_sse42;
#else
  return false;
#endif
}

std::uint32_t crc32c_by_table(std::span<const std::uint8_t> data) { return ~update_by_table(0xFFFFFFFF, data); }

std::uint32_t crc32c(std::span<const std::uint8_t> data) { return ~update(0xFFFFFFFF, data); }

void sctp_write_checksum(std::span<std::uint8_t> packet) {
  std::uint8_t* field = packet.data() + sctp_checksum_offset;
  // The checksum is defined with its own field as zero, so the old content must go before the sum
  // is taken.
  std::memset(field, 0, 4);
  const std::uint32_t crc = crc32c(packet);
  for (int i = 0; i < 4; ++i) field[i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

bool sctp_checksum_ok(std::span<const std::uint8_t> packet) {
  constexpr std::size_t after = sctp_checksum_offset + 4;
  // With fewer than 12 bytes the field is not whole, and the pieces cut below would lie out of
  // range.
  if (packet.size() < after) return false;
  const std::uint8_t* field = packet.data() + sctp_checksum_offset;
  const std::uint32_t stored = std::uint32_t{field[0]} | std::uint32_t{field[1]} << 8 |
                               std::uint32_t{field[2]} << 16 | std::uint32_t{field[3]} << 24;
  // As computed with the field zero, without a copy of the packet.
  static constexpr std::uint8_t zeros[4] = {};
  std::uint32_t state = update(0xFFFFFFFF, packet.first(sctp_checksum_offset));
  state = update(state, zeros);
  state = update(state, packet.subspan(after));
  return ~state == stored;
}

}  // namespace corvat::webrtc
