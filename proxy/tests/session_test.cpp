// Client sessions end to end: the corvat-proxy executable, an independent WebRTC peer (werift,
// and headless Chromium once) and the simulated radio, inside a private network namespace:
// the radio and the browser on v0 (10.77.0.1), the proxy's HTTP server on loopback.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvat/base/text.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/child_process.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "offering_peer.hpp"
#include "test_support.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::proxy {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

#define CORVAT_NEEDS_NODE_PACKAGES(...)                                                           \
  if (!testing::netns::inside())                                                                  \
    if (const auto missing = webrtc::test::node_packages_missing({__VA_ARGS__}); !missing.empty()) \
      GTEST_SKIP() << missing;

const std::string radio_ip(testing::netns::first_address);

// The proxy with a configuration whose hooks for the simulated radio append to `runs`.
struct Proxy {
  test::TempDir dir;
  std::uint16_t port = test::free_port();
  fs::path runs = dir / "runs";
  std::unique_ptr<test::ProxyProcess> process;

  explicit Proxy(std::vector<std::string> args) {
    fs::create_directories(dir / "config" / "corvat");
    // pre_connect leaves a program running in the background that holds the hook's output
    // open for 30 s; the hook is done when its shell is, well inside its 3 s limit.
    test::write_file(dir / "config" / "corvat" / "proxy.toml",
                     fmt::format("[discovery.hooks.\"{}\"]\n"
                                 "pre_connect = \"sleep 30 & echo \\\"$CORVAT_EVENT $CORVAT_RADIO_ID "
                                 "$CORVAT_RADIO_NAME $CORVAT_RADIO_MODEL\\\" >> {}\"\n"
                                 "post_disconnect = \"echo $CORVAT_EVENT >> {}\"\n"
                                 "hook_timeout_secs = 3\n",
                                 radio_ip, runs.string(), runs.string()));
    std::vector<std::string> all{"--bind", "127.0.0.1", "--port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    process = std::make_unique<test::ProxyProcess>(
        test::proxy_executable(), all,
        std::vector<std::string>{"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                 "CORVAT_LOG=warn,corvat_proxy=debug"},
        dir / "stderr.log");
  }
  // The start-up line comes just before the listener binds: wait until it accepts.
  bool ready() { return wait_for("listening on") && testing::wait_until_listening(port); }
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = 15s) {
    return process->wait_for_log(text, limit);
  }
  std::size_t count(std::string_view text) const {
    const auto log = process->log();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::string hook_runs() const {
    std::ifstream in(runs);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  test::RawResponse post_offer(const std::string& body) const {
    auto response = test::raw_http(port, fmt::format("POST /api/offer HTTP/1.1\r\nHost: t\r\nContent-Type: "
                                                     "application/json\r\nContent-Length: {}\r\nConnection: "
                                                     "close\r\n\r\n{}",
                                                     body.size(), body));
    return response.value_or(test::RawResponse{});
  }
};

// werift_session.mjs, one JSON command and its one-line reply at a time.
class Browser {
 public:
  static asio::awaitable<std::unique_ptr<Browser>> start(json options) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> argv{"node", "werift_session.mjs", CORVAT_WEBRTC_PEERS_DIR, options.dump()};
    auto child = testing::ChildProcess::start(ex, argv, CORVAT_PROXY_PEERS_DIR);
    if (!child) co_return nullptr;
    auto browser = std::make_unique<Browser>();
    browser->child_ = std::move(*child);
    co_return browser;
  }
  asio::awaitable<json> ask(json command, std::chrono::milliseconds limit = 30s) {
    child_->write_line(command.dump());
    auto line = co_await child_->read_line(limit);
    if (!line) co_return json{{"error", "no reply to " + command.dump()}};
    co_return json::parse(*line, nullptr, false);
  }
  // Sends on a channel.
  asio::awaitable<void> say(std::string channel, std::string text) {
    json command = {{"op", "send"}, {"channel", channel}, {"text", text}};
    co_await ask(std::move(command));
  }
  asio::awaitable<void> send_bytes(std::string channel, const std::vector<std::uint8_t>& bytes) {
    json command = {{"op", "send"}, {"channel", channel}, {"hex", base::hex_encode(bytes)}};
    co_await ask(std::move(command));
  }
  asio::awaitable<json> next(std::string channel, int ms = 5000) {
    json command = {{"op", "next"}, {"channel", channel}, {"ms", ms}};
    co_return co_await ask(std::move(command), std::chrono::milliseconds(ms) + 5s);
  }
  // The next media message of `length` bytes (the peer skips the others), at most `limit_ms`.
  asio::awaitable<json> media_of_length(std::size_t length, int limit_ms = 5000) {
    json command = {{"op", "next"}, {"channel", "media"}, {"ms", limit_ms}, {"length", length}};
    co_return co_await ask(std::move(command), std::chrono::milliseconds(limit_ms) + 5s);
  }

 private:
  std::unique_ptr<testing::ChildProcess> child_;
};

json browser_options() {
  return {{"address", radio_ip}};
}

asio::awaitable<std::string> negotiate(Browser& browser, const Proxy& proxy, test::RawResponse* response = nullptr) {
  json offer_command = {{"op", "offer"}};
  auto offer = co_await browser.ask(std::move(offer_command));
  json body = {{"type", "offer"}, {"sdp", offer.value("offer", "")}};
  auto answer = proxy.post_offer(body.dump());
  if (response) *response = answer;
  if (answer.status != 200) co_return "offer answered " + std::to_string(answer.status) + ": " + answer.body;
  auto parsed = json::parse(answer.body, nullptr, false);
  json answer_command = {{"op", "answer"}, {"sdp", parsed.value("sdp", "")}};
  auto open = co_await browser.ask(std::move(answer_command));
  if (!open.value("open", false)) co_return "channels did not open: " + open.dump();
  co_return "";
}

// A Protocol 1 Start packet (IQ and wide band off): 64 bytes.
std::vector<std::uint8_t> start_packet() {
  std::vector<std::uint8_t> p(64, 0);
  p[0] = 0xEF, p[1] = 0xFE, p[2] = 0x04, p[3] = 0x01;
  return p;
}

// A client data frame to endpoint 2 whose first subframe writes register 0 with `receivers`.
std::vector<std::uint8_t> client_frame(std::uint8_t receivers) {
  std::vector<std::uint8_t> f(1032, 0);
  f[0] = 0xEF, f[1] = 0xFE, f[2] = 0x01, f[3] = 0x02;
  for (std::size_t sub : {8, 520}) f[sub] = f[sub + 1] = f[sub + 2] = 0x7F;
  f[8 + 7] = static_cast<std::uint8_t>((receivers - 1) << 3);
  f[520 + 3] = 0x12;  // another register in the second subframe
  for (std::size_t i = 16; i < 520; ++i) f[i] = static_cast<std::uint8_t>(i);
  return f;
}

// The simulated radio on the namespace's first address, keeping a bounded record.
std::expected<std::unique_ptr<testing::RadioSim>, std::string> radio_on_v0() {
  testing::RadioSimConfig sim_config;
  sim_config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4(radio_ip), 1024);
  sim_config.record_limit = 20000;
  return testing::RadioSim::start(sim_config);
}

