/*
 * Checks how radios are identified, shown as text and recognised on the network, by comparing
 * byte-exact input with expected fields and strings. Board ids go through a separate map for each
 * protocol, and the discovery parsers are then tested for picking the right one from the reply.
 * The Protocol 1 tests start from one valid reply and change single bytes or its length, so that
 * an accepted or rejected result can be put down to that change. The closing test feeds both
 * parsers reproducible pseudo-random datagrams. No socket is opened: the parsers take the bytes
 * and the sender's endpoint as arguments.
 */
#include "corvat/protocol/device.hpp"

#include <gtest/gtest.h>

#include "corvat/protocol/protocol1.hpp"
#include "corvat/protocol/protocol2.hpp"

namespace corvat::protocol::device_test {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// The same id can name different boards: 10 is OrionMkII in Protocol 1 but Saturn in Protocol 2,
// so a caller must know the protocol before it maps an id. An id without a name keeps its number
// in the text, as in Unknown(7).
TEST(HwType, BoardIdMapsOfBothProtocols) {
  struct Case {
    std::uint8_t id;
    std::string p1, p2;
  };
  const Case cases[] = {
      {0, "Atlas", "Atlas"},           {1, "Hermes", "Hermes"},
      {2, "HermesII", "HermesII"},     {3, "Unknown(3)", "Angelia"},
      {4, "Angelia", "Orion"},         {5, "Orion", "OrionMkII"},
      {6, "HermesLite", "HermesLite"}, {7, "Unknown(7)", "Unknown(7)"},
      {9, "Unknown(9)", "Unknown(9)"}, {10, "OrionMkII", "Saturn"},
      {11, "SaturnMkII", "SaturnMkII"}, {12, "Saturn", "Unknown(12)"},
      {13, "Unknown(13)", "Unknown(13)"}, {255, "Unknown(255)", "Unknown(255)"},
  };
  // The id is cast to int because a std::uint8_t would be streamed as a character in the failure
  // message.
  for (const auto& c : cases) {
    EXPECT_EQ(HwType::from_p1_board_id(c.id).to_string(), c.p1) << int(c.id);
    EXPECT_EQ(HwType::from_p2_board_id(c.id).to_string(), c.p2) << int(c.id);
  }
  // Table positions index per-board tables elsewhere.
  EXPECT_EQ(HwType(HwType::Atlas).index(), 0u);
  EXPECT_EQ(HwType::from_p1_board_id(6).index(), 6u);
  // Unknown id 200 shares table position 9 but keeps its raw id. Equality looks past the position,
  // which is why unknown boards 3 and 7 differ below.
  EXPECT_EQ(HwType::from_p1_board_id(200).index(), 9u);
  EXPECT_EQ(HwType::from_p1_board_id(200).raw_id(), 200);
  EXPECT_EQ(HwType::from_p1_board_id(6), HwType::HermesLite);
  EXPECT_NE(HwType::from_p1_board_id(3), HwType::from_p1_board_id(7));
}

TEST(DiscoveredDevice, DisplayForms) {
  DiscoveredDevice d;
  d.addr = udp::endpoint(make_address("192.168.1.20"), 1024);
  d.hw_type = HwType::HermesLite;
  d.mac = {0x0a, 0x00, 0x2c, 0x3d, 0x4e, 0x5f};
  d.firmware_version = 73;
  d.num_receivers = 4;
  d.protocol = ProtocolVersion::P1;
  EXPECT_EQ(d.to_string(), "HermesLite at 192.168.1.20:1024 (MAC=0a:00:2c:3d:4e:5f, FW=73, RXs=4, Protocol 1)");
  EXPECT_EQ(fmt::format("{}", d), d.to_string());
  EXPECT_EQ(d.mac.to_string(LetterCase::upper), "0A:00:2C:3D:4E:5F");

  // Only address, board and protocol change here; MAC, firmware and receiver count carry over from
  // above. An IPv6 address is put in brackets so that its colons stay apart from the one before
  // the port.
  d.addr = udp::endpoint(make_address("fe80::1"), 1024);
  d.hw_type = HwType::from_p2_board_id(8);
  d.protocol = ProtocolVersion::P2;
  EXPECT_EQ(d.to_string(), "Unknown(8) at [fe80::1]:1024 (MAC=0a:00:2c:3d:4e:5f, FW=73, RXs=4, Protocol 2)");
}

TEST(ProtocolError, DisplayTexts) {
  EXPECT_EQ(ProtocolError::io("Failed to bind any discovery sockets").to_string(),
            "IO error: Failed to bind any discovery sockets");
  // The expected text is built from the same error code, since the wording of a system message
  // depends on the platform.
  EXPECT_EQ(ProtocolError::io(std::make_error_code(std::errc::connection_refused)).to_string(),
            "IO error: " + std::make_error_code(std::errc::connection_refused).message());
  EXPECT_EQ(ProtocolError::no_devices_found().to_string(), "no devices found");
  EXPECT_EQ(ProtocolError::not_connected().to_string(), "not connected");
  EXPECT_EQ(ProtocolError::invalid_packet("short").to_string(), "invalid packet: short");
  EXPECT_EQ(ProtocolError::timeout().to_string(), "timeout");
  EXPECT_EQ(fmt::format("{}", ProtocolError::connection_lost()), "connection lost");
}

// The two requests differ in length and in where the 0x02 sits: byte 2 after the EF FE marker in
// Protocol 1, byte 4 after four zeros in Protocol 2.
TEST(DiscoveryRequest, Bytes) {
  Bytes p1(63, 0);
  p1[0] = 0xEF;
  p1[1] = 0xFE;
  p1[2] = 0x02;
  EXPECT_EQ(protocol1::discovery_request(), p1);
  Bytes p2(60, 0);
  p2[4] = 0x02;
  EXPECT_EQ(protocol2::discovery_request(), p2);
}

// The reply of a HermesLite with two receivers, 21 bytes.
Bytes hermes_lite_reply() {
  // Byte 2 is the status, 3 to 8 the MAC, 9 the firmware (0x1F is 31), 10 the board, 11 the
  // protocol marker and 20 the receiver count.
  return {0xEF, 0xFE, 0x02, 0x00, 0x1C, 0xC0, 0xA2, 0x13, 0x5F, 0x1F, 0x06, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
}

TEST(Protocol1Reply, ParsesTheFields) {
  const udp::endpoint from(make_address("192.168.1.50"), 1025);
  const auto d = protocol1::parse_discovery_reply(hermes_lite_reply(), from);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hw_type, HwType::HermesLite);
  EXPECT_EQ(d->protocol, ProtocolVersion::P1);
  EXPECT_EQ(d->firmware_version, 31);
  EXPECT_EQ(d->mac.to_string(LetterCase::upper), "00:1C:C0:A2:13:5F");
  EXPECT_EQ(d->num_receivers, 2);
  EXPECT_EQ(d->status, 2);
  // Replies come from any port; the radio is always reached on 1024.
  EXPECT_EQ(d->addr, udp::endpoint(make_address("192.168.1.50"), 1024));

  // The sender has scope id 3 and port 5000, and neither is kept: the result has scope 0 and port
  // 1024.
  const auto v6 = protocol1::parse_discovery_reply(
      hermes_lite_reply(), udp::endpoint(boost::asio::ip::address_v6(make_address("fe80::7").to_v6().to_bytes(), 3), 5000));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->addr.address().to_v6().scope_id(), 0u);
  EXPECT_EQ(v6->addr.port(), 1024);
}

