// One uplink connection against a simulated hub on loopback: what the hub receives, how the
// proxy answers, and every way a connection ends. Time limits run on a manual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <latch>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "cloud_test_rig.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/http/tls.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::proxy::cloud::cloud_uplink_test {
namespace {

using namespace std::chrono_literals;
using UplinkRun = test::Run;
using test::UplinkRig;
using testing::HubSim;

// Starts from the default configuration and lets `set` change what the test needs, so a call names
// just the fields that differ. The result is finished before `HubSim::start` receives it.
HubSim::Config hub_config(const std::function<void(HubSim::Config&)>& set) {
  HubSim::Config config;
  set(config);
  return config;
}

// The hello frame expected of `rig`, built with the proxy's own `encode`, so a comparison checks
// the key and the name but not the JSON spelling. A test that sets `rig.settings.name` must pass
// the same name here; the default matches the rig's unset name.
std::string hello_of(const UplinkRig& rig, std::optional<std::string> name = std::nullopt) {
  return encode(to_hub::Hello{.public_key = rig.settings.identity->public_key_hex(), .name = std::move(name)});
}

TEST(Uplink, HelloRegistrationPingAndFirstReport) {
  // Installed before the run starts, because the "connecting" line checked below is logged before
  // the hub sees a connection.
  base::log::Capture capture("corvat_proxy::cloud=debug");
  auto hub = HubSim::start({});
  UplinkRig rig;
  // The trailing slashes must go before the endpoint is appended: "/base///" has to arrive as
  // "/base/ws/proxy" in the request line checked below.
  rig.settings.url = hub->url() + "/base///";
  rig.settings.name = "Shack \"A\"";
  // The rig starts no thread, so the uplink makes progress while `pump_until` or `advance` polls
  // `rig.io`. `run` is declared after the hub and the rig and so is destroyed before both.
  UplinkRun run(rig.io, run_uplink(rig.settings, rig.env));
  // Three frames make a full registration against a hub that does the handshake itself: hello,
  // authenticate, then the first radios report. Later frames are therefore checked from index 3.
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() >= 3; }));
  const auto frames = hub->frames(0);
  EXPECT_EQ(frames[0], hello_of(rig, "Shack \"A\""));
  EXPECT_TRUE(frames[1].starts_with(R"({"t":"authenticate","signature":")")) << frames[1];
  EXPECT_EQ(frames[2], R"({"t":"radios","radios":[]})");
  EXPECT_TRUE(hub->request_head(0).starts_with("GET /base/ws/proxy HTTP/1.1\r\n")) << hub->request_head(0);
  EXPECT_FALSE(hub->request_head(0).contains("User-Agent")) << hub->request_head(0);
  EXPECT_TRUE(capture.contains("connecting cloud uplink to " + hub->url() + "/base/ws/proxy"));
  EXPECT_TRUE(capture.contains(fmt::format("cloud uplink registered as '{}' (claimed)",
                                           rig.settings.identity->public_key_hex())));
  EXPECT_TRUE(capture.contains("reporting 0 radio(s) to hub"));

  // The nonce is 2^64 - 1, the largest unsigned 64-bit value: passing it through a signed integer
  // or a double would change its digits. "t" comes last here, so the kind of a message must be
  // found whatever the order of its members.
  hub->send(0, R"({"nonce":18446744073709551615,"t":"ping"})");
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() >= 4; }));
  EXPECT_EQ(hub->frames(0)[3], R"({"t":"pong","nonce":18446744073709551615})");

  // A challenge after registration is answered again.
  hub->send(0, R"({"t":"challenge","challenge":"00FFab"})");
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() >= 5; }));
  // The signature covers the decoded bytes, not the hex text: "00FFab" in mixed case becomes 00 ff
  // ab. The comparison relies on the same key and bytes giving the same signature each time.
  const auto signature = rig.settings.identity->sign(std::vector<std::uint8_t>{0x00, 0xff, 0xab});
  EXPECT_EQ(hub->frames(0)[4], encode(to_hub::Authenticate{.signature = base::hex_encode(signature)}));
  EXPECT_FALSE(run.done()) << (run.done() && !run.get() ? run.get().error() : "");
}

