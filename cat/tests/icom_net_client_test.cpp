/*
 * Runs the Icom network client against a simulated radio on loopback addresses, in real time, and
 * checks both what the client reports and what the radio recorded. The tests climb in layers: the
 * connect exchange, then the control stream's keeper, then a whole transceiver opened through
 * `open_icom_net`. The simulator's packet types and requests are the main evidence, so checks on
 * the closing packets come after a short pause that lets the last datagrams arrive. A session
 * should close the same way whatever ended it: token removal first, then Disconnect (type 5).
 */
#include "corvat/cat/icom_net_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/cat/icom_net_open.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/icom_net_sim.hpp"
#include "icom_net_peer.hpp"

namespace corvat::cat::icom_net::icom_net_client_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::pause;

// Passes no clock or socket factory, so the client runs on its defaults: real time and real UDP
// sockets. Tests that need a manual clock must call `connect` with both.
asio::awaitable<NetResult<IcomNetClient>> connect_to(const testing::IcomNetSim& sim, const char* user,
                                                     const char* password) {
  co_return co_await IcomNetClient::connect(asio::ip::make_address_v4(sim.address()), sim.control_port(), user,
                                            password);
}

// The inner sequence is big-endian at bytes 22 and 23, unlike the little-endian token at 28, so
// the datagram must hold at least 24 bytes.
std::uint16_t inner_seq(const Bytes& d) { return proto::get_u16be(d, 22); }

TEST(IcomNetClient, ConnectsThroughLoginTokenAndStreamRequest) {
  testing::IcomNetSim sim({.address = "127.26.1.1", .user = "bob", .password = "s3cret", .radio_name = "IC-705",
                           .civ_addr = 0xA4, .civ_port = 50102, .audio_port = 50103});
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto client = co_await connect_to(sim, "bob", "s3cret");
    // The gtest ASSERT macros leave with a plain `return`, which a coroutine can't contain. A
    // failure that must stop the test is therefore written as ADD_FAILURE and `co_return`.
    if (!client) {
      ADD_FAILURE() << client.error().text();
      co_return;
    }
    EXPECT_EQ(client->radio.name, "IC-705");
    EXPECT_EQ(client->radio.civ_addr, 0xA4);
    EXPECT_EQ(client->civ_port, 50102);
    EXPECT_EQ(client->audio_port, 50103);
    EXPECT_EQ(client->control.token, testing::IcomNetSim::token);
    EXPECT_EQ(client->control.connection_class, "LAN");
    // The next unused value: login, confirmation and stream request took 0x30, 0x31 and 0x32.
    EXPECT_EQ(client->control.inner_seq, 0x33);
    EXPECT_EQ(client->control.token_request_id & 1, 1);

    const auto requests = sim.requests();
    std::vector<Bytes> control;
    // The request code sits at byte 21, so a datagram needs 22 bytes to have one. Bare 16-byte
    // headers drop out here, which makes the fixed indexes below line up with the login order.
    for (const auto& r : requests)
      if (r.size() > 21) control.push_back(r);
    if (control.size() < 3) {
      ADD_FAILURE() << "expected login, confirmation and stream request";
      co_return;
    }
    const auto& login = control[0];
    const auto& confirm = control[1];
    const auto& request = control[2];
    EXPECT_EQ(login.size(), 128u);
    EXPECT_EQ(inner_seq(login), 0x30);
    EXPECT_EQ(confirm.size(), 64u);
    // Code 2 at byte 21 marks the token confirmation; the same 64-byte size also serves for
    // removal (1) and renewal (5).
    EXPECT_EQ(confirm[21], 2);
    EXPECT_EQ(inner_seq(confirm), 0x31);
    EXPECT_EQ(proto::get_u32le(confirm, 28), testing::IcomNetSim::token);
    EXPECT_EQ(request.size(), 144u);
    EXPECT_EQ(inner_seq(request), 0x32);
    // Identity by MAC (common_cap 0x8010), TX wanted and offered.
    EXPECT_EQ(request[39], 0x10);
    EXPECT_EQ(request[40], 0x80);
    EXPECT_EQ(request[113], 1);
    EXPECT_EQ(request[115], 4);
    // The request tells the radio which local ports to use for CI-V and audio, so both are
    // compared with the client's open streams and not with constants.
    EXPECT_EQ(proto::get_u16be(request, 126), client->civ.local_port());
    EXPECT_EQ(proto::get_u16be(request, 130), client->audio.local_port());
    // Tracked control packets count up from 1.
    EXPECT_EQ(PacketHeader::read(login).seq, 1);
  }());
}

