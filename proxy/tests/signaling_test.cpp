// The offer answerer and the end of a session, with our own WebRTC stack as the browser, in a
// private network namespace: the browser on v0 (10.77.0.1), the proxy's side on v1.
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/proxy/signaling.hpp"
#include "corvat/testing/async.hpp"
#include "signaling_internal.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::proxy::signaling::signaling_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using webrtc::test::eventually;

AnswerOptions on_v1(base::Clock& clock = base::default_clock()) {
  return {.clock = &clock, .local_addresses = {std::string(testing::netns::second_address)}};
}

std::shared_ptr<webrtc::PeerConnection> browser(asio::any_io_executor ex) {
  return webrtc::PeerConnection::create(ex, webrtc::test::on(testing::netns::first_address));
}

// Runs `task` to its end in real time and stops there: the sessions' 30 s watchdogs it
// leaves waiting are dropped with the io_context.
void run_until_done(asio::awaitable<void> task) {
  asio::io_context io;
  testing::Spawned<void> spawned(io, std::move(task));
  while (!spawned.done() && io.run_one() > 0) {
  }
  ASSERT_TRUE(spawned.done());
  if (spawned.error()) std::rethrow_exception(spawned.error());
}

struct Inbox {
  std::vector<webrtc::Message> messages;
  void attach(webrtc::DataChannel& channel) {
    channel.on_message([this](webrtc::Message m) -> asio::awaitable<void> {
      messages.push_back(std::move(m));
      co_return;
    });
  }
};

TEST(AnswerOffer, LimitInvalidOffersAndAWorkingSession) {
  CORVAT_IN_NETNS("AnswerOffer.LimitInvalidOffersAndAWorkingSession");
  base::log::Capture capture("corvat_proxy=debug");
  MAX_SESSIONS.store(1);
  run_until_done([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto invalid = co_await answer_offer("hello", {}, std::nullopt, false, false, on_v1());
    EXPECT_TRUE(!invalid && std::holds_alternative<InvalidOffer>(invalid.error()));
    EXPECT_EQ(active_sessions(), 0u);

    auto pc = browser(ex);
    auto control = pc->create_data_channel("corvat-control");
    auto media = pc->create_data_channel("corvat-media");
    EXPECT_TRUE(control && media);
    Inbox replies;
    replies.attach(*control);
    auto offer = co_await pc->offer();
    EXPECT_TRUE(offer);
    int ended = 0;
    const OnEnded count_end = [&ended] { ++ended; };
    auto answer = co_await answer_offer(*offer, {}, count_end, false, false, on_v1());
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_TRUE(answer->starts_with("v=0"));
    EXPECT_EQ(active_sessions(), 1u);
    // Full: the next offer is refused and the count stays.
    auto refused = co_await answer_offer(*offer, {}, std::nullopt, false, false, on_v1());
    EXPECT_TRUE(!refused && std::holds_alternative<SessionLimit>(refused.error()) &&
                std::get<SessionLimit>(refused.error()).limit == 1);
    EXPECT_EQ(active_sessions(), 1u);

    EXPECT_TRUE(pc->set_remote_description(*answer));
    EXPECT_TRUE(co_await eventually([&] { return control->state() == webrtc::ChannelState::open; }));
    auto ping = webrtc::Message::text("ping:a:b");
    co_await control->send(std::move(ping));
    auto bare = webrtc::Message::text("ping");
    co_await control->send(std::move(bare));
    auto last = webrtc::Message::text("ping:");
    co_await control->send(std::move(last));
    EXPECT_TRUE(co_await eventually([&] { return replies.messages.size() >= 2; }));
    EXPECT_EQ(replies.messages, (std::vector{webrtc::Message::text("pong:a:b"), webrtc::Message::text("pong:")}));

    // The browser goes away: the session ends once, its slot is free again.
    co_await pc->close();
    EXPECT_TRUE(co_await eventually([&] { return active_sessions() == 0; }, 15s));
    EXPECT_EQ(ended, 1);
  }());
  EXPECT_EQ(capture.count("session limit reached (1), rejecting offer"), 1u);
  EXPECT_EQ(capture.count("received data channel 'corvat-control'"), 1u);
  EXPECT_EQ(capture.count("installing media channel 'corvat-media'"), 1u);
  EXPECT_EQ(capture.count("SDP answer ready with ICE candidates"), 1u);
  EXPECT_EQ(capture.count("session ended ("), 1u);
  MAX_SESSIONS.store(32);
}

