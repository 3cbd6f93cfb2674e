// Two of our own peers in a private network namespace: the offering side against the answering
// side, through ICE, DTLS, SCTP and DCEP.
#include "corvat/webrtc/peer_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvat/base/channel.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/netns.hpp"
#include "ice_servers.hpp"
#include "udp_sender.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::webrtc::peer_connection_test {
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

// How often `pc` heard from its peer over `d`.
asio::awaitable<std::uint64_t> heard_over(const PeerConnection& pc, std::chrono::milliseconds d) {
  const auto from = pc.peer_heard().value_or(0);
  co_await test::sleep(d);
  co_return pc.peer_heard().value_or(0) - from;
}

// A peer watched closely is asked several times a second and proves it is there each time;
// left alone, it is asked every few seconds. A peer that sends data proves it with every record,
// asked or not. Once the connection has ended there is no count.
TEST(PeerConnection, APeerWatchedCloselyIsHeardFromSeveralTimesASecond) {
  CORVAT_IN_NETNS("PeerConnection.APeerWatchedCloselyIsHeardFromSeveralTimesASecond");
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto offerer = PeerConnection::create(ex, test::on(testing::netns::first_address));
    auto answerer = PeerConnection::create(ex, test::on(testing::netns::second_address));
    auto control = offerer->create_data_channel("corvat-control");
    auto connected = co_await test::negotiate(*offerer, *answerer);
    EXPECT_TRUE(connected);
    if (!connected) co_return;
    // Past the connectivity checks, whose requests count too.
    co_await test::sleep(1s);
    const auto left_alone = co_await heard_over(*answerer, 2s);
    answerer->watch_peer(true);
    const auto watched = co_await heard_over(*answerer, 2s);
    answerer->watch_peer(false);
    // Each side asks every 4 to 6 s: at most one request of each in two seconds.
    EXPECT_LE(left_alone, 2u);
    EXPECT_GE(watched, 12u) << "asked every 100 to 150 ms";
    // Unwatched, the offerer sends 20 messages: each one's record opens at the answerer.
    const auto before = answerer->peer_heard().value_or(0);
    for (int i = 0; i < 20; ++i) {
      auto sent = co_await control->send(Message::text("tick"));
      EXPECT_TRUE(sent);
      co_await test::sleep(20ms);
    }
    co_await test::sleep(200ms);
    EXPECT_GE(answerer->peer_heard().value_or(0) - before, 20u) << "every record of the peer counts";
    co_await offerer->close();
    co_await eventually([&] { return answerer->state() == PeerConnectionState::closed; });
    EXPECT_FALSE(answerer->peer_heard());
    co_await answerer->close();
  }());
}

TEST(PeerConnection, OffersThatDoNotReadAndOffersThatCannotBeUsedAreDifferentErrors) {
  // No ICE starts for either: this runs outside a namespace.
  struct Case {
    const char* name;
    std::string offer;
    Error::Kind kind;
  };
  const Case cases[] = {
      {"not SDP", "hello", Error::Kind::invalid_sdp},
      {"audio only", "v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n",
       Error::Kind::unusable_sdp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = testing::run_awaitable([](std::string offer) -> asio::awaitable<std::expected<std::string, Error>> {
      auto executor = co_await asio::this_coro::executor;
      auto pc = PeerConnection::create(executor, {});
      auto answer = co_await pc->answer(offer);
      co_await pc->close();
      co_return answer;
    }(c.offer));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, c.kind) << result.error().text();
  }
}

