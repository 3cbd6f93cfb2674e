#include "dsp/channel_sink.hpp"

#include <atomic>
#include <expected>
#include <span>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "corvat/testing/async.hpp"
#include "corvat/testing/netns.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::proxy::channel_sink_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Ending {
  bool refused = false;      // a send failed once the session or the client had gone
  bool said_closed = false;  // and the sink called that the channel's close
  std::string error;
};

// A session's audio sender writing from a thread of its own, as fast as the channel takes it,
// while the session ends and its connection closes (the client closed its control channel or
// its tab). The client's acknowledgements keep arriving as the association closes: the close
// must not free what the packet being read frees too (a double free in the SCTP stack). The
// send that first fails is the session's ordinary end.
asio::awaitable<Ending> sender_meets_a_close() {
  Ending ending;
  auto ex = co_await asio::this_coro::executor;
  auto browser = webrtc::PeerConnection::create(ex, webrtc::test::on(testing::netns::first_address));
  auto proxy = webrtc::PeerConnection::create(ex, webrtc::test::on(testing::netns::second_address));
  std::shared_ptr<dsp::ChannelSink> sink;
  proxy->on_data_channel([&sink](webrtc::DataChannel channel) { sink = std::make_shared<dsp::ChannelSink>(channel); });
  auto media = browser->create_data_channel("corvat-media");
  EXPECT_TRUE(media);
  if (!media) co_return ending;
  auto connected = co_await webrtc::test::negotiate(*browser, *proxy);
  EXPECT_TRUE(connected);
  if (!connected) co_return ending;
  auto opened = co_await webrtc::test::eventually([&] { return sink && sink->open(); });
  EXPECT_TRUE(opened);
  if (!opened) co_return ending;
  std::atomic<bool> done{false};
  std::thread sender([&] {
    asio::io_context own;
    auto run = asio::co_spawn(
        own,
        [&]() -> asio::awaitable<void> {
          const std::string block(2054, 'a');
          const std::span bytes(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
          for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
            auto sent = co_await sink->send(bytes);
            if (!sent) {
              ending.said_closed = sink->closed();
              ending.refused = true;
              ending.error = sent.error();
              co_return;
            }
          }
        },
        asio::use_future);
    own.run();
    run.get();
    done = true;
  });
  co_await webrtc::test::sleep(200ms);
  co_await proxy->close();
  auto ended = co_await webrtc::test::eventually([&] { return done.load(); }, 25s);
  EXPECT_TRUE(ended);
  sender.join();
  co_await browser->close();
  co_return ending;
}

TEST(ChannelSink, SendsFromAThreadOfTheirOwnMeetTheSessionsCloseSafely) {
  CORVAT_IN_NETNS("ChannelSink.SendsFromAThreadOfTheirOwnMeetTheSessionsCloseSafely");
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const auto ending = testing::run_awaitable(sender_meets_a_close());
    EXPECT_TRUE(ending.refused);
    EXPECT_TRUE(ending.said_closed) << ending.error;
  }
}

// One message through the sink from the calling thread, as a session's own sender thread sends.
std::expected<void, std::string> send_here(dsp::ChannelSink& sink, std::span<const std::uint8_t> bytes) {
  asio::io_context own;
  auto sent = asio::co_spawn(own, sink.send(bytes), asio::use_future);
  own.run();
  return sent.get();
}

// The client's connection ends (its abort reaches us) while our connection's strand is busy
// elsewhere, so the channel is not yet marked closed when the next send is refused.
asio::awaitable<Ending> refused_before_the_strand_hears() {
  Ending ending;
  auto ex = co_await asio::this_coro::executor;
  asio::io_context proxy_io;
  auto proxy_work = asio::make_work_guard(proxy_io);
  std::thread proxy_thread([&] { proxy_io.run(); });
  auto browser = webrtc::PeerConnection::create(ex, webrtc::test::on(testing::netns::first_address));
  auto proxy =
      webrtc::PeerConnection::create(proxy_io.get_executor(), webrtc::test::on(testing::netns::second_address));
  std::shared_ptr<dsp::ChannelSink> sink;
  std::atomic<bool> have{false};
  proxy->on_data_channel([&](webrtc::DataChannel channel) {
    sink = std::make_shared<dsp::ChannelSink>(channel);
    have = true;
  });
  auto media = browser->create_data_channel("corvat-media");
  EXPECT_TRUE(media);
  auto connected = co_await webrtc::test::negotiate(*browser, *proxy);
  EXPECT_TRUE(connected);
  auto opened = co_await webrtc::test::eventually([&] { return have.load() && sink->open(); });
  EXPECT_TRUE(opened);
  if (media && connected && opened) {
    std::promise<void> thaw;
    std::shared_future<void> thawed = thaw.get_future().share();
    asio::post(proxy_io, [thawed] { thawed.wait(); });
    co_await browser->close();
    const std::string block(100, 'a');
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(block.data()), block.size());
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      auto sent = send_here(*sink, bytes);
      if (!sent) {
        ending.refused = true;
        ending.said_closed = sink->closed();
        ending.error = sent.error();
        break;
      }
      co_await webrtc::test::sleep(5ms);
    }
    thaw.set_value();
  }
  auto closing = asio::co_spawn(proxy_io, proxy->close(), asio::use_future);
  closing.wait();
  proxy_work.reset();
  proxy_thread.join();
  co_return ending;
}

// A send refused because the client has gone is the session's ordinary end, whether or not
// the connection has yet marked the channel closed.
TEST(ChannelSink, ASendRefusedBecauseTheClientHasGoneIsTheChannelsClose) {
  CORVAT_IN_NETNS("ChannelSink.ASendRefusedBecauseTheClientHasGoneIsTheChannelsClose");
  const auto ending = testing::run_awaitable(refused_before_the_strand_hears());
  EXPECT_TRUE(ending.refused);
  EXPECT_TRUE(ending.said_closed) << ending.error;
}

}  // namespace
}  // namespace corvat::proxy::channel_sink_test