TEST(Sessions, PassthroughControlLinesAndHooksThroughTheServer) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.PassthroughControlLinesAndHooksThroughTheServer");
  auto sim = radio_on_v0();
  ASSERT_TRUE(sim) << sim.error();
  Proxy proxy({"--max-sessions", "1"});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();

  // Refused bodies take no slot.
  auto hello = proxy.post_offer(R"({"type":"offer","sdp":"hello"})");
  EXPECT_EQ(hello.status, 400u) << proxy.process->log();
  EXPECT_TRUE(hello.body.starts_with("invalid SDP offer: ")) << hello.body;
  auto missing = proxy.post_offer(R"({"type":"offer"})");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_TRUE(missing.body.starts_with("Failed to deserialize the JSON body into the target type")) << missing.body;
  auto twice = proxy.post_offer(R"({"type":"offer","sdp":"v=0","sdp":"v=0"})");
  EXPECT_EQ(twice.status, 422u);
  EXPECT_NE(twice.body.find("duplicate field `sdp`"), std::string::npos) << twice.body;

  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto browser = co_await Browser::start(browser_options());
    EXPECT_TRUE(browser);
    if (!browser) co_return;
    test::RawResponse answered;
    const auto failure = co_await negotiate(*browser, proxy, &answered);
    EXPECT_EQ(failure, "");
    if (!failure.empty()) co_return;
    EXPECT_TRUE(answered.body.starts_with(R"({"type":"answer","sdp":"v=0)")) << answered.body;
    EXPECT_EQ(answered.headers["content-type"], "application/json");

    // The one slot is taken: another offer is refused.
    auto second = co_await Browser::start(browser_options());
    test::RawResponse refused;
    co_await negotiate(*second, proxy, &refused);
    EXPECT_EQ(refused.status, 503u);
    EXPECT_EQ(refused.body, "too many active sessions (max 1)");

    // Control lines.
    co_await browser->say("control", "ping:a:b");
    EXPECT_EQ((co_await browser->next("control")).value("text", ""), "pong:a:b");
    co_await browser->say("control", "ping");
    co_await browser->say("control", "ping:");
    EXPECT_EQ((co_await browser->next("control")).value("text", ""), "pong:") << "\"ping\" alone is not answered";
    co_await browser->say("control", "proxy:config: codec = opus64 , waterfall = off, bins=1000, rate=60");
    EXPECT_TRUE(proxy.wait_for("proxy config: codec=opus64 waterfall=false bins=512 rate=30Hz"));

    // Passthrough: whole frames first, then compact ones.
    co_await browser->say("control", "compact:off");
    co_await browser->say("control", "connect:203.0.113.5");
    EXPECT_TRUE(proxy.wait_for(
        "rejected connect to non-local address 203.0.113.5:1024 (only private/loopback/link-local allowed)"));
    co_await browser->say("control", "connect:" + radio_ip);
    EXPECT_TRUE(proxy.wait_for(", relaying to " + radio_ip + ":1024"));
    co_await browser->send_bytes("media", start_packet());
    auto whole = co_await browser->media_of_length(1032);
    EXPECT_EQ(whole.value("hex", "").substr(0, 6), "effe01") << whole.dump().substr(0, 200);
    co_await browser->say("control", "compact:on");
    auto compact = co_await browser->media_of_length(515);
    EXPECT_EQ(compact.value("hex", "").substr(0, 2), "ee") << compact.dump().substr(0, 200);
    // Two receivers: the radio follows register 0 and so does the frame cutting.
    const auto frame = client_frame(2);
    co_await browser->send_bytes("media", frame);
    auto two = co_await browser->media_of_length(587);
    EXPECT_EQ(two.value("hex", "").substr(0, 2), "ee") << two.dump().substr(0, 200);
    EXPECT_TRUE(proxy.wait_for("detected nddc change: 1 → 2"));
    EXPECT_TRUE((*sim)->wait_for(
        [&](const std::vector<testing::SimDatagram>& seen) {
          return std::ranges::any_of(seen, [&](const auto& d) { return d.bytes == frame; });
        },
        2s))
        << "the client's frame reaches the radio unchanged";

    // A DSP session holds the radio's hook lease: pre_connect runs once, though its background
    // program keeps running.
    co_await browser->say("control", "mode:dsp");
    co_await browser->say("control", "connect:" + radio_ip);
    EXPECT_TRUE(proxy.wait_for("DSP session started for radio at " + radio_ip));
    EXPECT_EQ(proxy.hook_runs(), fmt::format("pre_connect {0} {0} hermes\n", radio_ip));
    EXPECT_EQ(proxy.count("timed out"), 0u);

    // Closing the control channel releases the session: the relay stops, post_disconnect runs.
    json close_control = {{"op", "close"}, {"channel", "control"}};
    co_await browser->ask(std::move(close_control));
    EXPECT_TRUE(proxy.wait_for("control channel 'corvat-control' closed"));
    // The relay stops at its wait or, when it was busy sending, at its next turn.
    EXPECT_TRUE(proxy.wait_for("UDP→DataChannel relay loop ended"));
    EXPECT_EQ(proxy.count("UDP→DataChannel loop cancelled (DataChannel closed)") +
                  proxy.count("UDP→DataChannel loop cancelled (session closed)"),
              1u);
    EXPECT_TRUE(proxy.wait_for("hooks: running post_disconnect"));
    for (int i = 0; i < 100 && proxy.hook_runs().find("post_disconnect") == std::string::npos; ++i)
      co_await webrtc::test::sleep(50ms);
    EXPECT_EQ(proxy.hook_runs(), fmt::format("pre_connect {0} {0} hermes\npost_disconnect\n", radio_ip));

    // The browser goes away: the slot is free for the next one.
    json quit = {{"op", "quit"}};
    co_await browser->ask(std::move(quit));
    EXPECT_TRUE(proxy.wait_for("active sessions: 0"));
    auto third = co_await Browser::start(browser_options());
    EXPECT_EQ(co_await negotiate(*third, proxy), "");
    co_await third->ask(std::move(quit));
  }());
  EXPECT_EQ(proxy.count("session limit reached (1), rejecting offer"), 1u);
  EXPECT_EQ(proxy.count("hooks: running pre_connect"), 1u);
  EXPECT_EQ(proxy.count("hooks: running post_disconnect"), 1u);
}

