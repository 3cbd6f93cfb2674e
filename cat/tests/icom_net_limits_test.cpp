// The Icom network session's long limits on a manual clock, over in-process sockets: the 8 s
// login and status limits, the 60 s token renewal, the busy radio's warning and the audio
// stream's receive-rate line; and one real-time run of the 8 s limit over UDP.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/cat/icom_net_client.hpp"
#include "corvat/cat/icom_net_link.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/icom_net_sim.hpp"
#include "icom_net_fake_socket.hpp"

namespace corvat::cat::icom_net::icom_net_limits_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::IcomNetControlModel;
using testing::IcomNetSimConfig;
using TimePoint = base::Clock::time_point;

// Never reached: the sockets are in-process.
const asio::ip::address_v4 radio_address = asio::ip::make_address_v4("127.26.2.1");

bool is_request(const Bytes& d, std::size_t size, std::uint8_t code) {
  return d.size() == size && PacketHeader::read(d).type == 0 && d[21] == code;
}

std::uint16_t inner_seq(const Bytes& d) { return proto::get_u16be(d, 22); }

// A session's three sockets on a manual clock, the radio's control port played in-process.
struct Session : ::testing::Test {
  asio::io_context io;
  base::ManualClock clock{io};
  test::FakeNetwork net{3};
  std::vector<std::pair<Bytes, TimePoint>> seen;  // what reached the control port, and when
  std::function<void(const Bytes&)> also;          // told of each control datagram as well
  std::optional<IcomNetControlModel> model;
  std::optional<testing::Spawned<void>> radio;

  void play_control(IcomNetSimConfig config) {
    model.emplace(std::move(config));
    radio.emplace(io, test::serve(net.radio(2), *model, clock, [this](const Bytes& d, TimePoint at) {
      seen.emplace_back(d, at);
      if (also) also(d);
    }));
  }

  asio::awaitable<NetResult<IcomNetClient>> connect() {
    std::string user = "u";
    std::string password = "p";
    auto sockets = net.factory();
    co_return co_await IcomNetClient::connect(radio_address, 50001, std::move(user), std::move(password), clock,
                                              std::move(sockets));
  }

  // The task's result must be default-constructible.
  asio::awaitable<std::optional<NetResult<IcomNetClient>>> connect_kept() { co_return co_await connect(); }
  NetResult<IcomNetClient> connect_now() {
    return std::move(*testing::run_with<std::optional<NetResult<IcomNetClient>>>(clock, io, connect_kept()));
  }

  std::optional<TimePoint> sent_at(std::size_t size, std::uint8_t code) const {
    for (const auto& [d, at] : seen)
      if (is_request(d, size, code)) return at;
    return std::nullopt;
  }
  std::uint16_t last_type() const { return seen.empty() ? 0xFFFF : PacketHeader::read(seen.back().first).type; }
};

TEST_F(Session, OpeningLimitsRunEightSeconds) {
  struct Case {
    const char* name;
    IcomNetSimConfig config;
    std::size_t from_size;  // the request the limit runs from
    std::uint8_t from_code;
    std::string error;
  };
  const Case cases[] = {
      {"no login reply", {.user = "u", .password = "p", .answer_login = false}, 128, 0, "no login response"},
      {"no status", {.user = "u", .password = "p", .answer_confirm = false}, 64, 2, "no stream status"},
  };
  for (const Case& c : cases) {
    seen.clear();
    net = test::FakeNetwork(3);
    play_control(c.config);
    const auto result = connect_now();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.error) << c.name;
    EXPECT_EQ(result.error().code, std::errc::timed_out) << c.name;
    const auto from = sent_at(c.from_size, c.from_code);
    ASSERT_TRUE(from) << c.name;
    EXPECT_GE(clock.now() - *from, 8s) << c.name;
    EXPECT_LT(clock.now() - *from, 8s + 100ms) << c.name;
    EXPECT_EQ(last_type(), 5) << c.name;  // the radio is told with a Disconnect
    radio.reset();
  }
}

