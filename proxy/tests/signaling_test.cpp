// The offer answerer and the end of a session, with our own WebRTC stack as the browser, in a
// private network namespace: the browser on v0 (10.77.0.1), the proxy's side on v1.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <thread>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "signaling/admission.hpp"
#include "signaling/signaling.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/child_process.hpp"
#include "signaling/signaling_internal.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::proxy::signaling::signaling_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using webrtc::test::eventually;

AnswerOptions on_v1(base::Clock& clock = base::default_clock(), std::string client_address = {}) {
  return {.clock = &clock,
          .local_addresses = {std::string(testing::netns::second_address)},
          .client_address = std::move(client_address),
          .relayed_session_id = {}};
}

std::shared_ptr<webrtc::PeerConnection> browser(asio::any_io_executor ex) {
  return webrtc::PeerConnection::create(ex, webrtc::test::on(testing::netns::first_address));
}

// The offer of a browser with one control channel; none (a failure already) when it made none.
asio::awaitable<std::optional<std::string>> control_offer(webrtc::PeerConnection& pc) {
  EXPECT_TRUE(pc.create_data_channel("corvat-control"));
  auto offer = co_await pc.offer();
  EXPECT_TRUE(offer);
  if (!offer) co_return std::nullopt;
  co_return std::move(*offer);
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
    auto options1 = on_v1();
    auto invalid = co_await answer_offer("hello", {}, std::nullopt, false, false, std::move(options1));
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
    auto options2 = on_v1();
    auto answer = co_await answer_offer(*offer, {}, count_end, false, false, std::move(options2));
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_TRUE(answer->starts_with("v=0"));
    EXPECT_EQ(active_sessions(), 1u);
    // Full: the next offer is refused and the count stays.
    auto options3 = on_v1();
    auto refused = co_await answer_offer(*offer, {}, std::nullopt, false, false, std::move(options3));
    EXPECT_TRUE(!refused && std::holds_alternative<SessionLimit>(refused.error()) &&
                std::get<SessionLimit>(refused.error()).limit == 1);
    EXPECT_EQ(active_sessions(), 1u);

    EXPECT_TRUE(pc->set_remote_description(*answer));
    auto awaited = co_await eventually([&] { return control->state() == webrtc::ChannelState::open; });
    EXPECT_TRUE(awaited);
    auto ping = webrtc::Message::text("ping:a:b");
    co_await control->send(std::move(ping));
    auto bare = webrtc::Message::text("ping");
    co_await control->send(std::move(bare));
    auto last = webrtc::Message::text("ping:");
    co_await control->send(std::move(last));
    auto awaited_2 = co_await eventually([&] { return replies.messages.size() >= 2; });
    EXPECT_TRUE(awaited_2);
    EXPECT_EQ(replies.messages, (std::vector{webrtc::Message::text("pong:a:b"), webrtc::Message::text("pong:")}));

    // The browser goes away: the session ends once, its slot is free again.
    co_await pc->close();
    auto awaited_3 = co_await eventually([&] { return active_sessions() == 0; }, 15s);
    EXPECT_TRUE(awaited_3);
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
  // A client may open as many channels as it likes: those of unknown labels are summarised.
  constexpr std::size_t others = 40;
  run_until_done([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pc = browser(ex);
    std::vector<webrtc::DataChannel> channels;
    for (std::string label : {"Corvat-control", "corvat-media", "corvat-media", "corvat-controlx"})
      channels.push_back(*pc->create_data_channel(label));
    for (std::size_t i = 0; i < others; ++i) channels.push_back(*pc->create_data_channel("other-" + std::to_string(i)));
    auto offer = co_await pc->offer();
    auto options4 = on_v1();
    auto answer = co_await answer_offer(*offer, {}, std::nullopt, false, false, std::move(options4));
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_TRUE(pc->set_remote_description(*answer));
    auto awaited = co_await eventually([&] { return capture.count("received data channel") == 4 + others; });
    EXPECT_TRUE(awaited);
    // The count of those left out is told a second after the last line written.
    auto awaited_2 = co_await eventually([&] { return capture.contains("more like it since the last such line"); }, 5s);
    EXPECT_TRUE(awaited_2);
    co_await pc->close();
    co_await eventually([&] { return active_sessions() == 0; }, 15s);
  }());
  // The first is written as it comes; the rest within its second are counted.
  EXPECT_TRUE(capture.contains("unknown DataChannel label 'Corvat-control' — ignored"));
  EXPECT_GE(capture.count("unknown DataChannel label"), 2u);
  EXPECT_LE(capture.count("unknown DataChannel label"), 4u) << "of " << 2 + others;
  EXPECT_EQ(capture.count("media_dc already set on this session — ignoring duplicate DC"), 1u);
  EXPECT_EQ(capture.count("installing media channel"), 2u);
}

