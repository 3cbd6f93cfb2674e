// The relay side of a session without a browser: control lines, stream settings, the
// receiver count of passthrough frames, connect checks, the keepalive watchdog and the release.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include "corvat/base/last_words.hpp"
#include "corvat/base/log.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "corvat/testing/temp_dir.hpp"
#include "webrtc_test_support.hpp"
#include "discovery/discovery.hpp"
#include "relay/passthrough_stream.hpp"
#include "relay/relay.hpp"

namespace corvat::proxy::relay_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Fixture {
  asio::io_context io;
  base::ManualClock clock{io};
  Session session = std::make_shared<PeerSession>(io.get_executor(), clock);

  // Runs the task without moving time (a running watchdog would make time jump).
  void run(asio::awaitable<void> task) {
    testing::Spawned<void> spawned(io, std::move(task));
    for (int i = 0; i < 2000 && !spawned.done(); ++i) {
      clock.settle();
      if (!spawned.done()) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(spawned.done());
    if (spawned.error()) std::rethrow_exception(spawned.error());
  }
  void line(std::string text) { run(relay::handle_control_text(session, std::move(text))); }
};

// ---- control lines -------------------------------------------------------------------------

TEST(ControlLines, ModesCompactAndUnexpectedLines) {
  Fixture f;
  base::log::Capture capture("corvat_proxy::relay=info");
  f.line("mode:dsp");
  EXPECT_TRUE(f.session->dsp_mode.load());
  EXPECT_TRUE(capture.contains("server-side DSP mode enabled"));
  // No DSP session yet: a receiver line ends as an unexpected line.
  f.line("rx:freq:7074000");
  EXPECT_TRUE(capture.contains("unexpected text message: rx:freq:7074000"));
  f.line("mode:passthrough");
  EXPECT_FALSE(f.session->dsp_mode.load());
  EXPECT_TRUE(capture.contains("server-side DSP mode disabled (passthrough)"));
  f.line("compact:off");
  EXPECT_FALSE(f.session->compact_iq.load());
  f.line("compact:on");
  EXPECT_TRUE(f.session->compact_iq.load());
  EXPECT_TRUE(capture.contains("compact IQ mode disabled"));
  EXPECT_TRUE(capture.contains("compact IQ mode enabled"));
  for (std::string odd : {"mode:dsp ", "Mode:dsp", "PING:x"}) {
    f.clock.advance(1s);  // each the first of its second (a flood is summarised, below)
    f.line(odd);
    EXPECT_TRUE(capture.contains("unexpected text message: " + odd)) << odd;
  }
  EXPECT_FALSE(f.session->dsp_mode.load());
}

// A client can send lines no one takes as fast as it likes: the first is written, the rest
// are counted and told at most once a second, each session on its own.
TEST(ControlLines, AFloodOfUnexpectedLinesIsSummarised) {
  Fixture f;
  Fixture other;
  base::log::Capture capture("corvat_proxy::relay=info");
  for (int i = 0; i < 300; ++i) f.line("junk:" + std::to_string(i));
  other.line("other:0");
  EXPECT_EQ(capture.count("unexpected text message"), 2u);
  EXPECT_TRUE(capture.contains("unexpected text message: junk:0"));
  EXPECT_TRUE(capture.contains("unexpected text message: other:0"));
  f.clock.advance(1s);  // the flood has stopped: its tail is told
  EXPECT_EQ(capture.count("unexpected text message"), 3u);
  EXPECT_TRUE(capture.contains("unexpected text message: junk:0 (and 299 more like it since the last such line)"));
  f.clock.advance(1s);
  f.line("junk:300");
  EXPECT_TRUE(capture.contains("unexpected text message: junk:300"));
}

TEST(ControlLines, ListenersAndCloudSessions) {
  Fixture f;
  f.session->read_only.store(true);
  base::log::Capture capture("corvat_proxy::relay=info");
  for (std::string blocked : {"ptt:on", "cw:1", "cmd:{}", "cmdc:1/2:{", "mode:passthrough"}) f.line(blocked);
  for (std::string argument : {"ptt", "cw", "cmd", "cmdc", "mode"})
    EXPECT_EQ(capture.count("listener session: blocked transmit control '" + argument + "'"), 1u) << argument;
  EXPECT_EQ(capture.count("unexpected text message"), 0u);
  f.line("mode:dsp");
  EXPECT_TRUE(f.session->dsp_mode.load()) << "a listener may still choose DSP mode";

  Fixture cloud;
  cloud.session->broker_relayed.store(true);
  cloud.session->dsp_mode.store(true);
  cloud.line("mode:passthrough");
  EXPECT_TRUE(cloud.session->dsp_mode.load());
  EXPECT_TRUE(capture.contains(
      "cloud session: refusing mode:passthrough — server-side DSP is mandatory for broker-relayed sessions"));
}

TEST(ControlLines, KeepaliveIsEveryTextMessageOnly) {
  Fixture f;
  f.clock.advance(10s);
  const auto created = f.session->last_keepalive_ms.load();
  webrtc::DataChannel unused(nullptr);  // only a pong would be sent on it
  f.run(relay::on_control_message(f.session, unused, webrtc::Message::bytes(std::string("\x01", 1))));
  EXPECT_EQ(f.session->last_keepalive_ms.load(), created);
  f.run(relay::on_control_message(f.session, unused, webrtc::Message::text("ping")));
  EXPECT_EQ(f.session->last_keepalive_ms.load(), created + 10000);
  f.clock.advance(1s);
  f.session->read_only.store(true);
  f.run(relay::on_control_message(f.session, unused, webrtc::Message::text("ptt:on")));
  EXPECT_EQ(f.session->last_keepalive_ms.load(), created + 11000) << "a blocked line still counts";
  f.clock.advance(1s);
  f.run(relay::on_media_message(f.session, webrtc::Message::text("hello")));
  EXPECT_EQ(f.session->last_keepalive_ms.load(), created + 11000) << "text on the media channel does not count";
  f.run(relay::on_media_message(f.session, webrtc::Message::bytes(std::string("\xEF\xFE", 2))));
  EXPECT_EQ(f.session->last_keepalive_ms.load(), created + 12000) << "a listener's media data counts";
}

TEST(StreamSettings, LinesAndWhatTheyStore) {
  struct Case {
    std::string settings;
    std::optional<std::string> logged;  // none: malformed
  };
  for (const Case& c : {
           Case{" codec = opus64 , waterfall = off, bins=1000, rate=60",
                "proxy config: codec=opus64 waterfall=false bins=512 rate=30Hz"},
           Case{"codec=pcm,waterfall=1,bins=0,rate=0", "proxy config: codec=pcm waterfall=true bins=32 rate=1Hz"},
           Case{"codec=ulaw,waterfall=true,bins=+99999,rate=+12,extra=1,junk",
                "proxy config: codec=ulaw waterfall=true bins=4096 rate=12Hz"},
           Case{"codec=adaptive,waterfall=on,bins=4096,rate=30,codec=opus32",
                "proxy config: codec=opus32 waterfall=true bins=4096 rate=30Hz"},
           Case{"codec=opus32,waterfall=off,bins=2048", std::nullopt},
           Case{"codec=OPUS32,waterfall=off,bins=2048,rate=5", std::nullopt},
           Case{"codec=pcm,waterfall=yes,bins=2048,rate=5", std::nullopt},
           Case{"codec=pcm,waterfall=on,bins=-1,rate=5", std::nullopt},
           Case{"codec=pcm,waterfall=on,bins=4294967296,rate=5", std::nullopt},
           Case{"codec=pcm,waterfall=on,bins=64,rate=5,rate=x", std::nullopt},
       }) {
    SCOPED_TRACE(c.settings);
    Fixture f;
    base::log::Capture capture("corvat_proxy::relay=info");
    f.line("proxy:config:" + c.settings);
    if (c.logged) {
      EXPECT_TRUE(capture.contains(*c.logged)) << capture.messages().front();
    } else {
      EXPECT_TRUE(capture.contains("malformed proxy:config command: proxy:config:" + c.settings));
      EXPECT_EQ(f.session->media->load()->stream, dsp::StreamSettings{});
    }
  }
  Fixture f;
  f.line("proxy:config: codec = opus64 , waterfall = off, bins=1000, rate=60");
  EXPECT_EQ(f.session->media->load()->stream, (dsp::StreamSettings{.waterfall = false,
                                                                    .spectrum_bins = 512,
                                                                    .spectrum_rate_hz = 30,
                                                                    .audio_codec = AudioCodec::Opus,
                                                                    .opus_bitrate = 64000}));
  f.line("proxy:config:codec=pcm,waterfall=on,bins=64,rate=5");
  EXPECT_EQ(f.session->media->load()->stream.opus_bitrate, 64000u) << "only the Opus choices set the bitrate";
}

// ---- the receiver count of the client's frames ----------------------------------------------

std::vector<std::uint8_t> receive_frame() {
  std::vector<std::uint8_t> f(1032);
  for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  f[0] = 0xEF, f[1] = 0xFE, f[2] = 0x01, f[3] = 0x06;
  for (std::size_t sub : {8, 520}) f[sub] = f[sub + 1] = f[sub + 2] = 0x7F;
  return f;
}

TEST(TrackNddc, RegisterZeroOfTheClientsFrames) {
  Fixture f;
  base::log::Capture capture("corvat_proxy::relay=info");
  auto frame = receive_frame();
  frame[3] = 0x02;
  frame[8 + 3] = 0x00;
  frame[8 + 7] = 0x18;  // C4 bits 3..5 = 3: four receivers
  relay::track_nddc(*f.session, frame);
  EXPECT_EQ(f.session->nddc.load(), 4);
  relay::track_nddc(*f.session, frame);
  EXPECT_EQ(capture.count("detected nddc change: 1 → 4"), 1u);
  EXPECT_EQ(capture.count("detected nddc change"), 1u);
  // First subframe another register: the second one decides (MOX set, seven receivers).
  frame[8 + 3] = 0x02;
  frame[520 + 3] = 0x01;
  frame[520 + 7] = 0x30;
  relay::track_nddc(*f.session, frame);
  EXPECT_EQ(f.session->nddc.load(), 7);
  // Frames that are not the client's data frames change nothing.
  auto other = frame;
  other[3] = 0x04;
  other[520 + 7] = 0x00;
  relay::track_nddc(*f.session, other);
  other = frame;
  other.pop_back();
  relay::track_nddc(*f.session, other);
  EXPECT_EQ(f.session->nddc.load(), 7);
}

// ---- passthrough connect -------------------------------------------------------------------

// The radios sit on LANs this host may not have a route to: the test runs in a namespace of
// its own whose default route leads nowhere.
TEST(PassthroughConnect, OnlyLocalRadiosByAddress) {
  CORVAT_RUN_IN_NETNS("PassthroughConnect.OnlyLocalRadiosByAddress");
  {
    std::string why;
    ASSERT_TRUE(testing::netns::add_default_route(&why)) << why;
  }
  struct Case {
    std::string target;
    std::string logged;
  };
  // A configured manual host counts as the DSP connect and discovery count it.
  discovery::set_manual_hosts({{config::Ipv4Address{{203, 0, 113, 7}}, std::nullopt}});
  // UDP connect() sends nothing: accepted targets only bind and connect a socket.
  for (const Case& c : {
           Case{"203.0.113.7", "connecting UDP relay to radio at 203.0.113.7:1024"},
           Case{"192.168.1.20", "connecting UDP relay to radio at 192.168.1.20:1024"},
           Case{" 192.168.1.20:1025 ", "connecting UDP relay to radio at 192.168.1.20:1025"},
           Case{"172.31.255.255", "connecting UDP relay to radio at 172.31.255.255:1024"},
           Case{"169.254.1.1", "connecting UDP relay to radio at 169.254.1.1:1024"},
           Case{"10.1.2.3", "connecting UDP relay to radio at 10.1.2.3:1024"},
           Case{"203.0.113.5",
                "rejected connect to non-local address 203.0.113.5:1024 (only private/loopback/link-local allowed)"},
           Case{"172.32.0.1", "rejected connect to non-local address 172.32.0.1:1024"},
           Case{"[::1]", "failed to connect UDP socket to [::1]:1024: "},
           Case{"::1", "failed to connect UDP socket to [::1]:1024: "},
           Case{"[::1]:1025", "failed to connect UDP socket to [::1]:1025: "},
           Case{"::1:1025x", "invalid radio address '::1:1025x': invalid socket address syntax"},
           Case{"hermes.local", "invalid radio address 'hermes.local': "},
           Case{"192.168.1.20:99999", "invalid radio address '192.168.1.20:99999': "},
       }) {
    SCOPED_TRACE(c.target);
    Fixture f;
    base::log::Capture capture("corvat_proxy::relay=info");
    f.line("connect:" + c.target);
    EXPECT_TRUE(capture.contains(c.logged)) << fmt::format("{}", fmt::join(capture.messages(), "\n"));
    const bool connected = c.logged.starts_with("connecting");
    EXPECT_EQ(f.session->radio_link.load() != nullptr, connected);
    if (connected) {
      EXPECT_TRUE(capture.contains("passthrough connect: media channel not ready, aborting"));
    }
  }
  discovery::set_manual_hosts({});
}

TEST(PassthroughConnect, ClientFramesGoToTheFirstSocketUnchanged) {
  Fixture f;
  base::log::Capture capture("corvat_proxy::relay=info");
  f.run(relay::forward_to_radio(f.session, "early"));
  EXPECT_TRUE(capture.contains("received binary data before connect, ignoring"));

  asio::ip::udp::socket radio(f.io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.14.1"), 0));
  const auto port = radio.local_endpoint().port();
  f.line(fmt::format("connect:127.0.14.1:{}", port));
  ASSERT_TRUE(f.session->radio_link.load());
  asio::ip::udp::socket other(f.io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.14.2"), 0));
  // As the relay of a media channel would: it reads the first socket.
  f.session->radio_link.load()->relayed.store(true);
  f.line(fmt::format("connect:127.0.14.2:{}", other.local_endpoint().port()));

  auto frame = receive_frame();
  frame[3] = 0x02;
  frame[8 + 3] = 0x00;
  frame[8 + 7] = 0x08;
  const std::string bytes(frame.begin(), frame.end());
  f.run(relay::forward_to_radio(f.session, bytes));
  EXPECT_EQ(f.session->nddc.load(), 2);
  std::array<char, 2048> buffer;
  asio::ip::udp::endpoint from;
  radio.non_blocking(false);
  const auto n = radio.receive_from(asio::buffer(buffer), from);
  EXPECT_EQ(std::string(buffer.data(), n), bytes);
  EXPECT_EQ(other.available(), 0u) << "the second connect does not move the client's data";

  // Once no relay reads the first socket (it failed, or none ever started), the next connect
  // takes its place: the radio streams to whoever sent its Start, and that must be read.
  f.session->radio_link.load()->relayed.store(false);
  f.line(fmt::format("connect:127.0.14.2:{}", other.local_endpoint().port()));
  f.run(relay::forward_to_radio(f.session, "after"));
  other.non_blocking(false);
  const auto m = other.receive_from(asio::buffer(buffer), from);
  EXPECT_EQ(std::string(buffer.data(), m), "after");
}

// A socket the relay thread cannot watch ends that relay, not the process.
TEST(PassthroughRelay, ASocketThatCannotBeWatchedEndsOnlyItsRelay) {
  base::log::Capture capture("corvat_proxy::relay=info");
  testing::run_awaitable([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    Session session = std::make_shared<PeerSession>(executor, base::default_clock());
    auto unopened = std::make_shared<asio::ip::udp::socket>(relay::relay_executor());
    auto link = std::make_shared<RadioLink>(std::move(unopened));
    relay::start_relay(link, webrtc::DataChannel(nullptr), session);
    std::promise<void> started;
    relay::run_on_relay_thread([&started] { started.set_value(); });
    started.get_future().wait();
    EXPECT_FALSE(link->relayed.load());
    co_await relay::release_session(session);
  }());
  EXPECT_TRUE(capture.contains("UDP relay: cannot watch the radio's socket: Bad file descriptor"));
  EXPECT_EQ(capture.count("UDP→DataChannel relay loop ended"), 1u);
}

// A session goes on the thread of its last holder, and with it its strand, which needs the
// runtime it belongs to. The relay thread is held up while the session closes and its other
// holders let go; the runtime goes as soon as it has nothing left to run. The relay thread must
// have let go of the relay by then, or the strand would go there afterwards, after its runtime.
TEST(PassthroughRelay, TheRelayThreadLetsGoOfASessionBeforeItsEndIsOver) {
  auto io = std::make_unique<asio::io_context>();
  auto session = std::make_shared<PeerSession>(asio::make_strand(*io), base::default_clock());
  auto socket = std::make_shared<asio::ip::udp::socket>(relay::relay_executor());
  socket->open(asio::ip::udp::v4());
  relay::start_relay(std::make_shared<RadioLink>(std::move(socket)), webrtc::DataChannel(nullptr), session);
  io->poll();  // the relay's close watcher waits
  io->restart();
  std::promise<void> hold_up;
  std::promise<void> held_up;
  relay::run_on_relay_thread([&held_up, go = hold_up.get_future().share()] {
    held_up.set_value();
    go.wait();
  });
  held_up.get_future().wait();
  std::atomic<bool> runtime_gone{false};
  // Lets the relay thread go on once the runtime is gone, or, while a close waits for the relay
  // thread (the runtime cannot end before it), after a moment.
  std::jthread release([&] {
    for (int i = 0; i < 100 && !runtime_gone.load(); ++i) std::this_thread::sleep_for(10ms);
    hold_up.set_value();
  });
  asio::co_spawn(*io, relay::release_session(std::exchange(session, nullptr)), asio::detached);
  io->run();
  io.reset();
  runtime_gone.store(true);
  release.join();
  std::promise<void> done;
  relay::run_on_relay_thread([&done] { done.set_value(); });
  done.get_future().wait();
}

// The radio restarts under a streaming passthrough session: its port is closed for 2 s while
// the client goes on sending, then it listens again and takes the client's Start. The client
// gets the radio's stream again; the refusals meanwhile are logged about once a second.
TEST(PassthroughRelay, KeepsRelayingAcrossARadioRestart) {
  CORVAT_IN_NETNS("PassthroughRelay.KeepsRelayingAcrossARadioRestart");
  testing::RadioSimConfig config;
  config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.14.9"), 1024);
  std::string start(64, '\0');
  start[0] = '\xEF', start[1] = '\xFE', start[2] = 0x04, start[3] = 0x01;
  const auto client = receive_frame();
  const std::string client_frame(client.begin(), client.end());
  base::log::Capture capture("corvat_proxy::relay=info");
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto browser = webrtc::PeerConnection::create(ex, webrtc::test::on(testing::netns::first_address));
    auto proxy = webrtc::PeerConnection::create(ex, webrtc::test::on(testing::netns::second_address));
    Session session = std::make_shared<PeerSession>(ex, base::default_clock());
    session->compact_iq.store(false);
    proxy->on_data_channel([session](webrtc::DataChannel channel) { session->media_dc.set(channel); });
    auto media = browser->create_data_channel("corvat-media");
    EXPECT_TRUE(media);
    if (!media) co_return;
    auto frames = std::make_shared<std::atomic<std::size_t>>(0);
    media->on_message([frames](webrtc::Message m) -> asio::awaitable<void> {
      if (m.binary && m.data.size() == 1032 && m.data.starts_with("\xEF\xFE\x01")) ++*frames;
      co_return;
    });
    auto connected = co_await webrtc::test::negotiate(*browser, *proxy);
    EXPECT_TRUE(connected);
    if (!connected) co_return;
    auto awaited = co_await webrtc::test::eventually([&] { return session->media_dc.get() != nullptr; });
    EXPECT_TRUE(awaited);
    co_await relay::handle_passthrough_text(session, "connect:127.0.14.9:1024");

    auto sim = testing::RadioSim::start(config);
    EXPECT_TRUE(sim);
    co_await relay::forward_to_radio(session, start);
    auto awaited_2 = co_await webrtc::test::eventually([&] { return *frames > 20; }, 5s);
    EXPECT_TRUE(awaited_2);

    sim = std::unexpected(std::string("restarting"));  // the port is closed
    for (int i = 0; i < 200; ++i) {
      co_await relay::forward_to_radio(session, client_frame);
      co_await webrtc::test::sleep(10ms);
    }
    sim = testing::RadioSim::start(config);
    EXPECT_TRUE(sim);
    co_await relay::forward_to_radio(session, start);
    const std::size_t before = *frames;
    auto awaited_3 = co_await webrtc::test::eventually([&] { return *frames > before + 20; }, 5s);
    EXPECT_TRUE(awaited_3)
        << "nothing relayed after the restart";

    co_await relay::release_session(session);
    // The relay ends at the session's end, before the channel goes away under it.
    auto awaited_4 = co_await webrtc::test::eventually([&] { return capture.contains("relay loop ended"); }, 2s);
    EXPECT_TRUE(awaited_4);
    co_await browser->close();
    co_await proxy->close();
  }());
  // Each refusal is reported to whichever side of the socket looks first: the relay's reads or
  // the client's frames. Either way about a line a second, not one per frame.
  const auto refusals = capture.count("UDP send error: Connection refused") + capture.count("UDP recv error: Connection refused");
  EXPECT_GE(refusals, 1u);
  EXPECT_LE(refusals, 8u);
  EXPECT_EQ(capture.count("UDP→DataChannel relay loop ended"), 1u) << "only the session's end ends the relay";
  EXPECT_EQ(capture.count("UDP→DataChannel loop cancelled (DataChannel closed)") +
                capture.count("UDP→DataChannel loop cancelled (session closed)"),
            1u);
  EXPECT_FALSE(capture.contains("DataChannel send error"));
}

// ---- a passthrough session's end -------------------------------------------------------------

// A client data packet to endpoint 2: register `c0` (MOX in bit 0) in the first subframe,
// register 0x12 in the second, sequence `sequence`, samples non-zero.
std::string client_packet(std::uint8_t c0, std::uint32_t sequence) {
  auto f = receive_frame();
  f[3] = 0x02;
  for (std::size_t i = 0; i < 4; ++i) f[4 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
  f[8 + 3] = c0;
  f[520 + 3] = static_cast<std::uint8_t>(0x12 | (c0 & 1));
  return std::string(f.begin(), f.end());
}

// What unkeys the radio after `last`: its registers, MOX clear, the next sequence, silence.
std::string unkeyed_after(const std::string& last) {
  std::string p(1032, '\0');
  std::copy_n(last.begin(), 4, p.begin());
  const auto* s = reinterpret_cast<const std::uint8_t*>(last.data()) + 4;
  const std::uint32_t next = (std::uint32_t{s[0]} << 24 | std::uint32_t{s[1]} << 16 | std::uint32_t{s[2]} << 8 | s[3]) + 1;
  for (std::size_t i = 0; i < 4; ++i) p[4 + i] = static_cast<char>(next >> (24 - 8 * i));
  for (const std::size_t sub : {8, 520}) {
    std::copy_n(last.begin() + static_cast<std::ptrdiff_t>(sub), 8, p.begin() + static_cast<std::ptrdiff_t>(sub));
    p[sub + 3] = static_cast<char>(p[sub + 3] & 0xFE);
  }
  return p;
}

std::string p1_control(std::uint8_t command) {
  std::string p(64, '\0');
  p[0] = '\xEF', p[1] = '\xFE', p[2] = 0x04, p[3] = static_cast<char>(command);
  return p;
}

// Every datagram queued on a fake radio's socket.
std::vector<std::string> drain(asio::ip::udp::socket& radio) {
  std::vector<std::string> out;
  std::array<char, 2048> buffer;
  radio.non_blocking(true);
  for (;;) {
    boost::system::error_code ec;
    asio::ip::udp::endpoint from;
    const auto n = radio.receive_from(asio::buffer(buffer), from, 0, ec);
    if (ec) return out;
    out.emplace_back(buffer.data(), n);
  }
}

// A passthrough session's end leaves the radio unkeyed with the client's registers, and
// stopped when the session started its stream, whatever ends the session.
TEST(PassthroughEnd, UnkeysAndStopsWhatTheSessionStarted) {
  const auto start = p1_control(0x01), stop = p1_control(0x00);
  const auto keyed = client_packet(0x01, 41), unkeyed = client_packet(0x00, 42);
  struct Case {
    const char* name;
    std::vector<std::string> sent;
    std::vector<std::string> at_end;
  };
  const Case cases[] = {
      {"started and keyed", {start, unkeyed, keyed}, {unkeyed_after(keyed), stop}},
      {"started, unkeyed", {start, keyed, unkeyed}, {unkeyed_after(unkeyed), stop}},
      {"keyed without a Start", {keyed}, {unkeyed_after(keyed)}},
      {"started, nothing more", {start}, {stop}},
      {"stopped by the client", {start, keyed, stop}, {unkeyed_after(keyed)}},
      {"nothing sent", {}, {}},
  };
  std::uint8_t host = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const auto address = fmt::format("127.0.14.{}", host++);
    asio::ip::udp::socket radio(f.io, asio::ip::udp::endpoint(asio::ip::make_address_v4(address), 0));
    f.line(fmt::format("connect:{}:{}", address, radio.local_endpoint().port()));
    for (const auto& datagram : c.sent) f.run(relay::forward_to_radio(f.session, datagram));
    EXPECT_EQ(drain(radio), c.sent) << "the client's datagrams go unchanged";
    f.run(relay::release_session(f.session));
    EXPECT_EQ(drain(radio), c.at_end);
    // A second release (the other channel closing) and a late client packet send nothing.
    f.run(relay::release_session(f.session));
    f.run(relay::forward_to_radio(f.session, keyed));
    EXPECT_EQ(drain(radio), std::vector<std::string>{});
  }
}

// A crash says what the frames that went out left the radio needing, not what the frames taken
// but not yet sent would: a key-up or a Stop still on its way leaves the key-up and the Stop in
// the words. The process crashes in a child; the radio is a socket of the parent's.
TEST(PassthroughCrash, TheWordsFollowTheFramesSentNotTheFramesTaken) {
  const auto start = p1_control(0x01), stop = p1_control(0x00);
  const auto keyed = client_packet(0x01, 41), unkeyed = client_packet(0x00, 42);
  struct Case {
    const char* name;
    std::vector<std::string> sent;
    std::optional<std::string> taken;  // on its way when the process crashes
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {"a key-up on its way", {start, keyed}, unkeyed, {unkeyed_after(keyed), stop}},
      {"a Stop on its way", {start, unkeyed}, stop, {stop}},
      {"a key-down on its way", {start, unkeyed}, keyed, {unkeyed_after(keyed), stop}},
      {"the key-up sent", {start, keyed, unkeyed}, std::nullopt, {stop}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::ip::udp::socket radio(io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto radio_at = radio.local_endpoint();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const ::rlimit no_core{0, 0};
      (void)::setrlimit(RLIMIT_CORE, &no_core);
      PassthroughStream stream;
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, radio_at.data(), radio_at.size()) != 0) ::_exit(2);
      base::install_last_words();
      for (const auto& frame : c.sent) {
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
        if (!stream.on_client_frame(bytes, radio_at, fd).send) ::_exit(3);
        if (::send(fd, frame.data(), frame.size(), 0) < 0) ::_exit(4);
        stream.sent(fd);
      }
      if (c.taken) {
        const std::span bytes(reinterpret_cast<const std::uint8_t*>(c.taken->data()), c.taken->size());
        (void)stream.on_client_frame(bytes, radio_at, fd);
      }
      ::raise(SIGSEGV);
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    auto expected = c.sent;
    expected.insert(expected.end(), c.said.begin(), c.said.end());
    EXPECT_EQ(drain(radio), expected);
  }
}

// Two sessions on one radio: the newer Start owns the stream. From then on the older session's
// packets no longer reach the radio, and its end neither unkeys nor stops it; the owner's end
// does both.
TEST(PassthroughEnd, AnOlderSessionLeavesTheNewerOnesStreamAlone) {
  Fixture f;
  base::log::Capture capture("corvat_proxy::relay=info");
  const auto start = p1_control(0x01), stop = p1_control(0x00);
  asio::ip::udp::socket radio(f.io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.14.40"), 0));
  const auto connect = fmt::format("connect:127.0.14.40:{}", radio.local_endpoint().port());
  const Session older = f.session;
  const Session newer = std::make_shared<PeerSession>(f.io.get_executor(), f.clock);
  f.run(relay::handle_control_text(older, connect));
  f.run(relay::handle_control_text(newer, connect));

  const auto older_keyed = client_packet(0x01, 7);
  f.run(relay::forward_to_radio(older, start));
  f.run(relay::forward_to_radio(older, older_keyed));
  const auto newer_unkeyed = client_packet(0x00, 100);
  f.run(relay::forward_to_radio(newer, start));
  f.run(relay::forward_to_radio(newer, newer_unkeyed));
  EXPECT_EQ(drain(radio), (std::vector<std::string>{start, older_keyed, start, newer_unkeyed}));
  EXPECT_TRUE(capture.contains("passthrough: radio taken over by a newer session"));

  // The older client still streams (a tab waiting out its consent): nothing of it gets through.
  f.run(relay::forward_to_radio(older, client_packet(0x01, 8)));
  f.run(relay::forward_to_radio(older, client_packet(0x01, 9)));
  f.run(relay::release_session(older));
  EXPECT_EQ(drain(radio), std::vector<std::string>{});

  f.run(relay::release_session(newer));
  EXPECT_EQ(drain(radio), (std::vector<std::string>{unkeyed_after(newer_unkeyed), stop}));
}

// The older passthrough client hears of the take on its media channel, in the operator's words.
TEST(PassthroughEnd, TheOlderClientIsToldTheRadioWasTaken) {
  CORVAT_IN_NETNS("PassthroughEnd.TheOlderClientIsToldTheRadioWasTaken");
  const auto start = p1_control(0x01);
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket radio(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.14.41"), 0));
    const auto connect = fmt::format("connect:127.0.14.41:{}", radio.local_endpoint().port());
    auto browser = webrtc::PeerConnection::create(ex, webrtc::test::on(testing::netns::first_address));
    auto proxy = webrtc::PeerConnection::create(ex, webrtc::test::on(testing::netns::second_address));
    Session older = std::make_shared<PeerSession>(ex, base::default_clock());
    proxy->on_data_channel([older](webrtc::DataChannel channel) { older->media_dc.set(channel); });
    auto media = browser->create_data_channel("corvat-media");
    EXPECT_TRUE(media);
    if (!media) co_return;
    auto told = std::make_shared<std::vector<std::string>>();
    media->on_message([told](webrtc::Message m) -> asio::awaitable<void> {
      if (m.binary && m.data.starts_with("\xA3\x13")) told->push_back(m.data.substr(2));
      co_return;
    });
    auto connected = co_await webrtc::test::negotiate(*browser, *proxy);
    EXPECT_TRUE(connected);
    if (!connected) co_return;
    auto awaited = co_await webrtc::test::eventually([&] { return older->media_dc.get() != nullptr; });
    EXPECT_TRUE(awaited);
    co_await relay::handle_passthrough_text(older, connect);
    co_await relay::forward_to_radio(older, start);

    Session newer = std::make_shared<PeerSession>(ex, base::default_clock());
    co_await relay::handle_passthrough_text(newer, connect);
    co_await relay::forward_to_radio(newer, start);
    auto awaited_2 = co_await webrtc::test::eventually([&] { return !told->empty(); }, 3s);
    EXPECT_TRUE(awaited_2);
    EXPECT_EQ(*told, std::vector<std::string>{"radio taken over by a newer session"});

    co_await relay::release_session(older);
    co_await relay::release_session(newer);
    co_await browser->close();
    co_await proxy->close();
  }());
}

// Two passthrough sessions on one radio, each connected to it.
struct SharedRadio {
  Fixture f;
  asio::ip::udp::socket radio;
  Session older = f.session;
  Session newer = std::make_shared<PeerSession>(f.io.get_executor(), f.clock);