// A server-side DSP session through the server: the browser gets the session's event frames
// and the radio's demodulated audio; a registry address that names nothing is refused.
TEST(Sessions, DspSessionStreamsEventsAndAudio) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.DspSessionStreamsEventsAndAudio");
  auto sim = radio_on_v0();
  ASSERT_TRUE(sim) << sim.error();
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto browser = co_await Browser::start(browser_options());
    EXPECT_TRUE(browser);
    if (!browser) co_return;
    EXPECT_EQ(co_await negotiate(*browser, proxy), "");
    co_await browser->say("control", "mode:dsp");
    co_await browser->say("control", "connect:0.0.2.9");
    EXPECT_TRUE(proxy.wait_for("DSP connect: no RTL-SDR radio at index 9"));
    co_await browser->say("control", "connect:0.0.7.1");
    EXPECT_TRUE(proxy.wait_for("DSP connect: rejecting non-local IP 0.0.7.1 (not a configured manual host)"));
    co_await browser->say("control", "connect:" + radio_ip + ":1024");
    EXPECT_TRUE(proxy.wait_for("DSP session started for radio at " + radio_ip)) << proxy.process->log();
    auto first = co_await browser->next("media", 5000);
    EXPECT_EQ(first.value("hex", ""), "a30e00") << first.dump().substr(0, 200);
    bool connected = false, audio = false;
    for (int i = 0; i < 400 && !(connected && audio); ++i) {
      auto m = co_await browser->next("media", 2000);
      const auto hex = m.value("hex", "");
      if (hex.empty()) break;
      connected = connected || hex == "a30701";
      audio = audio || hex.starts_with("a000");
    }
    EXPECT_TRUE(connected);
    EXPECT_TRUE(audio);
    json quit = {{"op", "quit"}};
    co_await browser->ask(std::move(quit));
    EXPECT_TRUE(proxy.wait_for("DSP session: Radio task exited cleanly"));
  }());
  EXPECT_EQ(proxy.count("did not exit within 3s"), 0u);
}