TEST(Uplink, MalformedFramesAndOffersBeforeRegistration) {
  base::log::Capture capture("corvat_proxy::cloud=debug");
  // With the handshake off the hub says nothing of its own accord after the hello, so the test
  // decides when registration comes and can send an offer ahead of it.
  auto hub = HubSim::start(hub_config([](HubSim::Config& c) { c.handshake = false; }));
  UplinkRig rig;
  rig.settings.url = hub->url();
  UplinkRun run(rig.io, run_uplink(rig.settings, rig.env));
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() == 1; }));
  EXPECT_EQ(hub->frames(0)[0], hello_of(rig));

  const std::string offer = R"({"t":"offer","session_id":"S1","sdp":"v=0","ice_servers":[]})";
  // A valid ping followed by a second object. The whole frame must be refused; a parser that
  // stopped after the first object would answer nonce 1.
  hub->send(0, R"({"t":"ping","nonce":1} {})");
  hub->send(0, offer);
  hub->send_binary(0, "\x01\x02");
  // This ping marks the end of the batch: its pong arriving as the second frame, straight after
  // the hello, shows that the three frames before it drew no reply.
  hub->send(0, R"({"t":"ping","nonce":2})");
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() == 2; }));
  EXPECT_EQ(hub->frames(0)[1], R"({"t":"pong","nonce":2})") << "nothing for the malformed frame or the early offer";
  EXPECT_TRUE(capture.contains("malformed hub message: "));
  EXPECT_TRUE(capture.contains("ignoring Offer for session S1: received before registration completed"));
  EXPECT_TRUE(rig.answers->calls.empty());

  // Registered (by an open-mode hub): the same offer is handed on and answered.
  hub->send(0, R"({"t":"registered","proxy_id":"p","claimed":false})");
  // The very text that was ignored above, so registration is the one thing that changed. The four
  // frames awaited next are hello, pong, radios and answer.
  hub->send(0, offer);
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() == 4; }));
  EXPECT_EQ(hub->frames(0)[2], R"({"t":"radios","radios":[]})");
  EXPECT_EQ(hub->frames(0)[3], R"({"t":"answer","session_id":"S1","sdp":"answer:v=0"})");
  ASSERT_EQ(rig.answers->calls.size(), 1u);
  EXPECT_FALSE(rig.answers->calls[0].read_only);
  // The offer's server list was empty, yet the answerer was given the default STUN server. `at(0)`
  // throws on an empty list, which fails the test instead of reading past the end.
  EXPECT_EQ(rig.answers->calls[0].ice_servers.at(0).urls, std::vector<std::string>{std::string(default_stun_url)});
  EXPECT_TRUE(capture.contains("cloud uplink registered as 'p' (unclaimed; open-mode hub)"));

  // The session ends later: the hub hears of it.
  ASSERT_EQ(rig.answers->ended.size(), 1u);
  rig.answers->ended[0]();
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() == 5; }));
  EXPECT_EQ(hub->frames(0)[4], R"({"t":"session_ended","session_id":"S1"})");

  // An odd challenge ends the run.
  hub->send(0, R"({"t":"challenge","challenge":"abc"})");
  ASSERT_TRUE(rig.pump_until([&] { return run.done(); }));
  ASSERT_FALSE(run.get());
  EXPECT_EQ(run.get().error(), "failed to sign challenge: bad challenge hex: Odd number of digits");
}