// Offers of the client at `address`.
AnswerOptions from(std::string address) { return on_v1(base::default_clock(), std::move(address)); }

http::Request offer_request(const std::string& sdp) {
  http::Request request;
  request.method = "POST";
  request.path = "/api/offer";
  request.headers = {{"content-type", "application/json"}};
  request.body = fmt::format(R"({{"type":"offer","sdp":{}}})", nlohmann::json(sdp).dump());
  request.remote_address = "10.77.0.1";
  return request;
}

// A browser's offer made larger than any browser makes one: a thousand media sections or a
// thousand candidates is refused before any work, with the offer route's own text.
TEST(AnswerOffer, OffersLargerThanABrowserMakesAreRefusedAtOnce) {
  CORVAT_IN_NETNS("AnswerOffer.OffersLargerThanABrowserMakesAreRefusedAtOnce");
  run_until_done([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto pc = browser(executor);
    auto offer = co_await control_offer(*pc);
    if (!offer) co_return;
    const auto media_at = offer->find("m=");
    const std::string section = offer->substr(media_at);
    std::string many_sections = *offer;
    for (int i = 1; i < 1000; ++i) {
      auto copy = section;
      copy.replace(copy.find("a=mid:"), 6, fmt::format("a=mid:{}", i));
      many_sections += copy;
    }
    std::string many_candidates = *offer;
    for (int i = 0; i < 1000; ++i) {
      many_candidates += fmt::format("a=candidate:{} 1 udp 2122260223 10.77.0.1 {} typ host\r\n", i, 20000 + i);
    }
    struct Case {
      const char* what;
      const std::string& sdp;
      const char* text;
    };
    // (The browser's own offer may carry a candidate or two besides the thousand.)
    for (const Case& c : {Case{"media sections", many_sections, "invalid SDP offer: 1000 media sections (at most 32)"},
                          Case{"candidates", many_candidates, " candidates (at most 128)"}}) {
      SCOPED_TRACE(c.what);
      // Refused by the count itself (its own text, which the SDP parser never writes) and long
      // before the 10 s an answer may spend gathering: a bound no time-out path can meet, yet
      // one that a stalled 2-core host never comes near for a line count.
      const auto started = std::chrono::steady_clock::now();
      auto options5 = on_v1();
      auto refused = co_await answer_offer(c.sdp, {}, std::nullopt, false, false, std::move(options5));
      EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
      EXPECT_TRUE(!refused && std::holds_alternative<InvalidOffer>(refused.error()));
      auto response = co_await offer_handler(offer_request(c.sdp));
      EXPECT_EQ(response.status, 400u);
      EXPECT_TRUE(response.body.starts_with("invalid SDP offer: 10") && response.body.ends_with(c.text))
          << response.body;
      EXPECT_EQ(active_sessions(), 0u);
    }
    co_await pc->close();
  }());
}

// An offer that parses but cannot make a session is the client's fault: 400 with the reason,
// as for one that does not parse, and nothing is left behind.
TEST(AnswerOffer, OffersThatCannotMakeASessionAreTheClientsFault) {
  CORVAT_IN_NETNS("AnswerOffer.OffersThatCannotMakeASessionAreTheClientsFault");
  run_until_done([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto pc = browser(executor);
    auto offer = co_await control_offer(*pc);
    if (!offer) co_return;
    // The browser's offer with one thing taken out or changed.
    const auto without_lines = [&](std::string_view prefix) {
      std::string kept;
      std::size_t at = 0;
      while (at < offer->size()) {
        const auto end = offer->find("\r\n", at);
        const auto line = std::string_view(*offer).substr(at, end == std::string::npos ? std::string::npos : end + 2 - at);
        if (!line.starts_with(prefix)) kept += line;
        at = end == std::string::npos ? offer->size() : end + 2;
      }
      return kept;
    };
    const auto replaced = [&](std::string_view from, std::string_view to) {
      std::string changed = *offer;
      const auto at = changed.find(from);
      if (at != std::string::npos) changed.replace(at, from.size(), to);
      return changed;
    };
    struct Case {
      std::string sdp;
      const char* reason;
    };
    for (const Case& c : {
             Case{replaced("m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 UDP/TLS/RTP/SAVPF 111"),
                  "no data-channel (application DTLS/SCTP) section"},
             Case{replaced("m=application 9 ", "m=application 0 "), "the data-channel section is disabled (port 0)"},
             Case{without_lines("a=ice-"), "no ICE credentials (ice-ufrag, ice-pwd)"},
             Case{without_lines("a=fingerprint:"), "no DTLS fingerprint"},
         }) {
      SCOPED_TRACE(c.reason);
      if (c.sdp == *offer) {
        ADD_FAILURE() << "the case changed nothing in:\n" << *offer;
        continue;
      }
      auto response = co_await offer_handler(offer_request(c.sdp));
      EXPECT_EQ(response.status, 400u) << response.body;
      EXPECT_EQ(response.body, fmt::format("invalid SDP offer: {}", c.reason));
      EXPECT_EQ(active_sessions(), 0u);
    }
    co_await pc->close();
  }());
}