TEST(IcomNetClient, RadioWithoutTransmitAudioGetsReceiveOnlyRequest) {
  // Two settings shape this request: a `common_cap` other than 0x8010 moves the identity from MAC
  // to GUID, and `tx_sample_caps` turns the transmit fields to zero.
  testing::IcomNetSim sim({.address = "127.26.1.2", .user = "u", .password = "p", .common_cap = 0x1234,
                           .tx_sample_caps = 1});
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto client = co_await connect_to(sim, "u", "p");
    EXPECT_TRUE(client.has_value());
    const auto requests = sim.requests();
    // Size alone picks out the stream request: a login has 128 bytes and the token requests have
    // 64.
    const auto request = std::find_if(requests.begin(), requests.end(), [](auto& r) { return r.size() == 144; });
    if (request == requests.end()) {
      ADD_FAILURE() << "no stream request";
      co_return;
    }
    EXPECT_EQ((*request)[113], 0);
    EXPECT_EQ((*request)[115], 0);
    EXPECT_EQ(proto::get_u32le(*request, 120), 0u);
    EXPECT_EQ((*request)[32], 0x30);  // identity by GUID
  }());
}

TEST(IcomNetClient, FailuresEndWithDisconnect) {
  struct Case {
    const char* name;
    testing::IcomNetSimConfig config;
    const char* password;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused login", {.address = "127.26.1.3", .user = "u", .password = "right"}, "wrong",
       "invalid username/password"},
      {"status first", {.address = "127.26.1.4", .user = "u", .password = "p", .status_before_caps = true}, "p",
       "status before capabilities"},
  };
  for (const auto& c : cases) {
    testing::IcomNetSim sim(c.config);
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto client = co_await connect_to(sim, "u", c.password);
      EXPECT_FALSE(client.has_value()) << c.name;
      if (!client) {
        EXPECT_EQ(client.error().text(), c.error) << c.name;
      }
      // `connect` can return before the simulator has read the closing packet, so the record is
      // taken only after a pause.
      co_await pause(50ms);
      const auto types = sim.types();
      EXPECT_FALSE(types.empty());
      if (!types.empty()) {
        EXPECT_EQ(types.back(), 5) << c.name;  // the radio is told at once
      }
    }());
  }
}

// The two lists don't run in step: `types` ends with the Disconnect, while `requests` ends with
// the token removal sent before it. An index into one has no meaning in the other.
struct Kept {
  std::vector<std::uint16_t> types;
  std::vector<Bytes> requests;
};

// Connects, runs the keeper until it ends, and returns what the radio saw.
template <class During>
Kept keep(testing::IcomNetSim& sim, SessionEnd end, During during) {
  const auto& stop = end.stop_flag();
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto client = co_await connect_to(sim, "u", "p");
    if (!client) {
      ADD_FAILURE() << client.error().text();
      co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    // The downcast is unchecked and holds only because the test coroutine runs on an `io_context`.
    // Only the control stream moves into the keeper; `client` still owns the CI-V and audio
    // streams until this coroutine ends.
    testing::Spawned<void> keeper(static_cast<asio::io_context&>(executor.context()),
                                  ControlStream::run(std::move(client->control), end));
    co_await during();
    // Waits at least 8 s (800 pauses of 10 ms) before giving up, which leaves room for the 5 s
    // silence limit.
    for (int i = 0; i < 800 && !keeper.done(); ++i) co_await pause(10ms);
    EXPECT_TRUE(keeper.done());
    // Holds even when the test never raised the flag: a keeper that ends by itself, on a refused
    // token or a silent radio, must raise it for the rest of the session.
    EXPECT_TRUE(stop.is_stopped());
    co_await pause(30ms);
  }());
  return {sim.types(), sim.requests()};
}

void expect_removal_then_disconnect(const Kept& kept) {
  ASSERT_GE(kept.types.size(), 2u);
  EXPECT_EQ(kept.types.back(), 5);
  const auto& removal = kept.requests.back();
  ASSERT_EQ(removal.size(), 64u);
  EXPECT_EQ(removal[21], 1);
  // Fits only sessions shorter than the 60 s token renewal, since each renewal uses up a value;
  // after two of them the removal would carry 0x35.
  EXPECT_EQ(inner_seq(removal), 0x33);  // the current value, not advanced
}

TEST(IcomNetKeeper, StopRaisedBeforeTheKeeperWaitsStillEndsIt) {
  testing::IcomNetSim sim({.address = "127.26.1.5", .user = "u", .password = "p"});
  base::StopFlag stop;
  // `connect` never sees this flag, so the login still completes and the keeper starts with the
  // stop already raised.
  stop.stop();
  expect_removal_then_disconnect(keep(sim, stop, []() -> asio::awaitable<void> { co_return; }));
}

