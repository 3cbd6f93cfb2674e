// A relayed offer end to end on the proxy's side: a listener's token, the session the offer
// task opens through the real answerer, and what that session refuses. Our own WebRTC stack
// is the browser, in a private network namespace (browser on v0, proxy on v1).
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <latch>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "cloud_test_rig.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/text.hpp"
#include "signaling/sessions.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::proxy::cloud::cloud_relayed_session_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using webrtc::test::eventually;

TEST(RelayedSession, ListenerCannotTransmitNorLeaveDsp) {
  CORVAT_IN_NETNS("RelayedSession.ListenerCannotTransmitNorLeaveDsp");
  base::log::Capture capture("corvat_proxy=info");
  ASSERT_GE(sodium_init(), 0);
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> hub_public{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> hub_secret{};
  crypto_sign_keypair(hub_public.data(), hub_secret.data());
  identity::PublicKey hub_key{};
  std::ranges::copy(hub_public, hub_key.begin());
  const std::string proxy_id = test::test_identity().public_key_hex();

  asio::io_context io;
  testing::Spawned<void> spawned(io, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto env = std::make_shared<Environment>();
    env->answer = test::answer_on(std::string(testing::netns::second_address));
    auto browser = webrtc::PeerConnection::create(ex, webrtc::test::on(testing::netns::first_address));
    auto control = browser->create_data_channel("corvat-control");
    auto media = browser->create_data_channel("corvat-media");
    auto offer_sdp = co_await browser->offer();
    EXPECT_TRUE(control && media && offer_sdp);
    if (!offer_sdp) co_return;

    // The hub's offer with a listener's token.
    SessionClaims claims{.proxy_id = proxy_id, .session_id = "S", .role = "listener", .exp = ~std::uint64_t{0}};
    const std::string signed_form = claims.serialize();
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(signed_form.data()),
                         signed_form.size(), hub_secret.data());
    from_hub::Offer offer{.session_id = "S", .sdp = *offer_sdp, .ice_servers = {},
                          .session_token = SignedSessionToken{claims, base::hex_encode(signature)}};
    auto [tx, rx] = base::channel<ProxyToServer>(outgoing_capacity);
    const std::optional<identity::PublicKey> key = hub_key;
    const auto wall = env->wall_clock;
    auto read_only = admit_offer(offer, AdmissionContext{.proxy_id = proxy_id, .hub_key = key, .wall_clock = wall}, tx);
    EXPECT_EQ(read_only, std::optional(true));
    auto live = LiveSessions::claim(env->live_sessions, offer.session_id);
    co_await handle_offer(offer.session_id, offer.sdp, session_ice_servers(offer.ice_servers), tx, *read_only, env,
                          std::move(live));
    auto reply = rx.try_recv();
    EXPECT_TRUE(reply && std::holds_alternative<to_hub::Answer>(*reply)) << (reply ? encode(*reply) : "nothing");
    if (!reply || !std::holds_alternative<to_hub::Answer>(*reply)) co_return;
    EXPECT_TRUE(browser->set_remote_description(std::get<to_hub::Answer>(*reply).sdp));
    auto awaited = co_await eventually([&] { return control->state() == webrtc::ChannelState::open; });
    EXPECT_TRUE(awaited);
    for (std::string line : {"ptt:on", "mode:passthrough"}) {
      auto message = webrtc::Message::text(line);
      co_await control->send(std::move(message));
    }
    auto awaited_2 = co_await eventually([&] { return capture.contains("listener session: blocked transmit control 'mode'"); });
    EXPECT_TRUE(awaited_2);

    // The browser goes away: the hub hears that the session ended.
    co_await browser->close();
    auto awaited_3 = co_await eventually([&] { return rx.try_recv() == ProxyToServer(to_hub::SessionEnded{"S"}); }, 15s);
    EXPECT_TRUE(awaited_3);

    // The hub hears of the end before the session's teardown has finished. As the server does
    // at shutdown, the session is closed before this io_context goes: its connection's DTLS
    // timer and strand live on the context, and a connection released after it would touch
    // the freed context from whichever thread let go last.
    for (auto& entry : signaling::SESSIONS.take_all())
      if (auto peer = entry.peer.lock()) co_await peer->close();
  });
  while (!spawned.done() && io.run_one() > 0) {
  }
  // What the closes posted (the connection dropped by its owner, its strand's last work) runs
  // here, before the context is destroyed.
  io.restart();
  for (int round = 0; round < 1000 && io.poll() > 0; ++round) {
  }
  ASSERT_TRUE(spawned.done());
  if (spawned.error()) std::rethrow_exception(spawned.error());
  sodium_memzero(hub_secret.data(), hub_secret.size());
  EXPECT_EQ(capture.count("listener session: blocked transmit control 'ptt'"), 1u);
  EXPECT_TRUE(capture.contains("session S: role 'listener' (read_only=true)"));
  // After admission the session's own lines say which hub session they are.
  EXPECT_TRUE(capture.contains("relayed session S: negotiating answer for incoming offer"));
  EXPECT_TRUE(capture.contains("relayed session S: session ended ("));
}