// A hub that registers the proxy again must not multiply the discoveries behind the reports.
TEST(Uplink, RegisteredAgainKeepsOneReportStream) {
  base::log::Capture capture("corvat_proxy::cloud=info");
  // The hub does the handshake here but reports the proxy as unclaimed with a pairing code, so the
  // first registration already logs the pairing line once; the one sent by hand below makes it
  // two.
  auto hub = HubSim::start(hub_config([](HubSim::Config& c) {
    c.claimed = false;
    c.pairing_code = "PAIR-42";
  }));
  UplinkRig rig;
  rig.settings.url = hub->url();
  int collections = 0;
  // Replaces the rig's empty registry before the run starts. The counter shows how often devices
  // are collected, which would reveal a second report stream even if its frames were lost or
  // merged.
  rig.env->registry = [&collections] {
    ++collections;
    return std::vector<devices::DeviceListing>{
        {devices::DeviceKind::Cat, 0, "IC-7300 [ttyUSB0]", "0.0.0.0:0", "00:00:00:00:00:00"}};
  };
  UplinkRun run(rig.io, run_uplink(rig.settings, rig.env));
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() >= 3; }));
  rig.advance(1s);  // registration lines are summarised, at most one a second
  hub->send(0, fmt::format(R"({{"t":"registered","proxy_id":"{}","claimed":false,"pairing_code":"PAIR-42"}})",
                           rig.settings.identity->public_key_hex()));
  ASSERT_TRUE(rig.pump_until([&] {
    return capture.count("UNCLAIMED. Pair this proxy to your account with code: PAIR-42") == 2;
  }));
  // The clock stands at 1 s here and ends at 46 s, so one stream has reported at 0 and 30 s and is
  // next due at 60 s. A second stream begun by the repeated registration would add reports at 1
  // and 31 s, making four.
  rig.advance(45s);
  // Reports at 0 and 30 s, from one stream.
  EXPECT_EQ(collections, 2);
  EXPECT_EQ(hub->frames_of_kind("radios").size(), 2u);
  EXPECT_EQ(hub->frames_of_kind("radios").front(),
            R"({"t":"radios","radios":[{"addr":"0.0.0.0:0","hw_type":"IC-7300 [ttyUSB0]","mac":"00:00:00:00:00:00"}]})");
}

// With a hub key set, an offer must carry a token signed by that hub. The three offers cover an
// expired token, one at the very edge of its life, and none at all; the role in the token decides
// whether the session is read-only.
TEST(Uplink, OffersCarryHubSignedTokens) {
  auto hub = HubSim::start({});
  UplinkRig rig;
  rig.settings.url = hub->url();
  rig.settings.hub_key = identity::parse_hub_key(hub->public_key_hex()).value();
  const std::string proxy_id = rig.settings.identity->public_key_hex();
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(rig.env->wall_clock().time_since_epoch()).count();
  // The wall clock is frozen so that the expiry edge is exact: `exp` of `now - 1` is expired while
  // `exp` equal to `now` still holds. With a running clock the second token could expire before it
  // was checked.
  rig.env->wall_clock = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); };
  auto offer = [&](const std::string& session, const std::string& role, long long exp, bool upper) {
    const auto claims = fmt::format(R"({{"proxy_id":"{}","session_id":"{}","role":"{}","exp":{}}})", proxy_id, session, role, exp);
    return fmt::format(R"({{"t":"offer","session_id":"{}","sdp":"v=0","ice_servers":[],"session_token":{}}})", session,
                       hub->token(claims, upper));
  };
  UplinkRun run(rig.io, run_uplink(rig.settings, rig.env));
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() >= 3; }));
  hub->send(0, offer("S", "owner", now - 1, false));
  hub->send(0, offer("L", "listener", now, true));
  // The same kind of offer is answered in the tests that set no hub key; here the missing token
  // alone gets it refused.
  hub->send(0, R"({"t":"offer","session_id":"N","sdp":"v=0","ice_servers":[]})");
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() >= 6; }));
  // Each offer gets its own reply; an answer is made asynchronously, so a refusal of a later
  // offer may overtake it.
  const auto frames = hub->frames(0);
  EXPECT_THAT(std::vector<std::string>(frames.begin() + 3, frames.end()),
              ::testing::UnorderedElementsAre(
                  R"({"t":"session_error","session_id":"S","message":"token expired"})",
                  R"({"t":"answer","session_id":"L","sdp":"answer:v=0"})",
                  R"({"t":"session_error","session_id":"N","message":"missing session token"})"));
  // One call for three offers: the refusals were decided before the answerer was reached. The
  // surviving offer is the listener's, hence read-only.
  ASSERT_EQ(rig.answers->calls.size(), 1u);
  EXPECT_TRUE(rig.answers->calls[0].read_only);
  EXPECT_FALSE(run.done());
}

