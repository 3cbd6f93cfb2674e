/*
 * Checks the DCEP open message and the SCTP payload identifiers against literal bytes and numbers.
 * Each channel type is encoded, compared with its expected first eight bytes, then decoded again,
 * so an error made the same way in both directions still shows. Malformed opens must decode to
 * nothing instead of a partial result. Payload identifiers are tested in both directions, with
 * emphasis on empty messages, which have identifiers of their own.
 */
#include "dcep.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvat::webrtc::dcep::dcep_test {
namespace {

// With both limits left empty the channel is reliable; the cases here set at most one of them.
DataChannelInit init(bool ordered, std::optional<std::uint16_t> rtx = {}, std::optional<std::uint32_t> life = {}) {
  DataChannelInit i;
  i.ordered = ordered;
  i.max_retransmits = rtx;
  i.max_lifetime_ms = life;
  return i;
}

TEST(Dcep, OpenMessagesOfEveryChannelType) {
  struct Case {
    const char* name;
    DataChannelInit init;
    std::vector<std::uint8_t> head;  // type, priority, reliability
  };
  // In the second byte the low bits choose reliable, retransmit limit or lifetime, and 0x80 marks
  // unordered. The last four bytes hold the limit, highest byte first: 70000 is 0x00011170. A
  // limit of 0 retransmits must stay distinct from no limit.
  const Case cases[] = {
      {"reliable ordered", init(true), {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"reliable unordered", init(false), {0x03, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"rexmit", init(true, 3), {0x03, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03}},
      {"rexmit unordered", init(false, 0), {0x03, 0x81, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"timed", init(true, {}, 70000), {0x03, 0x02, 0x00, 0x00, 0x00, 0x01, 0x11, 0x70}},
      {"timed unordered", init(false, {}, 500), {0x03, 0x82, 0x00, 0x00, 0x00, 0x00, 0x01, 0xf4}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    c.init.protocol = "p";
    const auto bytes = encode_open({"corvat-media", c.init, 0});
    // Twelve fixed bytes, then 12 for "corvat-media" and 1 for "p".
    ASSERT_EQ(bytes.size(), 12u + 12 + 1);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 8), c.head);
    EXPECT_EQ(bytes[8], 0);
    EXPECT_EQ(bytes[9], 12) << "label length";
    EXPECT_EQ(bytes[11], 1) << "protocol length";
    const auto back = decode_open(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->label, "corvat-media");
    EXPECT_EQ(back->init.protocol, "p");
    EXPECT_EQ(back->init.ordered, c.init.ordered);
    EXPECT_EQ(back->init.max_retransmits, c.init.max_retransmits);
    EXPECT_EQ(back->init.max_lifetime_ms, c.init.max_lifetime_ms);
  }
}

TEST(Dcep, MalformedOpensAreRefused) {
  // Thirteen bytes: the fixed twelve and "x". Dropping the last one leaves a label length of 1
  // with no label behind it.
  auto good = encode_open({"x", init(true), 0});
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x03},
      {0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},               // an ACK is not an open
      {0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},            // unknown channel type
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'a', 'b'},  // label longer than the message
      std::vector<std::uint8_t>(good.begin(), good.end() - 1),
  };
  for (const auto& b : bad) EXPECT_FALSE(decode_open(b).has_value()) << b.size();
  good.push_back('!');
  EXPECT_FALSE(decode_open(good).has_value()) << "trailing bytes";
}

TEST(Dcep, PayloadIdentifiersKeepKindAndEmptiness) {
  EXPECT_EQ(ppid_of(Message::text("a")), 51u);
  EXPECT_EQ(ppid_of(Message::bytes(std::string("a"))), 53u);
  // An empty message gets another identifier than a full one, 56 for text and 57 for binary, so
  // the receiver can tell it from its padding byte.
  EXPECT_EQ(ppid_of(Message::text("")), 56u);
  EXPECT_EQ(ppid_of(Message::bytes(std::string())), 57u);
  EXPECT_EQ(message_of(51, "a"), Message::text("a"));
  EXPECT_EQ(message_of(53, "a"), Message::bytes(std::string("a")));
  EXPECT_EQ(message_of(56, std::string(1, '\0')), Message::text("")) << "the one padding byte is dropped";
  EXPECT_EQ(message_of(57, std::string(1, '\0')), Message::bytes(std::string()));
  EXPECT_FALSE(message_of(50, "x").has_value());
  EXPECT_FALSE(message_of(52, "x").has_value());
}

}  // namespace
}  // namespace corvat::webrtc::dcep::dcep_test