// Relayed sessions run on strands of their own over the runtime: while the uplink that relayed
// them is held on its strand, each still answers its browser's ping.
TEST(RelayedSession, SessionsServeTheirBrowsersWhileTheUplinkIsHeld) {
  CORVAT_IN_NETNS("RelayedSession.SessionsServeTheirBrowsersWhileTheUplinkIsHeld");
  auto hub = testing::HubSim::start({});
  auto env = test::quiet_environment(base::default_clock(), std::make_shared<test::FakeAnswerer>());
  env->answer = test::answer_on(std::string(testing::netns::second_address));
  UplinkSettings settings{.url = hub->url(), .name = std::nullopt,
                          .identity = std::make_shared<const identity::SigningKey>(test::test_identity()),
                          .hub_key = std::nullopt};
  auto runtime = base::Runtime::build(3);
  ASSERT_TRUE(runtime);
  const asio::any_io_executor shared = (*runtime)->executor();
  // The uplink on a strand the test can hold.
  const asio::any_io_executor uplink_strand = asio::make_strand(shared);
  auto uplink = base::spawn(uplink_strand, run_uplink(settings, env));
  std::latch release(1);
  std::atomic<bool> held{false};
  auto served_while_held = [&](testing::HubSim& sim) -> asio::awaitable<bool> {
    auto awaited = co_await eventually([&] { return !sim.frames_of_kind("radios").empty(); }, 15s);
    EXPECT_TRUE(awaited);
    std::vector<test::RelayedBrowser> browsers;
    auto pongs = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 2; ++i) {
      auto browser = co_await test::open_relayed_browser(sim, fmt::format("S{}", i), shared,
                                                         std::string(testing::netns::first_address));
      EXPECT_TRUE(browser) << "session " << i;
      if (!browser) co_return false;
      browser->control->on_message([pongs](webrtc::Message message) -> asio::awaitable<void> {
        if (message.data == "pong:1") pongs->fetch_add(1);
        co_return;
      });
      browsers.push_back(std::move(*browser));
    }
    // Held until the pongs have come (or the wait for them has given up).
    asio::post(uplink_strand, [&] {
      held.store(true);
      release.wait();
    });
    auto awaited_2 = co_await eventually([&] { return held.load(); });
    EXPECT_TRUE(awaited_2);
    for (auto& browser : browsers) {
      auto ping = webrtc::Message::text("ping:1");
      auto awaited = co_await browser.control->send(std::move(ping));
      EXPECT_TRUE(awaited);
    }
    const bool served = co_await eventually([&] { return pongs->load() == 2; });
    release.count_down();
    for (auto& browser : browsers) co_await browser.pc->close();
    for (auto& entry : signaling::SESSIONS.take_all())
      if (auto peer = entry.peer.lock()) co_await peer->close();
    co_return served;
  };
  auto served = (*runtime)->block_on(served_while_held(*hub));
  ASSERT_TRUE(served);
  EXPECT_TRUE(*served) << "a relayed session's pong waited for the uplink's strand";
  uplink.abort();
  (void)uplink.join_blocking();
}

}  // namespace
}  // namespace corvat::proxy::cloud::cloud_relayed_session_test