TEST(Sessions, TwoUsersOfOneRadioRunEachHookOnce) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.TwoUsersOfOneRadioRunEachHookOnce");
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto first = co_await Browser::start(browser_options());
    auto second = co_await Browser::start(browser_options());
    EXPECT_TRUE(first && second);
    if (!first || !second) co_return;
    EXPECT_EQ(co_await negotiate(*first, proxy), "");
    EXPECT_EQ(co_await negotiate(*second, proxy), "");
    for (auto* browser : {first.get(), second.get()}) co_await browser->say("control", "mode:dsp");
    // Both connect at once; the second waits for the first's pre_connect.
    for (auto* browser : {first.get(), second.get()}) co_await browser->say("control", "connect:" + radio_ip);
    EXPECT_TRUE(proxy.wait_for("hooks: radio '" + radio_ip + "' already in use, skipping pre_connect"));
    json close_control = {{"op", "close"}, {"channel", "control"}};
    co_await first->ask(close_control);
    EXPECT_TRUE(proxy.wait_for("hooks: radio '" + radio_ip + "' still in use, skipping post_disconnect"));
    co_await second->ask(close_control);
    EXPECT_TRUE(proxy.wait_for("hooks: running post_disconnect"));
    for (int i = 0; i < 100 && proxy.hook_runs().find("post_disconnect") == std::string::npos; ++i)
      co_await webrtc::test::sleep(50ms);
    json quit = {{"op", "quit"}};
    co_await first->ask(quit);
    co_await second->ask(quit);
  }());
  EXPECT_EQ(proxy.hook_runs(), fmt::format("pre_connect {0} {0} hermes\npost_disconnect\n", radio_ip));
  EXPECT_EQ(proxy.count("hooks: running pre_connect"), 1u);
  EXPECT_EQ(proxy.count("hooks: running post_disconnect"), 1u);
}