TEST(Protocol1Reply, LengthStatusAndMarkerTable) {
  struct Case {
    const char* what;
    std::size_t length;
    // These values overwrite bytes 2, 10, 11 and 20 of the valid reply.
    std::uint8_t status, board, marker, count;
    bool accepted;
    const char* hw;
    ProtocolVersion protocol;
    std::uint8_t receivers;
  };
  const Case cases[] = {
      {"19 bytes", 19, 2, 6, 0, 2, false, "", ProtocolVersion::P1, 0},
      {"20 bytes: one receiver", 20, 2, 6, 0, 2, true, "HermesLite", ProtocolVersion::P1, 1},
      {"21 bytes", 21, 2, 6, 0, 2, true, "HermesLite", ProtocolVersion::P1, 2},
      {"count zero kept", 21, 2, 6, 0, 0, true, "HermesLite", ProtocolVersion::P1, 0},
      {"busy", 21, 3, 1, 0, 1, true, "Hermes", ProtocolVersion::P1, 1},
      {"status 1", 21, 1, 6, 0, 1, false, "", ProtocolVersion::P1, 0},
      {"status 4", 21, 4, 6, 0, 1, false, "", ProtocolVersion::P1, 0},
      {"marker: Protocol 2 map", 21, 2, 10, 1, 4, true, "Saturn", ProtocolVersion::P2, 4},
      {"no marker: Protocol 1 map", 21, 2, 10, 0, 4, true, "OrionMkII", ProtocolVersion::P1, 4},
      {"board 11 in Protocol 1", 21, 2, 11, 0, 4, true, "SaturnMkII", ProtocolVersion::P1, 4},
      {"board 12 in Protocol 1", 21, 2, 12, 0, 4, true, "Saturn", ProtocolVersion::P1, 4},
      {"unknown board", 21, 2, 3, 0, 1, true, "Unknown(3)", ProtocolVersion::P1, 1},
      {"long datagram", 128, 2, 6, 0, 7, true, "HermesLite", ProtocolVersion::P1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes reply = hermes_lite_reply();
    // Shortens the reply or pads it with 0xAA, a non-zero filler that would show up if padding
    // were read as a field.
    reply.resize(c.length, 0xAA);
    reply[2] = c.status;
    reply[10] = c.board;
    reply[11] = c.marker;
    // A 20-byte reply has no byte 20, so writing it would run past the vector. That row's count of
    // 2 is therefore unused, and one receiver is expected.
    if (c.length > 20) reply[20] = c.count;
    const auto d = protocol1::parse_discovery_reply(reply, udp::endpoint(make_address("127.0.0.1"), 1024));
    ASSERT_EQ(d.has_value(), c.accepted);
    // For rejected rows the remaining expectations are only placeholders.
    if (!d) continue;
    EXPECT_EQ(d->hw_type.to_string(), c.hw);
    EXPECT_EQ(d->protocol, c.protocol);
    EXPECT_EQ(d->num_receivers, c.receivers);
    EXPECT_EQ(d->status, c.status);
  }
  Bytes wrong_magic = hermes_lite_reply();
  wrong_magic[1] = 0xFF;
  EXPECT_FALSE(protocol1::parse_discovery_reply(wrong_magic, {}));
}

// Here the status is byte 4, the MAC 5 to 10, the board 11, the firmware 13 and the receiver count
// 20.
TEST(Protocol2Reply, FieldsAndRejections) {
  Bytes reply(60, 0);
  reply[4] = 3;
  const Bytes mac{0x00, 0x04, 0xA3, 0x01, 0x02, 0x03};
  std::copy(mac.begin(), mac.end(), reply.begin() + 5);
  reply[11] = 10;
  reply[12] = 0x99;  // not read
  reply[13] = 21;
  reply[20] = 8;
  const auto d = protocol2::parse_discovery_reply(reply, udp::endpoint(make_address("10.0.0.9"), 1025));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->hw_type, HwType::Saturn);
  EXPECT_EQ(d->protocol, ProtocolVersion::P2);
  EXPECT_EQ(d->firmware_version, 21);
  EXPECT_EQ(d->num_receivers, 8);
  EXPECT_EQ(d->status, 3);
  EXPECT_EQ(d->mac.to_string(LetterCase::lower), "00:04:a3:01:02:03");
  EXPECT_EQ(endpoint_to_string(d->addr), "10.0.0.9:1024");

  // Twenty bytes end just before the receiver count at index 20, so this is the longest reply that
  // must be refused for its length.
  Bytes short_reply(reply.begin(), reply.begin() + 20);
  EXPECT_FALSE(protocol2::parse_discovery_reply(short_reply, {}));
  // Each of the four leading bytes must be zero, so one at a time is set to 1.
  for (std::size_t i = 0; i < 4; ++i) {
    Bytes bad = reply;
    bad[i] = 1;
    EXPECT_FALSE(protocol2::parse_discovery_reply(bad, {})) << i;
  }
  Bytes idle_status_wrong = reply;
  idle_status_wrong[4] = 4;
  EXPECT_FALSE(protocol2::parse_discovery_reply(idle_status_wrong, {}));
  // A Protocol 1 reply seen on a Protocol 2 socket.
  Bytes p1 = hermes_lite_reply();
  // Padded to 60 bytes so that it cannot be rejected for being short; its content has to give it
  // away.
  p1.resize(60, 0);
  EXPECT_FALSE(protocol2::parse_discovery_reply(p1, {}));
}