// What the hub can make the proxy log as often as it sends: one line for the first of each
// kind, then one a second with how many came meanwhile; the hub's texts in them are escaped.
TEST(Uplink, AHubFloodIsSummarisedInTheLog) {
  base::log::Capture capture("corvat_proxy::cloud=debug");
  auto hub = HubSim::start(hub_config([](HubSim::Config& c) { c.handshake = false; }));
  UplinkRig rig;
  rig.settings.url = hub->url();
  UplinkRun run(rig.io, run_uplink(rig.settings, rig.env));
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() == 1; }));

  const std::string forged_id = R"(S\n2026-01-01T00:00:00Z ERROR corvat_proxy: forged\u001b[2J)";
  const std::string early_offer =
      fmt::format(R"({{"t":"offer","session_id":"{}","sdp":"v=0","ice_servers":[]}})", forged_id);
  const std::string token = R"({"claims":{"proxy_id":"p","session_id":"T","role":"owner","exp":1},"signature":"00"})";
  const std::string tokened_offer =
      fmt::format(R"({{"t":"offer","session_id":"T","sdp":"v=0","ice_servers":[],"session_token":{}}})", token);
  int pings = 0;
  // Sends a ping with a fresh nonce and waits until there are as many pongs as pings. Frames are
  // handled in the order sent, so by then the uplink has read the whole flood before it. The limit
  // is in real time and generous because of the flood's size.
  auto sync = [&] {
    hub->send(0, fmt::format(R"({{"t":"ping","nonce":{}}})", ++pings));
    return rig.pump_until([&] { return hub->frames_of_kind("pong").size() == static_cast<std::size_t>(pings); }, 60s);
  };
  constexpr int flood = 100;
  for (int i = 0; i < flood; ++i) {
    hub->send(0, "{not json");
    // An unknown kind counts as malformed, the same as broken JSON, so each round adds two to that
    // log kind and one to the early offers.
    hub->send(0, R"({"t":"unknown\u001b[31m kind"})");
    hub->send(0, early_offer);
  }
  ASSERT_TRUE(sync());
  // Registered (by the hub itself, as often as it likes): offers with a token this open-mode
  // proxy cannot check.
  for (int i = 0; i < flood; ++i) hub->send(0, R"({"t":"registered","proxy_id":"p\r\nERROR","claimed":true})");
  for (int i = 0; i < flood; ++i) hub->send(0, tokened_offer);
  ASSERT_TRUE(sync());
  // The summarising spares the log, not the hub: although one line was written for the refusals,
  // all 100 offers got their reply. Repeating session T does not matter, since a refused offer
  // opens no session.
  EXPECT_EQ(hub->frames_of_kind("session_error").size(), static_cast<std::size_t>(flood)) << "each offer refused";
  EXPECT_EQ(capture.count("malformed hub message: "), 1u);
  EXPECT_EQ(capture.count("received before registration completed"), 1u);
  EXPECT_EQ(capture.count("cloud uplink registered as "), 1u);
  EXPECT_EQ(capture.count("rejecting session T: "), 1u);
  EXPECT_TRUE(capture.contains(
      R"(ignoring Offer for session S\n2026-01-01T00:00:00Z ERROR corvat_proxy: forged\u{1b}[2J: received before)"));
  EXPECT_TRUE(capture.contains(R"(cloud uplink registered as 'p\r\nERROR' (claimed))"));

  // A second later each kind's count of those left out is written, whether or not another
  // of the kind comes: early offers and registrations, which stopped, are accounted for too
  // (their counts, and the refused offers', one line each).
  rig.advance(1s);
  hub->send(0, "{not json");
  hub->send(0, tokened_offer);
  ASSERT_TRUE(sync());
  // Malformed messages came to 2 * 100 = 200, of which one was written, leaving 199. Early offers,
  // registrations and refused offers came to 100 each, leaving 99 three times.
  EXPECT_EQ(capture.count(fmt::format("(and {} more like it since the last such line)", 2 * flood - 1)), 1u);
  EXPECT_EQ(capture.count(fmt::format("(and {} more like it since the last such line)", flood - 1)), 3u);
  for (const auto& line : capture.messages())
    EXPECT_FALSE(line.contains('\n') || line.contains('\r') || line.contains('\x1b')) << base::quoted(line);
  EXPECT_FALSE(run.done());
}

