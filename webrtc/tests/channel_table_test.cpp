#include "channel_table.hpp"

#include <gtest/gtest.h>

namespace corvat::webrtc {
namespace {

Channel ours(std::string label) { return make_channel({}, std::move(label), {}, true); }

// Our ids stay on our side of the DTLS split and step over the streams the peer opened.
TEST(ChannelTable, OurIdsByRoleSkipThePeersStreams) {
  struct Case {
    const char* name;
    bool dtls_client;
    std::vector<std::uint16_t> peer_streams;
    std::vector<std::uint16_t> ours;
  };
  const Case cases[] = {
      {"client, alone", true, {}, {0, 2, 4}},
      {"server, alone", false, {}, {1, 3, 5}},
      {"client, peer took 0 and 4", true, {0, 4}, {2, 6, 8}},
      {"server, peer took odd ones too", false, {1, 3}, {5, 7, 9}},
  };
  for (const auto& c : cases) {
    ChannelTable table;
    table.set_dtls_client(c.dtls_client);
    for (auto stream : c.peer_streams) EXPECT_TRUE(table.adopt(stream, ours("peer"))) << c.name;
    std::vector<std::uint16_t> ids;
    for (std::size_t i = 0; i < c.ours.size(); ++i) ids.push_back(table.assign(ours("ours")));
    EXPECT_EQ(ids, c.ours) << c.name;
  }
}

TEST(ChannelTable, StreamsInUseTakenAndEnded) {
  ChannelTable table;
  const auto first = ours("a");
  EXPECT_TRUE(table.adopt(6, first));
  EXPECT_FALSE(table.adopt(6, ours("b"))) << "a stream in use keeps its channel";
  EXPECT_EQ(table.find(6), first);
  EXPECT_EQ(table.take(6), first);
  EXPECT_EQ(table.find(6), nullptr);
  EXPECT_EQ(table.take(6), nullptr);

  // Ours wait for the association in their order; once it is up none waits.
  const auto early = ours("early"), later = ours("later");
  EXPECT_TRUE(table.hold(early));
  EXPECT_TRUE(table.hold(later));
  EXPECT_EQ(table.association_up(), (std::vector<Channel>{early, later}));
  EXPECT_FALSE(table.hold(ours("now")));

  // The end takes the opened and the waiting alike, once.
  ChannelTable ending;
  const auto opened = ours("opened"), waiting = ours("waiting");
  ending.assign(opened);
  ending.hold(waiting);
  EXPECT_EQ(ending.take_all(), (std::vector<Channel>{opened, waiting}));
  EXPECT_TRUE(ending.take_all().empty());
}

// A close is reported once, and only after the handler has had the messages queued before it.
TEST(ChannelTable, CloseReportedOnceAfterDelivery) {
  const auto channel = ours("c");
  int opens = 0, closes = 0;
  channel->on_open = [&] { ++opens; };
  channel->on_close = [&] { ++closes; };
  report_open(channel);
  EXPECT_EQ(channel->state, ChannelState::open);
  EXPECT_EQ(opens, 1);

  channel->delivering = true;
  report_closed(channel);
  EXPECT_EQ(channel->state, ChannelState::closed);
  EXPECT_EQ(closes, 0) << "the handler still drains its queue";
  channel->delivering = false;
  report_closed(channel);
  report_closed(channel);
  EXPECT_EQ(closes, 1);
  EXPECT_TRUE(channel->closed.is_stopped());
}

}  // namespace
}  // namespace corvat::webrtc