// Whatever arrives, of whatever length, is parsed within its bounds (the sanitizers watch).
TEST(DiscoveryReply, ArbitraryBytesNeverReadPastTheDatagram) {
  // A fixed seed gives the same datagrams on each run, so a failure can be repeated. The generator
  // relies on unsigned arithmetic wrapping at 32 bits.
  std::uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 129, which covers the empty datagram and both sides of the 20 and 21
    // byte minimums.
    const std::size_t length = next() % 130;
    Bytes datagram(length);  // an exact-size heap block: a read past it is caught
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    for (std::size_t i = 0; i < length; ++i) datagram[i] = static_cast<std::uint8_t>(next() >> 24);
    // Random bytes would seldom begin with a valid Protocol 1 header, so every third round gets
    // one if it fits. Otherwise the code behind the header check would hardly run.
    if (length >= 3 && round % 3 == 0) {
      datagram[0] = 0xEF;
      datagram[1] = 0xFE;
      datagram[2] = 2;
    }
    const std::span<const std::uint8_t> bytes(datagram);
    const auto p1 = protocol1::parse_discovery_reply(bytes, {});
    const auto p2 = protocol2::parse_discovery_reply(bytes, {});
    if (p1) {
      EXPECT_GE(length, 20u);
    }
    if (p2) {
      EXPECT_GE(length, 21u);
    }
  }
}

}  // namespace
}  // namespace corvat::protocol::device_test