// One address holds at most its share of the session cap, connected or not (eight of the
// default 32: eight tabs opening at once all get their answer; never more than half, so a
// small cap keeps room for others); another address is answered meanwhile, and only a
// session that ends leaves its address room for another.
TEST(AnswerOffer, OneClientHoldsItsShareOfTheSessions) {
  CORVAT_IN_NETNS("AnswerOffer.OneClientHoldsItsShareOfTheSessions");
  for (const auto& [cap, share] :
       {std::pair<std::size_t, std::size_t>{32, 8}, {8, 4}, {4, 2}, {3, 1}, {2, 1}, {1, 1}, {100, 25}})
    EXPECT_EQ(max_sessions_per_client(cap), share) << cap;
  ASSERT_EQ(MAX_SESSIONS.load(), 32u);
  run_until_done([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto pc = browser(executor);
    auto offer = co_await control_offer(*pc);
    if (!offer) co_return;
    std::vector<std::string> answers;
    for (int i = 0; i < 8; ++i) {
      auto options6 = from("10.77.0.1");
      auto answer = co_await answer_offer(*offer, {}, std::nullopt, false, false, std::move(options6));
      EXPECT_TRUE(answer) << i;
      if (answer) answers.push_back(*answer);
    }
    auto squatting = co_await offer_handler(offer_request(*offer));
    EXPECT_EQ(squatting.status, 503u);
    EXPECT_EQ(squatting.body, "too many sessions from this address (max 8)");
    EXPECT_EQ(active_sessions(), 8u);
    auto options8 = from("10.77.0.5");
    auto other = co_await answer_offer(*offer, {}, std::nullopt, false, false, std::move(options8));
    EXPECT_TRUE(other);
    if (answers.empty()) co_return;
    // The browser takes the first answer: connected (and idle), that session still counts.
    EXPECT_TRUE(pc->set_remote_description(answers[0]));
    auto awaited = co_await eventually([&] { return pc->state() == webrtc::PeerConnectionState::connected; });
    EXPECT_TRUE(awaited);
    for (int i = 0; i < 25; ++i) {
      auto options9 = from("10.77.0.1");
      auto again = co_await answer_offer(*offer, {}, std::nullopt, false, false, std::move(options9));
      EXPECT_TRUE(!again && std::holds_alternative<ClientLimit>(again.error())) << i;
      co_await eventually([] { return false; }, 20ms);
    }
    // Ended, it leaves room for another.
    co_await pc->close();
    bool answered_again = false;
    for (int i = 0; i < 250 && !answered_again; ++i) {
      auto options10 = from("10.77.0.1");
      auto again = co_await answer_offer(*offer, {}, std::nullopt, false, false, std::move(options10));
      answered_again = again.has_value();
      if (!answered_again) co_await eventually([] { return false; }, 20ms);
    }
    EXPECT_TRUE(answered_again);
  }());
}

