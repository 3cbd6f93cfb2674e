// Two of our own peers in a private network namespace: the offering side against the answering
// side, through ICE, DTLS, SCTP and DCEP.
#include "corvat/webrtc/peer_connection.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/netns.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::webrtc {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using test::eventually;

struct EchoRun {
  std::vector<std::string> labels;
  std::vector<int> parity;
  std::vector<Message> echoed;
  std::string offerer_state;
  std::vector<std::string> answerer_states;
  std::string error;
};

// The offerer (v0) opens two channels; the answerer (v1) echoes every message on the channel it
// came on; the offerer sends `messages` on the second channel and collects the echoes.
asio::awaitable<EchoRun> echo_through_pair(std::vector<Message> messages) {
  EchoRun run;
  auto ex = co_await asio::this_coro::executor;
  auto offerer = PeerConnection::create(ex, test::on(testing::netns::first_address));
  auto answerer = PeerConnection::create(ex, test::on(testing::netns::second_address));
  std::vector<DataChannel> theirs;
  answerer->on_state_change([&run](PeerConnectionState s) { run.answerer_states.emplace_back(to_string(s)); });
  answerer->on_data_channel([&theirs](DataChannel channel) {
    theirs.push_back(channel);
    channel.on_message([channel](Message m) -> asio::awaitable<void> {
      auto copy = channel;
      (void)co_await copy.send(std::move(m));
    });
  });
  auto control = offerer->create_data_channel("corvat-control");
  auto media = offerer->create_data_channel("corvat-media");
  auto [echoed_tx, echoed_rx] = base::unbounded_channel<Message>();
  media->on_message([tx = echoed_tx](Message m) mutable -> asio::awaitable<void> {
    (void)tx.try_send(std::move(m));
    co_return;
  });
  auto connected = co_await test::negotiate(*offerer, *answerer);
  if (!connected) {
    run.error = connected.error().text();
    co_return run;
  }
  co_await eventually([&] { return theirs.size() == 2; });
  for (const auto& c : theirs) {
    run.labels.push_back(c.label());
    run.parity.push_back(c.id() % 2);
  }
  run.offerer_state = to_string(offerer->state());
  for (const auto& m : messages) {
    auto sent = co_await media->send(m);
    if (!sent) run.error += sent.error().text() + "; ";
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto got = co_await echoed_rx.recv_for(10s);
    if (!got) break;
    run.echoed.push_back(std::move(*got));
  }
  co_await offerer->close();
  co_await eventually([&] { return answerer->state() == PeerConnectionState::closed; });
  co_await answerer->close();
  co_return run;
}

TEST(PeerConnection, ChannelsCarryEveryKindOfMessage) {
  CORVAT_IN_NETNS("PeerConnection.ChannelsCarryEveryKindOfMessage");
  const std::vector<Message> sent = {Message::text("hello"), Message::bytes(std::string("\x00\x01\xff", 3)),
                                     Message::text(""), Message::bytes(std::string()),
                                     Message::text("last before a long one"),
                                     Message::bytes(std::string(200000, 'x'))};
  const auto run = testing::run_awaitable(echo_through_pair(sent));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.labels, (std::vector<std::string>{"corvat-control", "corvat-media"}));
  EXPECT_EQ(run.parity, (std::vector<int>{1, 1})) << "the offerer is the DTLS server: odd streams";
  EXPECT_EQ(run.offerer_state, "connected");
  ASSERT_EQ(run.echoed.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(run.echoed[i].binary, sent[i].binary) << i;
    EXPECT_TRUE(run.echoed[i].data == sent[i].data) << i;
  }
  EXPECT_EQ(run.answerer_states, (std::vector<std::string>{"connecting", "connected", "closed"}));
}

}  // namespace
}  // namespace corvat::webrtc