// Our offer answered by a peer whose one ICE server is `url`, within `limit`; `meanwhile`
// (when given) runs beside the answer on the same runtime.
asio::awaitable<std::expected<std::string, Error>> answer_with_servers(
    std::vector<std::string> urls, std::chrono::milliseconds limit, std::function<asio::awaitable<void>()> meanwhile = {}) {
  auto ex = co_await asio::this_coro::executor;
  auto offerer = PeerConnection::create(ex, test::on(testing::netns::first_address));
  (void)offerer->create_data_channel("corvat-control");
  auto offer = co_await offerer->offer();
  if (!offer) co_return std::unexpected(offer.error());
  auto config = test::on(testing::netns::second_address);
  IceServer server;
  server.urls = std::move(urls);
  server.username = "u";
  server.credential = "p";
  config.ice_servers = {server};
  auto answerer = PeerConnection::create(ex, config);
  if (meanwhile) asio::co_spawn(ex, meanwhile(), asio::detached);
  const auto started = std::chrono::steady_clock::now();
  auto answer = co_await answerer->answer(*offer, base::default_clock(), limit);
  const auto took = std::chrono::steady_clock::now() - started;
  if (took > limit + 2s) ADD_FAILURE() << "the limit was not kept";
  co_await answerer->close();
  co_await offerer->close();
  co_return answer;
}

asio::awaitable<std::expected<std::string, Error>> answer_with_server(
    std::string url, std::chrono::milliseconds limit, std::function<asio::awaitable<void>()> meanwhile = {}) {
  return answer_with_servers({std::move(url)}, limit, std::move(meanwhile));
}

TEST(PeerConnection, GatheringThatDoesNotEndInTimeIsTimedOut) {
  CORVAT_IN_NETNS("PeerConnection.GatheringThatDoesNotEndInTimeIsTimedOut");
  // A TURN server nobody answers for (10.77.0.9 is on v0's subnet, but no host has it) keeps
  // gathering open; the answer gives up at its limit.
  const auto answer = testing::run_awaitable(answer_with_server("turn:10.77.0.9:3478", 300ms));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, Error::Kind::timed_out);
  EXPECT_EQ(answer.error().text(), "ICE gathering timed out");
}

// A name service that answers slowly or not at all. The lookup waits until the runtime that
// asked has run a timer of its own (at most 5 s): were the lookup on that runtime's only
// thread, the timer could not fire.
struct SlowNames {
  std::mutex mutex;
  std::condition_variable cv;
  bool timer_ran = false;
  bool lookup_saw_timer = false;
  std::vector<std::string> asked;

  SlowNames() {
    set_host_resolver([this](const std::string& host) -> std::expected<std::string, std::string> {
      std::unique_lock lock(mutex);
      asked.push_back(host);
      lookup_saw_timer = cv.wait_for(lock, 5s, [this] { return timer_ran; });
      if (host == "slow-turn.test") return "10.77.0.9";
      return std::unexpected("cannot resolve " + host);
    });
  }
  ~SlowNames() { set_host_resolver({}); }

  asio::awaitable<void> tick() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 50ms);
    co_await timer.async_wait(asio::use_awaitable);
    std::lock_guard lock(mutex);
    timer_ran = true;
    cv.notify_all();
  }
};

TEST(PeerConnection, ServerNamesAreResolvedOffTheRuntime) {
  CORVAT_IN_NETNS("PeerConnection.ServerNamesAreResolvedOffTheRuntime");
  {
    // Resolved to the silent relay: gathering then runs into the answer's limit.
    SlowNames names;
    const auto answer =
        testing::run_awaitable(answer_with_server("turn:slow-turn.test:3478", 1s, [&names] { return names.tick(); }));
    EXPECT_EQ(names.asked, std::vector<std::string>{"slow-turn.test"});
    EXPECT_TRUE(names.lookup_saw_timer) << "the lookup blocked the runtime's thread";
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().text(), "ICE gathering timed out");
  }
  {
    // A STUN server that does not resolve is left out: the session answers with its host
    // candidates.
    SlowNames names;
    const auto answer =
        testing::run_awaitable(answer_with_server("stun:nowhere.test", 1s, [&names] { return names.tick(); }));
    EXPECT_TRUE(names.lookup_saw_timer) << "the lookup blocked the runtime's thread";
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_NE(answer->find("a=candidate:"), std::string::npos) << *answer;
  }
  {
    SlowNames names;
    const auto answer =
        testing::run_awaitable(answer_with_server("turn:nowhere.test", 1s, [&names] { return names.tick(); }));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, Error::Kind::failed);
    EXPECT_EQ(answer.error().text(), "ICE setup failed: cannot resolve nowhere.test");
  }
}