// A session id opens one live session: the same id offered again while its session lives is
// refused, and answered again once that session has ended.
TEST(Uplink, ASessionIdOpensOneLiveSession) {
  auto hub = HubSim::start(hub_config([](HubSim::Config& c) { c.handshake = false; }));
  UplinkRig rig;
  rig.settings.url = hub->url();
  UplinkRun run(rig.io, run_uplink(rig.settings, rig.env));
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() == 1; }));
  hub->send(0, R"({"t":"registered","proxy_id":"p","claimed":true})");
  const std::string offer = R"({"t":"offer","session_id":"S1","sdp":"v=0","ice_servers":[]})";
  hub->send(0, offer);
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames_of_kind("answer").size() == 1; }));
  // The SDP differs from the first offer's, so the refusal must rest on the session id and not on
  // the offer being identical. The S2 offer after it shows that other ids are still accepted.
  hub->send(0, R"({"t":"offer","session_id":"S1","sdp":"v=1","ice_servers":[]})");
  hub->send(0, R"({"t":"offer","session_id":"S2","sdp":"v=0","ice_servers":[]})");
  // Answer and refusal are awaited separately by kind because their order on the wire is not
  // fixed.
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames_of_kind("answer").size() == 2; }));
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames_of_kind("session_error").size() == 1; }));
  EXPECT_EQ(hub->frames_of_kind("session_error")[0],
            fmt::format(R"({{"t":"session_error","session_id":"S1","message":"{}"}})", live_session_refusal));
  ASSERT_EQ(rig.answers->calls.size(), 2u);
  EXPECT_EQ(rig.answers->calls[1].session_id, "S2");

  // S1 ends: the hub hears of it, and S1 may open a session again.
  ASSERT_EQ(rig.answers->ended.size(), 2u);
  // Index 0 belongs to S1, since its answer was awaited before S2 was offered. The id is offered
  // again once the hub has heard of the end, not before.
  rig.answers->ended[0]();
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames_of_kind("session_ended").size() == 1; }));
  hub->send(0, offer);
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames_of_kind("answer").size() == 3; }));
  EXPECT_EQ(hub->frames_of_kind("session_error").size(), 1u);
  EXPECT_EQ(rig.answers->calls.size(), 3u);
}

