// SCTP's checksum: known values, the fast path against the table, and a packet's field.
#include "crc32c.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace corvat::webrtc::crc32c_test {
namespace {

// The view borrows the characters, so the text must outlive it. A literal does, and its closing
// NUL is not counted: "123456789" gives 9 bytes.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Crc32c, KnownValues) {
  EXPECT_EQ(crc32c(bytes("123456789")), 0xE3069283u);
  const std::vector<std::uint8_t> zeros(32, 0), ones(32, 0xFF);
  std::vector<std::uint8_t> rising(32);
  for (std::size_t i = 0; i < rising.size(); ++i) rising[i] = static_cast<std::uint8_t>(i);
  // iSCSI's test vectors (RFC 3720 B.4).
  EXPECT_EQ(crc32c(zeros), 0x8A9136AAu);
  EXPECT_EQ(crc32c(ones), 0x62A8AB43u);
  EXPECT_EQ(crc32c(rising), 0x46DD794Eu);
  // With no input, the initial all-ones value and the final inversion cancel out to 0.
  EXPECT_EQ(crc32c({}), 0u);
}

TEST(Crc32c, EveryLengthAndAlignmentMatchesTheTable) {
  // The fixed seed gives the same bytes on each run, so a failing offset and length can be
  // reproduced.
  std::mt19937 random(7);
  std::vector<std::uint8_t> data(1300);
  for (auto& b : data) b = static_cast<std::uint8_t>(random());
  // Eight offsets cover every start within an 8-byte word. The last offset, 7, runs lengths 0 to
  // 193.
  for (std::size_t offset = 0; offset < 8; ++offset)
    for (std::size_t length = 0; length + offset <= 200; ++length) {
      const auto part = std::span(data).subspan(offset, length);
      ASSERT_EQ(crc32c(part), crc32c_by_table(part)) << offset << " " << length;
    }
  EXPECT_EQ(crc32c(data), crc32c_by_table(data));
}

TEST(Crc32c, PacketChecksumIsWrittenLowestByteFirstAndChecked) {
  // An SCTP common header (ports 5000 → 5000, a verification tag) and a few chunk bytes.
  std::vector<std::uint8_t> packet = {0x13, 0x88, 0x13, 0x88, 0xDE, 0xAD, 0xBE, 0xEF, 0xAA, 0xBB,
                                      0xCC, 0xDD, 0x00, 0x03, 0x00, 0x08, 0x01, 0x02, 0x03, 0x04};
  sctp_write_checksum(packet);
  auto zeroed = packet;
  // The sum is taken with its own field, bytes 8 to 11, set to zero.
  std::fill_n(zeroed.begin() + 8, 4, 0);
  const std::uint32_t crc = crc32c(zeroed);
  EXPECT_EQ(packet[8], crc & 0xFF);
  EXPECT_EQ(packet[11], crc >> 24);
  EXPECT_TRUE(sctp_checksum_ok(packet));
  // One flipped bit each in the ports, the checksum field itself and the last chunk byte.
  for (const std::size_t at : {std::size_t{0}, std::size_t{9}, packet.size() - 1}) {
    auto damaged = packet;
    damaged[at] ^= 0x10;
    EXPECT_FALSE(sctp_checksum_ok(damaged)) << at;
  }
  // Eleven bytes end inside the checksum field, so there is no whole sum to compare.
  EXPECT_FALSE(sctp_checksum_ok(std::span(packet).first(11)));
}

}  // namespace
}  // namespace corvat::webrtc::crc32c_test
