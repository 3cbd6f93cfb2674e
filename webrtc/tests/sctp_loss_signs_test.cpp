// The signs of a lossy path read from the SCTP packets between us and a peer: the peer's data
// out of turn or again, its acknowledgement reporting a hole or a duplicate, our data sent
// again. Packets built byte by byte as RFC 4960 lays them out.
#include "sctp_loss_signs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace corvat::webrtc::sctp_loss_signs_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

Bytes header() { return Bytes(12, 0); }

// A DATA chunk of `tsn` with four bytes of payload.
void data(Bytes& b, std::uint32_t tsn) {
  b.insert(b.end(), {0, 3, 0, 20});
  put32(b, tsn);
  b.insert(b.end(), {0, 1, 0, 0, 0, 0, 0, 51, 'm', 'i', 'c', '!'});
}

// A SACK with `gaps` gap blocks and `dups` duplicate TSNs, acknowledging up to `cumulative`.
void sack(Bytes& b, std::uint16_t gaps, std::uint16_t dups, std::uint32_t cumulative = 100) {
  const auto length = static_cast<std::uint16_t>(16 + 4 * (gaps + dups));
  b.insert(b.end(), {3, 0, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
  put32(b, cumulative);
  put32(b, 65536);
  b.insert(b.end(), {0, static_cast<std::uint8_t>(gaps), 0, static_cast<std::uint8_t>(dups)});
  for (int i = 0; i < gaps + dups; ++i) put32(b, 0);
}

Bytes packet_of_data(std::initializer_list<std::uint32_t> tsns) {
  Bytes b = header();
  for (const auto tsn : tsns) data(b, tsn);
  return b;
}

Bytes packet_of_sack(std::uint16_t gaps, std::uint16_t dups, std::uint32_t cumulative = 100) {
  Bytes b = header();
  sack(b, gaps, dups, cumulative);
  return b;
}

// A packet of ours (true) or the peer's.
struct Packet {
  bool ours;
  Bytes bytes;
};

void read_all(SctpLossSigns& signs, const std::vector<Packet>& packets) {
  for (const auto& p : packets) {
    if (p.ours)
      signs.sent(p.bytes);
    else
      signs.received(p.bytes);
  }
}

TEST(SctpLossSigns, CountsWhatALossLeavesAndNothingElse) {
  struct Case {
    const char* what;
    std::vector<Packet> packets;
    std::uint64_t signs;
  };
  const Case cases[] = {
      {"the peer's data in turn, bundled and across packets, and clean acknowledgements both ways",
       {{false, packet_of_data({1, 2})}, {false, packet_of_data({3})}, {true, packet_of_data({90, 91})},
        {false, packet_of_sack(0, 0)}, {true, packet_of_data({92})}},
       0},
      {"the peer's data skips a TSN (one of its packets was lost)", {{false, packet_of_data({1})}, {false, packet_of_data({3})}}, 1},
      {"the peer's data comes again (our acknowledgement was lost)",
       {{false, packet_of_data({1, 2})}, {false, packet_of_data({2})}},
       1},
      {"the peer's lost data fills its gap", {{false, packet_of_data({1, 3})}, {false, packet_of_data({2})}}, 2},
      {"the peer reports a hole in ours", {{false, packet_of_sack(1, 0)}}, 1},
      {"the peer reports a duplicate of ours", {{false, packet_of_sack(0, 1)}}, 1},
      {"we send our data again", {{true, packet_of_data({90, 91})}, {true, packet_of_data({90})}}, 1},
      {"TSNs wrap", {{false, packet_of_data({0xffffffff, 0})}, {true, packet_of_data({0xfffffffe, 0xffffffff, 0})}}, 0},
      {"our own acknowledgements say nothing of the peer's path", {{true, packet_of_sack(2, 1)}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SctpLossSigns signs;
    read_all(signs, c.packets);
    EXPECT_EQ(signs.count(), c.signs);
  }
}

// What the peer's packets say of the way to it. Its acknowledgements that take in more of ours
// prove our data reaches it (the same cumulative TSN again, bundled with its retransmissions or
// reporting holes, does not); its data past any before is new; its data at or below what we
// last acknowledged comes again because our acknowledgement did not reach it, where data we
// never acknowledged (filling a hole) does not say that.
TEST(SctpLossSigns, ReadsWhatThePeerSaysOfTheWayToIt) {
  struct Case {
    const char* what;
    std::vector<Packet> packets;
    std::uint64_t acknowledged, fresh, repeated;
  };
  const Case cases[] = {
      {"its acknowledgements, each one further",
       {{false, packet_of_sack(0, 0, 100)}, {false, packet_of_sack(0, 0, 101)}, {false, packet_of_sack(0, 0, 105)}},
       3, 0, 0},
      {"the same acknowledgement again, with holes or duplicates or not",
       {{false, packet_of_sack(0, 0, 100)}, {false, packet_of_sack(0, 0, 100)}, {false, packet_of_sack(1, 0, 100)},
        {false, packet_of_sack(0, 1, 100)}},
       1, 0, 0},
      {"an older acknowledgement, overtaken", {{false, packet_of_sack(0, 0, 100)}, {false, packet_of_sack(0, 0, 99)}},
       1, 0, 0},
      {"acknowledgements across the wrap", {{false, packet_of_sack(0, 0, 0xffffffff)}, {false, packet_of_sack(0, 0, 0)}},
       2, 0, 0},
      {"our own acknowledgements and data", {{true, packet_of_sack(0, 0, 7)}, {true, packet_of_data({90, 91})}}, 0, 0, 0},
      {"its data in turn, acknowledged as it comes",
       {{false, packet_of_data({1, 2})}, {true, packet_of_sack(0, 0, 2)}, {false, packet_of_data({3})},
        {true, packet_of_sack(0, 0, 3)}},
       0, 3, 0},
      {"its data we acknowledged, again and again (the way to it cut)",
       {{false, packet_of_data({1, 2})}, {true, packet_of_sack(0, 0, 2)}, {false, packet_of_data({1, 2})},
        {false, packet_of_data({1})}},
       0, 2, 3},
      {"its data again before we acknowledged it", {{false, packet_of_data({1, 2})}, {false, packet_of_data({2})}}, 0,
       2, 0},
      {"its lost data filling the hole we acknowledged up to",
       {{false, packet_of_data({1, 3})}, {true, packet_of_sack(1, 0, 1)}, {false, packet_of_data({2})}}, 0, 2, 0},
      {"its data across the wrap, the repeat too",
       {{false, packet_of_data({0xffffffff, 0})}, {true, packet_of_sack(0, 0, 0)}, {false, packet_of_data({0xffffffff})}},
       0, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SctpLossSigns signs;
    read_all(signs, c.packets);
    EXPECT_EQ(signs.acknowledged(), c.acknowledged);
    EXPECT_EQ(signs.fresh(), c.fresh);
    EXPECT_EQ(signs.repeated(), c.repeated);
  }
}

// Whatever arrives, nothing is read beyond the packet: a chunk that claims more than is
// there, one that claims less than its own header, or a packet shorter than a header.
TEST(SctpLossSigns, MalformedPacketsAreReadNoFurtherThanTheyGo) {
  SctpLossSigns signs;
  signs.received(packet_of_data({1}));
  Bytes too_long = packet_of_data({5});
  too_long[15] = 200;
  Bytes zero_length = packet_of_data({5});
  zero_length[15] = 0;
  Bytes truncated = packet_of_sack(1, 0);
  truncated.resize(20);
  for (const Bytes& bytes : {too_long, zero_length, truncated, Bytes(5, 0), Bytes{}}) signs.received(bytes);
  EXPECT_EQ(signs.count(), 0u);
  signs.received(packet_of_data({2}));
  EXPECT_EQ(signs.count(), 0u) << "the TSNs still read in turn";
}

}  // namespace
}  // namespace corvat::webrtc::sctp_loss_signs_test