// Each relayed offer is answered by a task of its own beside the uplink: while the answering
// of one offer holds its thread, the uplink still answers the hub's pings and another offer
// is answered. Three threads run the context, as the runtime's do.
TEST(Uplink, AnOfferHoldingItsThreadHoldsUpNeitherTheUplinkNorAnotherOffer) {
  auto hub = HubSim::start({});
  boost::asio::io_context io;
  // Real time is used because nothing here moves a manual clock, and the context is separate from
  // the rig's because that one is polled from the test's own thread. The rig below supplies
  // settings only.
  auto env = test::quiet_environment(base::default_clock(), std::make_shared<test::FakeAnswerer>());
  std::latch release(1);
  std::atomic<bool> holding{false};
  env->answer = [&](std::string session_id, std::string sdp, std::vector<webrtc::IceServer>,
                    std::optional<signaling::OnEnded>,
                    bool) -> boost::asio::awaitable<std::expected<std::string, signaling::AnswerError>> {
    if (session_id == "A") {
      holding.store(true);
      // Blocks the thread itself rather than suspending the coroutine. `holding` is atomic because
      // it is set on a thread of the context and read by the test's.
      release.wait();  // the thread, and whatever runs only one step at a time on it, is held
    }
    co_return "answer:" + sdp;
  };
  UplinkRig rig;
  rig.settings.url = hub->url();
  auto uplink = base::spawn(io.get_executor(), run_uplink(rig.settings, env));
  std::vector<std::jthread> threads;
  // Whatever way the test ends, offer A is let go and the threads return.
  struct Release {
    // Declared after `threads`, so it is destroyed before they are joined. In the other order a
    // failed assertion would leave the join waiting for a thread still blocked on the latch.
    boost::asio::io_context& io;
    std::latch& latch;
    bool released = false;
    void now() {
      // Runs once from the test body and again from the destructor, but the latch may be counted
      // down just once: its counter must not go below zero.
      if (!std::exchange(released, true)) latch.count_down();
    }
    ~Release() {
      now();
      io.stop();
    }
  } let_go{io, release};
  auto work = boost::asio::make_work_guard(io);
  // Offer A takes up one thread for good until released, which leaves two for the uplink and offer
  // B.
  for (int i = 0; i < 3; ++i) threads.emplace_back([&io] { io.run(); });

  ASSERT_TRUE(hub->wait_for([&] { return !hub->frames_of_kind("radios").empty(); }));
  hub->send(0, R"({"t":"offer","session_id":"A","sdp":"a","ice_servers":[]})");
  // B and the ping must be sent after A is known to block its thread; sent earlier, they could be
  // handled first and prove nothing.
  ASSERT_TRUE(hub->wait_for([&] { return holding.load(); }));
  hub->send(0, R"({"t":"offer","session_id":"B","sdp":"b","ice_servers":[]})");
  hub->send(0, R"({"t":"ping","nonce":7})");
  const std::string answer_b = R"({"t":"answer","session_id":"B","sdp":"answer:b"})";
  const std::string pong = R"({"t":"pong","nonce":7})";
  auto has = [](const std::vector<std::string>& frames, const std::string& frame) {
    return std::ranges::find(frames, frame) != frames.end();
  };
  (void)hub->wait_for([&] { return has(hub->frames(0), answer_b) && has(hub->frames(0), pong); });
  // Taken before A is released, so it holds just what got through meanwhile. The result of the
  // wait above is ignored because the two checks below tell which frame was missing.
  const auto while_held = hub->frames(0);
  let_go.now();
  EXPECT_TRUE(has(while_held, answer_b)) << "offer B waited for offer A";
  EXPECT_TRUE(has(while_held, pong)) << "the uplink waited for offer A";
  ASSERT_TRUE(hub->wait_for([&] { return hub->frames_of_kind("answer").size() == 2; }));
  EXPECT_EQ(hub->frames_of_kind("answer").back(), R"({"t":"answer","session_id":"A","sdp":"answer:a"})");
  uplink.abort();
  // Being cancelled, and not a result of its own, shows that the uplink was still running when it
  // was aborted.
  EXPECT_EQ(uplink.join_blocking(), std::unexpected(base::JoinError::cancelled()));
}

TEST(Uplink, StaleHubFailsAtSixtySecondsAndAnyFrameKeepsItAlive) {
  auto hub = HubSim::start(hub_config([](HubSim::Config& c) { c.handshake = false; }));
  UplinkRig rig;
  rig.settings.url = hub->url();
  UplinkRun run(rig.io, run_uplink(rig.settings, rig.env));
  ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() == 1; }));
  for (std::size_t i = 0; i < 3; ++i) {
    // Three rounds of 51 s go well past 60 s in total while the silence between pings stays below
    // it, so the limit must count from the last frame and not from the start.
    rig.advance(50s);
    hub->send_ping_frame(0);
    // The pong proves that the ping was read before the clock moves on; otherwise the time that
    // follows could be counted from the ping before it.
    ASSERT_TRUE(rig.pump_until([&] { return hub->pongs(0) == i + 1; }));
    rig.advance(1s);
  }
  rig.advance(9s);
  hub->send_binary(0, "x");
  // A binary frame draws no reply to wait for, so the context is pumped for 300 ms of real time
  // with a condition that is never met. The manual clock stays where it is.
  rig.pump_until([] { return false; }, 300ms);
  // Now 60 s have passed since the last ping but 50 s since the binary frame, so the run lives on
  // because of the latter. The next 11 s bring the silence to 61 s.
  rig.advance(50s);
  EXPECT_FALSE(run.done()) << "pings and binary frames count as signs of life";
  rig.advance(11s);
  ASSERT_TRUE(rig.pump_until([&] { return run.done(); }));
  ASSERT_FALSE(run.get());
  EXPECT_EQ(run.get().error(), "no frame from hub within 60s; uplink stale, reconnecting");
}