TEST(IcomNetKeeper, ReleasingEndsWithTokenRemovalAndDisconnect) {
  testing::IcomNetSim sim({.address = "127.26.1.6", .user = "u", .password = "p"});
  base::StopFlag stop;
  // Copies of the flag and of `SessionEnd` share their state. That is why `stop.stop()` reaches
  // the keeper, and why `end.cause()` can be read here after `keep` took its own copy.
  const SessionEnd end(stop);
  const auto kept = keep(sim, end, [&]() -> asio::awaitable<void> {
    co_await pause(700ms);  // pings and idles flow meanwhile
    stop.stop();
  });
  expect_removal_then_disconnect(kept);
  EXPECT_NE(std::count(kept.types.begin(), kept.types.end(), 7), 0);
  EXPECT_EQ(end.cause(), std::nullopt);  // released, not lost
}

TEST(IcomNetKeeper, RefusedTokenEndsTheSession) {
  testing::IcomNetSim sim({.address = "127.26.1.7", .user = "u", .password = "p"});
  base::StopFlag stop;
  const SessionEnd end(stop);
  expect_removal_then_disconnect(keep(sim, end, [&]() -> asio::awaitable<void> {
    co_await pause(100ms);
    // A hand-made 64-byte reply: length at 0, sequence at 6, the radio's id as sender at 8. The
    // 0xFFFFFFFF at 48 is what the keeper takes as a refusal.
    Bytes refused(64, 0);
    proto::put_u32le(refused, 0, 64);
    proto::put_u32le(refused, 8, testing::IcomNetSim::radio_id);
    proto::put_u16le(refused, 6, 50);
    proto::put_u32le(refused, 48, 0xFFFFFFFF);
    sim.send(refused);
  }));
  EXPECT_EQ(end.cause(), "token renewal rejected — session expired");
}

TEST(IcomNetKeeper, SilentRadioEndsTheSessionInRealTime) {
  testing::IcomNetSim sim({.address = "127.26.1.8", .user = "u", .password = "p"});
  base::StopFlag stop;
  const SessionEnd end(stop);
  // Taken before the connect, so the measured time includes the login and the pauses, and only a
  // lower bound can be checked.
  const auto started = std::chrono::steady_clock::now();
  expect_removal_then_disconnect(keep(sim, end, [&]() -> asio::awaitable<void> {
    sim.go_silent();
    co_return;
  }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, ControlStream::silence_limit);
  EXPECT_EQ(end.cause(), "radio silent for 5 s");
}

// After the transceiver let go of the session: the radio saw the token removal, then Disconnect.
void expect_released(const testing::IcomNetSim& sim) {
  const auto types = sim.types();
  const auto requests = sim.requests();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), 5);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().size(), 64u);
  EXPECT_EQ(requests.back()[21], 1);
}

TEST(IcomNetOpen, HandsTheLinkToTheBuilderAndReleasingEndsTheSession) {
  testing::IcomNetSim sim({.address = "127.26.1.9", .user = "u", .password = "p", .civ_addr = 0x94});
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    // Lives outside the builder so that the link, and the session it holds, outlast the builder
    // call. It also shows that the builder ran, since the null `rig` can't.
    std::optional<IcomNetLink> kept;
    config::NetCfg net{" 127.26.1.9 ", sim.control_port(), "u", "p"};  // blanks around a literal address
    auto rig = co_await open_icom_net(net, [&](IcomNetLink link) -> std::shared_ptr<Transceiver> {
      kept.emplace(std::move(link));
      return nullptr;
    });
    EXPECT_EQ(rig, nullptr);
    if (!kept) {
      ADD_FAILURE() << "the builder was not called";
      co_return;
    }
    EXPECT_EQ(kept->civ.radio_address(), 0x94);
    EXPECT_EQ(kept->audio.sample_rate, 48000u);
    co_await pause(100ms);
    kept.reset();  // the transceiver lets go of the session
    co_await pause(150ms);
    expect_released(sim);
  }());
}