TEST_F(Session, BusyRadioIsReportedAndJoined) {
  base::log::Capture capture("trace");
  play_control({.user = "u", .password = "p", .radio_name = "IC-9700", .in_use_by = "other-op"});
  const auto result = connect_now();
  EXPECT_TRUE(result) << (result ? "" : result.error().text());
  EXPECT_TRUE(capture.contains("Icom-net: radio 'IC-9700' is in use by 'other-op' — connecting anyway"));
}

TEST_F(Session, KeeperRenewsTheTokenEverySixtySeconds) {
  play_control({.user = "u", .password = "p"});
  base::StopFlag stop;
  std::vector<Bytes> renewals;
  also = [&](const Bytes& d) {
    if (!is_request(d, 64, 5)) return;
    renewals.push_back(d);
    if (renewals.size() == 2) stop.stop();
  };
  TimePoint started;
  testing::run_with<void>(clock, io, [&]() -> asio::awaitable<void> {
    auto client = co_await connect();
    if (!client) {
      ADD_FAILURE() << client.error().text();
      co_return;
    }
    started = clock.now();
    co_await ControlStream::run(std::move(client->control), stop);
  }());
  ASSERT_EQ(renewals.size(), 2u);
  std::vector<TimePoint> at;
  for (const auto& [d, when] : seen)
    if (is_request(d, 64, 5)) at.push_back(when);
  EXPECT_EQ(at[0] - started, 60s);
  EXPECT_EQ(at[1] - started, 120s);
  EXPECT_EQ(inner_seq(renewals[0]), 0x33);
  EXPECT_EQ(inner_seq(renewals[1]), 0x34);
  EXPECT_EQ(proto::get_u32le(renewals[0], 28), IcomNetControlModel::token);
  // The radio answered every ping, so the keeper ran on until the stop: token removal with the
  // current inner sequence, then Disconnect.
  ASSERT_GE(seen.size(), 2u);
  const auto& removal = seen[seen.size() - 2].first;
  EXPECT_TRUE(is_request(removal, 64, 1));
  EXPECT_EQ(inner_seq(removal), 0x35);
  EXPECT_EQ(last_type(), 5);
}

// The radio's audio: a packet of 960 samples every 20 ms once the handshake is done, then
// `quiet` without audio, then Disconnect.
asio::awaitable<void> play_audio(test::FakeRadio& radio, base::Clock& clock, const bool& ready, int packets,
                                 base::Clock::duration quiet = {}) {
  while (!ready) co_await clock.sleep_for(1ms);
  for (int i = 0; i < packets; ++i) {
    auto packet = proto::write_header(24 + 1920, PacketType::Data, static_cast<std::uint16_t>(i + 1),
                                      IcomNetControlModel::radio_id, 40001);
    radio.send(std::move(packet));
    co_await clock.sleep_for(20ms);
  }
  co_await clock.sleep_for(quiet);
  auto bye = proto::write_header(16, PacketType::Disconnect, 0, IcomNetControlModel::radio_id, 40001);
  radio.send(std::move(bye));
}

asio::awaitable<void> run_audio(test::FakeNetwork& net, base::Clock& clock, SessionEnd end = base::StopFlag{}) {
  const auto executor = co_await asio::this_coro::executor;
  std::error_code ec;
  auto socket = net.make(executor, ec);
  auto stream = IcomStream::over(std::move(socket), clock);
  if (!stream) co_return;
  (void)stream->connect(radio_address, 50003);
  auto rx = base::channel<AudioBlock>(IcomAudio::queue_capacity);
  auto tx = base::channel<AudioBlock>(IcomAudio::queue_capacity);
  std::string label = "Icom-net";
  co_await IcomAudio::run(std::move(*stream), std::move(rx.first), std::move(tx.second), std::move(end), 48000,
                          std::move(label));
}