// A hub that takes the TCP connection but never answers the upgrade, or that stops reading,
// must not hold the uplink: past the stale limit the run fails and the supervisor retries.
TEST(Uplink, StalledConnectAndStalledWritesEndTheRun) {
  {
    auto hub = HubSim::start(hub_config([](HubSim::Config& c) { c.stall_upgrade = true; }));
    UplinkRig rig;
    rig.settings.url = hub->url();
    UplinkRun run(rig.io, run_uplink(rig.settings, rig.env));
    ASSERT_TRUE(rig.pump_until([&] { return hub->accepted() == 1; }));
    // The clock starts moving once the hub has taken the TCP connection, so the limit is tested on
    // the upgrade. 59 s is still within it and 61 s is past it.
    rig.advance(59s);
    EXPECT_FALSE(run.done());
    rig.advance(2s);
    ASSERT_TRUE(rig.pump_until([&] { return run.done(); }));
    ASSERT_FALSE(run.get());
    EXPECT_EQ(run.get().error(), "hub did not complete the connection within 60s");
  }
  {
    // A report far larger than the socket buffers, to a hub that reads no more.
    auto hub = HubSim::start(hub_config([](HubSim::Config& c) { c.stop_reading_once_registered = true; }));
    UplinkRig rig;
    rig.settings.url = hub->url();
    // The device name is 32 * 2^20 characters, about 33.5 million, and goes into the first report.
    rig.env->registry = [] {
      return std::vector<devices::DeviceListing>{
          {devices::DeviceKind::Cat, 0, std::string(32 << 20, 'x'), "0.0.0.0:0", "00:00:00:00:00:00"}};
    };
    UplinkRun run(rig.io, run_uplink(rig.settings, rig.env));
    // Waits for authenticate and not for the report, which a hub that has stopped reading would
    // not record. The 300 ms that follow let the write fill the buffers and stall.
    ASSERT_TRUE(rig.pump_until([&] { return hub->frames_of_kind("authenticate").size() == 1; }));
    rig.pump_until([] { return false; }, 300ms);
    EXPECT_FALSE(run.done());
    // The hub keeps pinging: only the write that cannot finish may end the run.
    for (int i = 0; i < 13; ++i) {
      // Thirteen rounds of 5 s make 65 s, past the limit, with no silence longer than 5 s. A
      // stalled write ends the run with the same message as a silent hub.
      hub->send_ping_frame(0);
      rig.advance(5s, 1s);
    }
    ASSERT_TRUE(rig.pump_until([&] { return run.done(); }));
    ASSERT_FALSE(run.get());
    EXPECT_EQ(run.get().error(), "no frame from hub within 60s; uplink stale, reconnecting");
  }
}

TEST(Uplink, CloseFrameIsSuccessResetIsFailureRejectionFails) {
  // One way for the hub to end the connection, applied right after the hello and so before
  // registration. `error` is a fragment that the run's error must contain.
  struct Case {
    const char* name;
    std::function<void(HubSim&)> end;
    std::optional<std::string> error;  // none: success
  };
  const Case cases[] = {
      {"close frame", [](HubSim& hub) { hub.close(0); }, std::nullopt},
      {"reset", [](HubSim& hub) { hub.reset(0); }, "Connection reset by peer"},
      {"rejected", [](HubSim& hub) { hub.send(0, R"({"t":"register_rejected","reason":"unknown proxy"})"); },
       "registration rejected: unknown proxy"},
  };
  for (const Case& c : cases) {
    auto hub = HubSim::start(hub_config([](HubSim::Config& c) { c.handshake = false; }));
    UplinkRig rig;
    rig.settings.url = hub->url();
    UplinkRun run(rig.io, run_uplink(rig.settings, rig.env));
    ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() == 1; })) << c.name;
    c.end(*hub);
    ASSERT_TRUE(rig.pump_until([&] { return run.done(); })) << c.name;
    if (c.error) {
      ASSERT_FALSE(run.get()) << c.name;
      EXPECT_TRUE(run.get().error().contains(*c.error)) << c.name << ": " << run.get().error();
    } else {
      // The streamed text is evaluated when the check fails, so `error()` is not called on a
      // successful result, where it would be undefined.
      EXPECT_TRUE(run.get()) << c.name << ": " << run.get().error();
    }
  }
}