// A UDP port on v0 that stands for a STUN server: it only counts the requests it gets.
struct StunPort {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  std::uint16_t port = 0;
  StunPort() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, std::string(testing::netns::first_address).c_str(), &address.sin_addr);
    socklen_t size = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "cannot bind a UDP port on v0";
    port = ntohs(address.sin_port);
  }
  ~StunPort() { close(fd); }
  std::string url() const { return fmt::format("stun:{}:{}", testing::netns::first_address, port); }
  std::size_t requests() const {
    std::size_t count = 0;
    std::uint8_t buffer[1500];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) ++count;
    return count;
  }
};

// The offer's STUN servers in their order: the first usable one is asked, a name that does
// not resolve is passed over, the later ones are not used.
TEST(PeerConnection, TheFirstUsableStunServerIsAsked) {
  CORVAT_IN_NETNS("PeerConnection.TheFirstUsableStunServerIsAsked");
  set_host_resolver([](const std::string& host) -> std::expected<std::string, std::string> {
    return std::unexpected("cannot resolve " + host);
  });
  for (bool unresolvable_first : {false, true}) {
    StunPort primary;
    StunPort secondary;
    std::vector<std::string> urls{primary.url(), secondary.url()};
    if (unresolvable_first) urls.insert(urls.begin(), "stun:nowhere.test:3478");
    // Nobody answers the requests: gathering ends at the answer's limit or when the checks
    // give up, whichever comes first.
    const auto answer = testing::run_awaitable(answer_with_servers(urls, 1500ms));
    if (!answer) {
      EXPECT_EQ(answer.error().kind, Error::Kind::timed_out) << answer.error().text();
    }
    EXPECT_GT(primary.requests(), 0u) << "the first usable server was not asked (" << unresolvable_first << ")";
    EXPECT_EQ(secondary.requests(), 0u) << unresolvable_first;
  }
  set_host_resolver({});
}

struct CloseRun {
  std::string error;
  std::vector<std::string> offerer_closed;
  std::vector<std::string> answerer_closed;
  std::string send_after_close;
  std::string their_channel_label;
  int their_channel_parity = -1;
  bool their_channel_unordered = false;
  std::optional<std::uint16_t> their_channel_rtx;
  std::string answerer_state_after_peer_close;
  std::string too_large;
};

asio::awaitable<CloseRun> close_channels() {
  CloseRun run;
  auto ex = co_await asio::this_coro::executor;
  auto offerer = PeerConnection::create(ex, test::on(testing::netns::first_address));
  auto answerer = PeerConnection::create(ex, test::on(testing::netns::second_address));
  std::vector<DataChannel> at_answerer;
  std::vector<DataChannel> at_offerer;
  answerer->on_data_channel([&](DataChannel c) {
    at_answerer.push_back(c);
    c.on_close([&run, label = c.label()] { run.answerer_closed.push_back(label); });
  });
  offerer->on_data_channel([&](DataChannel c) { at_offerer.push_back(c); });
  auto a = *offerer->create_data_channel("a");
  auto b = *offerer->create_data_channel("b");
  a.on_close([&run] { run.offerer_closed.push_back("a"); });
  b.on_close([&run] { run.offerer_closed.push_back("b"); });
  auto up = co_await test::negotiate(*offerer, *answerer);
  if (!up) {
    run.error = up.error().text();
    co_return run;
  }
  co_await eventually([&] { return at_answerer.size() == 2; });

  // A channel the answering side opens, unordered without retransmissions.
  DataChannelInit init;
  init.ordered = false;
  init.max_retransmits = 0;
  auto c = answerer->create_data_channel("from-answerer", init);
  co_await eventually([&] { return at_offerer.size() == 1; });
  if (!at_offerer.empty()) {
    run.their_channel_label = at_offerer[0].label();
    run.their_channel_parity = at_offerer[0].id() % 2;
    run.their_channel_unordered = !at_offerer[0].options().ordered;
    run.their_channel_rtx = at_offerer[0].options().max_retransmits;
  }

  auto big = co_await a.send(Message::bytes(std::string(300 * 1024, 'x')));
  if (!big) run.too_large = big.error().text();

  at_answerer[0].close();  // "a", closed by the answering side
  co_await eventually([&] { return run.offerer_closed.size() == 1 && run.answerer_closed.size() == 1; });
  b.close();  // "b", closed by the offering side
  co_await eventually([&] { return run.offerer_closed.size() == 2 && run.answerer_closed.size() == 2; });
  auto late = co_await b.send(Message::text("late"));
  if (!late) run.send_after_close = late.error().text();

  co_await offerer->close();
  co_await eventually([&] { return answerer->state() == PeerConnectionState::closed; });
  run.answerer_state_after_peer_close = to_string(answerer->state());
  co_await answerer->close();
  co_return run;
}