// Other work leaves the host no room for one more session, yet a page reloaded (its session
// ended, the same address offering again) gets its session back: it replaces the one it ended,
// once. Another address, or a second offer, is refused with what is busy.
TEST(AnswerOffer, AReloadReplacesTheSessionItEndedOnABusyHost) {
  CORVAT_IN_NETNS("AnswerOffer.AReloadReplacesTheSessionItEndedOnABusyHost");
  run_until_done([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto pc = browser(executor);
    auto offer = co_await control_offer(*pc);
    if (!offer) co_return;
    auto first = from("10.77.0.9");
    auto answer = co_await answer_offer(*offer, {}, std::nullopt, false, false, std::move(first));
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_TRUE(pc->set_remote_description(*answer));
    auto awaited = co_await eventually([&] { return pc->state() == webrtc::PeerConnectionState::connected; });
    EXPECT_TRUE(awaited);
    // A listener elsewhere keeps one lane waiting on other programs nearly all the time.
    set_host_load([] {
      return std::optional(base::LaneLoad{.lanes = 2, .leases = 1, .cores = 1.0, .demand = 1.0,
                                          .window = {{.ran = 0.05, .waited = 0.9}, {.ran = 0.05, .waited = 0.9}}});
    });
    co_await pc->close();
    // Ended by the close, or at the latest by the connection's own check of an unheard peer (30 s)
    // should a busy host lose the close on its way.
    auto awaited_2 = co_await eventually([&] { return active_sessions() == 0; }, 40s);
    EXPECT_TRUE(awaited_2);
    struct Case {
      const char* what;
      const char* address;
      bool admitted;
    };
    for (const Case& c : {Case{"another address", "10.77.0.10", false}, Case{"the reload", "10.77.0.9", true},
                          Case{"the reload's second offer", "10.77.0.9", false}}) {
      auto options = from(c.address);
      auto again = co_await answer_offer(*offer, {}, std::nullopt, false, false, std::move(options));
      EXPECT_EQ(again.has_value(), c.admitted) << c.what;
      if (!again) {
        EXPECT_TRUE(std::holds_alternative<HostBusy>(again.error()) && std::get<HostBusy>(again.error()).others)
            << c.what;
      }
    }
    set_host_load({});
  }());
}

// A page reloaded after its tab crashed, on a busy host: the crashed tab's session lives on
// unheard (its connection gives a peer 30 s), so no end of its lets the reload in, but its
// client answers nothing when asked and the reload's session replaces it (ended as any session
// ends, its radio released first). A session whose client still answers is not replaced: the
// reload is refused with what is busy, as is another address. The tab is werift in a process
// of its own, killed outright.
TEST(AnswerOffer, AReloadReplacesASessionWhoseClientAnswersNothingOnABusyHost) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("AnswerOffer.AReloadReplacesASessionWhoseClientAnswersNothingOnABusyHost");
  base::log::Capture capture("corvat_proxy=debug");
  run_until_done([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const nlohmann::json tab_options = {{"address", testing::netns::first_address}};
    auto tab = testing::ChildProcess::start(
        ex, {"node", "werift_session.mjs", CORVAT_WEBRTC_PEERS_DIR, tab_options.dump()}, CORVAT_PROXY_PEERS_DIR);
    EXPECT_TRUE(tab) << (tab ? "" : tab.error());
    if (!tab) co_return;
    const auto ask = [&](nlohmann::json command) -> asio::awaitable<nlohmann::json> {
      (*tab)->write_line(command.dump());
      const auto line = co_await (*tab)->read_line(30s);
      co_return nlohmann::json::parse(line.value_or("{}"), nullptr, false);
    };
    const nlohmann::json offer_command = {{"op", "offer"}};
    const auto tab_offer = co_await ask(offer_command);
    int ended = 0;
    const OnEnded count_end = [&ended] { ++ended; };
    auto tab_options10 = from("10.77.0.21");
    const auto tab_answer =
        co_await answer_offer(tab_offer.value("offer", ""), {}, count_end, false, false, std::move(tab_options10));
    EXPECT_TRUE(tab_answer);
    if (!tab_answer) co_return;
    const nlohmann::json answer_command = {{"op", "answer"}, {"sdp", *tab_answer}};
    const auto open = co_await ask(answer_command);
    EXPECT_TRUE(open.value("open", false)) << open.dump();
    EXPECT_EQ(active_sessions(), 1u);
    set_host_load([] {
      return std::optional(base::LaneLoad{.lanes = 2, .leases = 1, .cores = 1.0, .demand = 1.0,
                                          .window = {{.ran = 0.05, .waited = 0.9}, {.ran = 0.05, .waited = 0.9}}});
    });
    auto reload = browser(ex);
    const auto reload_offer = co_await control_offer(*reload);
    if (!reload_offer) co_return;
    const auto offer_from = [&](const char* address) -> asio::awaitable<std::expected<std::string, AnswerError>> {
      auto options = from(address);
      co_return co_await answer_offer(*reload_offer, {}, std::nullopt, false, false, std::move(options));
    };
    const auto refused_as_busy = [](const std::expected<std::string, AnswerError>& answered) {
      return !answered && std::holds_alternative<HostBusy>(answered.error());
    };

    // The tab is there: its session stays, the new one is refused.
    auto awaited = co_await offer_from("10.77.0.21");
    EXPECT_TRUE(refused_as_busy(std::move(awaited)));
    EXPECT_EQ(ended, 0);
    EXPECT_EQ(active_sessions(), 1u);

    // The tab crashes: the reload replaces its session, once.
    const nlohmann::json die_command = {{"op", "die"}};
    const auto dying = co_await ask(die_command);
    EXPECT_TRUE(dying.value("dying", false));
    const auto replacing = co_await offer_from("10.77.0.21");
    EXPECT_TRUE(replacing.has_value()) << "the reload of a crashed tab was refused";
    auto awaited_2 = co_await eventually([&] { return ended == 1; }, 15s);
    EXPECT_TRUE(awaited_2) << "the crashed tab's session still runs";
    EXPECT_EQ(active_sessions(), 1u) << "the reload's session in place of the tab's";
    auto awaited_3 = co_await offer_from("10.77.0.22");
    EXPECT_TRUE(refused_as_busy(std::move(awaited_3))) << "another address";
    auto awaited_4 = co_await offer_from("10.77.0.21");
    EXPECT_TRUE(refused_as_busy(std::move(awaited_4))) << "the reload's second offer";
    set_host_load({});
  }());
}

