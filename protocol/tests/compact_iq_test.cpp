// The compact form of receive frames, byte for byte, and the receiver count a client's data
// packets announce.
#include "corvat/protocol/compact_iq.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvat::protocol::protocol1::compact_iq_test {
namespace {

std::vector<std::uint8_t> receive_frame() {
  std::vector<std::uint8_t> f(1032);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  f[0] = 0xEF, f[1] = 0xFE, f[2] = 0x01, f[3] = 0x06;
  for (std::size_t sub : {8, 520}) f[sub] = f[sub + 1] = f[sub + 2] = 0x7F;
  return f;
}

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(CompactIq, LayoutForEveryReceiverCount) {
  const auto frame = receive_frame();
  const std::size_t slots[] = {63, 36, 25, 19, 15, 13, 11, 10};
  for (std::uint8_t nddc : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 255}) {
    SCOPED_TRACE(int(nddc));
    const std::size_t r = std::clamp<std::size_t>(nddc, 1, 8);
    const std::size_t s = slots[r - 1];
    const auto out = compact_iq_frame(frame, nddc);
    ASSERT_EQ(out.size(), 11 + 8 * r * s);
    const auto* o = reinterpret_cast<const std::uint8_t*>(out.data());
    EXPECT_EQ(o[0], 0xEE);
    EXPECT_TRUE(std::equal(o + 1, o + 6, frame.begin() + 11));
    EXPECT_TRUE(std::equal(o + 6, o + 11, frame.begin() + 523));
    std::size_t at = 11;
    for (std::size_t data : {16, 528})
      for (std::size_t k = 0; k < s; ++k)
        for (std::size_t j = 0; j < r; ++j)
          for (std::size_t b : {0, 1, 3, 4}) ASSERT_EQ(o[at++], frame[data + k * (6 * r + 2) + 6 * j + b]);
  }
  EXPECT_EQ(compact_iq_frame(frame, 1).size(), 515u);
  EXPECT_EQ(compact_iq_frame(frame, 2).size(), 587u);
}

// Written out by hand: the first bytes of a frame whose samples are numbered, so that a cut
// at the wrong byte or a wrong slot width shows in the first few samples.
TEST(CompactIq, FirstBytesAreExact) {
  std::vector<std::uint8_t> frame(1032, 0);
  frame[0] = 0xEF, frame[1] = 0xFE, frame[2] = 0x01, frame[3] = 0x06;
  for (std::size_t sub : {8, 520}) {
    frame[sub] = frame[sub + 1] = frame[sub + 2] = 0x7F;
    for (std::size_t c = 0; c < 5; ++c) frame[sub + 3 + c] = static_cast<std::uint8_t>(0xC0 + c + (sub == 520 ? 8 : 0));
  }
  // Subframe 1's sample area: I0 I1 I2 Q0 Q1 Q2 per receiver, then M0 M1.
  for (std::size_t i = 0; i < 504; ++i) frame[16 + i] = static_cast<std::uint8_t>(i);
  struct Case {
    std::uint8_t receivers;
    std::vector<std::uint8_t> head;  // the first bytes of the compact frame
  };
  const Case cases[] = {
      // One receiver, 8-byte slots: bytes 0,1,3,4 of slot 0 (0..7), then of slot 1 (8..15).
      {1, {0xEE, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0, 1, 3, 4, 8, 9, 11, 12}},
      // Two receivers, 14-byte slots: receiver 0 at 0, receiver 1 at 6, the next sample at 14.
      {2, {0xEE, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0, 1, 3, 4, 6, 7, 9, 10, 14, 15, 17, 18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.receivers));
    const auto out = bytes_of(compact_iq_frame(frame, c.receivers));
    ASSERT_GE(out.size(), c.head.size());
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(c.head.size())), c.head);
  }
}

TEST(CompactIq, OnlyWholeReceiveFramesAreCut) {
  auto frame = receive_frame();
  EXPECT_TRUE(is_compactable(frame));
  frame[3] = 0x04;  // the endpoint is not looked at
  EXPECT_TRUE(is_compactable(frame));
  auto broken = frame;
  broken[521] = 0x00;
  EXPECT_FALSE(is_compactable(broken));
  broken = frame;
  broken[2] = 0x02;
  EXPECT_FALSE(is_compactable(broken));
  frame.push_back(0);
  EXPECT_FALSE(is_compactable(frame));
}

TEST(AnnouncedReceivers, RegisterZeroOfTheClientsDataPackets) {
  auto client = [](std::uint8_t c0_first, std::uint8_t c4_first, std::uint8_t c0_second, std::uint8_t c4_second) {
    auto f = receive_frame();
    f[3] = 0x02;
    f[8 + 3] = c0_first, f[8 + 7] = c4_first;
    f[520 + 3] = c0_second, f[520 + 7] = c4_second;
    return f;
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> frame;
    std::optional<std::uint8_t> receivers;
  };
  auto out_of_sync = client(0x02, 0x00, 0x00, 0x08);
  out_of_sync[520] = 0x00;
  auto from_radio = client(0x00, 0x18, 0x00, 0x18);
  from_radio[3] = 0x06;
  auto short_frame = client(0x00, 0x18, 0x00, 0x18);
  short_frame.pop_back();
  const Case cases[] = {
      {"register 0 first", client(0x00, 0x18, 0x02, 0x00), 4},
      {"MOX set in C0", client(0x01, 0x38, 0x02, 0x00), 8},
      {"other bits of C4 ignored", client(0x00, 0xC7, 0x02, 0x00), 1},
      {"second subframe decides", client(0x02, 0x00, 0x01, 0x30), 7},
      {"no register 0", client(0x02, 0x18, 0x04, 0x18), std::nullopt},
      {"second subframe out of sync", out_of_sync, std::nullopt},
      {"the radio's endpoint", from_radio, std::nullopt},
      {"not 1032 bytes", short_frame, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(announced_receivers(c.frame), c.receivers) << c.what;
}

}  // namespace
}  // namespace corvat::protocol::protocol1::compact_iq_test