TEST(PeerConnection, ChannelsCloseFromEitherSideAndTheConnectionCloseReachesThePeer) {
  CORVAT_IN_NETNS("PeerConnection.ChannelsCloseFromEitherSideAndTheConnectionCloseReachesThePeer");
  const auto run = testing::run_awaitable(close_channels());
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.their_channel_label, "from-answerer");
  EXPECT_EQ(run.their_channel_parity, 0) << "the DTLS client (answerer) opens even streams";
  EXPECT_TRUE(run.their_channel_unordered);
  EXPECT_EQ(run.their_channel_rtx, std::optional<std::uint16_t>(0));
  EXPECT_NE(run.too_large.find("longer than the peer's limit of 262144"), std::string::npos) << run.too_large;
  EXPECT_EQ(run.offerer_closed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run.answerer_closed, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run.send_after_close, "data channel 'b' is closed");
  EXPECT_EQ(run.answerer_state_after_peer_close, "closed");
}

// What a reader that checks the numbers of the messages it gets saw: how many came in order,
// and the first that did not.
struct OrderCheck {
  std::uint32_t in_order = 0;
  std::string broken;
};

// The answerer's channels expect binary messages of `size` bytes numbered 0, 1, 2, … in their
// first four bytes, and pause `pause` after every `every`-th.
std::shared_ptr<OrderCheck> check_order(PeerConnection& answerer, std::size_t size, std::uint32_t every,
                                        std::chrono::milliseconds pause) {
  auto check = std::make_shared<OrderCheck>();
  answerer.on_data_channel([check, size, every, pause](DataChannel c) {
    c.on_message([check, size, every, pause](Message m) -> asio::awaitable<void> {
      std::uint32_t n = 0;
      std::memcpy(&n, m.data.data(), sizeof n);
      if (check->broken.empty() && (n != check->in_order || m.data.size() != size || !m.binary))
        check->broken = "message " + std::to_string(n) + " in place " + std::to_string(check->in_order);
      ++check->in_order;
      if (n % every == 0) co_await test::sleep(pause);
    });
  });
  return check;
}

// A handler slower than the sender: messages wait (the association's window closes), none is
// lost or reordered, and the sender's awaits return once there is room again.
asio::awaitable<std::pair<std::uint32_t, std::string>> slow_reader(std::uint32_t count) {
  auto ex = co_await asio::this_coro::executor;
  auto offerer = PeerConnection::create(ex, test::on(testing::netns::first_address));
  auto answerer = PeerConnection::create(ex, test::on(testing::netns::second_address));
  const auto check = check_order(*answerer, 4096, 256, std::chrono::milliseconds(20));
  auto channel = *offerer->create_data_channel("bulk");
  auto up = co_await test::negotiate(*offerer, *answerer);
  if (!up) co_return std::pair{0u, up.error().text()};
  std::string payload(4096, 'p');
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(payload.data(), &i, sizeof i);
    auto sent = co_await channel.send(Message::bytes(payload));
    if (!sent) co_return std::pair{i, sent.error().text()};
  }
  co_await eventually([&] { return check->in_order == count; }, 30s);
  co_await offerer->close();
  co_await answerer->close();
  co_return std::pair{check->in_order, check->broken};
}