TEST(Uplink, TlsVerifiesTheHubAgainstTheGivenRoots) {
  testing::TempDir dir;
  const http::tls::CertPair pair{dir.path() / "hub.pem", dir.path() / "hub.key"};
  ASSERT_TRUE(http::tls::generate_self_signed(pair, {}));
  // A self-signed certificate is its own issuer, so the file the hub presents can also serve as
  // the trusted root.
  const std::string ca = testing::read_file(pair.cert);
  struct Case {
    const char* name;
    std::string address;  // the hub's
    std::string host;     // in the URL
    bool trusted;         // the test's CA injected
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"name in the certificate", "127.0.0.1", "localhost", true, std::nullopt},
      {"address in the certificate", "127.0.0.1", "127.0.0.1", true, std::nullopt},
      {"address not in the certificate", "127.0.0.3", "127.0.0.3", true, "certificate verify failed"},
      {"the system's roots only", "127.0.0.1", "localhost", false, "certificate verify failed"},
  };
  for (const Case& c : cases) {
    auto hub = HubSim::start(hub_config([&](HubSim::Config& config) {
      config.address = c.address;
      config.tls = HubSim::Tls{pair.cert, pair.key};
    }));
    UplinkRig rig;
    rig.settings.url = hub->url(c.host);
    // Left unset, verification falls back on the system's roots, which cannot know a certificate
    // made a moment ago.
    if (c.trusted) rig.env->trust.ca_pem = ca;
    UplinkRun run(rig.io, run_uplink(rig.settings, rig.env));
    if (c.error) {
      ASSERT_TRUE(rig.pump_until([&] { return run.done(); })) << c.name;
      ASSERT_FALSE(run.get()) << c.name;
      EXPECT_TRUE(run.get().error().contains(*c.error)) << c.name << ": " << run.get().error();
      // The hub counts no connection, so the proxy gave up during the TLS handshake, before its
      // hello could be sent.
      EXPECT_EQ(hub->connections(), 0u) << c.name;
      continue;
    }
    ASSERT_TRUE(rig.pump_until([&] { return hub->frames(0).size() >= 3; })) << c.name;
    EXPECT_EQ(hub->frames(0)[0], hello_of(rig)) << c.name;
    // Server name indication carries DNS names and not IP literals, so a URL with an address must
    // leave it empty.
    EXPECT_EQ(hub->server_name(0), c.host == "localhost" ? "localhost" : "") << c.name << ": SNI names hosts only";
  }
}

TEST(Uplink, UnusableAddresses) {
  UplinkRig rig;
  // No hub is started, so the error has to come from the address itself: a scheme that is not a
  // WebSocket one, a missing host, a port above 65535, and text with no scheme at all. The second
  // string is a fragment expected in the error.
  for (auto [url, error] : {std::pair{"http://127.0.0.1:1", "scheme"}, {"ws://:80", "empty host"},
                            {"ws://127.0.0.1:99999", "port"}, {"127.0.0.1:80", "URL"}}) {
    rig.settings.url = url;
    UplinkRun run(rig.io, run_uplink(rig.settings, rig.env));
    ASSERT_TRUE(rig.pump_until([&] { return run.done(); })) << url;
    ASSERT_FALSE(run.get()) << url;
    EXPECT_TRUE(run.get().error().contains(error)) << url << ": " << run.get().error();
  }
}

}  // namespace
}  // namespace corvat::proxy::cloud::cloud_uplink_test