// Relayed sessions that never connect hold half the session cap at most, together: the
// LAN keeps the other half, and a relayed session that connects leaves room for another.
TEST(AnswerOffer, RelayedSessionsThatDoNotConnectLeaveTheLanRoom) {
  CORVAT_IN_NETNS("AnswerOffer.RelayedSessionsThatDoNotConnectLeaveTheLanRoom");
  base::log::Capture capture("corvat_proxy=debug");
  MAX_SESSIONS.store(8);
  EXPECT_EQ(max_unconnected_relayed(8), 4u);
  EXPECT_EQ(max_unconnected_relayed(1), 1u);
  base::ManualClock clock;
  auto relayed = [&clock](std::string id) {
    auto options = on_v1(clock);
    options.relayed_session_id = std::move(id);
    return options;
  };
  run_until_done([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto pc = browser(executor);
    auto offer = co_await control_offer(*pc);
    if (!offer) co_return;
    std::vector<std::string> answers;
    for (int i = 0; i < 4; ++i) {
      auto options10 = relayed(fmt::format("R{}", i));
      auto answer = co_await answer_offer(*offer, {}, std::nullopt, false, true, std::move(options10));
      EXPECT_TRUE(answer) << i;
      if (answer) answers.push_back(*answer);
    }
    for (int i = 0; i < 3; ++i) {
      auto options11 = relayed("R9");
      auto refused = co_await answer_offer(*offer, {}, std::nullopt, false, true, std::move(options11));
      EXPECT_TRUE(!refused && std::holds_alternative<RelayedLimit>(refused.error()) &&
                  std::get<RelayedLimit>(refused.error()).limit == 4);
    }
    // LAN clients are answered up to the cap.
    for (const char* address : {"10.77.0.5", "10.77.0.6", "10.77.0.7", "10.77.0.8"}) {
      auto options12 = on_v1(clock, address);
      auto lan = co_await answer_offer(*offer, {}, std::nullopt, false, false, std::move(options12));
      EXPECT_TRUE(lan) << address;
    }
    EXPECT_EQ(active_sessions(), 8u);
    if (answers.empty()) co_return;
    // The browser takes a relayed answer: connected, it no longer counts as waiting.
    EXPECT_TRUE(pc->set_remote_description(answers[0]));
    auto awaited = co_await eventually([&] { return pc->state() == webrtc::PeerConnectionState::connected; });
    EXPECT_TRUE(awaited);
    MAX_SESSIONS.store(9);
    // The proxy's side sees the connection a little after the browser does.
    bool answered_again = false;
    for (int i = 0; i < 50 && !answered_again; ++i) {
      auto options13 = relayed("R4");
      auto again = co_await answer_offer(*offer, {}, std::nullopt, false, true, std::move(options13));
      answered_again = again.has_value();
      if (!answered_again) co_await eventually([] { return false; }, 20ms);
    }
    EXPECT_TRUE(answered_again);
    co_await pc->close();
  }());
  MAX_SESSIONS.store(32);
  EXPECT_EQ(capture.count("4 relayed sessions waiting to connect, rejecting relayed offer"), 1u);
  EXPECT_EQ(capture.count("relayed session R2: negotiating answer for incoming offer"), 1u);
}