TEST(PeerConnection, SlowHandlerHoldsTheSenderBackWithoutLoss) {
  CORVAT_IN_NETNS("PeerConnection.SlowHandlerHoldsTheSenderBackWithoutLoss");
  const auto [delivered, problem] = testing::run_awaitable(slow_reader(2048));  // 8 MiB
  EXPECT_EQ(problem, "");
  EXPECT_EQ(delivered, 2048u);
}

// Both ends send at once on one channel while their readers fall behind now and then: sends
// are made while the packets of the other direction are being handled, and while the
// association's buffer is full; each direction arrives whole and in order.
struct BothWays {
  OrderCheck offerer_got;
  OrderCheck answerer_got;
  std::string send_error;
};

asio::awaitable<void> send_numbered(DataChannel channel, std::uint32_t count, std::size_t size, std::string& error) {
  std::string payload(size, 'n');
  for (std::uint32_t i = 0; i < count; ++i) {
    std::memcpy(payload.data(), &i, sizeof i);
    auto sent = co_await channel.send(Message::bytes(payload));
    if (!sent) {
      error = sent.error().text();
      co_return;
    }
  }
}

std::function<asio::awaitable<void>(Message)> numbered_reader(OrderCheck& check, std::size_t size) {
  return [&check, size](Message m) -> asio::awaitable<void> {
    std::uint32_t n = 0;
    std::memcpy(&n, m.data.data(), sizeof n);
    if (check.broken.empty() && (n != check.in_order || m.data.size() != size || !m.binary))
      check.broken = "message " + std::to_string(n) + " in place " + std::to_string(check.in_order);
    ++check.in_order;
    if (n % 128 == 0) co_await test::sleep(std::chrono::milliseconds(10));
  };
}

asio::awaitable<BothWays> both_ways(std::uint32_t count, std::size_t size) {
  BothWays run;
  auto ex = co_await asio::this_coro::executor;
  auto offerer = PeerConnection::create(ex, test::on(testing::netns::first_address));
  auto answerer = PeerConnection::create(ex, test::on(testing::netns::second_address));
  answerer->on_data_channel([&run, ex, count, size](DataChannel c) {
    c.on_message(numbered_reader(run.answerer_got, size));
    asio::co_spawn(ex, send_numbered(c, count, size, run.send_error), asio::detached);
  });
  auto channel = *offerer->create_data_channel("both");
  channel.on_message(numbered_reader(run.offerer_got, size));
  auto up = co_await test::negotiate(*offerer, *answerer);
  if (!up) {
    run.send_error = up.error().text();
    co_return run;
  }
  co_await send_numbered(channel, count, size, run.send_error);
  co_await eventually([&] { return run.offerer_got.in_order == count && run.answerer_got.in_order == count; }, 30s);
  co_await offerer->close();
  co_await answerer->close();
  co_return run;
}

TEST(PeerConnection, BothEndsSendingAtOnceKeepEachDirectionWholeAndInOrder) {
  CORVAT_IN_NETNS("PeerConnection.BothEndsSendingAtOnceKeepEachDirectionWholeAndInOrder");
  // Batches of equal datagrams leave as one segmented send, or one by one where the kernel
  // cannot segment them.
  for (const bool segmented : {true, false}) {
    use_udp_segmentation(segmented);
    const auto run = testing::run_awaitable(both_ways(6144, 1024));
    EXPECT_EQ(run.send_error, "") << segmented;
    EXPECT_EQ(run.offerer_got.broken, "") << segmented;
    EXPECT_EQ(run.answerer_got.broken, "") << segmented;
    EXPECT_EQ(run.offerer_got.in_order, 6144u) << segmented;
    EXPECT_EQ(run.answerer_got.in_order, 6144u) << segmented;
  }
  use_udp_segmentation(true);
}

// A thread of its own sends numbered messages with try_send, some in SendBatch scopes of
// 1 to 17 and some without, retrying (outside the batch) while the association is full; the
// reader is slow now and then, so the sender meets a full association.
struct PlainThreadRun {
  bool refused_while_connecting = false;
  std::uint32_t delivered = 0;
  std::string broken;
  std::string after_close;
};