TEST(IcomNetAudioRate, ReceiveRateIsLoggedOncePerSecond) {
  asio::io_context io;
  base::ManualClock clock(io);
  test::FakeNetwork net(1);
  IcomNetControlModel handshake({});  // answers the handshake and pings
  bool ready = false;
  base::log::Capture capture("info");
  testing::Spawned<void> radio(io, test::serve(net.radio(0), handshake, clock, [&](const Bytes& d, TimePoint) {
                                 if (PacketHeader::read(d).type == static_cast<std::uint16_t>(PacketType::AreYouReady))
                                   ready = true;
                               }));
  testing::Spawned<void> audio(io, play_audio(net.radio(0), clock, ready, 110));
  testing::run_with<void>(clock, io, run_audio(net, clock));
  EXPECT_TRUE(audio.done());
  // The first window starts at the handshake; the second holds exactly 50 packets.
  EXPECT_TRUE(capture.contains("Icom-net: RX audio rate ≈ 48000 samples/s (48000 in 1.00s)"));
  EXPECT_TRUE(capture.contains("Icom-net: audio radio disconnected"));
}

// The handshake model, deaf to pings when `deaf` (a radio gone quiet altogether).
struct PingDeaf {
  IcomNetControlModel& model;
  bool deaf;
  std::vector<Bytes> answer(const Bytes& d) {
    if (deaf && PacketHeader::read(d).type == static_cast<std::uint16_t>(PacketType::Ping)) return {};
    return model.answer(d);
  }
};

// Receive audio that stops on a link that still answers is told once, 3 s after the last
// packet, however long it stays away; a radio that answers nothing is the control stream's.
TEST(IcomNetAudioSilence, AudioMissingOnALiveLinkIsToldOnce) {
  struct Case {
    const char* name;
    int packets;
    bool deaf;
    std::vector<std::uint32_t> told;
  };
  const Case cases[] = {
      {"audio throughout", 450, false, {}},
      {"pings only", 10, false, {3}},
      {"nothing at all", 10, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    base::ManualClock clock(io);
    test::FakeNetwork net(1);
    IcomNetControlModel handshake({});
    PingDeaf radio_model{handshake, c.deaf};
    bool ready = false;
    base::log::Capture capture("warn");
    auto [events_tx, events_rx] = base::broadcast<CatEvent>(8);
    const SessionEnd end(base::StopFlag{});
    end.report_to(events_tx);
    testing::Spawned<void> radio(io, test::serve(net.radio(0), radio_model, clock, [&](const Bytes& d, TimePoint) {
                                   if (PacketHeader::read(d).type == static_cast<std::uint16_t>(PacketType::AreYouReady))
                                     ready = true;
                                 }));
    // 9 s in all: the quiet stretch is long enough to be told twice if it were told per limit.
    const auto quiet = 9s - c.packets * 20ms;
    testing::Spawned<void> audio(io, play_audio(net.radio(0), clock, ready, c.packets, quiet));
    testing::run_with<void>(clock, io, run_audio(net, clock, end));
    std::vector<std::uint32_t> told;
    for (auto e = events_rx.try_recv(); e; e = events_rx.try_recv())
      if (auto* silent = std::get_if<CatEvent::AudioSilent>(&e->value)) told.push_back(silent->seconds);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(capture.count("no receive audio from the radio for 3 s although the link is up"), c.told.size());
    EXPECT_EQ(end.cause(), "radio disconnected");
  }
}

TEST(IcomNetLimitsRealTime, NoLoginResponseAfterEightSeconds) {
  testing::IcomNetSim sim({.address = "127.26.2.2", .user = "u", .password = "p", .answer_login = false});
  const auto started = std::chrono::steady_clock::now();
  const auto error = testing::run_awaitable([&]() -> asio::awaitable<std::string> {
    const auto address = asio::ip::make_address_v4(sim.address());
    std::string user = "u";
    std::string password = "p";
    auto client = co_await IcomNetClient::connect(address, sim.control_port(), std::move(user), std::move(password));
    co_return client ? std::string() : client.error().text();
  }());
  EXPECT_EQ(error, "no login response");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 12s);
}

}  // namespace
}  // namespace corvat::cat::icom_net::icom_net_limits_test