asio::awaitable<void> offer_in_a_loop(base::ManualClock& clock) {
  AnswerOptions options;
  options.clock = &clock;
  for (int i = 0; i < 1000; ++i) {
    auto refused = co_await answer_offer("v=0", {}, std::nullopt, false, false, options);
    EXPECT_TRUE(!refused && std::holds_alternative<SessionLimit>(refused.error()));
  }
  clock.advance(1s);
  co_await answer_offer("v=0", {}, std::nullopt, false, false, options);
}

// A client offering in a loop while the table is full writes one line, then one a second
// with the count of those left out.
TEST(AnswerOffer, RefusedOffersAreSummarisedInTheLog) {
  base::log::Capture capture("corvat_proxy=debug");
  MAX_SESSIONS.store(0);
  asio::io_context io;
  base::ManualClock clock;
  testing::Spawned<void> offering(io, offer_in_a_loop(clock));
  io.run();
  MAX_SESSIONS.store(32);
  ASSERT_TRUE(offering.done());
  EXPECT_EQ(capture.count("session limit reached (0), rejecting offer"), 2u);
  EXPECT_EQ(
      capture.count("session limit reached (0), rejecting offer (and 999 more like it since the last such line)"), 1u);
}

// A receive frame (1032 bytes, both subframes in sync) numbered `n` in the bytes of its first
// I/Q sample that the compact form keeps.
std::vector<std::uint8_t> numbered_frame(std::uint32_t n) {
  std::vector<std::uint8_t> frame(1032, 0x11);
  frame[0] = 0xEF, frame[1] = 0xFE, frame[2] = 0x01, frame[3] = 0x06;
  for (std::size_t sub : {8, 520}) frame[sub] = frame[sub + 1] = frame[sub + 2] = 0x7F;
  frame[16] = static_cast<std::uint8_t>(n >> 24), frame[17] = static_cast<std::uint8_t>(n >> 16);
  frame[19] = static_cast<std::uint8_t>(n >> 8), frame[20] = static_cast<std::uint8_t>(n);
  return frame;
}

std::uint32_t number_of(const webrtc::Message& m) {
  const auto* b = reinterpret_cast<const std::uint8_t*>(m.data.data());
  if (m.data.size() != 515 || b[0] != 0xEE) return 0;
  return std::uint32_t(b[11]) << 24 | std::uint32_t(b[12]) << 16 | std::uint32_t(b[13]) << 8 | b[14];
}

