/*
 * Checks the packet builders and parsers of the protocol as plain functions on bytes, with no
 * socket or clock involved. Builders are compared with byte strings written out by hand, which
 * pins down offsets, field widths and the mix of byte orders: the 16-byte header is little-endian,
 * while many fields behind it are big-endian. Parsers are fed datagrams whose declared counts or
 * lengths do not match what they hold, and must return just the parts that are really there.
 */
#include "corvat/cat/icom_net_proto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace corvat::cat::icom_net::icom_net_proto_test {
namespace {

// Takes bytes from `from` up to but not including `to`, so the offsets in the tests read as field
// start and next field start.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to) { return {b.begin() + from, b.begin() + to}; }
bool zero(const Bytes& b, std::size_t from, std::size_t to) {
  return std::all_of(b.begin() + from, b.begin() + to, [](auto v) { return v == 0; });
}

TEST(IcomNetProto, PingAndHeaderOnlyPacketsAreByteExact) {
  // Length 0x15 = 21 and type 7 come first, then sequence, sender and receiver, each low byte
  // first. Byte 16 is the reply flag, and the time 123456 = 0x0001E240 ends the packet as 40 E2 01
  // 00.
  EXPECT_EQ(proto::ping_packet(0x1234, 0x01020304, 0x0A0B0C0D, true, 123456),
            (Bytes{0x15, 0, 0, 0, 0x07, 0, 0x34, 0x12, 4, 3, 2, 1, 0x0D, 0x0C, 0x0B, 0x0A, 1, 0x40, 0xE2, 0x01, 0}));
  // The are-you-there a stream opens with.
  EXPECT_EQ(proto::write_header(16, PacketType::AreYouThere, 0, 0x0000C351, 0),
            (Bytes{0x10, 0, 0, 0, 3, 0, 0, 0, 0x51, 0xC3, 0, 0, 0, 0, 0, 0}));
  // A day has 24 * 60 * 60 * 1000 = 86,400,000 ms, so the last valid value is one less.
  EXPECT_LT(proto::time_of_day_ms(), 86'400'000u);
}

TEST(IcomNetProto, ScrambleUsesTheSubstitutionTableByPosition) {
  // 'a' (0x61) at 0 -> T[97]; 'a' at 1 -> T[98]; bytes that leave 32..126 scramble to 0.
  const auto s = control::scramble_credential("aa\x7F" "abcdefghijklmnopq");
  EXPECT_EQ(s[0], 0x38);
  EXPECT_EQ(s[1], 0x2B);
  EXPECT_EQ(s[2], 0x00);
  EXPECT_EQ(control::scramble_credential(" ")[0], 0x47);
  EXPECT_EQ(control::scramble_credential("~")[0], 0x52);
  EXPECT_EQ(control::scramble_credential("\x7E\x7E")[1], 0x00);  // 126 + 1 lies outside the table
  const auto empty = control::scramble_credential("");
  EXPECT_TRUE(std::all_of(empty.begin(), empty.end(), [](auto v) { return v == 0; }));
}

TEST(IcomNetProto, LoginCarriesScrambledCredentialsAndPlainClientName) {
  const auto b = control::login_packet(0x11, 0x22, 0x30, 0xABCD, "bob", "secret", "corvat");
  ASSERT_EQ(b.size(), 128u);
  EXPECT_EQ(slice(b, 0, 8), (Bytes{0x80, 0, 0, 0, 0, 0, 0, 0}));
  // 0x70 = 112 is the 128-byte packet less its 16-byte header, big-endian. The inner sequence 0x30
  // at bytes 22 and 23 is big-endian too, but 0xABCD at 26 and 27 is little-endian.
  EXPECT_EQ(slice(b, 16, 32), (Bytes{0, 0, 0, 0x70, 0x01, 0x00, 0x00, 0x30, 0, 0, 0xCD, 0xAB, 0, 0, 0, 0}));
  const auto user = control::scramble_credential("bob");
  EXPECT_EQ(slice(b, 64, 80), Bytes(user.begin(), user.end()));
  // Without this check a scrambler that returned nothing but zeros would pass the comparison
  // above.
  EXPECT_NE(b[64], 0);
  EXPECT_TRUE(zero(b, 67, 80));
  const auto pass = control::scramble_credential("secret");
  EXPECT_EQ(slice(b, 80, 96), Bytes(pass.begin(), pass.end()));
  EXPECT_EQ(slice(b, 96, 102), (Bytes{'c', 'o', 'r', 'v', 'a', 't'}));
  EXPECT_TRUE(zero(b, 102, 128));
  // The name has 28 characters and its field 16, so it is cut after "a-client-name-lo".
  const auto long_name = control::login_packet(0, 0, 0x30, 1, "u", "p", "a-client-name-longer-than-16");
  EXPECT_EQ(slice(long_name, 96, 112), (Bytes{'a', '-', 'c', 'l', 'i', 'e', 'n', 't', '-', 'n', 'a', 'm', 'e', '-', 'l', 'o'}));
}

TEST(IcomNetProto, TokenPacket) {
  const auto b = proto::token_packet(1, 2, 0x31, 0x0101, 0xDEADBEEF, ControlRequest::TokenConfirm);
  ASSERT_EQ(b.size(), 64u);
  // Again the length counts without the header, 64 - 16 = 48 = 0x30. Byte 21 tells the requests
  // apart: 0 in the login, 2 here and 3 in a stream request.
  EXPECT_EQ(slice(b, 16, 38), (Bytes{0, 0, 0, 0x30, 1, 2, 0, 0x31, 0, 0, 1, 1, 0xEF, 0xBE, 0xAD, 0xDE, 0, 0, 0, 0, 0x07, 0x98}));
}

TEST(IcomNetProto, StreamRequestIdentityFormsAndFields) {
  StreamRequestRecord r;
  r.radio_name = "IC-705";
  r.user = "bob";
  r.token = 0x01020304;
  r.rx_sample_rate = 48000;
  r.tx_sample_rate = 48000;
  r.tx_buffer = 150;
  r.inner_seq = 0x32;
  r.token_request_id = 0x0003;
  r.civ_port = 50002;
  r.audio_port = 50003;
  r.rx_codec = 4;
  r.tx_codec = 4;
  r.rx_enable = true;
  r.tx_enable = true;
  // Sixteen different values, so a wrong offset or a shortened copy shows in the comparisons.
  for (std::uint8_t i = 0; i < 16; ++i) r.identity[i] = static_cast<std::uint8_t>(0xA0 + i);

  r.identity_is_guid = false;
  const auto mac = control::stream_request_packet(1, 2, r);
  ASSERT_EQ(mac.size(), 144u);
  EXPECT_TRUE(zero(mac, 32, 39));
  // Without a GUID the first six identity bytes are used, at 42 to 47. Counted from 32, that is
  // offset 10, where a capabilities record keeps its MAC; 10 80 sits at offset 7, the place of
  // common_cap.
  EXPECT_EQ(slice(mac, 39, 48), (Bytes{0x10, 0x80, 0, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
  EXPECT_EQ(slice(mac, 64, 70), (Bytes{'I', 'C', '-', '7', '0', '5'}));
  // From 112 on: two enable flags, two codecs, then five 32-bit big-endian numbers. 48000 is
  // 0xBB80, and ports 50002 and 50003 are 0xC352 and 0xC353.
  EXPECT_EQ(slice(mac, 112, 137), (Bytes{1, 1, 4, 4, 0, 0, 0xBB, 0x80, 0, 0, 0xBB, 0x80, 0, 0, 0xC3, 0x52, 0, 0, 0xC3,
                                         0x53, 0, 0, 0, 150, 1}));
  EXPECT_EQ(mac[21], 3);

  r.identity_is_guid = true;
  // Forty characters for a 32-byte field: bytes 64 to 95 are filled, and byte 96 must stay free of
  // the overflow.
  r.radio_name = std::string(40, 'R');
  const auto guid = control::stream_request_packet(1, 2, r);
  EXPECT_EQ(slice(guid, 32, 48), Bytes(r.identity.begin(), r.identity.end()));
  EXPECT_EQ(slice(guid, 64, 96), Bytes(32, 'R'));
  EXPECT_NE(guid[96], 'R');
}

// Builds a reply of 66 leading bytes and 102 per record. The count written at byte 64 is separate
// from the number of records really present, so a test can make the two disagree.
Bytes capabilities(std::uint16_t count, std::size_t records) {
  Bytes b(66 + 102 * records, 0);
  proto::put_u32le(b, 0, static_cast<std::uint32_t>(b.size()));
  proto::put_u16le(b, 64, count);
  for (std::size_t i = 0; i < records; ++i) {
    auto r = std::span(b).subspan(66 + 102 * i, 102);
    r[0] = static_cast<std::uint8_t>(0x50 + i);
    proto::put_u16le(r, 7, 0x8010);
    r[10] = 0x00;
    r[15] = 0x9A;
    // Copied without a terminator; the zeroed buffer ends the name. The name fields start at 16
    // and 48, so the first has 32 bytes.
    std::memcpy(r.data() + 16, "IC-9700", 7);
    std::memcpy(r.data() + 48, "audio", 5);
    r[82] = 0xA2;
    proto::put_u16le(r, 85, 2);
    // The baud rate is big-endian, unlike the 16-bit fields of the record.
    proto::put_u32be(r, 90, 115200);
  }
  return b;
}

TEST(IcomNetProto, CapabilitiesReadOnlyWholeRecords) {
  const auto caps = control::parse_capabilities(capabilities(1, 1));
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(caps[0].guid[0], 0x50);
  EXPECT_EQ(caps[0].common_cap, 0x8010);
  EXPECT_EQ(caps[0].mac.bytes[5], 0x9A);
  EXPECT_EQ(caps[0].name, "IC-9700");
  EXPECT_EQ(caps[0].audio_name, "audio");
  EXPECT_EQ(caps[0].civ_addr, 0xA2);
  EXPECT_EQ(caps[0].tx_sample_caps, 2);
  EXPECT_EQ(caps[0].baud_rate, 115200u);

  EXPECT_EQ(control::parse_capabilities(capabilities(2, 1)).size(), 1u);  // count says 2, one record held
  EXPECT_EQ(control::parse_capabilities(capabilities(2, 2)).size(), 2u);
  EXPECT_TRUE(control::parse_capabilities(capabilities(0, 1)).empty());
  // With 40 bytes the datagram ends before the count at byte 64, so there is nothing to read a
  // count from.
  EXPECT_TRUE(control::parse_capabilities(Bytes(40, 0xFF)).empty());
  // A name filling its field without a terminator stays inside its record.
  auto full = capabilities(1, 1);
  // The name starts at 66 + 16 = 82, and its 32 bytes run right up to "audio"; reading on would
  // append that.
  std::memset(full.data() + 66 + 16, 'N', 32);
  EXPECT_EQ(control::parse_capabilities(full)[0].name, std::string(32, 'N'));
}

TEST(IcomNetProto, ReadCstr) {
  const Bytes b = {'a', 'b', 0, 'c', 0xFF, 'd', 'e'};
  EXPECT_EQ(proto::read_cstr(b, 0, 16), "ab");
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The literal is split so that
  // "de" is not read as hex digits.
  EXPECT_EQ(proto::read_cstr(b, 3, 16), "c\xEF\xBF\xBD" "de");  // runs to the end, invalid byte replaced
  EXPECT_EQ(proto::read_cstr(b, 5, 1), "d");
  EXPECT_EQ(proto::read_cstr(b, 20, 4), "");
}

TEST(IcomNetProto, RetransmitRequestsBothWays) {
  auto listed = proto::write_header(24, PacketType::Retransmit, 0, 1, 2);
  // The list on the wire is 7, 7, 9, 9: each number stands twice but is returned once.
  for (std::size_t at : {16, 18}) proto::put_u16le(listed, at, 7);
  for (std::size_t at : {20, 22}) proto::put_u16le(listed, at, 9);
  EXPECT_EQ(proto::retransmit_list(listed), (std::vector<std::uint16_t>{7, 9}));
  // A request for a single packet has no list; the number wanted is in the header's sequence
  // field.
  EXPECT_EQ(proto::retransmit_list(proto::write_header(16, PacketType::Retransmit, 300, 1, 2)),
            (std::vector<std::uint16_t>{300}));
  EXPECT_TRUE(proto::retransmit_list(Bytes(10, 0)).empty());
  // Declared longer than it is: only numbers wholly inside the datagram count.
  auto cut = proto::write_header(32, PacketType::Retransmit, 0, 1, 2);
  proto::put_u16le(cut, 16, 4);
  // Nineteen bytes hold the number at 16 and 17 and half of the one at 18.
  cut.resize(19);
  EXPECT_EQ(proto::retransmit_list(cut), (std::vector<std::uint16_t>{4}));

  const std::vector<std::uint16_t> one = {12};
  EXPECT_EQ(proto::retransmit_request(one, 1, 2), proto::write_header(16, PacketType::Retransmit, 12, 1, 2));
  const std::vector<std::uint16_t> two = {12, 13};
  // Two numbers, each written twice in 2 bytes, add 8 to the header and give the length 24.
  EXPECT_EQ(proto::retransmit_request(two, 1, 2),
            (Bytes{24, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 12, 0, 12, 0, 13, 0, 13, 0}));
}

TEST(IcomNetProto, CivOpenCloseAndDataPackets) {
  const auto open = civ_link::open_close_packet(1, 2, 0x0102, true);
  ASSERT_EQ(open.size(), 22u);
  EXPECT_EQ(slice(open, 16, 22), (Bytes{0xC0, 0x01, 0x00, 0x01, 0x02, 0x04}));
  EXPECT_EQ(civ_link::open_close_packet(1, 2, 7, false)[21], 0x00);
  const Bytes frame = {0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD};
  // Sequence and ids stay zero at this stage; the counter 0x0203 is written high byte first.
  const auto data = civ_link::data_packet(frame, 0x0203);
  EXPECT_EQ(data, (Bytes{27, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC1, 6, 0, 2, 3, 0xFE, 0xFE, 0x94, 0xE0,
                         0x03, 0xFD}));
}

TEST(IcomNetProto, TokenRequestIdsAreOdd) {
  // Repeated so that an id that is odd by mere chance can hardly pass.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(proto::token_request_id() & 1, 1);
}

}  // namespace
}  // namespace corvat::cat::icom_net::icom_net_proto_test