TEST(Sessions, ASilentClientIsTornDownAfter30To35Seconds) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.ASilentClientIsTornDownAfter30To35Seconds");
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto browser = co_await Browser::start(browser_options());
    EXPECT_TRUE(browser);
    if (!browser) co_return;
    EXPECT_EQ(co_await negotiate(*browser, proxy), "");
    co_await browser->say("control", "ping:last");
    EXPECT_EQ((co_await browser->next("control")).value("text", ""), "pong:last");
    const auto last = std::chrono::steady_clock::now();
    EXPECT_TRUE(proxy.wait_for("session keepalive timeout (", 45s));
    const auto silent = std::chrono::steady_clock::now() - last;
    EXPECT_GE(silent, 29s);
    EXPECT_LE(silent, 37s);
    EXPECT_TRUE(proxy.wait_for("session ended (closed), active sessions: 0"));
    json quit = {{"op", "quit"}};
    co_await browser->ask(std::move(quit));
  }());
}

TEST(Sessions, HeadlessChromiumTalksToTheRadio) {
  CORVAT_NEEDS_NODE_PACKAGES("playwright-core");
  if (!testing::netns::inside() && !fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  CORVAT_IN_NETNS("Sessions.HeadlessChromiumTalksToTheRadio");
  testing::RadioSimConfig sim_config;
  sim_config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4(radio_ip), 1024);
  auto sim = testing::RadioSim::start(sim_config);
  ASSERT_TRUE(sim) << sim.error();
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  json result;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    json options = {{"proxy", fmt::format("http://127.0.0.1:{}", proxy.port)}, {"radio", radio_ip}};
    std::vector<std::string> argv{"node", "chromium_session.mjs", CORVAT_WEBRTC_PEERS_DIR, options.dump()};
    auto child = testing::ChildProcess::start(ex, argv, CORVAT_PROXY_PEERS_DIR);
    EXPECT_TRUE(child);
    if (!child) co_return;
    for (;;) {
      auto line = co_await (*child)->read_line(90s);
      if (!line) break;
      auto value = json::parse(*line, nullptr, false);
      if (value.contains("result")) {
        result = value["result"];
        break;
      }
    }
  }());
  EXPECT_TRUE(result.value("ok", false)) << result.dump() << "\n" << proxy.process->log();
}

}  // namespace
}  // namespace corvat::proxy