// The default builder: the Icom stock driver with the network model's record, holding the
// session and the network audio.
TEST(IcomNetOpen, CivAndAudioRunEndToEndThroughTheStockDriver) {
  testing::IcomNetSim sim({.address = "127.26.1.11", .user = "u", .password = "p", .civ_addr = 0x94,
                           .frequency = 7'074'000, .audio_sample = 0x1000});
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    config::NetCfg net{"127.26.1.11", sim.control_port(), "u", "p"};
    auto rig = co_await open_icom_net(net);
    if (!rig) {
      ADD_FAILURE() << "no transceiver";
      co_return;
    }
    // Compares addresses: the driver must use this very record, not an equal copy.
    EXPECT_EQ(&rig->capabilities(), &capabilities::icom_net);
    EXPECT_EQ(rig->capabilities().name, "Icom (LAN/WLAN)");
    // CI-V out as one data packet per frame, the reply back through the link's pipe.
    const auto hz = co_await rig->read_frequency();
    EXPECT_TRUE(hz.has_value());
    if (hz) {
      EXPECT_EQ(*hz, 7'074'000u);
    }
    const auto frames = sim.civ_frames();
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) {
      // CI-V frame: two FE as preamble, 94 the radio, E0 the controller, 03 read frequency, FD the
      // end.
      EXPECT_EQ(frames[0], (Bytes{0xFE, 0xFE, 0x94, 0xE0, 0x03, 0xFD}));
    }

    auto audio = rig->take_network_audio();
    if (!audio) {
      ADD_FAILURE() << "no network audio";
      co_return;
    }
    EXPECT_EQ(audio->sample_rate, 48000u);
    EXPECT_EQ(audio->rx_channels, 1);
    EXPECT_EQ(audio->tx_channels, 1);
    EXPECT_FALSE(rig->take_network_audio().has_value());  // handed over once
    // Receive audio: one block per radio packet, each sample its value / 32768.
    auto block = co_await audio->rx.recv_for(2s);
    EXPECT_TRUE(block.has_value());
    if (block) {
      // 960 samples are 20 ms at 48000 per second; the constant sample 0x1000 is 4096, and 4096 /
      // 32768 gives 0.125.
      EXPECT_EQ(block->size(), 960u);
      EXPECT_FLOAT_EQ(block->front(), 0x1000 / 32768.0F);
    }
    // Transmit audio: 20 ms at 0.5 leaves as pieces of 1364 and 556 PCM bytes.
    std::vector<float> tone(960, 0.5F);
    const auto sent = co_await audio->tx.send(std::move(tone));
    EXPECT_TRUE(sent.has_value());
    for (int i = 0; i < 100 && sim.tx_audio().size() < 2; ++i) co_await pause(10ms);
    const auto tx = sim.tx_audio();
    EXPECT_EQ(tx.size(), 2u);
    if (tx.size() == 2) {
      // 960 samples of two bytes make 1920 PCM bytes, split 1364 + 556. Each piece has a 24-byte
      // header, hence 1388 and 580, with the first sample at byte 24: 0.5 becomes 0x4000, low byte
      // first.
      EXPECT_EQ(tx[0].size(), 1388u);
      EXPECT_EQ(tx[1].size(), 580u);
      EXPECT_EQ(tx[0][24], 0x00);
      EXPECT_EQ(tx[0][25], 0x40);
    }
    // `audio` is still held at this point, so the session's life hangs on the driver and not on
    // the audio channels.
    rig.reset();  // the driver held the session: letting go of it ends the session
    co_await pause(150ms);
    expect_released(sim);
  }());
}

// A radio that goes away mid-session (its ports closed): the driver's link is lost with the
// network's cause (not the pipe's end behind it), and its requests then fail.
TEST(IcomNetOpen, AStoppedRadioIsReportedAsALostLinkWithItsCause) {
  // Optional so that the radio can be destroyed while the coroutine is still using the rig.
  std::optional<testing::IcomNetSim> sim;
  sim.emplace(testing::IcomNetSimConfig{.address = "127.26.1.12", .user = "u", .password = "p", .civ_addr = 0x94});
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    config::NetCfg net{"127.26.1.12", sim->control_port(), "u", "p"};
    auto rig = co_await open_icom_net(net);
    if (!rig) {
      ADD_FAILURE() << "no transceiver";
      co_return;
    }
    auto awaited = co_await rig->read_frequency();
    EXPECT_TRUE(awaited);
    EXPECT_EQ(rig->link_loss().cause(), std::nullopt);
    sim.reset();
    const auto link = rig->link_loss();
    // A closed UDP port shows up only as an error after something is sent to it, so the loss takes
    // a moment to appear; the loop allows about 3 s.
    for (int i = 0; i < 300 && !link.cause(); ++i) co_await pause(10ms);
    const auto cause = link.cause().value_or("none");
    // Only the end of the text is compared, leaving the words before it open.
    EXPECT_TRUE(cause.ends_with("socket error: Connection refused")) << cause;
    const auto after = co_await rig->read_frequency();
    EXPECT_FALSE(after.has_value());
  }());
}

}  // namespace
}  // namespace corvat::cat::icom_net::icom_net_client_test