  explicit SharedRadio(const char* address)
      : radio(f.io, asio::ip::udp::endpoint(asio::ip::make_address_v4(address), 0)) {
    const auto connect = fmt::format("connect:{}:{}", address, radio.local_endpoint().port());
    f.run(relay::handle_control_text(older, connect));
    f.run(relay::handle_control_text(newer, connect));
  }
  void send(const Session& from, const std::string& datagram) { f.run(relay::forward_to_radio(from, datagram)); }
  void end(const Session& session) { f.run(relay::release_session(session)); }
};

// Once a newer session has started the radio, nothing of the older one reaches it: no Stop
// (it would stop the newer stream), no data, nothing else that looks like the radio's protocol
// or not, until it sends a Start of its own.
TEST(PassthroughTakeover, NothingOfTheDisplacedSessionReachesTheRadio) {
  const auto start = p1_control(0x01), stop = p1_control(0x00);
  std::string out_of_sync = client_packet(0x01, 3);
  out_of_sync[520] = 0;
  const std::pair<const char*, std::string> datagrams[] = {
      {"keyed data", client_packet(0x01, 2)},
      {"Stop", stop},
      {"Stop with more bytes", stop + std::string(100, '\0')},
      {"data out of sync", out_of_sync},
      {"short data packet", client_packet(0x01, 4).substr(0, 600)},
      {"discovery", std::string("\xEF\xFE\x02", 3) + std::string(60, '\0')},
      {"not the radio's protocol", "hello"},
  };
  SharedRadio r("127.0.14.50");
  r.send(r.older, start);
  r.send(r.older, client_packet(0x01, 1));
  const auto newer_unkeyed = client_packet(0x00, 100);
  r.send(r.newer, start);
  r.send(r.newer, newer_unkeyed);
  EXPECT_EQ(drain(r.radio).size(), 4u);
  for (const auto& [name, datagram] : datagrams) {
    r.send(r.older, datagram);
    EXPECT_EQ(drain(r.radio), std::vector<std::string>{}) << name;
  }
  // The older client starts again: it owns the radio, and what it sends goes through.
  const auto older_keyed = client_packet(0x01, 20);
  r.send(r.older, start);
  r.send(r.older, older_keyed);
  EXPECT_EQ(drain(r.radio), (std::vector<std::string>{start, older_keyed}));
  r.send(r.newer, stop);
  EXPECT_EQ(drain(r.radio), std::vector<std::string>{}) << "the newer session has lost it in turn";
  r.end(r.newer);
  r.end(r.older);
  EXPECT_EQ(drain(r.radio), (std::vector<std::string>{unkeyed_after(older_keyed), stop}));
}

// The newer session stops its stream or ends: its claim is gone, but the older session lost
// the radio all the same. Its keyed data must not key the radio again, and its end sends
// neither its old registers nor a Stop.
TEST(PassthroughTakeover, TheDisplacedSessionStaysOutAfterTheNewerOneGoes) {
  const auto start = p1_control(0x01), stop = p1_control(0x00);
  struct Case {
    const char* name;
    const char* address;
    bool newer_ends;  // or sends a Stop
  };
  for (const Case c : {Case{"the newer session stops", "127.0.14.51", false},
                       Case{"the newer session ends", "127.0.14.52", true}}) {
    SCOPED_TRACE(c.name);
    SharedRadio r(c.address);
    r.send(r.older, start);
    r.send(r.older, client_packet(0x01, 1));
    r.send(r.newer, start);
    r.send(r.newer, client_packet(0x00, 100));
    if (c.newer_ends)
      r.end(r.newer);
    else
      r.send(r.newer, stop);
    drain(r.radio);
    r.send(r.older, client_packet(0x01, 2));
    r.send(r.older, stop);
    EXPECT_EQ(drain(r.radio), std::vector<std::string>{}) << "the older session keys nothing";
    r.end(r.older);
    EXPECT_EQ(drain(r.radio), std::vector<std::string>{}) << "and its end sends nothing";
    r.end(r.newer);
  }
}

// A session whose "connect:" moves to another radio leaves the first as its end would have:
// unkeyed with the client's registers and stopped, unless another session owns it now.
TEST(PassthroughConnect, MovingToAnotherRadioUndoesTheFirst) {
  const auto start = p1_control(0x01), stop = p1_control(0x00);
  const auto keyed = client_packet(0x01, 9);
  struct Case {
    const char* name;
    const char* first;
    bool taken_by_another;
    std::vector<std::string> first_at_switch;
  };
  const Case cases[] = {
      {"started and keyed", "127.0.14.53", false, {unkeyed_after(keyed), stop}},
      {"another session owns the first radio", "127.0.14.55", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedRadio r(c.first);
    asio::ip::udp::socket second(r.f.io, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.14.54"), 0));
    r.send(r.older, start);
    r.send(r.older, keyed);
    if (c.taken_by_another) r.send(r.newer, start);
    drain(r.radio);
    // No relay reads the first socket (none was started here): the connect replaces it.
    r.f.run(relay::handle_control_text(r.older, fmt::format("connect:127.0.14.54:{}", second.local_endpoint().port())));
    EXPECT_EQ(drain(r.radio), c.first_at_switch);
    const auto second_keyed = client_packet(0x01, 500);
    r.send(r.older, start);
    r.send(r.older, second_keyed);
    EXPECT_EQ(drain(second), (std::vector<std::string>{start, second_keyed}));
    r.end(r.older);
    EXPECT_EQ(drain(second), (std::vector<std::string>{unkeyed_after(second_keyed), stop}));
    EXPECT_EQ(drain(r.radio), std::vector<std::string>{}) << "the first radio was undone once, at the switch";
    r.end(r.newer);
  }
}

// ---- the relay's end -----------------------------------------------------------------------

enum class CloseAt { before_start, with_start, while_waiting };

// A relay from a silent radio (so it sends nothing) to a channel of a peer that never
// connects, closed at `at`: true when its socket is let go within two seconds.
asio::awaitable<bool> relay_ends_on_close(CloseAt at, std::string radio_address) {
  auto executor = co_await asio::this_coro::executor;
  Session session = std::make_shared<PeerSession>(executor, base::default_clock());
  asio::ip::udp::socket radio(executor, asio::ip::udp::endpoint(asio::ip::make_address_v4(radio_address), 0));
  auto socket = std::make_shared<asio::ip::udp::socket>(relay::relay_executor());
  socket->open(asio::ip::udp::v4());
  socket->connect(radio.local_endpoint());
  auto pc = webrtc::PeerConnection::create(executor, {});
  auto media = pc->create_data_channel("corvat-media");
  if (!media) co_return false;
  std::weak_ptr<asio::ip::udp::socket> held = socket;
  auto close = [&] { asio::co_spawn(executor, relay::release_session(session), asio::detached); };
  if (at == CloseAt::before_start) co_await relay::release_session(session);
  if (at == CloseAt::with_start) close();  // runs on the other thread while the relay starts
  relay::start_relay(std::make_shared<RadioLink>(std::move(socket)), *media, session);
  if (at == CloseAt::while_waiting) {
    // Behind the relay's start on its thread: by then it waits on the socket.
    std::promise<void> started;
    relay::run_on_relay_thread([&started] { started.set_value(); });
    started.get_future().wait();
    close();
  }
  for (int i = 0; i < 400 && !held.expired(); ++i) {
    asio::steady_timer poll(executor, 5ms);
    co_await poll.async_wait(asio::use_awaitable);
  }
  co_return held.expired();
}

TEST(PassthroughRelay, EndsWhenTheSessionClosesWhateverTheMoment) {
  // A close that falls between the relay's look at the session and its wait on the socket
  // must not leave it waiting for a radio that has gone quiet.
  struct Case {
    CloseAt at;
    int rounds;
  };
  for (const Case& c : {Case{CloseAt::before_start, 1}, Case{CloseAt::with_start, 100}}) {
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE(fmt::format("close {} round {}", static_cast<int>(c.at), round));
      base::log::Capture capture("corvat_proxy::relay=info");
      ASSERT_TRUE(testing::run_awaitable(relay_ends_on_close(c.at, "127.0.14.3"), 2));
      EXPECT_EQ(capture.count("UDP→DataChannel loop cancelled (session closed)") +
                    capture.count("UDP→DataChannel loop cancelled (DataChannel closed)"),
                1u);
      EXPECT_EQ(capture.count("UDP→DataChannel relay loop ended"), 1u);
    }
  }
  // A close while it waits wakes the wait itself.
  base::log::Capture capture("corvat_proxy::relay=info");
  ASSERT_TRUE(testing::run_awaitable(relay_ends_on_close(CloseAt::while_waiting, "127.0.14.3"), 2));
  EXPECT_TRUE(capture.contains("UDP→DataChannel loop cancelled (DataChannel closed)"));
}

// ---- keepalive watchdog and release --------------------------------------------------------

TEST(KeepaliveWatchdog, ASilentClientGoesBetween30And35Seconds) {
  Fixture f;
  base::log::Capture capture("corvat_proxy::relay=info");
  relay::start_session_watchdog(f.session);
  relay::start_session_watchdog(f.session);  // one watchdog per session
  f.clock.advance(2s);
  f.session->last_keepalive_ms.store(relay::now_ms(f.clock));
  f.clock.advance(32s);  // 34 s: 32 s idle, but the checks are at 30 s (28 s idle) and 35 s
  EXPECT_FALSE(f.session->closed.load());
  f.clock.advance(1s);
  EXPECT_TRUE(f.session->closed.load());
  EXPECT_EQ(capture.count("session keepalive timeout (33000 ms idle, threshold 30000 ms) — tearing down to free "
                          "Radio + UDP socket"),
            1u);
  f.clock.advance(60s);
  EXPECT_EQ(capture.count("session keepalive timeout"), 1u);
}

TEST(KeepaliveWatchdog, APingEveryTenSecondsKeepsTheSession) {
  Fixture f;
  relay::start_session_watchdog(f.session);
  webrtc::DataChannel unused(nullptr);
  for (int i = 0; i < 12; ++i) {
    f.clock.advance(10s);
    f.run(relay::on_control_message(f.session, unused, webrtc::Message::text("ping")));
  }
  EXPECT_FALSE(f.session->closed.load());
  f.clock.advance(30s);
  EXPECT_TRUE(f.session->closed.load());
}

TEST(Release, TheDspSessionsHookLeaseIsReleasedOnceAfterItsShutdown) {
  testing::TempDir dir;
  const auto runs = dir / "runs";
  HookLease lease;
  lease.id = "rel-1";
  lease.env = hooks::radio_env(lease.id, std::nullopt, "hermes");
  lease.post_disconnect = "echo post >> " + runs.string();
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto session = std::make_shared<PeerSession>(ex, base::default_clock());
    auto held = co_await hooks::acquire_lease(lease);
    EXPECT_TRUE(held);
    session->dsp.emplace();
    session->dsp->label = "rel-1";
    session->dsp->hook_lease = std::move(*held);
    // Both channels close one after the other.
    co_await relay::release_session(session);
    co_await relay::release_session(session);
    EXPECT_TRUE(session->closed.load());
    EXPECT_FALSE(session->dsp);
  }());
  std::ifstream in(runs);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "post\n");
}

}  // namespace
}  // namespace corvat::proxy::relay_test