TEST(PassthroughRelay, BurstsArriveInOrderAndAStalledBrowserHoldsTheRelayBack) {
  CORVAT_IN_NETNS("PassthroughRelay.BurstsArriveInOrderAndAStalledBrowserHoldsTheRelayBack");
  base::log::Capture capture("corvat_proxy::relay=debug");
  run_until_done([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket radio(ex, asio::ip::udp::endpoint(asio::ip::make_address_v4(testing::netns::first_address), 0));
    auto pc = browser(ex);
    auto control = pc->create_data_channel("corvat-control");
    auto media = pc->create_data_channel("corvat-media");
    std::vector<webrtc::Message> got;
    bool stalled = false;
    media->on_message([&](webrtc::Message m) -> asio::awaitable<void> {
      got.push_back(std::move(m));
      // A browser tab that falls behind: its window closes, then the proxy's send buffer fills.
      while (stalled) co_await webrtc::test::sleep(5ms);
    });
    auto offer = co_await pc->offer();
    auto options14 = on_v1();
    auto answer = co_await answer_offer(*offer, {}, std::nullopt, false, false, std::move(options14));
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_TRUE(pc->set_remote_description(*answer));
    auto awaited = co_await eventually([&] { return media->state() == webrtc::ChannelState::open; });
    EXPECT_TRUE(awaited);
    auto connect = webrtc::Message::text(fmt::format("connect:{}:{}", testing::netns::first_address,
                                                     radio.local_endpoint().port()));
    co_await control->send(std::move(connect));
    auto awaited_2 = co_await eventually([&] { return capture.contains("UDP socket bound to"); });
    EXPECT_TRUE(awaited_2);
    // The browser's Start packet tells the radio where the relay is.
    std::vector<std::uint8_t> start_packet(64, 0);
    start_packet[0] = 0xEF, start_packet[1] = 0xFE, start_packet[2] = 0x04, start_packet[3] = 0x01;
    auto start = webrtc::Message::bytes(start_packet);
    co_await media->send(std::move(start));
    std::array<std::uint8_t, 2048> buffer;
    asio::ip::udp::endpoint relay;
    co_await radio.async_receive_from(asio::buffer(buffer), relay, asio::use_awaitable);
    auto send_frames = [&](std::uint32_t first, std::uint32_t count) {
      for (std::uint32_t n = first; n < first + count; ++n) radio.send_to(asio::buffer(numbered_frame(n)), relay);
    };

    // More than one read's worth at once, and a datagram that is not a receive frame (as is).
    send_frames(1, 40);
    const std::string odd(100, 'o');
    radio.send_to(asio::buffer(odd), relay);
    auto awaited_3 = co_await eventually([&] { return got.size() == 41; });
    EXPECT_TRUE(awaited_3);
    std::vector<std::uint32_t> numbers;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) numbers.push_back(number_of(got[i]));
    std::vector<std::uint32_t> expected(40);
    std::iota(expected.begin(), expected.end(), 1u);
    EXPECT_EQ(numbers, expected);
    if (got.size() == 41) {
      EXPECT_EQ(got.back(), webrtc::Message::bytes(odd));
    }

    // About 3 MB of compact frames while the browser reads nothing: more than its window and
    // the association's send buffer hold, so the relay must wait for room. What the radio's
    // socket could not keep is lost (a radio never waits), but what arrives keeps its order,
    // and the relay reads on once there is room.
    got.clear();
    stalled = true;
    for (std::uint32_t n = 1000; n < 7000; n += 20) {
      send_frames(n, 20);
      co_await webrtc::test::sleep(1ms);
    }
    stalled = false;
    std::size_t seen = 0;
    do {
      seen = got.size();
      co_await webrtc::test::sleep(300ms);
    } while (got.size() != seen);
    send_frames(9000, 10);
    auto awaited_4 = co_await eventually([&] { return !got.empty() && number_of(got.back()) == 9009; });
    EXPECT_TRUE(awaited_4);
    std::uint32_t last = 0;
    std::size_t out_of_order = 0;
    for (const auto& m : got) {
      const auto n = number_of(m);
      if (n <= last) ++out_of_order;
      last = n;
    }
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_GT(got.size(), 1000u) << "what the buffers held arrived";
    EXPECT_TRUE(capture.contains("relay waits for room in the association"));
    co_await pc->close();
    co_await eventually([&] { return active_sessions() == 0; }, 15s);
    auto awaited_5 = co_await eventually([&] { return capture.contains("UDP→DataChannel relay loop ended"); });
    EXPECT_TRUE(awaited_5);
  }());
  EXPECT_EQ(capture.count("DataChannel send error"), 0u);
  EXPECT_EQ(capture.count("UDP→DataChannel relay loop ended"), 1u);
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
    auto options15 = on_v1(clock);
    answered = co_await answer_offer(*offer, {}, std::nullopt, false, false, std::move(options15));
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
    auto options16 = on_v1();
    auto answer = co_await answer_offer(*offer, {}, std::nullopt, false, false, std::move(options16));
    EXPECT_TRUE(answer);
    if (!answer) co_return;
    EXPECT_TRUE(pc->set_remote_description(*answer));
    auto awaited = co_await eventually([&] { return pc->state() == webrtc::PeerConnectionState::connected; });
    EXPECT_TRUE(awaited);
    const auto started = std::chrono::steady_clock::now();
    auto awaited_2 = co_await eventually([&] { return active_sessions() == 0; }, 40s);
    EXPECT_TRUE(awaited_2);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 25s);
    co_await pc->close();
  }());
  EXPECT_TRUE(capture.contains(
      "session watchdog: state=connected dc_opened=false after 30s, force-closing stale session to free slot"));
  EXPECT_EQ(capture.count("stale session freed, active sessions: 0"), 1u);
}

}  // namespace
}  // namespace corvat::proxy::signaling::signaling_test