TEST(AnswerOffer, LabelsAreExactAndOneMediaChannelIsKept) {
  CORVAT_IN_NETNS("AnswerOffer.LabelsAreExactAndOneMediaChannelIsKept");
  base::log::Capture capture("corvat_proxy=debug");
  run_until_done([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = browser(ex);
    std::vector<webrtc::DataChannel> channels;
    for (std::string label : {"Corvat-control", "corvat-media", "corvat-media", "corvat-controlx"})
      channels.push_back(*pc->create_data_channel(label));
    auto offer = co_await pc->offer();
    auto answer = co_await answer_offer(*offer, {}, std::nullopt, false, false, on_v1());
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_TRUE(pc->set_remote_description(*answer));
    EXPECT_TRUE(co_await eventually([&] { return capture.count("received data channel") == 4; }));
    co_await pc->close();
    co_await eventually([&] { return active_sessions() == 0; }, 15s);
  }());
  EXPECT_EQ(capture.count("unknown DataChannel label 'Corvat-control' — ignored"), 1u);
  EXPECT_EQ(capture.count("unknown DataChannel label 'corvat-controlx' — ignored"), 1u);
  EXPECT_EQ(capture.count("media_dc already set on this session — ignoring duplicate DC"), 1u);
  EXPECT_EQ(capture.count("installing media channel"), 2u);
}

TEST(StaleSessions, NoIceAt30sOnTheSessionClock) {
  CORVAT_IN_NETNS("StaleSessions.NoIceAt30sOnTheSessionClock");
  base::log::Capture capture("corvat_proxy=debug");
  asio::io_context io;
  base::ManualClock clock;
  std::optional<std::expected<std::string, AnswerError>> answered;
  auto pc = browser(io.get_executor());
  testing::Spawned<void> answering(io, [&]() -> asio::awaitable<void> {
    auto offer = co_await pc->offer();
    // The browser never takes the answer: ICE never completes.
    answered = co_await answer_offer(*offer, {}, std::nullopt, false, false, on_v1(clock));
  });
  auto guard = asio::make_work_guard(io);
  std::jthread runner([&] { io.run(); });
  for (int i = 0; i < 1000 && !answering.done(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(answering.done());
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(active_sessions(), 1u);
  clock.advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(active_sessions(), 1u);
  clock.advance(1s);
  for (int i = 0; i < 500 && active_sessions() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(active_sessions(), 0u);
  for (int i = 0; i < 500 && !capture.contains("peer connection state: closed"); ++i) std::this_thread::sleep_for(10ms);
  asio::post(io, [&] { pc.reset(); });
  guard.reset();
  io.stop();
  runner.join();
  const bool waited_in_new_or_connecting =
      capture.contains("session watchdog: state=connecting dc_opened=false after 30s, force-closing stale session to "
                       "free slot") ||
      capture.contains("session watchdog: state=new dc_opened=false after 30s, force-closing stale session to free slot");
  EXPECT_TRUE(waited_in_new_or_connecting);
  EXPECT_EQ(capture.count("stale session freed, active sessions: 0"), 1u);
  EXPECT_EQ(capture.count("session ended ("), 0u) << "the closed report after the watchdog ends nothing twice";
}

TEST(StaleSessions, ConnectedWithoutAChannelIsClosedAfter30RealSeconds) {
  CORVAT_IN_NETNS("StaleSessions.ConnectedWithoutAChannelIsClosedAfter30RealSeconds");
  base::log::Capture capture("corvat_proxy=debug");
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = browser(ex);
    auto offer = co_await pc->offer();
    auto answer = co_await answer_offer(*offer, {}, std::nullopt, false, false, on_v1());
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_TRUE(pc->set_remote_description(*answer));
    EXPECT_TRUE(co_await eventually([&] { return pc->state() == webrtc::PeerConnectionState::connected; }));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(co_await eventually([&] { return active_sessions() == 0; }, 40s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 25s);
    co_await pc->close();
  }());
  EXPECT_TRUE(capture.contains(
      "session watchdog: state=connected dc_opened=false after 30s, force-closing stale session to free slot"));
  EXPECT_EQ(capture.count("stale session freed, active sessions: 0"), 1u);
}

}  // namespace
}  // namespace corvat::proxy::signaling::signaling_test