asio::awaitable<PlainThreadRun> plain_thread_sender(std::uint32_t count) {
  PlainThreadRun run;
  auto ex = co_await asio::this_coro::executor;
  auto offerer = PeerConnection::create(ex, test::on(testing::netns::first_address));
  auto answerer = PeerConnection::create(ex, test::on(testing::netns::second_address));
  const auto check = check_order(*answerer, 600, 512, std::chrono::milliseconds(30));
  auto channel = *offerer->create_data_channel("corvat-media");
  std::string payload(600, 'p');
  const auto early = channel.try_send({reinterpret_cast<const std::uint8_t*>(payload.data()), 4});
  run.refused_while_connecting = early && !*early;
  auto up = co_await test::negotiate(*offerer, *answerer);
  if (!up) {
    run.broken = up.error().text();
    co_return run;
  }
  co_await eventually([&] { return channel.state() == ChannelState::open; });
  std::string failed;
  std::atomic<bool> gave_up{false};
  std::thread sender([&] {
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    std::uint32_t i = 0;
    for (std::uint32_t round = 0; i < count && !gave_up; ++round) {
      std::optional<SendBatch> batch;
      if (round % 3 != 0) batch.emplace();
      for (std::uint32_t k = 0; k <= round % 17 && i < count; ++k) {
        std::memcpy(payload.data(), &i, sizeof i);
        auto sent = channel.try_send(bytes);
        if (!sent) {
          failed = sent.error().text();
          gave_up = true;
          return;
        }
        if (!*sent) break;  // full: the batch goes, then a pause
        ++i;
      }
      batch.reset();
      if (i < count) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  co_await eventually([&] { return check->in_order == count || gave_up.load(); }, 30s);
  gave_up = true;  // a sender still trying stops
  sender.join();
  run.delivered = check->in_order;
  run.broken = failed.empty() ? check->broken : failed;
  co_await offerer->close();
  auto closed = channel.try_send({reinterpret_cast<const std::uint8_t*>(payload.data()), 4});
  run.after_close = closed ? "sent" : closed.error().text();
  co_await answerer->close();
  co_return run;
}

TEST(PeerConnection, PlainThreadSendsKeepTheirOrderInAndOutOfBatches) {
  CORVAT_IN_NETNS("PeerConnection.PlainThreadSendsKeepTheirOrderInAndOutOfBatches");
  const auto run = testing::run_awaitable(plain_thread_sender(8192));  // about 5 MB
  EXPECT_TRUE(run.refused_while_connecting);
  EXPECT_EQ(run.broken, "");
  EXPECT_EQ(run.delivered, 8192u);
  EXPECT_EQ(run.after_close, "data channel 'corvat-media' is closed");
}

// A shutdown aborts its sessions' tasks while their connections close on the connections' own
// strands, on other threads. An abort that comes to a task just as its connection's close has
// finished, with the task not yet back from it, must leave nothing behind that reaches into the
// task once it has gone on. Each step is run by hand, in the order a busy runtime can take them;
// the task's thread memory is handed back to the heap when its run returns, so a sanitizer sees
// any later touch of it.
TEST(PeerConnection, AnAbortThatMeetsAFinishedCloseLeavesNothingBehindForTheConnection) {
  asio::io_context task_io;
  asio::io_context connection_io;
  // Both stay open between the steps, as a runtime's contexts do.
  auto task_work = asio::make_work_guard(task_io);
  auto connection_work = asio::make_work_guard(connection_io);
  auto pc = PeerConnection::create(connection_io.get_executor(), {});
  asio::cancellation_signal abort;
  bool went_on = false;
  asio::co_spawn(
      task_io,
      [&]() -> asio::awaitable<void> {
        try {
          co_await pc->close();
        } catch (const boost::system::system_error&) {
        }
        went_on = true;
      },
      asio::bind_cancellation_slot(abort.slot(), asio::detached));
  task_io.poll();  // the close is handed to the connection's strand
  // The shutdown's abort reaches the task's queue first (it is run there, as a task set does)…
  asio::post(task_io, [&] { abort.emit(asio::cancellation_type::terminal); });
  connection_io.poll();  // …and the close finishes meanwhile, its completion queued behind the abort
  task_io.poll();
  EXPECT_TRUE(went_on);
  connection_io.poll();  // whatever the abort left for the connection's strand runs now
  EXPECT_EQ(pc->state(), PeerConnectionState::closed);
}

}  // namespace
}  // namespace corvat::webrtc::peer_connection_test

namespace corvat::webrtc::peer_connection_test {
namespace {

// Connections kept to the end of the process, as a server keeps a session it could not end
// before its runtime went: never destroyed (their destruction would post to the freed runtime).
struct Left {
  std::shared_ptr<PeerConnection> offerer;
  std::shared_ptr<PeerConnection> answerer;
  std::optional<DataChannel> channel;
};
std::vector<Left>& left_behind() {
  static auto* left = new std::vector<Left>;
  return *left;
}

// The runtime of a connected pair is destroyed while a plain thread floods the answerer: the
// GLib thread keeps waking the pair's reader and writer, and no wake-up may post into the
// freed runtime, neither one under way while it goes nor one after. Then the process exits
// with the pairs still open and their last messages still arriving: the GLib thread reads
// them until it is stopped at exit, and nothing it reaches may be freed before that. Each run
// is a process of its own, so that its exit is part of it (a sanitizer's report fails it).
TEST(PeerConnection, AConnectionThatOutlivesItsRuntimeIsNotWokenIntoItNorTouchedAtExit) {
  constexpr const char* name = "PeerConnection.AConnectionThatOutlivesItsRuntimeIsNotWokenIntoItNorTouchedAtExit";
  if (!testing::netns::inside()) {
    for (int run = 0; run < 8; ++run) {
      const auto child = testing::netns::run_self(name);
      if (child.unavailable || child.skipped()) GTEST_SKIP() << child.output;
      ASSERT_TRUE(child.passed()) << "run " << run + 1 << " of 8:\n" << child.output;
    }
    return;
  }
  std::string why;
  ASSERT_TRUE(testing::netns::setup_veth_pair(&why)) << why;
  ASSERT_TRUE(testing::netns::accept_local_sources(&why)) << why;
  constexpr int rounds = 3;
  for (int round = 0; round < rounds; ++round) {
    std::atomic<bool> stop{false};
    std::thread sender;
    {
      asio::io_context io;
      testing::Spawned<void> spawned(io, [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        auto& left = left_behind().emplace_back();
        left.offerer = PeerConnection::create(ex, test::on(testing::netns::first_address));
        left.answerer = PeerConnection::create(ex, test::on(testing::netns::second_address));
        const auto check = check_order(*left.answerer, 600, 1u << 30, 0ms);
        left.channel = *left.offerer->create_data_channel("corvat-media");
        auto up = co_await test::negotiate(*left.offerer, *left.answerer);
        EXPECT_TRUE(up);
        if (!up) co_return;
        auto awaited = co_await eventually([&] { return left.channel->state() == ChannelState::open; });
        EXPECT_TRUE(awaited);
        sender = std::thread([channel = *left.channel, &stop]() mutable {
          std::string payload(600, 'p');
          const std::span bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
          for (std::uint32_t i = 0; !stop;) {
            std::memcpy(payload.data(), &i, sizeof i);
            auto sent = channel.try_send(bytes);
            if (!sent) return;
            if (*sent)
              ++i;
            else
              std::this_thread::sleep_for(std::chrono::microseconds(100));
          }
        });
        auto awaited_2 = co_await eventually([&] { return check->in_order >= 200; });
        EXPECT_TRUE(awaited_2);
      });
      while (!spawned.done() && io.run_one() > 0) {
      }
      ASSERT_TRUE(spawned.done());
    }  // the runtime goes while the messages still arrive
    // The wake-ups of the messages still coming have a moment to find the freed runtime; after
    // the last round the process exits while the sender's backlog is still on its way.
    if (round + 1 < rounds) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop = true;
    if (sender.joinable()) sender.join();
  }
}

}  // namespace
}  // namespace corvat::webrtc::peer_connection_test
