// Client sessions end to end: the corvat-proxy executable, an independent WebRTC peer (werift,
// and headless Chromium once) and the simulated radio, inside a private network namespace:
// the radio and the browser on v0 (10.77.0.1), the proxy's HTTP server on loopback.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <span>
#include <sstream>
#include <thread>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "corvat/base/text.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/child_process.hpp"
#include "corvat/testing/morse_copy.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "corvat/testing/serial_sim.hpp"
#include "corvat/testing/signal_analysis.hpp"
#include "dsp/dsp_cw_scheduler.hpp"
#include "dsp/dsp_events.hpp"
#include "dsp_test_sink.hpp"
#include "offering_peer.hpp"
#include "relay/on_air_watch.hpp"
#include "relay/relay.hpp"
#include "test_support.hpp"
#include "webrtc_test_support.hpp"

namespace corvat::proxy::session_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

const std::string radio_ip(testing::netns::first_address);

// The proxy with a configuration whose hooks for the simulated radio append to `runs`.
struct Proxy {
  test::TempDir dir;
  std::uint16_t port = test::free_port();
  fs::path runs = dir / "runs";
  std::unique_ptr<test::ProxyProcess> process;

  // `env`: more "NAME=value" entries for the proxy's environment (over the ones set here).
  // `terminal`: whether it is started on a pseudo-terminal of its own (see `ProxyProcess`).
  explicit Proxy(std::vector<std::string> args, std::vector<std::string> env = {},
                 const fs::path& executable = test::proxy_executable(),
                 test::ProxyProcess::Terminal terminal = test::ProxyProcess::Terminal::none) {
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
    launch(std::move(args), std::move(env), executable, terminal);
  }
  // The whole configuration file in place of the hooks above.
  struct File {
    explicit File(std::string file_text) : text(std::move(file_text)) {}
    std::string text;
  };
  explicit Proxy(File file, std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    fs::create_directories(dir / "config" / "corvat");
    test::write_file(config_file(), file.text);
    launch(std::move(args), std::move(env), test::proxy_executable(), test::ProxyProcess::Terminal::none);
  }
  fs::path config_file() const { return dir / "config" / "corvat" / "proxy.toml"; }
  void launch(std::vector<std::string> args, std::vector<std::string> env, const fs::path& executable,
              test::ProxyProcess::Terminal terminal) {
    std::vector<std::string> all{"--bind", "127.0.0.1", "--port", std::to_string(port)};
    all.insert(all.end(), args.begin(), args.end());
    env.insert(env.begin(), {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                             "CORVAT_LOG=warn,corvat_proxy=debug"});
    process = std::make_unique<test::ProxyProcess>(executable, all, env, dir / "stderr.log", terminal);
  }
  // The start-up line comes just before the listener binds: wait until it accepts.
  bool ready() { return wait_for("listening on") && testing::wait_until_listening(port); }
  // The limits only guard against a hang: a loaded host may take many seconds for a step.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = 60s) {
    return process->wait_for_log(text, limit);
  }
  // Waits until the log holds `text` at least `n` times.
  bool wait_for_count(std::string_view text, std::size_t n, std::chrono::milliseconds limit = 60s) const {
    return wait_until([&] { return count(text) >= n; }, limit);
  }
  // Waits until `done` holds, polling, at most `limit`.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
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
  // GET /api/config as the settings page asks for its view.
  test::RawResponse view() const {
    auto response = test::raw_http(port, fmt::format("GET /api/config HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nOrigin: "
                                                     "http://127.0.0.1:{0}\r\nConnection: close\r\n\r\n",
                                                     port));
    return response.value_or(test::RawResponse{});
  }
  // POST /api/config as the settings page sends it.
  test::RawResponse post_config(const std::string& body) const {
    auto response = test::raw_http(port, fmt::format("POST /api/config HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nOrigin: "
                                                     "http://127.0.0.1:{0}\r\nX-Corvat-Config: 1\r\nContent-Type: "
                                                     "application/json\r\nContent-Length: {1}\r\nConnection: "
                                                     "close\r\n\r\n{2}",
                                                     port, body.size(), body));
    return response.value_or(test::RawResponse{});
  }
  // The answer waits for the proxy's candidates, which a loaded host gathers slowly: given 30 s.
  test::RawResponse post_offer(const std::string& body) const {
    auto response = test::raw_http(port,
                                   fmt::format("POST /api/offer HTTP/1.1\r\nHost: t\r\nContent-Type: "
                                               "application/json\r\nContent-Length: {}\r\nConnection: "
                                               "close\r\n\r\n{}",
                                               body.size(), body),
                                   30);
    return response.value_or(test::RawResponse{});
  }
};

// werift_session.mjs, one JSON command and its one-line reply at a time.
class Browser {
 public:
  // `prefix`: what runs node elsewhere (in another namespace).
  static asio::awaitable<std::unique_ptr<Browser>> start(json options, std::vector<std::string> prefix = {}) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> argv = std::move(prefix);
    argv.insert(argv.end(), {"node", "werift_session.mjs", CORVAT_WEBRTC_PEERS_DIR, options.dump()});
    auto child = testing::ChildProcess::start(ex, argv, CORVAT_PROXY_PEERS_DIR);
    if (!child) co_return nullptr;
    auto browser = std::make_unique<Browser>();
    browser->child_ = std::move(*child);
    co_return browser;
  }
  // chromium_client.mjs: headless Chromium taking the same commands; null when it cannot run
  // here, with the reason in `skip`.
  static asio::awaitable<std::unique_ptr<Browser>> start_chromium(std::vector<std::string> prefix, std::string* skip,
                                                                  std::optional<int> tone_hz = std::nullopt) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::string> argv = std::move(prefix);
    json options = {{"executable", webrtc::test::chromium_executable}};
    if (tone_hz) options["tone_hz"] = *tone_hz;
    argv.insert(argv.end(), {"node", "chromium_client.mjs", CORVAT_WEBRTC_PEERS_DIR, options.dump()});
    auto child = testing::ChildProcess::start(ex, argv, CORVAT_PROXY_PEERS_DIR);
    if (!child) {
      *skip = child.error();
      co_return nullptr;
    }
    auto first = co_await (*child)->read_line(90s);
    auto ready = json::parse(first.value_or("{}"), nullptr, false);
    if (!ready.is_object() || !ready.value("ready", false)) {
      *skip = ready.is_object() && ready.contains("skip") ? ready["skip"].dump() : "chromium_client.mjs did not start";
      co_return nullptr;
    }
    auto browser = std::make_unique<Browser>();
    browser->child_ = std::move(*child);
    co_return browser;
  }
  // The browser and everything it started stop, as a laptop that sleeps, until `resume`.
  void pause() { child_->pause(); }
  void resume() { child_->resume(); }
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
  // The next media message as bytes; none when nothing binary arrives within `ms`.
  asio::awaitable<std::optional<Bytes>> next_media(int ms = 5000) {
    auto m = co_await next("media", ms);
    if (!m.contains("hex")) co_return std::nullopt;
    auto bytes = base::hex_decode(m["hex"].get<std::string>());
    if (!bytes) co_return std::nullopt;
    co_return std::move(*bytes);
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

// A browser whose channels are open and whose session is in server-side DSP mode; null when
// it could not start (the failure is recorded).
asio::awaitable<std::unique_ptr<Browser>> dsp_browser(const Proxy& proxy, json options = browser_options(),
                                                       std::vector<std::string> prefix = {}) {
  auto browser = co_await Browser::start(std::move(options), std::move(prefix));
  EXPECT_TRUE(browser);
  if (!browser) co_return nullptr;
  const auto failure = co_await negotiate(*browser, proxy);
  EXPECT_EQ(failure, "");
  if (!failure.empty()) co_return nullptr;
  co_await browser->say("control", "mode:dsp");
  co_return browser;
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

// What the tests whose client runs on a second host start with, in this order: that host, the
// faults of the path to it (none until asked), the simulated radio at `radio_ip` and the proxy.
// `up()` says whether all are; `why` then what is not.
//
//   SecondHostRig rig;
//   ASSERT_TRUE(rig.up()) << rig.why;
//   auto& [why, host, path, sim, proxy] = rig;
struct SecondHostRig {
  struct Options {
    std::vector<std::string> proxy_env;  // more "NAME=value" entries for the proxy
    fs::path executable = test::proxy_executable();
    std::size_t record_limit = 20000;  // what the radio keeps of what it receives
  };

  SecondHostRig() : SecondHostRig(Options{}) {}
  explicit SecondHostRig(const Options& options)
      : host(testing::netns::SecondHost::start(&why)),
        sim(start_radio(options.record_limit)),
        proxy({}, options.proxy_env, options.executable) {}

  bool up() {
    if (!host) return false;
    if (!sim) {
      why = sim.error();
      return false;
    }
    if (!proxy.ready()) {
      why = proxy.process->log();
      return false;
    }
    why.clear();
    return true;
  }

  std::string why;
  std::unique_ptr<testing::netns::SecondHost> host;
  testing::netns::PathFaults path;
  std::expected<std::unique_ptr<testing::RadioSim>, std::string> sim;
  Proxy proxy;

 private:
  static std::expected<std::unique_ptr<testing::RadioSim>, std::string> start_radio(std::size_t record_limit) {
    testing::RadioSimConfig sim_config;
    sim_config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4(radio_ip), 1024);
    sim_config.record_limit = record_limit;
    return testing::RadioSim::start(sim_config);
  }
};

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
    auto awaited = co_await browser->next("control");
    EXPECT_EQ(awaited.value("text", ""), "pong:a:b");
    co_await browser->say("control", "ping");
    co_await browser->say("control", "ping:");
    auto awaited_2 = co_await browser->next("control");
    EXPECT_EQ(awaited_2.value("text", ""), "pong:") << "\"ping\" alone is not answered";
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
    auto awaited_3 = co_await negotiate(*third, proxy);
    EXPECT_EQ(awaited_3, "");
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
    auto browser = co_await dsp_browser(proxy);
    if (!browser) co_return;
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

bool starts_with(const Bytes& m, std::initializer_list<std::uint8_t> prefix) {
  return m.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), m.begin());
}

// Opus audio and reduced spectrum rows through the server: the Opus frames decode with libopus
// to the simulator's tone, the 0xA1 rows carry 512 bins of 4096 with the tone in its bin, and a
// receiver that hears nothing at all (zero power, -300 dB) reads -128 in every bin. On the way,
// a chunked command tunes the radio and a short microphone frame is refused.
TEST(Sessions, DspSessionSendsOpusAudioAndReducedSpectrumRows) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.DspSessionSendsOpusAudioAndReducedSpectrumRows");
  auto sim = radio_on_v0();
  ASSERT_TRUE(sim) << sim.error();
  const double tone_hz = (*sim)->config().tone_hz;
  testing::RadioSimConfig quiet_config;
  quiet_config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.2"), 1024);
  quiet_config.tone_amplitude = 0.0;
  quiet_config.record_limit = 20000;
  auto quiet = testing::RadioSim::start(quiet_config);
  ASSERT_TRUE(quiet) << quiet.error();
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  constexpr std::uint64_t tuned_hz = 7'100'000;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto browser = co_await dsp_browser(proxy);
    if (!browser) co_return;
    co_await browser->say("control", "proxy:config: codec=opus64, waterfall=on, bins=1000, rate=30");
    EXPECT_TRUE(proxy.wait_for("proxy config: codec=opus64 waterfall=true bins=512 rate=30Hz"));
    co_await browser->say("control", "connect:" + radio_ip);
    EXPECT_TRUE(proxy.wait_for("DSP session started for radio at " + radio_ip)) << proxy.process->log();
    // Upper sideband: the simulator's tone, tone_hz above the carrier, is heard at tone_hz.
    co_await browser->say("control", "rx:mode:usb");
    // The tuning goes as a chunked command, its chunks holding colons; a command abandoned by
    // the next one's first chunk never runs.
    const std::vector<std::string> chunks{R"(cmdc:6:0:2:{"SetRxFrequency": )", R"(cmdc:7:0:3:{"SetRxFrequency": )",
                                          R"(cmdc:7:1:3:{"rx": 0, "freq":)",
                                          fmt::format("cmdc:7:2:3: {}}}}}", tuned_hz)};
    for (const auto& chunk : chunks) co_await browser->say("control", chunk);
    EXPECT_TRUE(proxy.wait_for(
        fmt::format("proxy: forwarding RadioCommand SetRxFrequency {{ rx: 0, freq: {} }}", tuned_hz)));
    // A microphone frame one byte short of its 480 samples is dropped with its reason.
    Bytes short_mic{0xB0, 0x00, 0x00, 0x00, 0xE0, 0x01};
    short_mic.resize(6 + 959);
    co_await browser->send_bytes("media", short_mic);
    EXPECT_TRUE(proxy.wait_for("0xB0 PCM: short payload (959 < 960)"));

    // At least 2.5 s of audio and ten spectrum rows at the tuned frequency. What the browser
    // reads first may have queued before the retune on a loaded host, so it reads on until it
    // has both, however long that takes: the messages are counted, not the time.
    std::vector<Bytes> opus, rows;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while ((opus.size() < 125 || rows.size() < 10) && std::chrono::steady_clock::now() < until) {
      // A stream stands still for a moment on a loaded host: only a long silence ends the wait.
      auto m = co_await browser->next_media(10000);
      if (!m) {
        ADD_FAILURE() << "no media for 10 s; the proxy's log:\n" << proxy.process->log();
        break;
      }
      if (starts_with(*m, {0xA0})) opus.push_back(std::move(*m));
      else if (starts_with(*m, {0xA1}) && m->size() >= 18 && dsp::test::u64_at(*m, 4) == tuned_hz)
        rows.push_back(std::move(*m));
    }
    EXPECT_GE(opus.size(), 125u);
    for (std::size_t i = 0; i < opus.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(opus[i][1], 2) << "codec";
      EXPECT_EQ(dsp::test::u16_at(opus[i], 2), static_cast<std::uint16_t>(dsp::test::u16_at(opus[0], 2) + i));
      EXPECT_EQ(dsp::test::u16_at(opus[i], 4), 960);
    }
    const auto decoded = dsp::test::decode_opus(opus);
    EXPECT_EQ(decoded.size(), opus.size() * 960);
    if (decoded.size() >= 48000) {
      // The last second (past the retune and the codec's start-up), judged by its cleanest
      // half: the frames are in sequence, but on a loaded host the radio's datagrams can come
      // late or be lost before the proxy, and a gap spoils a window's tone however well the
      // session did.
      std::optional<testing::ToneAnalysis> best;
      for (auto start = decoded.end() - 48000; start + 24000 <= decoded.end(); start += 6000) {
        const auto tone = testing::analyze_tone(std::vector<double>(start, start + 24000), 48000);
        if (!best || tone.snr_db > best->snr_db) best = tone;
      }
      EXPECT_NEAR(best->frequency_hz, tone_hz, 3);
      EXPECT_GT(best->snr_db, 20);
    }

    EXPECT_GE(rows.size(), 10u);
    for (const auto& row : rows) {
      EXPECT_EQ(dsp::test::u16_at(row, 16), 512u);
      const auto rate = dsp::test::u32_at(row, 12);
      const auto bins = dsp::test::bins_of(std::span(row).subspan(18), row[1] == 1, 512);
      EXPECT_EQ(bins.size(), 512u);
      if (bins.size() != 512u) break;
      // The centre frequency sits in the middle of the row.
      const auto peak = std::ranges::max_element(bins) - bins.begin();
      EXPECT_NEAR(static_cast<double>(peak), 256 + tone_hz * 512 / rate, 1.0) << rate;
    }

    // The silent radio: the session's first message is its band frame, every row after it reads -128.
    co_await browser->say("control", "connect:127.0.0.2");
    EXPECT_TRUE(proxy.wait_for("DSP session started for radio at 127.0.0.2")) << proxy.process->log();
    std::optional<Bytes> silent_row;
    bool second_session = false;
    for (int i = 0; i < 2000 && !silent_row; ++i) {
      auto m = co_await browser->next_media(10000);
      if (!m) break;
      second_session = second_session || *m == Bytes{0xA3, 0x0E, 0x00};
      if (second_session && starts_with(*m, {0xA1})) silent_row = std::move(m);
    }
    EXPECT_TRUE(silent_row);
    if (!silent_row) co_return;
    EXPECT_EQ(dsp::test::u16_at(*silent_row, 2), 0u) << "the new session's first row";
    EXPECT_EQ(dsp::test::u16_at(*silent_row, 16), 512u);
    EXPECT_EQ((*silent_row)[1], 1) << "a flat row deflates";
    EXPECT_LT(silent_row->size(), 18u + 512);
    EXPECT_EQ(dsp::test::bins_of(std::span(*silent_row).subspan(18), true, 512), std::vector<std::int8_t>(512, -128));

    json quit = {{"op", "quit"}};
    co_await browser->ask(std::move(quit));
    // Both radio tasks end, within their 3 s grace or, on a starved host, after it (the grace
    // itself is judged by the single-session tests).
    EXPECT_TRUE(proxy.wait_until(
        [&] {
          return proxy.count("DSP session: Radio task exited cleanly") +
                     proxy.count("DSP session: Radio task did not exit within 3s") >=
                 2;
        },
        60s));
  }());
  EXPECT_EQ(proxy.count("proxy: forwarding RadioCommand SetRxFrequency"), 1u);
}

// How long the hundred-connect test waits for any one step (a round's connects, its radios'
// streams, the teardown of the radios it replaced) before it takes the proxy as hung. A step
// that is only slow, on a busy two-core host, is waited for.
constexpr std::chrono::milliseconds hang_guard = 120s;

// Waits until `n` radio tasks of DSP sessions have ended: stopped within their 3 s grace, or
// aborted after it (a starved host can make a stop late; either way the task is gone, and the
// descriptors and threads it held are what the hundred-connect test judges).
bool radio_tasks_ended(const Proxy& proxy, std::size_t n) {
  return proxy.wait_until(
      [&] {
        return proxy.count("DSP session: Radio task exited cleanly") +
                   proxy.count("DSP session: Radio task did not exit within 3s") >=
               n;
      },
      hang_guard);
}

// Every browser sends "connect:" to its own radio; true once each has started its `n`th session.
asio::awaitable<bool> connect_each(const Proxy& proxy, const std::vector<std::unique_ptr<Browser>>& browsers,
                                   const std::vector<std::string>& radios, std::size_t n) {
  for (std::size_t k = 0; k < browsers.size(); ++k) co_await browsers[k]->say("control", "connect:" + radios[k]);
  bool all = true;
  for (const auto& radio : radios)
    all = proxy.wait_for_count("DSP session started for radio at " + radio + "\n", n, hang_guard) && all;
  co_return all;
}

// The simulated radio streams to the socket that sent the last start command it received since
// its record was cleared.
bool streams_to_a_new_start(const testing::RadioSim& sim) {
  const auto started_by = [](const std::vector<testing::SimDatagram>& seen) {
    std::optional<asio::ip::udp::endpoint> from;
    for (const auto& d : seen)
      if (d.bytes.size() >= 4 && d.bytes[0] == 0xEF && d.bytes[1] == 0xFE && d.bytes[2] == 0x04 && (d.bytes[3] & 0x01) != 0)
        from = d.from;
    return from;
  };
  if (!sim.wait_for([&](const std::vector<testing::SimDatagram>& seen) { return started_by(seen).has_value(); },
                    hang_guard))
    return false;
  // A session restarts the stream when it applies its settings (stop, then start): wait out such
  // a restart rather than catch the radio between the two.
  for (const auto until = std::chrono::steady_clock::now() + hang_guard; std::chrono::steady_clock::now() < until;) {
    if (sim.streaming()) {
      const auto from = started_by(sim.received());
      if (from && sim.client() == from) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// 100 DSP connects, each shutting the previous radio of its session down, then the sessions'
// teardown: the proxy holds the descriptors and threads it held before, and about its memory.
// Five browsers, each with its own simulated radio, connect side by side: every connect waits
// out its 2 s discovery, so one after another would take minutes. About a minute on a quiet
// host, several times that on a busy two-core one: ctest gives this test 900 s where the others
// have 300 (proxy/CMakeLists.txt).
TEST(Sessions, HundredDspConnectsLeaveNoSocketThreadOrMemoryBehind) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.HundredDspConnectsLeaveNoSocketThreadOrMemoryBehind");
  constexpr std::size_t peers = 5, rounds = 20;
  std::vector<std::unique_ptr<testing::RadioSim>> sims;
  std::vector<std::string> radios;
  for (std::size_t k = 0; k < peers; ++k) {
    radios.push_back(fmt::format("127.0.0.{}", 21 + k));
    testing::RadioSimConfig config;
    config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4(radios.back()), 1024);
    config.record_limit = 2000;
    auto sim = testing::RadioSim::start(config);
    ASSERT_TRUE(sim) << sim.error();
    sims.push_back(std::move(*sim));
  }
  // A small quarantine: freed memory is reused within the run, so what stays resident is what
  // is still held.
  const char* asan = std::getenv("ASAN_OPTIONS");
  Proxy proxy({}, {fmt::format("ASAN_OPTIONS={}{}quarantine_size_mb=4", asan ? asan : "", asan && *asan ? ":" : "")});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  const int pid = proxy.process->pid();
  test::ProcessUse idle, first_round, halfway, last_round;
  std::string idle_described;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    // The WebRTC stack's own threads and descriptors (its main loop, the SCTP stack) start with
    // the first peer connection and stay: one browser comes and goes before the count.
    {
      auto browser = co_await Browser::start(browser_options());
      auto awaited = co_await negotiate(*browser, proxy);
      EXPECT_EQ(awaited, "");
      json quit = {{"op", "quit"}};
      co_await browser->ask(std::move(quit));
      EXPECT_TRUE(proxy.wait_for_count("session ended (", 1, hang_guard));
    }
    idle = test::steady_use(pid, hang_guard);
    idle_described = test::describe_use(pid);
    std::vector<std::unique_ptr<Browser>> browsers;
    for (std::size_t k = 0; k < peers; ++k) {
      auto awaited = co_await dsp_browser(proxy);
      browsers.push_back(std::move(awaited));
      if (!browsers.back()) co_return;
    }
    for (std::size_t round = 1; round <= rounds; ++round) {
      const bool counted = round == 1 || round == rounds / 2 || round == rounds;
      if (counted)
        for (auto& sim : sims) sim->clear_received();
      const bool up = co_await connect_each(proxy, browsers, radios, round);
      EXPECT_TRUE(up) << "round " << round;
      if (!up) co_return;
      // The same sessions and radios run after the first round, halfway and after the last,
      // each counted once the radios this round started stream from their own sockets (a
      // session starts before its radio has opened one) and the radios the round replaced
      // have ended (their teardown runs beside the new connects and would otherwise count by
      // chance).
      if (counted) {
        for (std::size_t k = 0; k < peers; ++k)
          EXPECT_TRUE(streams_to_a_new_start(*sims[k])) << "radio " << radios[k] << ", round " << round;
        EXPECT_TRUE(radio_tasks_ended(proxy, (round - 1) * peers));
      }
      if (round == 1) first_round = test::steady_use(pid, hang_guard);
      if (round == rounds / 2) halfway = test::steady_use(pid, hang_guard);
    }
    last_round = test::steady_use(pid, hang_guard);
    // The last sessions end with their control channels, then the browsers go.
    for (auto& browser : browsers) {
      json close_control = {{"op", "close"}, {"channel", "control"}};
      co_await browser->ask(std::move(close_control));
    }
    EXPECT_TRUE(radio_tasks_ended(proxy, peers * rounds));
    for (auto& browser : browsers) {
      json quit = {{"op", "quit"}};
      co_await browser->ask(std::move(quit));
    }
    EXPECT_TRUE(proxy.wait_for_count("session ended (", peers + 1, hang_guard));
  }());
  EXPECT_EQ(last_round.fds, first_round.fds);
  EXPECT_EQ(last_round.threads, first_round.threads);
  EXPECT_LE(last_round.rss_kib, first_round.rss_kib + 32 * 1024) << "first round " << first_round.rss_kib << " KiB";
  // Growth over the second half; resident memory moves by some MiB between samples as the
  // allocator keeps and returns pages, so the higher of the two earlier samples is the base.
  EXPECT_LE(last_round.rss_kib, std::max(first_round.rss_kib, halfway.rss_kib) + 16 * 1024)
      << "halfway " << halfway.rss_kib << " KiB";
  const auto gone = test::settled_use(pid, idle, hang_guard);
  EXPECT_EQ(gone.fds, idle.fds);
  EXPECT_EQ(gone.threads, idle.threads);
  if (gone.fds != idle.fds || gone.threads != idle.threads)
    ADD_FAILURE() << "idle:\n" << idle_described << "\nafter:\n" << test::describe_use(pid);
  // A radio task that outlives its 3 s grace (a starved host) is aborted; what it leaves behind
  // is judged by the figures above, the grace itself by the single-session tests.
  EXPECT_EQ(proxy.count("DSP session failed to start"), 0u);
  std::cerr << fmt::format("proxy fds/threads/RSS KiB: idle {}/{}/{}, first round {}/{}/{}, halfway {}/{}/{}, "
                           "last round {}/{}/{}, all gone {}/{}/{}\n",
                           idle.fds, idle.threads, idle.rss_kib, first_round.fds, first_round.threads,
                           first_round.rss_kib, halfway.fds, halfway.threads, halfway.rss_kib, last_round.fds,
                           last_round.threads, last_round.rss_kib, gone.fds, gone.threads, gone.rss_kib);
}

// The RX1 frequency register of Protocol 1 (C0 0x04) as the radio last received it, big-endian Hz.
std::optional<std::uint64_t> rx1_frequency(const testing::RadioSim& sim) {
  const auto reg = sim.registers().by_address[2];
  if (!reg) return std::nullopt;
  return std::uint64_t{(*reg)[0]} << 24 | std::uint64_t{(*reg)[1]} << 16 | std::uint64_t{(*reg)[2]} << 8 | (*reg)[3];
}

// The receiver 0 filter the client is shown next (an 0xA3 6 event: low, high), within 10 s.
asio::awaitable<std::optional<std::pair<std::int32_t, std::int32_t>>> next_filter(Browser& browser) {
  for (const auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    // RxFrequency events are as long; the other frames are skipped by length.
    auto m = co_await browser.media_of_length(11, 2000);
    const auto bytes = base::hex_decode(m.value("hex", "")).value_or(Bytes{});
    if (bytes.size() == 11 && bytes[0] == 0xA3 && bytes[1] == 6 && bytes[2] == 0) {
      const auto i32 = [&](std::size_t at) {
        return static_cast<std::int32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                         static_cast<std::uint32_t>(bytes[at + 3]) << 24);
      };
      co_return std::pair{i32(3), i32(7)};
    }
  }
  co_return std::nullopt;
}

// A session that connects again to an openHPSDR radio keeps what it set on it: taken back from
// a second tab, and after switching to another radio and back, the radio is tuned where the
// operator left it and the client is shown its own filter, not a fresh radio's 7.074 MHz and
// 100..3000 Hz (the second tab, a session of its own, starts the radio fresh). Judged by the
// frequency register the radio receives and the filter event the client gets. What the log
// says on the way is what happened: the tab whose radio was taken over did not lose its
// connection, and tabs that close leave no warning of sends on their closed channels.
TEST(Sessions, AConnectAgainKeepsWhatTheSessionSetOnTheRadio) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.AConnectAgainKeepsWhatTheSessionSetOnTheRadio");
  auto sim = radio_on_v0();
  ASSERT_TRUE(sim) << sim.error();
  testing::RadioSimConfig other_config;
  const std::string other_ip = "127.0.0.31";
  other_config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4(other_ip), 1024);
  other_config.record_limit = 2000;
  auto other = testing::RadioSim::start(other_config);
  ASSERT_TRUE(other) << other.error();
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  auto& radio = **sim;
  const auto tuned_to = [&](std::uint64_t hz) {
    for (const auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      if (rx1_frequency(radio) == hz) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  const std::string started = "DSP session started for radio at ";
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto a = co_await dsp_browser(proxy);
    auto b = co_await dsp_browser(proxy);
    if (!a || !b) co_return;
    co_await a->say("control", "connect:" + radio_ip);
    EXPECT_TRUE(proxy.wait_for_count(started + radio_ip, 1));
    EXPECT_TRUE(tuned_to(7'074'000)) << "a fresh radio's frequency";
    co_await a->say("control", "rx:freq:14074000");
    co_await a->say("control", "rx:filter:200:2400");
    EXPECT_TRUE(tuned_to(14'074'000));
    // The second tab takes the radio over: a session of its own, on a fresh radio.
    co_await b->say("control", "connect:" + radio_ip);
    EXPECT_TRUE(proxy.wait_for_count(started + radio_ip, 2));
    EXPECT_TRUE(tuned_to(7'074'000)) << "the second tab's own radio";
    // The first takes it back, then goes to another radio and back: its own settings on each
    // (on the other radio, where it set nothing, a fresh radio's).
    using Filter = std::optional<std::pair<std::int32_t, std::int32_t>>;
    struct Step {
      const char* what;
      std::string radio;
      std::size_t nth;
      Filter filter;
    };
    for (const Step& step : {Step{"taken back", radio_ip, 3, Filter{{200, 2400}}},
                             Step{"another radio", other_ip, 1, Filter{{100, 3000}}},
                             Step{"back from the other radio", radio_ip, 4, Filter{{200, 2400}}}}) {
      SCOPED_TRACE(step.what);
      json drain = {{"op", "drain"}, {"channel", "media"}};
      co_await a->ask(std::move(drain));
      co_await a->say("control", "connect:" + step.radio);
      EXPECT_TRUE(proxy.wait_for_count(started + step.radio, step.nth)) << proxy.process->log();
      if (step.radio == radio_ip) {
        EXPECT_TRUE(tuned_to(14'074'000)) << "tuned to " << rx1_frequency(radio).value_or(0);
      }
      auto awaited = co_await next_filter(*a);
      EXPECT_EQ(awaited, step.filter);
    }
    for (auto* tab : {a.get(), b.get()}) {
      json quit = {{"op", "quit"}};
      co_await tab->ask(std::move(quit), 10s);
    }
    EXPECT_TRUE(proxy.wait_for_count("session ended", 2));
    EXPECT_TRUE(radio_tasks_ended(proxy, 5));
  }());
  const auto log = proxy.process->log();
  EXPECT_EQ(proxy.count("radio taken over by a newer session: leaving its stream alone"), 2u) << log;
  EXPECT_EQ(proxy.count("Connection lost, will attempt to reconnect"), 0u) << log;
  // A send on a channel the client closed is the session's ordinary end.
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.find(" WARN ") != std::string::npos && line.find("DC send error") != std::string::npos) << line;
}

// The CW keyer a session turned on keeps its settings across a switch of radios and back, with
// the radio's other settings: text sent after the switch goes on the air, keyed at the speed
// set before it. Judged by the carrier the simulated radio receives: its shortest mark, a dit,
// is 40 ms at the 30 wpm set (the keyer's default 18 wpm would make it 67 ms). A busy host may
// leave whole characters out; the marks of the others keep their length.
TEST(Sessions, TheKeyerASessionTurnedOnSendsItsTextAfterASwitchOfRadiosAndBack) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.TheKeyerASessionTurnedOnSendsItsTextAfterASwitchOfRadiosAndBack");
  auto sim = radio_on_v0();
  ASSERT_TRUE(sim) << sim.error();
  testing::RadioSimConfig other_config;
  const std::string other_ip = "127.0.0.32";
  other_config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4(other_ip), 1024);
  other_config.record_limit = 2000;
  auto other = testing::RadioSim::start(other_config);
  ASSERT_TRUE(other) << other.error();
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  auto& radio = **sim;
  constexpr int wpm = 30;
  const double dit = 48'000.0 * 1.2 / wpm;
  const std::string started = "DSP session started for radio at ";
  // The shortest mark, in dits at 30 wpm, of what the radio is sent for the text sent now, over
  // the transmissions it keys until it is released; 0 without a mark.
  const auto sent_dit = [&](Browser& client) -> asio::awaitable<double> {
    radio.clear_received();
    co_await client.say("control", R"(cmd:{"SendCwText": "PARIS PARIS"})");
    for (int i = 0; i < 1000 && !radio.registers().mox; ++i) co_await webrtc::test::sleep(10ms);
    if (!radio.registers().mox) co_return 0.0;
    for (int i = 0; i < 3000 && radio.registers().mox; ++i) co_await webrtc::test::sleep(10ms);
    co_await webrtc::test::sleep(300ms);
    std::vector<double> magnitude;
    for (const auto& run : testing::transmissions(radio.received()))
      for (const auto& [i, q] : run) magnitude.push_back(std::hypot(i, q));
    if (magnitude.empty()) co_return 0.0;
    const double peak = *std::max_element(magnitude.begin(), magnitude.end());
    std::vector<std::size_t> marks;
    std::size_t length = 0;
    for (const double m : magnitude) {
      if (m > peak / 2) {
        ++length;
      } else if (length > 0) {
        marks.push_back(std::exchange(length, 0));
      }
    }
    if (length > 0) marks.push_back(length);
    if (marks.empty()) co_return 0.0;
    const auto shortest = *std::min_element(marks.begin(), marks.end()) / dit;
    std::cout << "[ measured ] copied \"" << testing::copy_morse(magnitude, dit).text << "\", " << marks.size()
              << " marks, the shortest " << shortest << " dits at 30 wpm\n";
    co_return shortest;
  };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto client = co_await dsp_browser(proxy);
    if (!client) co_return;
    co_await client->say("control", "connect:" + radio_ip);
    EXPECT_TRUE(proxy.wait_for_count(started + radio_ip, 1));
    for (const auto* line : {"rx:mode:cw", R"(cmd:{"SetKeyerEnabled": true})", R"(cmd:{"SetKeyerSpeed": 30})"})
      co_await client->say("control", line);
    co_await webrtc::test::sleep(500ms);
    const double before = co_await sent_dit(*client);
    EXPECT_TRUE(before > 0.75 && before < 1.3) << before << " dits: before the switch";
    co_await client->say("control", "connect:" + other_ip);
    EXPECT_TRUE(proxy.wait_for_count(started + other_ip, 1));
    co_await client->say("control", "connect:" + radio_ip);
    EXPECT_TRUE(proxy.wait_for_count(started + radio_ip, 2));
    co_await webrtc::test::sleep(500ms);
    const double after = co_await sent_dit(*client);
    EXPECT_TRUE(after > 0.75 && after < 1.3) << after << " dits: after the switch and back\n" << proxy.process->log();
    json quit = {{"op", "quit"}};
    co_await client->ask(std::move(quit), 10s);
    EXPECT_TRUE(proxy.wait_for_count("session ended", 1));
  }());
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
    auto awaited = co_await negotiate(*first, proxy);
    EXPECT_EQ(awaited, "");
    auto awaited_2 = co_await negotiate(*second, proxy);
    EXPECT_EQ(awaited_2, "");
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
    auto awaited = co_await negotiate(*browser, proxy);
    EXPECT_EQ(awaited, "");
    co_await browser->say("control", "ping:last");
    auto awaited_2 = co_await browser->next("control");
    EXPECT_EQ(awaited_2.value("text", ""), "pong:last");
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

// SIGTERM with a DSP session on the radio: the session ends (its radio gets the Stop and streams
// no more), the proxy says it is shutting down and exits with status 0 within 5 s.
TEST(Sessions, SigtermEndsTheSessionsAndStopsTheRadio) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.SigtermEndsTheSessionsAndStopsTheRadio");
  auto sim = radio_on_v0();
  ASSERT_TRUE(sim) << sim.error();
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  std::optional<int> status;
  std::chrono::steady_clock::duration took{};
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto browser = co_await dsp_browser(proxy);
    if (!browser) co_return;
    co_await browser->say("control", "connect:" + radio_ip);
    EXPECT_TRUE(proxy.wait_for("DSP session started for radio at " + radio_ip)) << proxy.process->log();
    for (int i = 0; i < 250 && !(*sim)->streaming(); ++i) co_await webrtc::test::sleep(20ms);
    EXPECT_TRUE((*sim)->streaming());
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(::kill(proxy.process->pid(), SIGTERM), 0);
    status = proxy.process->wait_exit(10s);
    took = std::chrono::steady_clock::now() - sent;
    json quit = {{"op", "quit"}};
    co_await browser->ask(std::move(quit));
  }());
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM\n" << proxy.process->log();
  EXPECT_EQ(*status, 0) << proxy.process->log();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(proxy.count("corvat_proxy: shutting down"), 1u);
  EXPECT_EQ(proxy.count("DSP session: Radio task exited cleanly"), 1u) << proxy.process->log();
  EXPECT_FALSE((*sim)->streaming()) << "the radio got its Stop";
}

// The stream counts a CW element lost once, by its own estimate, the radio's FIFO has been
// empty for 20 ms; on a host that starves it that estimate runs late by however long its last
// burst of packets took to leave. An over's carrier is judged for its ramp only where the radio
// was fed, by the FIFO replayed from the kernel's stamps, in the last quarter second of it (the
// longest a pad carries a level on is 200 ms). The stream's own tests hold its ramps exact on
// the manual clock.
constexpr auto fed_window = std::chrono::milliseconds(250);
constexpr auto stamp_jitter = std::chrono::milliseconds(1);
// A radio fed less than this share of an over's time was starved by the host throughout.
constexpr double starved_share = 0.8;

// A client that goes silent while its transmitter is on the air: killed outright (nothing
// more leaves it). At the radio, MOX clears well before the connection's own checks would have
// ended the session (30 s), and a held CW key ends on its ramp. Until then the key is held
// by a live client and stays down. A client that answers no consent request but still
// acknowledges what is streamed to it is there: the watch leaves it keyed, until it is killed
// too. Real time: the bound is a hang guard above what it takes
// (the watch's 1 s, then what the link still holds to send); the manual-clock tests of the
// watch hold its timing.
TEST(Sessions, ATransmitterKeyedForAClientThatFallsSilentIsReleased) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.ATransmitterKeyedForAClientThatFallsSilentIsReleased");
  auto sim = radio_on_v0();
  ASSERT_TRUE(sim) << sim.error();
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  struct Case {
    const char* what;
    std::vector<std::string> keying;
    const char* silence;  // the peer's op
    bool cw;
    // The client still proves it is there with what it sends (it acknowledges the streams):
    // it stays keyed, and is then killed.
    bool proven;
  };
  const std::vector<Case> cases{
      {"CW key held, client killed", {"rx:mode:cw", "ptt:on", "cw:down:0"}, "die", true, false},
      {"TUNE on, client killed", {"rx:mode:usb", R"(cmd:{"SetTune": true})"}, "die", false, false},
      {"CW key held, client answers no consent request but streams on", {"rx:mode:cw", "ptt:on", "cw:down:0"},
       "mute", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto browser = co_await dsp_browser(proxy);
      if (!browser) co_return;
      auto& radio = **sim;
      co_await browser->say("control", "connect:" + radio_ip);
      EXPECT_TRUE(proxy.wait_for_count("DSP session started for radio at " + radio_ip, 1 + (&c - cases.data())));
      for (const auto& line : c.keying) {
        co_await browser->say("control", line);
        co_await webrtc::test::sleep(200ms);
      }
      for (int i = 0; i < 500 && !radio.registers().mox; ++i) co_await webrtc::test::sleep(10ms);
      EXPECT_TRUE(radio.registers().mox) << "keyed";
      // Held by a client that is there: more than twice the watch's limit passes, the key stays down.
      co_await webrtc::test::sleep(2s);
      EXPECT_TRUE(radio.registers().mox) << "still keyed while the client holds the key";

      json silence = {{"op", c.silence}};
      co_await browser->ask(std::move(silence));
      auto silent_at = std::chrono::steady_clock::now();
      if (c.proven) {
        co_await webrtc::test::sleep(2s);
        EXPECT_TRUE(radio.registers().mox) << "kept by a client whose records still arrive";
        json die = {{"op", "die"}};
        co_await browser->ask(std::move(die));
        silent_at = std::chrono::steady_clock::now();
      }
      while (radio.registers().mox && std::chrono::steady_clock::now() - silent_at < 15s)
        co_await webrtc::test::sleep(5ms);
      const auto released_after = std::chrono::steady_clock::now() - silent_at;
      std::cout << "[ measured ] " << c.what << ": MOX cleared "
                << std::chrono::duration_cast<std::chrono::milliseconds>(released_after).count()
                << " ms after the client fell silent\n";
      // Judged here by the radio's state and, below, by the client's words; how soon the watch
      // releases is judged on the injectable clock (OnAirWatch), this run only prints it.
      EXPECT_FALSE(radio.registers().mox);
      if (c.cw) {
        // The whole transmission, not the last samples: a host stalled past the keyer's hold
        // loses the rest of the held element on a fade, and MOX then stands silent until the
        // release, longer than any window of recent samples.
        const auto received = radio.received();
        const auto keyed = testing::transmissions(received);
        EXPECT_FALSE(keyed.empty());
        // A host that starved the whole proxy (its radio task and the stream alike) fed the
        // radio a fraction of the over: the carrier the keyer made never reached it whole, and
        // what it got says nothing of the stream.
        const double fed = testing::fed_share_of_last_transmission(received);
        if (fed < starved_share) {
          std::cout << "[ measured ] the host starved the stream: the radio was fed " << std::lround(fed * 100)
                    << " % of the over, its carrier not judged\n";
          co_return;
        }
        std::vector<double> level;
        if (!keyed.empty())
          for (const auto& [i, q] : keyed.back()) level.push_back(std::hypot(i, q));
        const auto last = std::find_if(level.rbegin(), level.rend(), [](double v) { return v > 0.0; });
        EXPECT_NE(last, level.rend());
        // A host stopped under the carrier lets the radio's FIFO run dry there: the radio itself
        // ends it, and the stream rightly sends no late fade after it (nothing is on the air to
        // fade). Only a carrier cut while the radio was fed is the stream's fault.
        const auto dry = testing::longest_dry_before_carrier_end(received, fed_window);
        const bool ran_dry = dry && *dry > stamp_jitter;
        if (ran_dry)
          std::cout << "[ measured ] the radio ran dry under the carrier: its FIFO stood empty " << dry->count() << " us\n";
        if (last != level.rend() && !ran_dry) {
          const double peak = *std::max_element(level.begin(), level.end());
          EXPECT_LT(*last, peak / 10) << "the carrier ends on its ramp, not cut at full level";
        }
      }
    }());
  }
  EXPECT_EQ(proxy.count(fmt::format("client silent for {} ms while on the air", relay::on_air_silence_limit.count())),
            cases.size())
      << proxy.process->log();
}

const std::vector<std::string> cw_key_held{"rx:mode:cw", "ptt:on", "cw:down:0"};
// How long a keying client's setup may take to key the radio.
constexpr auto keying_limit = 30s;
const std::vector<std::string> tune_on{"rx:mode:usb", R"(cmd:{"SetTune": true})"};

// A fresh DSP client (on the second host when `host` is given) that keyed the radio with
// `keying` (its CW key held unless told); null when it could not key. With `nth`, the proxy
// must say that its `nth` DSP session started.
asio::awaitable<std::unique_ptr<Browser>> keying_client(Proxy& proxy, const testing::netns::SecondHost* host,
                                                          const testing::RadioSim& radio, std::optional<int> nth,
                                                          const std::vector<std::string>& keying = cw_key_held) {
  std::unique_ptr<Browser> browser;
  if (host) {
    json options = {{"address", testing::netns::second_address}};
    std::vector<std::string> prefix = host->prefix();
    browser = co_await dsp_browser(proxy, std::move(options), std::move(prefix));
  } else {
    browser = co_await dsp_browser(proxy);
  }
  if (!browser) co_return nullptr;
  co_await browser->say("control", "connect:" + radio_ip);
  if (nth) {
    EXPECT_TRUE(proxy.wait_for_count("DSP session started for radio at " + radio_ip, *nth));
  } else {
    co_await webrtc::test::sleep(1500ms);
  }
  for (const auto& line : keying) {
    co_await browser->say("control", line);
    co_await webrtc::test::sleep(200ms);
  }
  // A loaded host may take seconds to bring the radio its first keyed packet.
  const auto until = std::chrono::steady_clock::now() + keying_limit;
  while (!radio.registers().mox && std::chrono::steady_clock::now() < until) co_await webrtc::test::sleep(10ms);
  co_return radio.registers().mox ? std::move(browser) : nullptr;
}

// A passthrough client that started the radio and keys it with a stream of its own; null when
// the radio was not keyed.
asio::awaitable<std::unique_ptr<Browser>> keying_passthrough_client(Proxy& proxy, const testing::RadioSim& radio) {
  auto browser = co_await Browser::start(browser_options());
  EXPECT_TRUE(browser);
  if (!browser) co_return nullptr;
  const auto failure = co_await negotiate(*browser, proxy);
  EXPECT_EQ(failure, "");
  if (!failure.empty()) co_return nullptr;
  co_await browser->say("control", "connect:" + radio_ip);
  EXPECT_TRUE(proxy.wait_for(", relaying to " + radio_ip + ":1024"));
  co_await browser->send_bytes("media", start_packet());
  auto keyed = client_frame(1);
  for (std::size_t sub : {8, 520}) keyed[sub + 3] |= 0x01;  // MOX
  const auto until = std::chrono::steady_clock::now() + keying_limit;
  while (!radio.registers().mox && std::chrono::steady_clock::now() < until) {
    co_await browser->send_bytes("media", keyed);
    co_await webrtc::test::sleep(10ms);
  }
  co_return radio.registers().mox ? std::move(browser) : nullptr;
}

using testing::is_data;
bool is_stop(const testing::SimDatagram& d) {
  return d.bytes.size() == 64 && d.bytes[0] == 0xEF && d.bytes[1] == 0xFE && d.bytes[2] == 0x04 && d.bytes[3] == 0x00;
}

// What a radio that was keyed must have got last: a data packet with MOX clear, and a Stop
// after the last one that set it. Returns the last keyed packet (none when it was never keyed).
std::vector<testing::SimDatagram>::const_reverse_iterator expect_unkeyed_and_stopped(
    const std::vector<testing::SimDatagram>& all, const std::string& log) {
  const auto last_data = std::find_if(all.rbegin(), all.rend(), is_data);
  EXPECT_NE(last_data, all.rend());
  if (last_data != all.rend()) {
    EXPECT_FALSE(testing::keyed(*last_data)) << "the last packet the radio got set MOX\n" << log;
  }
  const auto last_keyed = std::find_if(all.rbegin(), all.rend(), testing::keyed);
  EXPECT_NE(last_keyed, all.rend()) << "never keyed";
  EXPECT_TRUE(std::any_of(all.rbegin(), last_keyed, is_stop)) << "no Stop after the last keyed packet\n" << log;
  return last_keyed;
}

// A stop during a session's end: a client holds its CW key on a host that is stopped for 600 ms
// every 3 s (as an overloaded or throttled host is), lets go (cw:up, ptt:off) and closes its
// control channel, and the proxy is told to stop (SIGTERM, as a service restart does) 300 ms
// later, while the radio's stream may still be playing the key-up out. The radio gets MOX off,
// then a Stop, before the process exits, and the held key kept its carrier through the stops.
// How long MOX stayed set after the key-up is printed (its bound is held on the manual clock by
// the stream's own tests).
TEST(Sessions, AStopDuringASessionsEndLeavesTheRadioUnkeyedAndStopped) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.AStopDuringASessionsEndLeavesTheRadioUnkeyedAndStopped");
  auto sim = radio_on_v0();
  ASSERT_TRUE(sim) << sim.error();
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  auto& radio = **sim;
  std::optional<int> status;
  std::chrono::steady_clock::time_point key_up{};
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto browser = co_await keying_client(proxy, nullptr, radio, 1);
    EXPECT_TRUE(browser) << "keyed";
    if (!browser) co_return;
    const int pid = proxy.process->pid();
    for (int stall = 0; stall < 6; ++stall) {
      co_await webrtc::test::sleep(2400ms);
      ::kill(pid, SIGSTOP);
      co_await webrtc::test::sleep(600ms);
      ::kill(pid, SIGCONT);
    }
    co_await webrtc::test::sleep(500ms);
    key_up = std::chrono::steady_clock::now();
    for (const auto* line : {"cw:up:0", "ptt:off"}) co_await browser->say("control", line);
    json close_control = {{"op", "close"}, {"channel", "control"}};
    co_await browser->ask(close_control);
    co_await webrtc::test::sleep(300ms);
    EXPECT_EQ(::kill(pid, SIGTERM), 0);
    status = proxy.process->wait_exit(10s);
    json quit = {{"op", "quit"}};
    co_await browser->ask(std::move(quit));
  }());
  ASSERT_TRUE(status) << "still running 10 s after SIGTERM\n" << proxy.process->log();
  EXPECT_EQ(*status, 0) << proxy.process->log();
  const auto all = radio.received();
  const auto last_keyed = expect_unkeyed_and_stopped(all, proxy.process->log());
  ASSERT_NE(last_keyed, all.rend());
  // The held key kept its carrier through the stops: the radio went without it for a stop at
  // most (the packets the radio got in a row with no carrier), never for the rest of the key-down.
  const auto keyed_runs = testing::transmissions(all);
  ASSERT_FALSE(keyed_runs.empty());
  std::size_t silent = 0, longest = 0;
  bool carrier = false;
  for (const auto& [i, q] : keyed_runs.front()) {
    carrier = carrier || i != 0.0 || q != 0.0;
    silent = carrier && i == 0.0 && q == 0.0 ? silent + 1 : 0;
    longest = std::max(longest, silent);
  }
  EXPECT_LE(longest, 48u * 600) << "keyed without a carrier for " << longest / 48 << " ms";
  std::cout << "[ measured ] longest keyed silence " << longest / 48 << " ms; MOX last set "
            << std::chrono::duration_cast<std::chrono::milliseconds>(last_keyed->at - key_up).count()
            << " ms after the key-up was sent\n";
}

// Every other way the process ends leaves a keyed radio unkeyed and stopped too. A hung-up
// terminal (a dropped SSH session: the proxy leads its own session on a pseudo-terminal whose
// far end closes) and Ctrl-\ (SIGQUIT) end it as SIGTERM does, with status 0. A crash (a fatal
// signal, sent here from outside as a fault or a failed check raises it) sends the key-up and
// the Stop before the process ends by the signal's own default action. A log that cannot be
// written (the terminal it goes to held by Ctrl-S, as a stalled SSH session holds it too)
// neither delays nor stops any of it.
TEST(Sessions, EveryEndOfTheProcessLeavesTheRadioUnkeyedAndStopped) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.EveryEndOfTheProcessLeavesTheRadioUnkeyedAndStopped");
  auto sim = radio_on_v0();
  ASSERT_TRUE(sim) << sim.error();
  auto& radio = **sim;
  constexpr int terminal_hung_up = 0;
  const std::vector<std::string> passthrough;  // a passthrough client's own keyed stream
  struct Case {
    const char* what;
    int signal;
    const std::vector<std::string>& keying;
    bool log_held = false;  // the log goes to the proxy's terminal, whose output is held
  };
  const std::vector<Case> cases{
      {"terminal hung up, CW key held", terminal_hung_up, cw_key_held},
      {"terminal hung up, TUNE on", terminal_hung_up, tune_on},
      {"terminal hung up, passthrough client keyed", terminal_hung_up, passthrough},
      {"SIGQUIT, CW key held", SIGQUIT, cw_key_held},
      {"SIGSEGV, CW key held", SIGSEGV, cw_key_held},
      {"SIGSEGV, passthrough client keyed", SIGSEGV, passthrough},
      {"SIGABRT, TUNE on", SIGABRT, tune_on},
      {"SIGBUS, CW key held", SIGBUS, cw_key_held},
      {"SIGFPE, TUNE on", SIGFPE, tune_on},
      {"SIGILL, passthrough client keyed", SIGILL, passthrough},
      {"SIGTERM with the log's terminal held, CW key held", SIGTERM, cw_key_held, true},
      {"SIGSEGV with the log's terminal held, TUNE on", SIGSEGV, tune_on, true},
  };
  // A sanitizer of a test build handles some fatal signals itself unless told to leave them to
  // the program; an operator's build has none, and the proxy's own handler is the one judged.
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  const std::string options = sanitizer && *sanitizer ? std::string(sanitizer) + ":" : std::string();
  const std::vector<std::string> env{"ASAN_OPTIONS=" + options + "allow_user_segv_handler=1"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    radio.clear_received();
    using Terminal = test::ProxyProcess::Terminal;
    const auto terminal = c.log_held                    ? Terminal::own_with_log
                          : c.signal == terminal_hung_up ? Terminal::own
                                                         : Terminal::none;
    Proxy proxy({}, env, test::proxy_executable(), terminal);
    ASSERT_TRUE(proxy.ready()) << proxy.process->log();
    // A crash leaves no core file in the test's directory.
    const ::rlimit no_core{0, 0};
    EXPECT_EQ(::prlimit(proxy.process->pid(), RLIMIT_CORE, &no_core, nullptr), 0);
    std::optional<int> status;
    bool keyed = false;
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      std::unique_ptr<Browser> browser;
      if (&c.keying == &passthrough)
        browser = co_await keying_passthrough_client(proxy, radio);
      else
        browser = co_await keying_client(proxy, nullptr, radio, 1, c.keying);
      keyed = browser != nullptr;
      if (!browser) co_return;
      if (c.log_held) {
        proxy.process->hold_output();
        // Long enough for lines logged meanwhile to meet the held terminal.
        co_await webrtc::test::sleep(1s);
      }
      co_await webrtc::test::sleep(300ms);
      if (c.signal == terminal_hung_up)
        proxy.process->hang_up();
      else
        EXPECT_EQ(::kill(proxy.process->pid(), c.signal), 0);
      status = proxy.process->wait_exit(10s);
      json quit = {{"op", "quit"}};
      co_await browser->ask(std::move(quit));
    }());
    // A setup that failed sent no signal: said as such, not as a process that would not end.
    if (!keyed) {
      ADD_FAILURE() << "the client did not key the radio within " << keying_limit.count()
                    << " s, so the process was not ended\n"
                    << proxy.process->log();
      continue;
    }
    ASSERT_TRUE(status) << "still running 10 s later\n" << proxy.process->log();
    const bool orderly = c.signal == terminal_hung_up || c.signal == SIGQUIT || c.signal == SIGTERM;
    EXPECT_EQ(*status, orderly ? 0 : 128 + c.signal) << proxy.process->log();
    EXPECT_TRUE(radio.catch_up(5s));
    expect_unkeyed_and_stopped(radio.received(), proxy.process->log());
    EXPECT_FALSE(radio.registers().mox);
    EXPECT_FALSE(radio.streaming()) << "the radio got its Stop";
  }
}

// How often the radio's MOX fell over `d` (or until it first fell), looked at every 5 ms;
// `meanwhile` is called at each look with the time gone (a path fault's schedule).
asio::awaitable<int> mox_falls_over(const testing::RadioSim& radio, std::chrono::milliseconds d,
                                    const std::function<void(std::chrono::milliseconds)>& meanwhile,
                                    bool until_first = false) {
  const auto from = std::chrono::steady_clock::now();
  int falls = 0;
  bool was = radio.registers().mox;
  for (auto gone = 0ms; gone < d && !(until_first && falls > 0);
       gone = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from)) {
    meanwhile(gone);
    const bool now = radio.registers().mox;
    falls += was && !now ? 1 : 0;
    was = now;
    co_await webrtc::test::sleep(5ms);
  }
  co_return falls;
}

// A client whose connection survives keeps its key behind a proxy its host stops for 900 ms at
// a time, through loss bursts of 700 ms (a WLAN hiccup) and on a path that loses a tenth of its
// datagrams each way; once nothing of it arrives any more, its transmitter is released. The
// client (werift) is on a second host across the veth pair, so its datagrams meet the path's
// loss; judged by the watch's release and by MOX at the simulated radio; a released client whose
// way up comes back hears why and keys again on the same session. The stalls have a
// client of their own: a stall leaves the radio's stream behind by its length, which is not the
// watch's to judge.
TEST(Sessions, AKeyedClientOnABadPathKeepsItsKeyAndIsReleasedOnceGone) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  if (std::system("command -v nft > /dev/null 2>&1") != 0) GTEST_SKIP() << "nftables (nft) is not installed";
  CORVAT_IN_NETNS("Sessions.AKeyedClientOnABadPathKeepsItsKeyAndIsReleasedOnceGone");
  SecondHostRig rig;
  ASSERT_TRUE(rig.up()) << rig.why;
  auto& [why, host, path, sim, proxy] = rig;
  auto& radio = **sim;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto keyed_client = [&](int nth) -> asio::awaitable<std::unique_ptr<Browser>> {
      auto browser = co_await keying_client(proxy, &*host, radio, nth);
      EXPECT_TRUE(browser) << "keyed";
      co_return browser;
    };

    // Stopped 900 ms of every 2.4 s, three times.
    auto first = co_await keyed_client(1);
    if (!first) co_return;
    const int pid = proxy.process->pid();
    bool stopped = false;
    const int stalls = co_await mox_falls_over(radio, 7200ms, [&](std::chrono::milliseconds gone) {
      const bool stop = gone % 2400ms < 900ms;
      if (stop != stopped) ::kill(pid, (stopped = stop) ? SIGSTOP : SIGCONT);
    });
    if (stopped) ::kill(pid, SIGCONT);
    // Judged by the watch's own word: a stall can also make the transmit stream drop MOX for a
    // moment, which is the stream's to mend, not the watch's; the falls are only printed.
    std::cout << "[ measured ] MOX fell " << stalls << " times over the stalls\n";
    EXPECT_EQ(proxy.count("while on the air"), 0u) << "cut for the proxy's own stalls";
    json quit = {{"op", "quit"}};
    co_await first->ask(std::move(quit));
    co_await webrtc::test::sleep(2s);

    auto second = co_await keyed_client(2);
    if (!second) co_return;
    bool bursting = false;
    const int bursts = co_await mox_falls_over(radio, 5s, [&](std::chrono::milliseconds gone) {
      const bool burst = gone % 2500ms < 700ms;
      if (burst != bursting) {
        EXPECT_TRUE(path.lose((bursting = burst) ? 100 : 0, &why)) << why;
      }
    });
    EXPECT_EQ(proxy.count("while on the air"), 0u) << "cut for loss bursts of 700 ms";
    EXPECT_TRUE(path.lose(10, &why)) << why;
    const int lossy = co_await mox_falls_over(radio, 8s, [](auto) {});
    EXPECT_EQ(proxy.count("while on the air"), 0u) << "cut on a path losing 10 % each way";
    EXPECT_TRUE(path.lose(0, &why)) << why;
    std::cout << "[ measured ] MOX fell " << bursts << " times over the bursts, " << lossy << " times over the loss\n";
    EXPECT_TRUE(radio.registers().mox) << "still keyed by a client that is there" << proxy.process->log();

    // Its datagrams stop reaching the proxy (the way up is gone): it is released. (It is told
    // why only once its acknowledgements come back: what the association sends waits for them.)
    EXPECT_TRUE(path.lose(100, &why, testing::netns::PathFaults::Way::arriving)) << why;
    const auto gone_at = std::chrono::steady_clock::now();
    while (radio.registers().mox && std::chrono::steady_clock::now() - gone_at < 15s)
      co_await webrtc::test::sleep(5ms);
    std::cout << "[ measured ] MOX cleared "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone_at)
                     .count()
              << " ms after the client's way up was lost\n";
    EXPECT_FALSE(radio.registers().mox) << "released once gone";
    EXPECT_TRUE(path.lose(0, &why)) << why;

    // Its way up comes back before its connection's own checks end it: it is told why within
    // seconds, and its session stays, so its next key-down keys again, no "connect:" needed.
    const std::string told(relay::silent_client_release_text);
    // (Waited for generously: the client's association may still be backing off from the cut,
    // and a busy host runs it slowly; what is judged is that each comes, in order.)
    auto text = co_await second->media_of_length(2 + told.size(), 15000);
    EXPECT_EQ(text.value("hex", ""), "a313" + base::hex_encode(std::vector<std::uint8_t>(told.begin(), told.end())))
        << text.dump().substr(0, 200);
    for (const auto* line : {"cw:up:0", "ptt:on", "cw:down:0"}) {
      co_await second->say("control", line);
      co_await webrtc::test::sleep(200ms);
    }
    for (int i = 0; i < 3000 && !radio.registers().mox; ++i) co_await webrtc::test::sleep(10ms);
    EXPECT_TRUE(radio.registers().mox) << "keyed again on the same session";
    for (const auto* line : {"cw:up:0", "ptt:off"}) co_await second->say("control", line);
    for (int i = 0; i < 3000 && radio.registers().mox; ++i) co_await webrtc::test::sleep(10ms);
    EXPECT_FALSE(radio.registers().mox) << "released by its key-up";
  }());
  EXPECT_EQ(proxy.count("while on the air"), 1u) << proxy.process->log();
}

// A keyed client whose uplink holds every datagram about a second: 600 kbit/s with a 1 s
// queue, kept full by an upload beside the session. Its answers to the proxy's consent
// requests, ten a second while it is keyed, all come a second late, as does everything else
// it sends. It keeps its session and its key for as long as it holds it, and its key-up, as
// late, ends the transmission. Judged by MOX at the simulated radio.
TEST(Sessions, AKeyedClientBehindAQueuedUplinkKeepsItsSession) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  if (!testing::on_path("tc")) GTEST_SKIP() << "iproute2's tc is not installed";
  CORVAT_IN_NETNS("Sessions.AKeyedClientBehindAQueuedUplinkKeepsItsSession");
  // With the connection's own word on its consent.
  SecondHostRig rig{{.proxy_env = {"CORVAT_LOG=warn,corvat_proxy=debug,corvat_webrtc::ice=info"}}};
  ASSERT_TRUE(rig.up()) << rig.why;
  auto& [why, host, path, sim, proxy] = rig;
  auto& radio = **sim;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto client = co_await keying_client(proxy, &*host, radio, 1);
    EXPECT_TRUE(client) << "keyed";
    if (!client) co_return;
    EXPECT_TRUE(host->queue_uplink(600, 1000ms, &why)) << why;
    // The upload: 800 kbit/s of datagrams to the first host's discard port, where nothing listens.
    auto upload_argv = host->prefix();
    upload_argv.insert(upload_argv.end(),
                       {"node", "-e",
                        "const s = require('dgram').createSocket('udp4'); const b = Buffer.alloc(1000);"
                        "setInterval(() => { for (let i = 0; i < 10; ++i) s.send(b, 9, '" +
                            radio_ip + "'); }, 100);"});
    auto executor = co_await asio::this_coro::executor;
    auto upload = testing::ChildProcess::start(executor, upload_argv);
    EXPECT_TRUE(upload) << upload.error();
    const auto from = std::chrono::steady_clock::now();
    const int falls = co_await mox_falls_over(radio, 20s, [](auto) {}, true);
    std::cout << "[ measured ] MOX held "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count()
              << " ms of 20000 behind the queue; the queue: " << host->uplink_stats();
    EXPECT_EQ(falls, 0);
    EXPECT_EQ(proxy.count("consent lost"), 0u) << proxy.process->log();
    EXPECT_EQ(proxy.count("session ended"), 0u);
    EXPECT_EQ(proxy.count("while on the air"), 0u) << proxy.process->log();
    EXPECT_TRUE(radio.registers().mox) << "still keyed";
    // Its key-up travels behind the same queue, which drops a part of what it sends: it may
    // come only after a few retransmissions, each waiting a second or more, later still on a
    // busy host.
    for (const auto* line : {"cw:up:0", "ptt:off"}) co_await client->say("control", line);
    for (int i = 0; i < 3000 && radio.registers().mox; ++i) co_await webrtc::test::sleep(10ms);
    EXPECT_FALSE(radio.registers().mox) << "released by its key-up";
  }());
}

// Not run by the suite (GTEST_ALSO_RUN_DISABLED_TESTS=1 runs it): how often a client holding
// a CW key is cut off on bad paths, in cuts per minute keyed, and how soon after it is killed
// the radio's MOX clears. A cut client connects and keys again. CORVAT_MEASURE_SECONDS keyed
// per path (60); CORVAT_MEASURE_PROXY: another corvat-proxy executable (an older build).
TEST(Sessions, DISABLED_MeasureCutsOfAKeyedClientOnBadPaths) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.DISABLED_MeasureCutsOfAKeyedClientOnBadPaths");
  const char* other = std::getenv("CORVAT_MEASURE_PROXY");
  SecondHostRig rig{{.proxy_env = {}, .executable = other ? fs::path(other) : test::proxy_executable()}};
  ASSERT_TRUE(rig.up()) << rig.why;
  auto& [why, host, path, sim, proxy] = rig;
  auto& radio = **sim;
  const char* asked = std::getenv("CORVAT_MEASURE_SECONDS");
  const std::chrono::milliseconds seconds = std::chrono::seconds(asked ? std::atoi(asked) : 60);
  struct Path {
    const char* what;
    int loss = 0;
    std::chrono::milliseconds burst{0};  // every 5 s
    std::chrono::milliseconds stall{0};  // every 3.6 s
  };
  const Path paths[] = {
      {"10 % loss each way", 10}, {"20 % loss each way", 20}, {"500 ms bursts", 0, 500ms},
      {"700 ms bursts", 0, 700ms}, {"proxy stopped 400 ms", 0, 0ms, 400ms}, {"proxy stopped 600 ms", 0, 0ms, 600ms},
  };
  const int pid = proxy.process->pid();
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    // A fresh client keyed; null when it could not key.
    auto keyed_client = [&]() { return keying_client(proxy, &*host, radio, std::nullopt); };
    const char* only = std::getenv("CORVAT_MEASURE_PATHS");  // a part of the paths' names
    for (const auto& p : paths) {
      if (only && std::string_view(p.what).find(only) == std::string_view::npos) continue;
      int cuts = 0;
      int other_falls = 0;
      auto keyed = 0ms;
      while (keyed < seconds) {
        auto browser = co_await keyed_client();
        if (!browser) {
          std::cout << "[ measured ] " << p.what << ": could not key\n";
          break;
        }
        (void)path.lose(p.loss, &why);
        bool stopped = false;
        bool bursting = false;
        const auto from = std::chrono::steady_clock::now();
        // Held until cut, or for 25 s (the session's keepalive is 30 s): then keyed again.
        const auto faults = [&](std::chrono::milliseconds gone) {
          if (p.burst > 0ms && (gone % 5s < p.burst) != bursting)
            (void)path.lose((bursting = !bursting) ? 100 : p.loss, &why);
          if (p.stall > 0ms && (gone % 3600ms < p.stall) != stopped)
            ::kill(pid, (stopped = !stopped) ? SIGSTOP : SIGCONT);
        };
        const auto hold = std::min<std::chrono::milliseconds>(25s, seconds - keyed);
        const auto log_from = proxy.process->log().size();
        const int falls = co_await mox_falls_over(radio, hold, faults, true);
        if (falls > 0) {
          // A cut is the watch's release; MOX can also fall for what the transmit stream does.
          co_await webrtc::test::sleep(300ms);
          const auto said = proxy.process->log().substr(log_from);
          const bool cut = said.find("while on the air") != std::string::npos;
          (cut ? cuts : other_falls) += 1;
          if (!cut) std::cout << "[ measured ] MOX fell without a release; the proxy said:\n" << said << "\n";
        }
        if (stopped) ::kill(pid, SIGCONT);
        (void)path.lose(0, &why);
        keyed += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
        json quit = {{"op", "quit"}};
        co_await browser->ask(std::move(quit), 5s);
        co_await webrtc::test::sleep(2s);
      }
      std::cout << "[ measured ] " << p.what << ": " << cuts << " cuts (and " << other_falls
                << " other MOX falls) in " << keyed.count() / 1000.0 << " s keyed\n";
    }
    for (int run = 0; run < 5; ++run) {
      auto browser = co_await keyed_client();
      if (!browser) continue;
      co_await webrtc::test::sleep(2s);
      json die = {{"op", "die"}};
      co_await browser->ask(std::move(die));
      const auto killed_at = std::chrono::steady_clock::now();
      const auto killed_wall = std::chrono::system_clock::now();
      while (radio.registers().mox && std::chrono::steady_clock::now() - killed_at < 15s)
        co_await webrtc::test::sleep(2ms);
      const auto cleared = std::chrono::steady_clock::now() - killed_at;
      co_await webrtc::test::sleep(500ms);
      // The watch's decision, from its log line's time (the same wall clock).
      const auto log = proxy.process->log();
      const auto line = log.rfind("client silent for");
      const auto stamp = line == std::string::npos ? std::string::npos : log.rfind('\n', line) + 1;
      double decided_ms = -1;
      if (stamp != std::string::npos && stamp + 27 <= log.size()) {
        const auto day = std::chrono::floor<std::chrono::days>(killed_wall);
        const auto t = log.substr(stamp + 11, 15);  // HH:MM:SS.ffffff
        const auto at = day + std::chrono::hours(std::stoi(t.substr(0, 2))) + std::chrono::minutes(std::stoi(t.substr(3, 2))) +
                        std::chrono::microseconds(static_cast<long>(std::stod(t.substr(6)) * 1e6));
        decided_ms = std::chrono::duration<double, std::milli>(at - killed_wall).count();
      }
      std::cout << "[ measured ] killed: released " << decided_ms << " ms and MOX cleared "
                << std::chrono::duration_cast<std::chrono::milliseconds>(cleared).count() << " ms after\n";
      co_await webrtc::test::sleep(3s);
    }
  }());
}

TEST(Sessions, HeadlessChromiumTalksToTheRadio) {
  CORVAT_NEEDS_CHROMIUM();
  CORVAT_IN_NETNS("Sessions.HeadlessChromiumTalksToTheRadio");
  testing::RadioSimConfig sim_config;
  sim_config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4(radio_ip), 1024);
  auto sim = testing::RadioSim::start(sim_config);
  ASSERT_TRUE(sim) << sim.error();
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  json result;
  std::string skip;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    json options = {{"proxy", fmt::format("http://127.0.0.1:{}", proxy.port)},
                    {"radio", radio_ip},
                    {"executable", webrtc::test::chromium_executable}};
    std::vector<std::string> argv{"node", "chromium_session.mjs", CORVAT_WEBRTC_PEERS_DIR, options.dump()};
    auto child = testing::ChildProcess::start(ex, argv, CORVAT_PROXY_PEERS_DIR);
    EXPECT_TRUE(child);
    if (!child) co_return;
    for (;;) {
      auto line = co_await (*child)->read_line(90s);
      if (!line) break;
      auto value = json::parse(*line, nullptr, false);
      if (!value.is_object()) continue;
      if (value.contains("skip")) {
        skip = value["skip"].is_string() ? value["skip"].get<std::string>() : value["skip"].dump();
        break;
      }
      if (value.contains("result")) {
        result = value["result"];
        break;
      }
    }
  }());
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_TRUE(result.is_object()) << "the peer ended without a result\n" << proxy.process->log();
  EXPECT_TRUE(result.value("ok", false)) << result.dump() << "\n" << proxy.process->log();
}


enum class Peer : std::uint8_t { werift, chromium };
const char* name_of(Peer peer) { return peer == Peer::werift ? "werift" : "Chromium"; }

// A fresh DSP client on the second host, connected to the simulated radio as the proxy's `nth`
// session; null when it could not start, or, for Chromium, could not run here (`skip` says why).
asio::awaitable<std::unique_ptr<Browser>> connected_client(Proxy& proxy, const testing::netns::SecondHost& host,
                                                           Peer peer, int nth, std::string* skip) {
  std::unique_ptr<Browser> browser;
  if (peer == Peer::chromium) {
    browser = co_await Browser::start_chromium(host.prefix(), skip);
    if (!browser) co_return nullptr;
    const auto failure = co_await negotiate(*browser, proxy);
    EXPECT_EQ(failure, "");
    if (!failure.empty()) co_return nullptr;
    co_await browser->say("control", "mode:dsp");
  } else {
    json options = {{"address", testing::netns::second_address}};
    browser = co_await dsp_browser(proxy, std::move(options), host.prefix());
    if (!browser) co_return nullptr;
  }
  co_await browser->say("control", "connect:" + radio_ip);
  EXPECT_TRUE(proxy.wait_for_count("DSP session started for radio at " + radio_ip, nth));
  co_return browser;
}

// A fresh DSP client on the second host, keyed for voice (USB, PTT on) and sending its
// microphone; null when it could not key, or, for Chromium, could not run here (`skip` says why).
asio::awaitable<std::unique_ptr<Browser>> talking_client(Proxy& proxy, const testing::netns::SecondHost& host,
                                                         const testing::RadioSim& radio, Peer peer, int nth,
                                                         std::string* skip) {
  auto browser = co_await connected_client(proxy, host, peer, nth, skip);
  if (!browser) co_return nullptr;
  json talk = {{"op", "talk"}, {"on", true}};
  co_await browser->ask(std::move(talk));
  for (const auto* line : {"rx:mode:usb", "ptt:on"}) {
    co_await browser->say("control", line);
    co_await webrtc::test::sleep(200ms);
  }
  for (int i = 0; i < 500 && !radio.registers().mox; ++i) co_await webrtc::test::sleep(10ms);
  co_return radio.registers().mox ? std::move(browser) : nullptr;
}

// Polls the radio's MOX every 5 ms until it clears or `limit` passes; how long it took.
asio::awaitable<std::chrono::milliseconds> mox_cleared_within(const testing::RadioSim& radio,
                                                               std::chrono::milliseconds limit) {
  const auto from = std::chrono::steady_clock::now();
  const auto gone = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from);
  };
  while (radio.registers().mox && gone() < limit) co_await webrtc::test::sleep(5ms);
  co_return gone();
}

// A client keyed for voice whose laptop sleeps 8 s (every process of the browser stopped), and
// then whose path is cut for 8 s (its datagrams dropped both ways on the proxy's host, the
// radio's path untouched): each time its transmitter is released while it is away, its session
// stays (the connection gives a peer 30 s), it hears why once it is back, and its next key-down
// keys the radio again. werift and headless Chromium on the second host; judged by MOX at the
// simulated radio and by what the client receives.
TEST(Sessions, AClientAsleepOrCutOffIsReleasedKeepsItsSessionAndHearsWhy) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  if (std::system("command -v nft > /dev/null 2>&1") != 0) GTEST_SKIP() << "nftables (nft) is not installed";
  CORVAT_IN_NETNS("Sessions.AClientAsleepOrCutOffIsReleasedKeepsItsSessionAndHearsWhy");
  SecondHostRig rig{{.proxy_env = {"CORVAT_LOG=warn,corvat_proxy=debug,corvat_webrtc::ice=info"}}};
  ASSERT_TRUE(rig.up()) << rig.why;
  auto& [why, host, path, sim, proxy] = rig;
  auto& radio = **sim;
  const std::string told(relay::silent_client_release_text);
  const auto told_hex = "a313" + base::hex_encode(std::vector<std::uint8_t>(told.begin(), told.end()));
  constexpr auto away = 8s;
  std::string skip;
  int nth = 0;
  for (const Peer peer : {Peer::werift, Peer::chromium}) {
    SCOPED_TRACE(name_of(peer));
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto client = co_await talking_client(proxy, *host, radio, peer, ++nth, &skip);
      if (!client) {
        EXPECT_TRUE(peer == Peer::chromium && !skip.empty()) << "keyed";
        co_return;
      }
      for (const bool asleep : {true, false}) {
        SCOPED_TRACE(asleep ? "asleep" : "cut off");
        co_await webrtc::test::sleep(2s);
        EXPECT_TRUE(radio.registers().mox) << "keyed by a client that is there";
        if (asleep) {
          client->pause();
        } else {
          EXPECT_TRUE(path.lose(100, &why)) << why;
        }
        const auto from = std::chrono::steady_clock::now();
        const auto cleared = co_await mox_cleared_within(radio, away);
        std::cout << "[ measured ] " << name_of(peer) << (asleep ? " asleep" : " cut off") << ": MOX cleared "
                  << cleared.count() << " ms after\n";
        EXPECT_FALSE(radio.registers().mox) << "still keyed for a client away " << cleared.count() << " ms\n"
                                            << proxy.process->log();
        while (std::chrono::steady_clock::now() - from < away) co_await webrtc::test::sleep(20ms);
        if (asleep) {
          client->resume();
        } else {
          EXPECT_TRUE(path.lose(0, &why)) << why;
        }

        // Back: it hears why, and keys again on the same session.
        auto text = co_await client->media_of_length(2 + told.size(), 15000);
        EXPECT_EQ(text.value("hex", ""), told_hex) << text.dump().substr(0, 200) << proxy.process->log();
        co_await client->say("control", "ptt:on");
        // The key-down waits in the client behind what it sent while away, until its own
        // retransmission timer fires: doubled through the 8 s away, that can be 8 s after the
        // path came back.
        for (int i = 0; i < 2000 && !radio.registers().mox; ++i) co_await webrtc::test::sleep(10ms);
        EXPECT_TRUE(radio.registers().mox) << "keyed again on the same session";
      }
      co_await client->say("control", "ptt:off");
      co_await mox_cleared_within(radio, 5s);
      EXPECT_FALSE(radio.registers().mox);
      EXPECT_EQ(proxy.count("session ended"), static_cast<std::size_t>(nth - 1)) << proxy.process->log();
      EXPECT_EQ(proxy.count("consent lost"), 0u);
      json quit = {{"op", "quit"}};
      co_await client->ask(std::move(quit), 10s);
      EXPECT_TRUE(proxy.wait_for_count("session ended", static_cast<std::size_t>(nth)));
    }());
  }
  if (!skip.empty()) std::cout << "[ skipped ] Chromium: " << skip << "\n";
}


// A client talking over a path that lost a tenth of its datagrams a moment ago, whose microphone
// frames are then lost for 1.5 s while its acknowledgements and consent answers still arrive:
// it waits on its own retransmission timer (werift's a second, then two when that
// retransmission is lost too; Chromium's shorter, doubling likewise) and nothing of its waits
// on our side. Its frames are late, not missing: it keeps its key. A client on the lossy path
// whose capture then stops (still connected and answering) is released, a few seconds later
// than on a clear path. werift and headless Chromium on the second host; judged by MOX at the
// simulated radio.
TEST(Sessions, ATalkingClientWaitingOnItsRetransmissionKeepsItsKey) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  if (std::system("command -v nft > /dev/null 2>&1") != 0) GTEST_SKIP() << "nftables (nft) is not installed";
  CORVAT_IN_NETNS("Sessions.ATalkingClientWaitingOnItsRetransmissionKeepsItsKey");
  SecondHostRig rig;
  ASSERT_TRUE(rig.up()) << rig.why;
  auto& [why, host, path, sim, proxy] = rig;
  auto& radio = **sim;
  // Its microphone frames travel in datagrams of about 1200 bytes; its acknowledgements and
  // consent answers in ones of about 100.
  constexpr std::size_t frames_only = 400;
  std::string skip;
  int nth = 0;
  for (const Peer peer : {Peer::werift, Peer::chromium}) {
    SCOPED_TRACE(name_of(peer));
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto client = co_await talking_client(proxy, *host, radio, peer, ++nth, &skip);
      if (!client) {
        EXPECT_TRUE(peer == Peer::chromium && !skip.empty()) << "keyed";
        co_return;
      }
      // The lossy moment, then a clear second: nothing of its is left waiting behind a gap.
      EXPECT_TRUE(path.lose(10, &why)) << why;
      int falls = co_await mox_falls_over(radio, 2s, [](auto) {});
      EXPECT_TRUE(path.lose(0, &why)) << why;
      auto awaited = co_await mox_falls_over(radio, 1s, [](auto) {});
      falls += awaited;
      EXPECT_TRUE(path.lose(100, &why, testing::netns::PathFaults::Way::arriving, frames_only)) << why;
      auto awaited_2 = co_await mox_falls_over(radio, 1500ms, [](auto) {});
      falls += awaited_2;
      EXPECT_TRUE(path.lose(0, &why)) << why;
      // Its retransmission comes up to 3 s after the loss began; then the rest.
      auto awaited_3 = co_await mox_falls_over(radio, 4s, [](auto) {});
      falls += awaited_3;
      EXPECT_EQ(falls, 0) << "released while its frames were only delayed\n" << proxy.process->log();
      EXPECT_TRUE(radio.registers().mox);

      // Its capture stops on the lossy path: released a second beyond the 3 s its frames may
      // lag there, after the last of them arrives. Those seconds are the transmit stream's,
      // which a busy host runs slower than the wall clock: the release is waited for long.
      EXPECT_TRUE(path.lose(10, &why)) << why;
      co_await webrtc::test::sleep(1s);
      json quiet = {{"op", "talk"}, {"on", false}};
      co_await client->ask(std::move(quiet));
      const auto cleared = co_await mox_cleared_within(radio, 60s);
      std::cout << "[ measured ] " << name_of(peer) << ", a stopped capture on a path losing 10 %: MOX cleared "
                << cleared.count() << " ms after\n";
      EXPECT_FALSE(radio.registers().mox) << "still keyed " << cleared.count() << " ms after its capture stopped";
      EXPECT_EQ(proxy.count("while on the air"), 0u) << "released by the microphone's rule, not as gone";
      EXPECT_TRUE(path.lose(0, &why)) << why;
      // It is told, and the log says as a warning, how long no audio came: the 4 s waited for
      // its path, not the second of a clear one.
      const std::string told_form = "PTT released: no microphone audio from the client for 4 s";
      const auto told = co_await client->media_of_length(2 + told_form.size(), 30000);
      const auto bytes = base::hex_decode(told.value("hex", "")).value_or(std::vector<std::uint8_t>{});
      const std::string text = bytes.size() > 2 ? std::string(bytes.begin() + 2, bytes.end()) : std::string();
      const auto seconds = text.size() > 2 ? text[text.size() - 3] - '0' : 0;
      EXPECT_TRUE(text.starts_with("PTT released: no microphone audio from the client for ") && seconds >= 4)
          << told.dump().substr(0, 300);
      const auto log = proxy.process->log();
      const auto logged = log.find(fmt::format("[TX] PTT released — no microphone audio from the client for {} s", seconds));
      const auto line_start = log.rfind('\n', logged) + 1;
      EXPECT_TRUE(logged != std::string::npos && log.substr(line_start, logged - line_start).find(" WARN ") != std::string::npos)
          << log;
      json quit = {{"op", "quit"}};
      co_await client->ask(std::move(quit), 10s);
      EXPECT_TRUE(proxy.wait_for_count("session ended", static_cast<std::size_t>(nth)));
    }());
  }
  if (!skip.empty()) std::cout << "[ skipped ] Chromium: " << skip << "\n";
}

// A DSP session on each of two CAT radios. Renaming one radio from the settings page ends
// neither session; moving one to another port ends only the session on it, whose client is told
// why before its channels close, while the other's radio goes on being served.
TEST(Sessions, AConfigChangeEndsOnlyTheSessionOnTheRadioItChangedAndTellsItWhy) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.AConfigChangeEndsOnlyTheSessionOnTheRadioItChangedAndTellsItWhy");
  testing::Pty icom_line, yaesu_line;
  testing::CivRadioSim icom({.address = 0x94, .echo = false, .frequency = 7'074'000, .transceive = true});
  testing::keep_icom_settings(icom);
  icom.attach(icom_line.master());
  testing::KenwoodRadioSim yaesu({.id = "0670", .frequency = 14'074'000, .frequency_digits = 9});
  yaesu.attach(yaesu_line.master());
  // ALSA's null devices stand in for the radios' sound cards.
  const auto radios = [&](std::string_view yaesu_name, std::string_view yaesu_port) {
    return fmt::format(
        R"({{"name":"Icom","port":"{}","radio":"ic7300","audio_in":"null","audio_out":"null","rf_gain_poll":false}},)"
        R"({{"name":"{}","port":"{}","radio":"ft991a","audio_in":"null","audio_out":"null","rf_gain_poll":false}})",
        icom_line.slave_path(), yaesu_name, yaesu_port);
  };
  const auto update = [&](std::string_view yaesu_name, std::string_view yaesu_port) {
    return fmt::format(R"({{"radios":[{}],"disabled":[],"names":{{}},"cloud":{{}}}})", radios(yaesu_name, yaesu_port));
  };
  Proxy proxy(Proxy::File{fmt::format(
      "[[traditional]]\nname = \"Icom\"\nport = \"{}\"\nradio = \"ic7300\"\naudio_in = \"null\"\naudio_out = "
      "\"null\"\nrf_gain_poll = false\n\n[[traditional]]\nname = \"Yaesu\"\nport = \"{}\"\nradio = \"ft991a\"\n"
      "audio_in = \"null\"\naudio_out = \"null\"\nrf_gain_poll = false\n",
      icom_line.slave_path(), yaesu_line.slave_path())});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  // Whether the simulated radio is still being served: it is asked something again (its polls
  // come several times a second; a busy host may hold them up for seconds).
  const auto served = [&](auto& radio) {
    const auto before = radio.received().size();
    return proxy.wait_until([&] { return radio.received().size() > before; }, 15s);
  };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto on_icom = co_await dsp_browser(proxy);
    auto on_yaesu = co_await dsp_browser(proxy);
    if (!on_icom || !on_yaesu) co_return;
    co_await on_icom->say("control", "connect:0.0.0.0:0");
    co_await on_yaesu->say("control", "connect:0.0.0.1:0");
    EXPECT_TRUE(proxy.wait_for("DSP session started for traditional radio #0")) << proxy.process->log();
    EXPECT_TRUE(proxy.wait_for("DSP session started for traditional radio #1")) << proxy.process->log();
    const auto connected = [](Browser& browser) -> asio::awaitable<bool> {
      json state = {{"op", "state"}};
      auto awaited = co_await browser.ask(std::move(state));
      co_return awaited.value("state", "") == "connected";
    };

    // Renamed: both sessions go on.
    auto renamed = proxy.post_config(update("Shack 991", yaesu_line.slave_path()));
    EXPECT_EQ(renamed.status, 200) << renamed.body;
    co_await webrtc::test::sleep(1s);
    EXPECT_EQ(proxy.count("force-disconnected"), 0u) << proxy.process->log();
    auto awaited_2 = co_await connected(*on_icom);
    EXPECT_TRUE(awaited_2);
    auto awaited_3 = co_await connected(*on_yaesu);
    EXPECT_TRUE(awaited_3);
    EXPECT_TRUE(served(icom));
    EXPECT_TRUE(served(yaesu));

    // The FT-991A moved to another port: its client is told why and its session ends; the
    // IC-7300's goes on.
    json drain = {{"op", "drain"}, {"channel", "media"}};
    co_await on_yaesu->ask(std::move(drain));
    auto moved = proxy.post_config(update("Shack 991", "/dev/ttyMOVED"));
    EXPECT_EQ(moved.status, 200) << moved.body;
    EXPECT_TRUE(proxy.wait_for("config change: force-disconnected 1 active session(s) to reload radios"));
    const std::string told = "The settings of Shack 991 were changed: this session ended so that the radio opens "
                             "with them. Connect again.";
    // The one media message of the text's length (audio and spectrum frames are skipped).
    auto heard = co_await on_yaesu->media_of_length(2 + told.size(), 20'000);
    EXPECT_EQ(heard.value("hex", ""), "a313" + base::hex_encode(std::vector<std::uint8_t>(told.begin(), told.end())))
        << "the client is told why";
    EXPECT_TRUE(proxy.wait_for_count("session ended", 1));
    auto awaited_4 = co_await connected(*on_icom);
    EXPECT_TRUE(awaited_4);
    EXPECT_TRUE(served(icom));
    EXPECT_EQ(proxy.count("session ended"), 1u) << proxy.process->log();
    for (auto* browser : {on_icom.get(), on_yaesu.get()}) {
      json quit = {{"op", "quit"}};
      co_await browser->ask(std::move(quit));
    }
  }());
}

// `corvat-proxy configure` (or an editor) moves one of two CAT radios to another port while the
// proxy runs: the page's next view shows the file and puts it into force, which ends only the
// session on the radio it moved, told why; the other radio goes on being served.
TEST(Sessions, AFileSavedMeanwhileIsPutInForceByTheNextViewAndEndsOnlyTheSessionItChanged) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.AFileSavedMeanwhileIsPutInForceByTheNextViewAndEndsOnlyTheSessionItChanged");
  testing::Pty icom_line, yaesu_line;
  testing::CivRadioSim icom({.address = 0x94, .echo = false, .frequency = 7'074'000, .transceive = true});
  testing::keep_icom_settings(icom);
  icom.attach(icom_line.master());
  testing::KenwoodRadioSim yaesu({.id = "0670", .frequency = 14'074'000, .frequency_digits = 9});
  yaesu.attach(yaesu_line.master());
  const auto file = [&](std::string_view yaesu_port) {
    return fmt::format(
        "[[traditional]]\nname = \"Icom\"\nport = \"{}\"\nradio = \"ic7300\"\naudio_in = \"null\"\naudio_out = "
        "\"null\"\nrf_gain_poll = false\n\n[[traditional]]\nname = \"Yaesu\"\nport = \"{}\"\nradio = \"ft991a\"\n"
        "audio_in = \"null\"\naudio_out = \"null\"\nrf_gain_poll = false\n",
        icom_line.slave_path(), yaesu_port);
  };
  Proxy proxy(Proxy::File{file(yaesu_line.slave_path())});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  const auto served = [&](auto& radio) {
    const auto before = radio.received().size();
    return proxy.wait_until([&] { return radio.received().size() > before; }, 15s);
  };
  const auto view = [&] { return proxy.view(); };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto on_icom = co_await dsp_browser(proxy);
    auto on_yaesu = co_await dsp_browser(proxy);
    if (!on_icom || !on_yaesu) co_return;
    co_await on_icom->say("control", "connect:0.0.0.0:0");
    co_await on_yaesu->say("control", "connect:0.0.0.1:0");
    EXPECT_TRUE(proxy.wait_for("DSP session started for traditional radio #0")) << proxy.process->log();
    EXPECT_TRUE(proxy.wait_for("DSP session started for traditional radio #1")) << proxy.process->log();
    const auto connected = [](Browser& browser) -> asio::awaitable<bool> {
      json state = {{"op", "state"}};
      auto answer = co_await browser.ask(std::move(state));
      co_return answer.value("state", "") == "connected";
    };
    // Both streaming before the change.
    co_await webrtc::test::sleep(1s);
    auto awaited = co_await connected(*on_yaesu);
    EXPECT_TRUE(awaited);
    EXPECT_TRUE(served(icom));
    EXPECT_TRUE(served(yaesu));
    json drain = {{"op", "drain"}, {"channel", "media"}};
    co_await on_yaesu->ask(std::move(drain));

    test::write_file(proxy.config_file(), file("/dev/ttyMOVED"));
    const auto shown = view();
    EXPECT_EQ(shown.status, 200) << shown.body;
    EXPECT_NE(shown.body.find(R"("port":"/dev/ttyMOVED")"), std::string::npos) << shown.body;
    EXPECT_TRUE(proxy.wait_for("config change: force-disconnected 1 active session(s) to reload radios"));
    const std::string told = "The settings of Yaesu were changed: this session ended so that the radio opens with "
                             "them. Connect again.";
    auto heard = co_await on_yaesu->media_of_length(2 + told.size(), 20'000);
    EXPECT_EQ(heard.value("hex", ""), "a313" + base::hex_encode(std::vector<std::uint8_t>(told.begin(), told.end())))
        << "the client is told why";
    EXPECT_TRUE(proxy.wait_for_count("session ended", 1));
    auto awaited_2 = co_await connected(*on_icom);
    EXPECT_TRUE(awaited_2);
    EXPECT_TRUE(served(icom));
    // The same file again: nothing more ends.
    EXPECT_EQ(view().status, 200);
    EXPECT_EQ(proxy.count("force-disconnected"), 1u) << proxy.process->log();
    EXPECT_EQ(proxy.count("session ended"), 1u) << proxy.process->log();
    json quit = {{"op", "quit"}};
    co_await on_icom->ask(std::move(quit));
  }());
}

// The file rewritten in place (truncated, then written, as nano or `cat > file` do) while views
// of the settings are taken: a view that meets the file empty or half written puts nothing in
// force, so the station's receive-only band stays in the running session's gate and the session
// of the CAT radio the file names goes on. First a view in the very moment the file stands
// empty, then views taken back to back while the file is rewritten every 50 ms; judged by what
// stays in force (the session, and a key-down refused in the band). A change that holds still is
// then put in force by the next view: the band moved, the same key-down keys the radio. The
// proxy holds a changed file 5 s before it is put in force: a test thread held up on a loaded
// host between the truncate and the write must not let the empty file hold still.
TEST(Sessions, AFileRewrittenInPlaceIsPutInForceOnlyOnceItHoldsStill) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.AFileRewrittenInPlaceIsPutInForceOnlyOnceItHoldsStill");
  testing::Pty line;
  testing::CivRadioSim icom({.address = 0x94, .echo = false, .frequency = 7'074'000, .transceive = true});
  testing::keep_icom_settings(icom);
  icom.attach(line.master());
  const auto file = [&](std::string_view band) {
    return fmt::format("rx_only_bands = [[{}]]\n\n[[traditional]]\nname = \"Icom\"\nport = \"{}\"\nradio = \"ic7300\"\n"
                       "audio_in = \"null\"\naudio_out = \"null\"\nrf_gain_poll = false\n",
                       band, line.slave_path());
  };
  const std::string text = file("7155000, 7200000");
  Proxy proxy(Proxy::File{text}, {}, {"CORVAT_FILE_STILL_MS=5000"});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  // In place, as an editor that does not replace the file writes it: emptied, then written.
  const auto rewrite_in_place = [&](std::string_view bytes) {
    std::ofstream out(proxy.config_file(), std::ios::binary | std::ios::trunc);
    out.flush();
    std::this_thread::sleep_for(2ms);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const auto keyed = [&] { return icom.kept(0x1C, 0x00) == testing::SimBytes{0x01}; };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto browser = co_await dsp_browser(proxy);
    if (!browser) co_return;
    co_await browser->say("control", "connect:0.0.0.0:0");
    EXPECT_TRUE(proxy.wait_for("DSP session started for traditional radio #0")) << proxy.process->log();

    // A view in the moment the file stands empty: the file is written again while it looks.
    std::ofstream(proxy.config_file(), std::ios::binary | std::ios::trunc).flush();
    std::atomic<bool> answered{false};
    test::RawResponse in_the_gap;
    std::jthread viewer([&] {
      in_the_gap = proxy.view();
      answered = true;
    });
    EXPECT_TRUE(proxy.wait_until([&] { return answered.load() || proxy.count("changed on disk") > 0; }, 30s));
    test::write_file(proxy.config_file(), text);
    viewer.join();
    EXPECT_EQ(in_the_gap.status, 200) << in_the_gap.body;
    EXPECT_NE(in_the_gap.body.find(R"("name":"Icom")"), std::string::npos) << "the view shows what is in force";
    EXPECT_NE(in_the_gap.body.find("is changing on disk"), std::string::npos) << in_the_gap.body;

    // Rewritten every 50 ms while views are taken back to back.
    std::atomic<bool> writing{true};
    std::jthread writer([&] {
      while (writing) {
        rewrite_in_place(text);
        std::this_thread::sleep_for(50ms);
      }
    });
    int views = 0;
    for (const auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until; ++views)
      EXPECT_EQ(proxy.view().status, 200);
    writing = false;
    writer.join();
    test::write_file(proxy.config_file(), text);
    EXPECT_EQ(proxy.count("session ended"), 0u) << proxy.process->log();
    EXPECT_EQ(proxy.count("force-disconnected"), 0u) << proxy.process->log();

    // The station's band is still in the session's gate.
    co_await browser->say("control", "rx:freq:7160000");
    EXPECT_TRUE(proxy.wait_until([&] { return icom.frequency() == 7'160'000; }, 10s));
    co_await webrtc::test::sleep(500ms);
    co_await browser->say("control", "ptt:on");
    EXPECT_TRUE(proxy.wait_for("PTT refused — 7160000 Hz is in a receive-only band", 10s)) << proxy.process->log();
    co_await webrtc::test::sleep(500ms);
    EXPECT_FALSE(keyed()) << "keyed in the station's band";
    std::printf("%d views taken while the file was rewritten in place\n", views);

    // A change that holds still: the next view puts it in force, in the same session.
    rewrite_in_place(file("7100000, 7140000"));
    const auto still = proxy.view();
    EXPECT_EQ(still.status, 200);
    EXPECT_EQ(still.body.find("is changing on disk"), std::string::npos) << still.body;
    co_await browser->say("control", "ptt:on");
    EXPECT_TRUE(proxy.wait_until(keyed, 10s)) << "7.160 MHz is no longer in the station's band";
    co_await browser->say("control", "ptt:off");
    EXPECT_TRUE(proxy.wait_until([&] { return !keyed(); }, 10s));
    EXPECT_EQ(proxy.count("session ended"), 0u) << proxy.process->log();
    json quit = {{"op", "quit"}};
    co_await browser->ask(std::move(quit));
  }());
}

// Whether the radio's MOX is clear, waited for up to a minute (a straight-keyed over goes on the
// air a delay behind the key, and its release after it; a busy host takes longer).
asio::awaitable<bool> mox_cleared(const testing::RadioSim& radio) {
  for (int i = 0; i < 6000 && radio.registers().mox; ++i) co_await webrtc::test::sleep(10ms);
  co_return !radio.registers().mox;
}

// Once true, every line the proxy logged before the call is in its log: the lines are written on a
// thread of their own, which a loaded host may run well behind the threads that log. A line
// asked for now, a setting that changes nothing on the air, comes after them.
asio::awaitable<bool> log_caught_up(Browser& browser, const Proxy& proxy) {
  const std::string_view asked = "proxy: forwarding RadioCommand SetVolume";
  const std::size_t before = proxy.count(asked);
  co_await browser.say("control", R"(cmd:{"SetVolume": 1})");
  co_return proxy.wait_for_count(asked, before + 1);
}

// What the proxy's log says it did to the straight-keyed characters: left out whole (the scheduler's
// and the stream's catch-up's), and changed on the air by lines that came after their places.
struct CharactersTold {
  std::size_t left_out = 0;
  std::size_t changed = 0;
  std::size_t all() const { return left_out + changed; }
};
CharactersTold characters_told_of(std::string_view log) {
  CharactersTold told;
  for (std::string_view head : {"[CW] whole characters left out: ", "P1 CW: whole characters left out: ",
                                "[CW] characters changed on the air: "})
    for (auto at = log.find(head); at != std::string_view::npos; at = log.find(head, at + 1))
      (head.find("changed") != std::string_view::npos ? told.changed : told.left_out) +=
          std::stoul(std::string(log.substr(at + head.size(), 8)));
  return told;
}
std::size_t characters_told_in(std::string_view log) { return characters_told_of(log).all(); }

// The texts a client is told of characters hit, with one or two digits: their lengths as media
// messages (the error frame's two bytes before each).
json hit_text_lengths() {
  const std::string caught_up = "CW: characters left out: 1 (the host ran the proxy late)";
  json lengths = json::array();
  for (const auto& text : {dsp::cw_left_out_text(1), caught_up, dsp::cw_changed_text(1)})
    for (const std::size_t digits : {1, 2}) lengths.push_back(1 + digits + text.size());
  return lengths;
}

// How many characters the client was told of as hit (left out or changed) in `text`, an error
// frame's text; 0 for any other.
std::size_t characters_told_in_text(std::string_view text) {
  for (std::string_view head : {"CW: characters left out: ", "CW: characters changed on the air: "})
    if (text.starts_with(head)) return std::stoul(std::string(text.substr(head.size(), 8)));
  return 0;
}

// Straight keying from the page on a busy, stalling host: a werift client keys "PARIS PARIS PARIS"
// at 20 wpm and "CQ CQ DE TEST" at 30 wpm as a page does (each key change stamped with its own
// moment), held up now and then for 150–450 ms so that its lines come late with their stamps,
// while the proxy is stopped 150–600 ms every 1–3 s. Whatever the stops do, every character the
// simulated radio copies is as keyed, save those the proxy counted in its log as left out whole
// (the scheduler's and the stream's catch-up's) or changed on the air by lines that came after their
// places, and the client was told of each of them. On the old scheduler a late line stretched a
// mark or opened a space inside a character, and nobody was told.
TEST(Sessions, StraightKeyingOnAStallingHostTellsOfEveryCharacterItChangedOrLeftOut) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.StraightKeyingOnAStallingHostTellsOfEveryCharacterItChangedOrLeftOut");
  testing::RadioSimConfig sim_config;
  sim_config.bind = asio::ip::udp::endpoint(asio::ip::make_address_v4(radio_ip), 1024);
  sim_config.record_limit = 60'000;
  auto sim = testing::RadioSim::start(sim_config);
  ASSERT_TRUE(sim) << sim.error();
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  auto& radio = **sim;
  struct Over {
    std::string text;
    int wpm;
    json stalls;  // the client's, [at ms, for ms]
  };
  const std::vector<Over> overs{
      {"PARIS PARIS PARIS", 20, json::parse("[[700, 250], [2300, 450], [4100, 150], [6500, 300], [8200, 400]]")},
      {"CQ CQ DE TEST", 30, json::parse("[[500, 300], [1900, 200], [3300, 450]]")},
  };
  std::size_t told = 0;
  std::size_t hit = 0;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto browser = co_await dsp_browser(proxy);
    if (!browser) co_return;
    co_await browser->say("control", "connect:" + radio_ip);
    EXPECT_TRUE(proxy.wait_for_count("DSP session started for radio at " + radio_ip, 1));
    co_await browser->say("control", "rx:mode:cw");
    co_await webrtc::test::sleep(500ms);
    // The proxy stopped 150–600 ms every 1–3 s while the overs are keyed.
    std::atomic<bool> keying{true};
    const int pid = proxy.process->pid();
    std::jthread stops([&] {
      const int gaps[] = {1000, 2300, 1600, 2900, 1200};
      const int lengths[] = {150, 600, 300, 450, 200};
      for (int k = 0; keying; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gaps[k % 5]));
        if (!keying) break;
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(lengths[k % 5]));
        ::kill(pid, SIGCONT);
      }
    });
    for (const auto& over : overs) {
      json key = {{"op", "key"}, {"text", over.text}, {"wpm", over.wpm}, {"stalls", over.stalls}};
      auto keyed = co_await browser->ask(std::move(key), 60s);
      EXPECT_TRUE(keyed.contains("keyed")) << keyed.dump();
      // The over's characters go on the air a delay behind the key (longer on a host that runs
      // the proxy late), then its release: the next over is keyed once the radio is released.
      const bool released = co_await mox_cleared(radio);
      EXPECT_TRUE(released) << "the over's release never came";
    }
    keying = false;
    stops.join();
    ::kill(pid, SIGCONT);
    // What the radio copied is final once it is released: judged now, so that what the proxy
    // must tell of it is waited for (a host that runs the proxy late tells late), not guessed
    // from a quiet moment.
    const auto runs = testing::transmissions(radio.received());
    EXPECT_EQ(runs.size(), overs.size()) << "one transmission an over\n" << proxy.process->log();
    for (std::size_t k = 0; k < std::min(runs.size(), overs.size()); ++k) {
      std::vector<double> magnitude;
      for (const auto& [i, q] : runs[k]) magnitude.push_back(std::hypot(i, q));
      const double unit = 48'000.0 * 1.2 / overs[k].wpm;
      const auto copy = testing::copy_morse(magnitude, unit);
      std::cout << "[ measured ] " << overs[k].text << " at " << overs[k].wpm << " wpm copied as \"" << copy.text
                << "\"\n";
      hit += testing::characters_hit(copy.text, overs[k].text);
    }
    // What the client was told: each text names how many characters were hit (one or two digits).
    // Read until it has heard of every character hit, and then for a quiet half-second (a count
    // told twice would show).
    const auto until = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      json next = {{"op", "next"}, {"channel", "media"}, {"ms", 500}, {"length", hit_text_lengths()}};
      auto m = co_await browser->ask(std::move(next));
      if (!m.contains("hex")) {
        if (told >= hit || std::chrono::steady_clock::now() > until) break;
        continue;
      }
      const auto bytes = base::hex_decode(m["hex"].get<std::string>());
      if (!bytes || (*bytes)[0] != 0xA3 || (*bytes)[1] != 19) continue;
      told += characters_told_in_text(std::string(bytes->begin() + 2, bytes->end()));
    }
    const bool caught_up = co_await log_caught_up(*browser, proxy);
    EXPECT_TRUE(caught_up) << "the proxy's log never came up to the overs' end";
    json quit = {{"op", "quit"}};
    co_await browser->ask(std::move(quit));
  }());
  // Every character hit is counted: as left out (then it is missing from the copy) or as changed on
  // the air (a late line moved its marks; a reader may still copy it as keyed). A character left out
  // is never on the air; one changed whose stretched space the stream, catching up, took for a
  // character space may be left out as two, each counted.
  const auto log = proxy.process->log();
  const auto counted = characters_told_of(log);
  EXPECT_LE(counted.left_out, hit + counted.changed)
      << "characters told as left out that went on the air, or told twice\n" << log;
  EXPECT_LE(hit, counted.all()) << "every character hit is counted\n" << log;
  EXPECT_EQ(told, counted.all()) << "the client is told of each character counted";
}

// An over a page keys: `text` by `fist`, after a key held down `held_ms` (tuning; 1 s before the
// text, or alone).
struct PageOver {
  std::string text;
  testing::MorseFist fist;
  double held_ms = 0.0;
};
const testing::MorseFist uneven_fist{100.0, 1.2, 3.2, 0.85, 3.3, 7.5};  // 12 wpm: heavy marks, short element spaces
const testing::MorseFist weighted_fist{60.0, 1.2, 3.7, 0.8, 3.2, 7.5};  // 20 wpm, dahs of 3.7 units

// Keys `overs` from the page of `browser`, each once the radio is released from the one before, and
// judges what the simulated radio got of each: one transmission an over; every mark and every space
// within 10 % of its keyed length (a held key as long as held), or, where the proxy said the lines
// came late, the text as keyed less the characters it said they hit (an over whose stream the host
// ran so late that it left characters out is no clean path: its copy is not judged here); the carrier `limit` or less behind the page's key-down,
// and MOX clear `limit` or less (and a little for the release's ramp) after its last key-up, by the
// system clock the page and the radio share. `log_from`: where in the proxy's log this begins.
asio::awaitable<void> key_overs_at_the_page(Browser& browser, const Proxy& proxy, testing::RadioSim& radio,
                                            const std::vector<PageOver>& overs, std::chrono::milliseconds limit) {
  radio.clear_received();
  // Each over's key changes, as the page stamps them.
  std::vector<std::vector<testing::MorseKeyChange>> changes;
  for (const auto& over : overs) {
    auto& c = changes.emplace_back();
    if (over.held_ms > 0) c = {{true, 0.0}, {false, over.held_ms}};
    const double from = over.held_ms > 0 ? over.held_ms + 1000.0 : 0.0;
    for (const auto& k : testing::morse_key_changes(over.text, over.fist)) c.push_back({k.down, from + k.at_ms});
  }
  // What the proxy logged while each over was on its way, and when the page began each.
  std::vector<std::string> logged;
  std::vector<double> started;
  for (const auto& c : changes) {
    const std::size_t from = proxy.process->log().size();
    json lines = json::array();
    for (const auto& k : c) lines.push_back(json::array({k.down ? "down" : "up", std::lround(k.at_ms)}));
    json key = {{"op", "key"}, {"changes", lines}};
    auto keyed = co_await browser.ask(std::move(key), 90s);
    EXPECT_TRUE(keyed.contains("keyed")) << keyed.dump();
    started.push_back(keyed.value("started", 0.0));
    const bool released = co_await mox_cleared(radio);
    EXPECT_TRUE(released) << "the over's release never came";
    // The scheduler tells of what it hit a moment later.
    co_await webrtc::test::sleep(500ms);
    const bool caught_up = co_await log_caught_up(browser, proxy);
    EXPECT_TRUE(caught_up) << "the proxy's log never came up to the over's end";
    logged.push_back(proxy.process->log().substr(from));
  }
  const auto all = radio.received();
  const auto runs = testing::transmissions(all);
  const auto times = testing::transmission_times(all);
  EXPECT_EQ(runs.size(), overs.size()) << "one transmission an over\n" << proxy.process->log();
  if (runs.size() != overs.size() || times.size() != overs.size()) co_return;
  const auto epoch_ms = [](std::chrono::system_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
  };
  for (std::size_t k = 0; k < overs.size(); ++k) {
    const std::string what = overs[k].text.empty() ? fmt::format("a key held {} ms", overs[k].held_ms) : overs[k].text;
    SCOPED_TRACE(what);
    // How far the air is behind the key: the limit, or as far behind as the proxy said it let the
    // over go because the page's lines came late (a loaded host runs the page and the proxy late).
    const auto& keyed = changes[k];
    double grown = 0.0;
    const std::string_view said = "the client's key changes came late: ";
    for (auto at = logged[k].find(said); at != std::string::npos; at = logged[k].find(said, at + 1)) {
      const auto ms = logged[k].find(" ms behind the key", at);
      const auto number = logged[k].rfind(' ', ms - 1);
      if (ms != std::string::npos && number != std::string::npos && number > at)
        grown = std::max(grown, std::stod(logged[k].substr(number + 1, ms - number - 1)));
    }
    const double bound = static_cast<double>(limit.count()) + std::max(0.0, grown - 150.0);
    // What the proxy said it did to the over (characters left out or changed, a carrier faded), and
    // whether the host fed the radio at its pace while it was on the air: a host that runs the proxy
    // so late catches up on the air, behind the key.
    const auto counted = characters_told_in(logged[k]);
    const bool faded = logged[k].find("P1 CW: the radio task brought no transmit samples") != std::string::npos;
    auto up_to = all;
    if (times[k].released) std::erase_if(up_to, [&](const auto& d) { return d.arrived > *times[k].released; });
    const bool fed = testing::fed_share_of_last_transmission(up_to) > 0.98;
    const bool on_time = counted == 0 && !faded && fed;
    if (times[k].carrier && times[k].released) {
      const double to_carrier = epoch_ms(*times[k].carrier) - (started[k] + keyed.front().at_ms);
      const double mox_held = epoch_ms(*times[k].released) - (started[k] + keyed.back().at_ms);
      std::cout << fmt::format("[ measured ] {}: carrier {:.0f} ms after the page's key-down, MOX clear {:.0f} ms "
                               "after its last key-up{}{}\n",
                               what, to_carrier, mox_held,
                               grown > 0 ? fmt::format(" (lines late: {:.0f} ms behind the key)", grown) : "",
                               on_time ? "" : " (the host ran the proxy late)");
      if (on_time) {
        EXPECT_LE(to_carrier, bound) << "the carrier behind the key-down\n" << logged[k];
        EXPECT_LE(mox_held, bound + 100.0) << "MOX after the last key-up\n" << logged[k];
      }
    } else {
      EXPECT_FALSE(on_time) << "no carrier, or no release, and nothing said\n" << logged[k];
    }
    std::vector<double> magnitude;
    for (const auto& [i, q] : runs[k]) magnitude.push_back(std::hypot(i, q));
    const auto on_air = testing::morse_runs(magnitude);
    // A tuning carrier is one mark from its rise to its fall: a host that stopped the stream under it
    // broke it where the radio ran dry (a rise after each hole), and it lasts as long all the same.
    // It runs on through every hole the host left in it (a space under two of the text's dits, or
    // any space followed by a mark over two dahs: no letter's mark is), and ends at the first space
    // the text's own marks follow, or with the transmission.
    auto marks_and_spaces = on_air;
    bool carrier_broke = false;
    if (overs[k].held_ms > 0 && !marks_and_spaces.empty()) {
      const double text_dit = 48.0 * overs[k].fist.unit_ms * overs[k].fist.dit;
      const double text_dah = 48.0 * overs[k].fist.unit_ms * overs[k].fist.dah;
      auto gap = marks_and_spaces.begin() + 1;
      while (gap != marks_and_spaces.end() && gap + 1 != marks_and_spaces.end() &&
             (static_cast<double>(gap->samples) < 2 * text_dit || static_cast<double>((gap + 1)->samples) > 2 * text_dah))
        gap += 2;
      if (overs[k].text.empty()) gap = marks_and_spaces.end();
      std::size_t carrier = 0;
      for (auto r = marks_and_spaces.begin(); r != gap; ++r) carrier += r->samples;
      carrier_broke = gap - marks_and_spaces.begin() > 1;
      if (carrier_broke) std::cout << "[ measured ] the tuning carrier broke where the host stopped the stream\n";
      marks_and_spaces.erase(marks_and_spaces.begin() + 1, gap);
      marks_and_spaces[0] = {true, carrier};
    }
    // The text is copied after the tuning carrier (a reader hears that as a carrier, no letter), at
    // the level of the whole transmission (the carrier's falling edge is no mark).
    const double peak = magnitude.empty() ? 0.0 : *std::ranges::max_element(magnitude);
    auto text_from = magnitude.begin();
    if (overs[k].held_ms > 0 && !marks_and_spaces.empty()) {
      const auto rise = static_cast<std::size_t>(
          std::ranges::find_if(magnitude, [&](double m) { return m >= peak / 2; }) - magnitude.begin());
      text_from += static_cast<std::ptrdiff_t>(std::min(rise + marks_and_spaces[0].samples, magnitude.size()));
    }
    const auto copy = testing::copy_morse(std::span(text_from, magnitude.end()), 48.0 * overs[k].fist.unit_ms, peak);
    std::cout << "[ measured ] \"" << overs[k].text << "\" copied as \"" << copy.text << "\"\n";
    if (faded || logged[k].find("P1 CW: whole characters left out: ") != std::string::npos) {
      // A host so loaded that the stream fell behind the key and left characters out (or the radio
      // task left it without samples): nothing here is the clean path. What such a host does to the
      // characters, and what the operator is told of them, is judged where the host is made to stall.
      std::cout << "[ measured ] the host ran the proxy too late for this over's copy to be judged\n";
      continue;
    }
    if (counted > 0) {
      // The lines came late: what goes on the air is what was keyed, less the characters it said
      // it hit.
      EXPECT_LE(testing::characters_hit(copy.text, overs[k].text), counted)
          << "copied \"" << copy.text << "\"\n" << logged[k];
      continue;
    }
    // Every character as keyed (a stream catching up may shorten a word space, below).
    EXPECT_EQ(testing::characters_hit(copy.text, overs[k].text), 0u) << "copied \"" << copy.text << "\"";
    EXPECT_EQ(marks_and_spaces.size() + 1, keyed.size())
        << "every mark and space, none split or merged, in \"" << copy.text << "\"";
    if (marks_and_spaces.size() + 1 != keyed.size()) continue;
    const double dit = 48.0 * overs[k].fist.unit_ms * overs[k].fist.dit;
    for (std::size_t r = 0; r < marks_and_spaces.size(); ++r) {
      // The stamps are whole milliseconds; a mark gains its ramp (2.6 ms) at the half-way level.
      const double as_keyed = 48.0 * (std::round(keyed[r + 1].at_ms) - std::round(keyed[r].at_ms));
      const double length = static_cast<double>(marks_and_spaces[r].samples);
      const double allowed = 0.1 * as_keyed + 48.0 * 4;
      const std::string what_run =
          fmt::format("{} {} in \"{}\"", marks_and_spaces[r].mark ? "mark" : "space", r, copy.text);
      EXPECT_LE(length, as_keyed + allowed) << what_run;
      // A stream catching up after the host ran it late takes a space down to three of the over's
      // dits, no shorter, and drops a held key's late steady carrier.
      if (r == 0 && overs[k].held_ms > 0 && (carrier_broke || !fed)) continue;
      EXPECT_GE(length, (marks_and_spaces[r].mark ? as_keyed : std::min(as_keyed, 3 * dit)) - allowed) << what_run;
    }
  }
}

// A page on a second host keying its overs; null when it could not start (for Chromium: when it
// cannot run here, `skip` says why).
asio::awaitable<std::unique_ptr<Browser>> keying_page(Proxy& proxy, const testing::netns::SecondHost& host, Peer peer,
                                                      std::string* skip) {
  auto browser = co_await connected_client(proxy, host, peer, 1, skip);
  if (!browser) co_return nullptr;
  co_await browser->say("control", "rx:mode:cw");
  co_await webrtc::test::sleep(500ms);
  co_return browser;
}

// Straight keying from the page as an operator keys it (each key change stamped with its own
// moment), on a clean path over a veth pair and a host that runs the proxy on time: a 30 wpm over,
// a weighted hand's and an uneven 12 wpm fist's figures, a tune with text after it and a lone key
// held down. Every over goes on the air the jitter allowance behind the key, each change at its
// keyed moment: the carrier 1 s or less behind the page's key-down (150 ms and the path and the
// radio's own latency on a quiet host), MOX clear as soon after the last key-up (the page's
// ptt:off follows it), every mark and space as keyed, every figure copied, and no text saying the
// key changes came late. Before, every over waited for whole characters: 1.2 s behind the key at
// 30 wpm, 1.6 s at 20 and 2.5–3 s at 12, as long again after the last key-up, a heavy fist's figures
// were left out ("RST 509 NR 0100" as "RST 5 NR 01") and blamed on late lines, and a lone held key
// went out seconds behind.
TEST(Sessions, StraightKeyingFromThePageGoesOnTheAirTheAllowanceBehindTheKey) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.StraightKeyingFromThePageGoesOnTheAirTheAllowanceBehindTheKey");
  SecondHostRig rig{{.proxy_env = {}, .executable = test::proxy_executable(), .record_limit = 60'000}};
  ASSERT_TRUE(rig.up()) << rig.why;
  auto& [why, host, path, sim, proxy] = rig;
  const std::vector<PageOver> overs{
      {"CQ CQ DE TEST", testing::MorseFist::even(30)},
      {"VIA K", uneven_fist},
      {"RST 509 NR 0100", weighted_fist},
      {"TU 5NN 1090", uneven_fist},
      {"TEST", testing::MorseFist::even(20), 2000.0},
      {"", testing::MorseFist::even(20), 1500.0},
  };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    std::string skip;
    auto browser = co_await keying_page(proxy, *host, Peer::werift, &skip);
    EXPECT_TRUE(browser) << skip;
    if (!browser) co_return;
    co_await key_overs_at_the_page(*browser, proxy, **sim, overs, 1000ms);
    json quit = {{"op", "quit"}};
    co_await browser->ask(std::move(quit));
  }());
}

// The same from headless Chromium's page, as the tester keyed it: a weighted hand's and an uneven
// 12 wpm fist's figures and a short tune, each change sent when the page's timer wakes for it.
TEST(Sessions, StraightKeyingFromAChromiumPageGoesOnTheAirTheAllowanceBehindTheKey) {
  CORVAT_NEEDS_CHROMIUM();
  CORVAT_IN_NETNS("Sessions.StraightKeyingFromAChromiumPageGoesOnTheAirTheAllowanceBehindTheKey");
  SecondHostRig rig{{.proxy_env = {}, .executable = test::proxy_executable(), .record_limit = 60'000}};
  ASSERT_TRUE(rig.up()) << rig.why;
  auto& [why, host, path, sim, proxy] = rig;
  const std::vector<PageOver> overs{
      {"5NN 0599", weighted_fist},
      {"NR 1990 0090", uneven_fist},
      {"", testing::MorseFist::even(20), 1500.0},
  };
  std::string skip;
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto browser = co_await keying_page(proxy, *host, Peer::chromium, &skip);
    if (!browser) co_return;
    co_await key_overs_at_the_page(*browser, proxy, **sim, overs, 1000ms);
    json quit = {{"op", "quit"}};
    co_await browser->ask(std::move(quit));
  }());
  if (!skip.empty()) GTEST_SKIP() << skip;
}

// The page of a browser client in server-side DSP mode, headless Chromium on the second host:
// PCM receive audio, the waterfall at 1024 bins and 10 rows a second, its microphone a 700 Hz
// tone through Chromium's own capture (a WAV file on its fake device), keyed for voice. Null
// when it could not key, or Chromium cannot run here (`skip` says why).
asio::awaitable<std::unique_ptr<Browser>> streaming_page(Proxy& proxy, const testing::netns::SecondHost& host,
                                                         const testing::RadioSim& radio, int nth, std::string* skip) {
  auto browser = co_await Browser::start_chromium(host.prefix(), skip, 700);
  if (!browser) co_return nullptr;
  const auto failure = co_await negotiate(*browser, proxy);
  EXPECT_EQ(failure, "");
  if (!failure.empty()) co_return nullptr;
  for (const auto* line : {"mode:dsp", "proxy:config: codec=pcm, waterfall=on, bins=1024, rate=10"})
    co_await browser->say("control", line);
  co_await browser->say("control", "connect:" + radio_ip);
  EXPECT_TRUE(proxy.wait_for_count("DSP session started for radio at " + radio_ip, nth));
  json talk = {{"op", "talk"}, {"on", true}, {"source", "capture"}};
  const auto talking = co_await browser->ask(std::move(talk));
  EXPECT_TRUE(talking.value("talking", false)) << talking.dump();
  for (const auto* line : {"rx:mode:usb", "ptt:on"}) {
    co_await browser->say("control", line);
    co_await webrtc::test::sleep(200ms);
  }
  for (int i = 0; i < 500 && !radio.registers().mox; ++i) co_await webrtc::test::sleep(10ms);
  co_return radio.registers().mox ? std::move(browser) : nullptr;
}

// What the radio got from `from` on (the caller keeps only what came before the path returned):
// MOX clear while the client is still away, and no packet with MOX set after the first one that
// cleared it. How long after the release (`seen`: when its line was read) is printed, not bounded:
// a busy host may delay it, while a radio held keyed until the path returns never clears here.
void expect_released_for_good(
    const std::vector<testing::SimDatagram>& all, std::chrono::steady_clock::time_point from,
    std::chrono::steady_clock::time_point seen, const std::string& log) {
  const auto cut = std::find_if(all.begin(), all.end(), [&](const auto& d) { return d.at >= from; });
  const auto cleared = std::find_if(cut, all.end(), [](const auto& d) { return is_data(d) && !testing::keyed(d); });
  EXPECT_NE(cleared, all.end()) << "still keyed\n" << log;
  if (cleared == all.end()) return;
  const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(cleared->at - seen);
  std::cout << "[ measured ] MOX cleared " << late.count() << " ms after the release was seen\n";
  const auto keyed_after = std::count_if(cleared, all.end(), testing::keyed);
  EXPECT_EQ(keyed_after, 0) << "packets with MOX set after the release";
}

// A keyed page streaming what a browser client streams, whose path is cut on the proxy's host
// (every datagram of its connection dropped both ways; the radio's untouched): its transmitter
// is released about a second into the cut and the radio unkeyed at once, whatever the client's
// association holds unsent, and nothing keys it again while the client is away. Cut for 8 s, it
// is told why once back and keys again on the same session; cut for 40 s, its session ends
// with the connection's 30 s consent, and the radio's stream ends with MOX clear, then a Stop.
// The radio's datagrams are read all along: no connection to it is lost. Judged by the packets
// the simulated radio gets.
TEST(Sessions, AKeyedBrowserPageWhosePathIsCutIsReleasedAtTheRadioWhateverItStreams) {
  if (std::system("command -v nft > /dev/null 2>&1") != 0) GTEST_SKIP() << "nftables (nft) is not installed";
  CORVAT_IN_NETNS("Sessions.AKeyedBrowserPageWhosePathIsCutIsReleasedAtTheRadioWhateverItStreams");
  // The radio keeps what it receives as by default: a page streams for long.
  SecondHostRig rig{
      {.proxy_env = {}, .executable = test::proxy_executable(), .record_limit = testing::RadioSimConfig{}.record_limit}};
  ASSERT_TRUE(rig.up()) << rig.why;
  auto& [why, host, path, sim, proxy] = rig;
  auto& radio = **sim;
  // Two rules end a voice over whose client is cut off, each a second in: the on-air watch
  // (the client silent) and the radio's (no microphone audio from it). Which decides first is up
  // to the host's turns; either releases, and the page hears which on its return.
  const auto told_hex = [](std::string_view told) {
    return "a313" + base::hex_encode(std::vector<std::uint8_t>(told.begin(), told.end()));
  };
  const auto told_why = [&](const std::string& hex) {
    return hex == told_hex(relay::silent_client_release_text) ||
           hex.starts_with(told_hex("PTT released: no microphone audio from the client for "));
  };
  const auto releases_logged = [&] {
    return proxy.count("while on the air") + proxy.count("no microphone audio from the client for");
  };
  std::string skip;
  int nth = 0;
  for (const auto cut : {8s, 40s}) {
    SCOPED_TRACE(fmt::format("cut for {} s", cut.count()));
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto page = co_await streaming_page(proxy, *host, radio, ++nth, &skip);
      if (!page) {
        EXPECT_FALSE(skip.empty()) << "keyed";
        co_return;
      }
      co_await webrtc::test::sleep(3s);
      EXPECT_TRUE(radio.registers().mox) << "keyed by a page that is there";
      const auto releases = releases_logged();
      EXPECT_TRUE(path.lose(100, &why)) << why;
      const auto from = std::chrono::steady_clock::now();
      std::optional<std::chrono::steady_clock::time_point> seen;
      while (std::chrono::steady_clock::now() - from < cut) {
        if (!seen && releases_logged() > releases) seen = std::chrono::steady_clock::now();
        co_await webrtc::test::sleep(5ms);
      }
      EXPECT_TRUE(seen) << "no release decided\n" << proxy.process->log();
      const auto back = std::chrono::steady_clock::now();
      if (seen) {
        auto all = radio.received();
        std::erase_if(all, [&](const auto& d) { return d.at > back; });
        expect_released_for_good(all, from, *seen, proxy.process->log());
      }
      EXPECT_EQ(proxy.count("connection lost"), 0u) << "the radio's datagrams went unread";
      if (cut > 30s) {
        EXPECT_TRUE(proxy.wait_for_count("session ended", static_cast<std::size_t>(nth), 20s));
        EXPECT_TRUE(path.lose(0, &why)) << why;
        json quit = {{"op", "quit"}};
        co_await page->ask(std::move(quit), 10s);
        co_return;
      }
      EXPECT_TRUE(path.lose(0, &why)) << why;

      // Back: it hears why, and keys again on the same session.
      bool heard = false;
      const auto until = std::chrono::steady_clock::now() + 15s;
      while (!heard && std::chrono::steady_clock::now() < until) {
        auto media = co_await page->next("media", 1000);
        heard = told_why(media.value("hex", ""));
      }
      EXPECT_TRUE(heard) << "not told why it was released";
      co_await page->say("control", "ptt:on");
      for (int i = 0; i < 2000 && !radio.registers().mox; ++i) co_await webrtc::test::sleep(10ms);
      EXPECT_TRUE(radio.registers().mox) << "keyed again on the same session";
      EXPECT_EQ(proxy.count("session ended"), static_cast<std::size_t>(nth - 1)) << proxy.process->log();
      json quit = {{"op", "quit"}};
      co_await page->ask(std::move(quit), 10s);
      EXPECT_TRUE(proxy.wait_for_count("session ended", static_cast<std::size_t>(nth)));
    }());
    if (!skip.empty()) GTEST_SKIP() << skip;
    // However the session ended (its page closed keyed, its consent lost), the radio's stream
    // ended with MOX clear, then a Stop.
    ASSERT_TRUE(radio.wait_for([](const auto& all) { return !all.empty() && is_stop(all.back()); }, 10s))
        << proxy.process->log();
    (void)expect_unkeyed_and_stopped(radio.received(), proxy.process->log());
    radio.clear_received();
  }
}

// Waits for the media message `expected` (the peer skips those of other lengths, and one of the
// same length that differs); the last one of its length seen when it does not come.
asio::awaitable<std::string> media_equal_to(Browser& browser, const Bytes& expected, int limit_ms = 20'000) {
  const auto want = base::hex_encode(expected);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  std::string seen;
  while (std::chrono::steady_clock::now() < until) {
    auto heard = co_await browser.media_of_length(expected.size(), limit_ms);
    seen = heard.value("hex", "");
    if (seen == want || seen.empty()) break;
  }
  co_return seen;
}

Bytes band_frame(const config::BandList& bands) {
  Bytes frame;
  dsp::build_band_frame(bands, frame);
  return frame;
}

// What a radio may transmit on, changed while a session runs an openHPSDR radio, is in force in
// that session at once, both ways, whatever path puts it in force: its MAC's receive-only bands
// saved on the page (a transmission under way in the new band is released, the next key-down
// refused), the band lifted (keyed again on the same session), the station-wide list added by
// hand and taken in by the page's next save (refused with 409). The client hears each new list.
// The radio hidden on the page: the session ends, told why, as a removal's does.
TEST(Sessions, AChangeOfWhatAnOpenHpsdrRadioMayTransmitOnIsInForceInItsRunningSession) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.AChangeOfWhatAnOpenHpsdrRadioMayTransmitOnIsInForceInItsRunningSession");
  auto sim = radio_on_v0();
  ASSERT_TRUE(sim) << sim.error();
  Proxy proxy(Proxy::File{"[discovery]\n"});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  const std::string mac = "00:1C:C0:A2:13:5F";  // the simulated radio's
  const auto update = [&](std::string_view rx_only, std::string_view disabled) {
    return fmt::format(R"({{"radios":[],"disabled":[{}],"names":{{}},"rx_only":{{{}}},"cloud":{{}}}})", disabled,
                       rx_only);
  };
  const std::string hf_receive_only = fmt::format(R"("{}":[[1000000,30000000]])", mac);
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto browser = co_await dsp_browser(proxy);
    if (!browser) co_return;
    auto& radio = **sim;
    co_await browser->say("control", "connect:" + radio_ip);
    EXPECT_TRUE(proxy.wait_for("DSP session started for radio at " + radio_ip)) << proxy.process->log();
    auto awaited_3 = co_await media_equal_to(*browser, band_frame({}));
    EXPECT_EQ(awaited_3, base::hex_encode(band_frame({})));
    const auto keyed_within = [&](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!radio.registers().mox && std::chrono::steady_clock::now() < until) co_await webrtc::test::sleep(10ms);
      co_return radio.registers().mox;
    };
    const auto unkeyed_within = [&](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (radio.registers().mox && std::chrono::steady_clock::now() < until) co_await webrtc::test::sleep(10ms);
      co_return !radio.registers().mox;
    };
    co_await browser->say("control", "ptt:on");
    auto awaited_4 = co_await keyed_within(10s);
    EXPECT_TRUE(awaited_4) << "keyed on 7.074 MHz with no band anywhere";
    // What the session is told after each change is looked for among the messages that come
    // after it: the stream's backlog goes first.
    const auto drain = [&]() -> asio::awaitable<void> {
      json command = {{"op", "drain"}, {"channel", "media"}};
      co_await browser->ask(std::move(command));
    };
    co_await drain();

    // The page marks the radio receive-only over 1–30 MHz: the client hears the list, the
    // transmission under way is released, and the next key-down is refused.
    auto marked = proxy.post_config(update(hf_receive_only, ""));
    EXPECT_EQ(marked.status, 200) << marked.body;
    const config::BandList hf{{1'000'000, 30'000'000}};
    auto awaited_5 = co_await media_equal_to(*browser, band_frame(hf));
    EXPECT_EQ(awaited_5, base::hex_encode(band_frame(hf)));
    auto awaited_6 = co_await unkeyed_within(10s);
    EXPECT_TRUE(awaited_6) << "released in the band";
    co_await browser->say("control", "ptt:off");
    co_await browser->say("control", "ptt:on");
    EXPECT_TRUE(proxy.wait_for("proxy: PTT refused — 7074000 Hz is in a receive-only band")) << proxy.process->log();
    auto awaited_7 = co_await keyed_within(1s);
    EXPECT_FALSE(awaited_7) << "refused in the band";

    // Lifted: the same session keys again.
    co_await drain();
    auto lifted = proxy.post_config(update("", ""));
    EXPECT_EQ(lifted.status, 200) << lifted.body;
    auto awaited_8 = co_await media_equal_to(*browser, band_frame({}));
    EXPECT_EQ(awaited_8, base::hex_encode(band_frame({})));
    co_await browser->say("control", "ptt:on");
    auto awaited_9 = co_await keyed_within(10s);
    EXPECT_TRUE(awaited_9) << "keyed again once the band is lifted";
    co_await browser->say("control", "ptt:off");
    auto awaited_10 = co_await unkeyed_within(10s);
    EXPECT_TRUE(awaited_10);

    // The station-wide list added by hand, taken in by the page's next save (409).
    co_await drain();
    test::write_file(proxy.config_file(), "rx_only_bands = [[\n    7000000,\n    7300000,\n]]\n" +
                                              test::read_file(proxy.config_file()));
    auto refused = proxy.post_config(update("", ""));
    EXPECT_EQ(refused.status, 409) << refused.body;
    const config::BandList forty{{7'000'000, 7'300'000}};
    auto awaited_11 = co_await media_equal_to(*browser, band_frame(forty));
    EXPECT_EQ(awaited_11, base::hex_encode(band_frame(forty)));
    co_await browser->say("control", "ptt:on");
    EXPECT_TRUE(proxy.wait_for_count("proxy: PTT refused — 7074000 Hz is in a receive-only band", 2))
        << proxy.process->log();
    auto awaited_12 = co_await keyed_within(1s);
    EXPECT_FALSE(awaited_12) << "refused in the station's band";

    // Hidden on the page: the session ends, told why.
    co_await drain();
    auto hidden = proxy.post_config(update("", fmt::format(R"("{}")", mac)));
    EXPECT_EQ(hidden.status, 200) << hidden.body;
    const std::string told = "radio at " + radio_ip + " was hidden in the settings: this session ended.";
    auto heard = co_await browser->media_of_length(2 + told.size(), 20'000);
    EXPECT_EQ(heard.value("hex", ""), "a313" + base::hex_encode(Bytes(told.begin(), told.end())))
        << proxy.process->log();
    EXPECT_TRUE(proxy.wait_for_count("session ended", 1)) << proxy.process->log();
    json quit = {{"op", "quit"}};
    co_await browser->ask(std::move(quit));
  }());
  EXPECT_FALSE(sim->get()->registers().mox);
  EXPECT_TRUE(test::read_file(proxy.config_file()).starts_with("rx_only_bands = [[\n    7000000,\n")) << "kept";
}

// A composite whose transmitter is an openHPSDR radio, judged by the MOX and transmit frequency
// the simulated radio takes: it keys in none of the bands that radio has when opened alone,
// whichever way the composite names it (by its address with the band set for its MAC, by its
// MAC with the band set at its address as a manual host), and one radio named by its MAC to
// transmit and by its address to receive and show the spectrum is that one radio: one stream
// reaches it, and one PTT sets MOX once and clears it once. Out of the band each keys, on the
// frequency asked, so a key-down left out inside it is the band's doing and not a dead radio's.
TEST(Sessions, ACompositesOpenHpsdrTransmitterIsOneRadioKeepingItsBandsWhicheverWayItIsNamed) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.ACompositesOpenHpsdrTransmitterIsOneRadioKeepingItsBandsWhicheverWayItIsNamed");
  auto sim = radio_on_v0();
  ASSERT_TRUE(sim) << sim.error();
  auto& radio = **sim;
  const std::string mac = "00:1C:C0:A2:13:5F";  // the simulated radio's
  const std::string band = "[[7155000, 7165000]]";
  const std::string for_mac = fmt::format("[discovery.rx_only]\n\"{}\" = {}\n", mac, band);
  // The radio listens on its address alone, out of reach of a broadcast: a role naming it by
  // its MAC finds it as a manual host.
  const std::string host = fmt::format("[[discovery.hosts]]\naddr = \"{}\"\n", radio_ip);
  struct Case {
    const char* what;
    std::string discovery;  // the discovery settings
    std::string tx;         // the tx role
    std::string rx;         // the rx_audio and spectrum roles
  };
  const std::vector<Case> cases{
      {"all by its address, its band set for its MAC", for_mac, radio_ip, radio_ip},
      {"all by its MAC, its band set at its address", host + "rx_only_bands = " + band + "\n", mac, mac},
      {"tx by its MAC, rx_audio and spectrum by its address, its band set for its MAC", for_mac + host, mac, radio_ip},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Proxy proxy(Proxy::File{c.discovery + fmt::format("\n[[composite]]\nname = \"Shack\"\n\n[composite.roles]\ntx = "
                                                      "\"{}\"\nrx_audio = \"{}\"\nspectrum = \"{}\"\n",
                                                      c.tx, c.rx, c.rx)});
    ASSERT_TRUE(proxy.ready()) << proxy.process->log();
    radio.clear_received();
    // What the radio received from the moment `mark` said how much it had.
    const auto since = [&](std::size_t mark) {
      auto all = radio.received();
      all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())));
      return all;
    };
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      auto browser = co_await dsp_browser(proxy);
      if (!browser) co_return;
      co_await browser->say("control", "connect:0.0.1.0");
      EXPECT_TRUE(proxy.wait_for("DSP session started for composite radio #0")) << proxy.process->log();
      const auto within = [&](std::function<bool()> done, std::chrono::milliseconds limit) -> asio::awaitable<bool> {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < until) co_await webrtc::test::sleep(10ms);
        co_return done();
      };
      const auto tuned_to = [&](std::uint64_t hz) -> asio::awaitable<bool> {
        auto line = fmt::format("rx:freq:{}", hz);
        co_await browser->say("control", std::move(line));
        const std::function<bool()> taken = [&] { return testing::tx_frequency(radio.registers()) == hz; };
        auto seen = co_await within(taken, 10s);
        co_return seen;
      };
      const std::function<bool()> keyed = [&] { return radio.registers().mox; };
      const std::function<bool()> unkeyed = [&] { return !radio.registers().mox; };

      // Inside the band: the key-down is left out, the radio stays in receive.
      auto tuned_in = co_await tuned_to(7'160'000);
      EXPECT_TRUE(tuned_in) << "the radio takes 7.160 MHz to transmit on";
      const auto in_band = radio.received().size();
      co_await browser->say("control", "ptt:on");
      EXPECT_TRUE(proxy.wait_for("PTT refused — 7160000 Hz is in a receive-only band", 20s)) << proxy.process->log();
      auto keyed_in_band = co_await within(keyed, 1s);
      EXPECT_FALSE(keyed_in_band);
      EXPECT_EQ(std::ranges::count_if(since(in_band), testing::keyed), 0) << "keyed inside the band";
      co_await browser->say("control", "ptt:off");

      // Outside it: one over, MOX set once on the frequency asked and cleared once.
      auto tuned_out = co_await tuned_to(7'074'000);
      EXPECT_TRUE(tuned_out) << "the radio takes 7.074 MHz to transmit on";
      const auto out_of_band = radio.received().size();
      co_await browser->say("control", "ptt:on");
      auto keyed_out = co_await within(keyed, 10s);
      EXPECT_TRUE(keyed_out) << "keyed outside the band";
      EXPECT_EQ(testing::tx_frequency(radio.registers()), 7'074'000u);
      co_await webrtc::test::sleep(500ms);  // the over (the page sends no microphone audio: under 1 s)
      co_await browser->say("control", "ptt:off");
      auto released = co_await within(unkeyed, 10s);
      EXPECT_TRUE(released);
      // Receive goes on for a moment after the over, so that a MOX set again would be seen.
      const auto until_count = radio.received().size() + 100;
      const std::function<bool()> streamed_on = [&] { return radio.received().size() >= until_count; };
      auto went_on = co_await within(streamed_on, 10s);
      EXPECT_TRUE(went_on);
      EXPECT_EQ(testing::mox_edges(since(out_of_band)), 2u) << "MOX set once and cleared once";
      EXPECT_EQ(testing::data_streams(radio.received()), 1u) << "streams to the one radio over the session";
      json quit = {{"op", "quit"}};
      co_await browser->ask(std::move(quit));
    }());
  }
  EXPECT_FALSE(radio.registers().mox);
}

// CW keyed from the page at an openHPSDR radio: an over with PTT keys the radio and is told
// nothing; key lines without PTT key nothing (the transmitter is PTT's) and the page hears why
// once a session, however many elements it keys. Judged by the MOX the radio takes and the
// error texts the page is shown.
TEST(Sessions, CwKeyedWithoutPttAtAnOpenHpsdrRadioKeysNothingAndIsToldOnce) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.CwKeyedWithoutPttAtAnOpenHpsdrRadioKeysNothingAndIsToldOnce");
  auto sim = radio_on_v0();
  ASSERT_TRUE(sim) << sim.error();
  Proxy proxy({});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  const std::string told = "CW not sent: the key changes key this radio only while PTT is on (ptt:on); the "
                           "transmitter stayed in receive";
  const auto told_hex = "a313" + base::hex_encode(Bytes(told.begin(), told.end()));
  auto& radio = **sim;
  const auto ever_keyed = [&] { return std::ranges::any_of(radio.received(), testing::keyed); };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto browser = co_await dsp_browser(proxy);
    if (!browser) co_return;
    co_await browser->say("control", "connect:" + radio_ip);
    EXPECT_TRUE(proxy.wait_for("DSP session started for radio at " + radio_ip)) << proxy.process->log();
    co_await browser->say("control", "rx:mode:cw");
    co_await webrtc::test::sleep(500ms);
    // "AE": dit dah, dit, at 20 wpm from `at` ms on the page's clock.
    const auto key_ae = [&](int at) -> asio::awaitable<void> {
      for (const auto& [down, up] : {std::pair{0, 60}, std::pair{120, 300}, std::pair{480, 540}}) {
        co_await browser->say("control", fmt::format("cw:down:{}", at + down));
        co_await browser->say("control", fmt::format("cw:up:{}", at + up));
      }
    };
    // Whether the page is shown the text within `limit_ms`.
    const auto shown_told = [&](int limit_ms) -> asio::awaitable<bool> {
      auto heard = co_await browser->media_of_length(2 + told.size(), limit_ms);
      co_return heard.value("hex", "") == told_hex;
    };

    // With PTT: keyed, nothing told.
    co_await browser->say("control", "ptt:on");
    co_await key_ae(0);
    EXPECT_TRUE(proxy.wait_until(ever_keyed, 10s)) << "an over with PTT keys the radio";
    co_await browser->say("control", "ptt:off");
    EXPECT_TRUE(proxy.wait_until([&] { return !radio.registers().mox; }, 10s));
    auto told_with_ptt = co_await shown_told(3000);
    EXPECT_FALSE(told_with_ptt) << "told in an over with PTT";

    // Without PTT, twice: nothing keyed, told once.
    co_await webrtc::test::sleep(6s);  // a new burst
    radio.clear_received();
    co_await key_ae(0);
    auto told_first = co_await shown_told(15'000);
    EXPECT_TRUE(told_first) << proxy.process->log();
    co_await key_ae(1000);
    auto told_again = co_await shown_told(3000);
    EXPECT_FALSE(told_again) << "told once a session";
    EXPECT_FALSE(ever_keyed()) << "keyed without PTT";
    EXPECT_FALSE(radio.registers().mox);
    json quit = {{"op", "quit"}};
    co_await browser->ask(std::move(quit));
  }());
}

// A CAT radio whose id comes from its name: a save that spells out its default speed opens it
// exactly as before and ends nothing; renamed, it is the same radio for its hooks: a second tab
// that opens it runs no pre_connect, the first tab's close runs no post_disconnect while the
// second holds the radio, and the last close runs post_disconnect once, under the new name.
TEST(Sessions, ACatRadiosHooksFollowTheRadioNotItsName) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  CORVAT_IN_NETNS("Sessions.ACatRadiosHooksFollowTheRadioNotItsName");
  testing::Pty line;
  testing::CivRadioSim icom({.address = 0x94, .echo = false, .frequency = 7'074'000, .transceive = true});
  testing::keep_icom_settings(icom);
  icom.attach(line.master());
  test::TempDir hooks_dir;
  const auto runs = hooks_dir.path() / "runs";
  const std::string hook = fmt::format("echo $CORVAT_EVENT $CORVAT_RADIO_ID >> {}", runs.string());
  const auto radio = [&](std::string_view name, std::string_view baud) {
    return fmt::format(R"({{"radios":[{{"name":"{}","port":"{}","radio":"ic7300",{}"audio_in":"null","audio_out":)"
                       R"("null","rf_gain_poll":false,"pre_connect":"{}","post_disconnect":"{}",)"
                       R"("hook_timeout_secs":5}}],"disabled":[],"names":{{}},"cloud":{{}}}})",
                       name, line.slave_path(), baud, hook, hook);
  };
  Proxy proxy(Proxy::File{fmt::format(
      "[[traditional]]\nname = \"Icom\"\nport = \"{}\"\nradio = \"ic7300\"\naudio_in = \"null\"\naudio_out = "
      "\"null\"\nrf_gain_poll = false\npre_connect = \"{}\"\npost_disconnect = \"{}\"\nhook_timeout_secs = 5\n",
      line.slave_path(), hook, hook)});
  ASSERT_TRUE(proxy.ready()) << proxy.process->log();
  const auto hook_runs = [&] {
    std::ifstream in(runs);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  testing::run_awaitable([&]() -> asio::awaitable<void> {
    auto first = co_await dsp_browser(proxy);
    if (!first) co_return;
    co_await first->say("control", "connect:0.0.0.0:0");
    EXPECT_TRUE(proxy.wait_for_count("DSP session started for traditional radio #0", 1)) << proxy.process->log();
    EXPECT_EQ(hook_runs(), "pre_connect icom\n");

    // The model's own speed written out: the radio opens as it did, its session goes on.
    auto spelt = proxy.post_config(radio("Icom", R"("baud":19200,)"));
    EXPECT_EQ(spelt.status, 200) << spelt.body;
    EXPECT_NE(test::read_file(proxy.config_file()).find("baud = 19200"), std::string::npos);
    // Renamed, its id with it: the session goes on.
    auto renamed = proxy.post_config(radio("Shack Icom", R"("baud":19200,)"));
    EXPECT_EQ(renamed.status, 200) << renamed.body;
    co_await webrtc::test::sleep(1s);
    EXPECT_EQ(proxy.count("force-disconnected"), 0u) << proxy.process->log();

    auto second = co_await dsp_browser(proxy);
    if (!second) co_return;
    co_await second->say("control", "connect:0.0.0.0:0");
    EXPECT_TRUE(proxy.wait_for_count("DSP session started for traditional radio #0", 2)) << proxy.process->log();
    EXPECT_EQ(hook_runs(), "pre_connect icom\n") << "the radio is held: no second pre_connect";

    json close_control = {{"op", "close"}, {"channel", "control"}};
    co_await first->ask(close_control);
    EXPECT_TRUE(proxy.wait_for("still in use, skipping post_disconnect")) << proxy.process->log();
    EXPECT_EQ(hook_runs(), "pre_connect icom\n") << "the second tab holds the radio";
    co_await second->ask(close_control);
    EXPECT_TRUE(proxy.wait_for("hooks: running post_disconnect")) << proxy.process->log();
    for (int i = 0; i < 200 && hook_runs().find("post_disconnect") == std::string::npos; ++i)
      co_await webrtc::test::sleep(50ms);
    for (auto* browser : {first.get(), second.get()}) {
      json quit = {{"op", "quit"}};
      co_await browser->ask(std::move(quit));
    }
  }());
  EXPECT_EQ(hook_runs(), "pre_connect icom\npost_disconnect shack-icom\n");
  EXPECT_EQ(proxy.count("hooks: running pre_connect"), 1u);
  EXPECT_EQ(proxy.count("hooks: running post_disconnect"), 1u);
}

// A keyed client whose path loses only what the proxy sends it, for 8 s: its own datagrams
// still arrive (its retransmissions, its connectivity checks), but nothing it sends after the
// first moment is new, and it answers nothing of ours. It is released while it is away, in a
// fresh session, after an outage both ways, and after a cut of this kind, each alike: its
// microphone stops, or its CW key is held with nothing sent, and neither keeps the radio keyed.
// What it sent while away, delivered once its path is back, never goes on the air: the radio
// stays unkeyed until the client keys again. Headless Chromium keyed for voice (its microphone
// a 700 Hz tone through its own capture) and werift holding a CW key, on the second host;
// judged by the packets the simulated radio gets. Chromium, whose checks keep coming while its
// way down is cut, is told once back that its answers stopped, and the log says so; before, both
// said it had fallen silent.
TEST(Sessions, AKeyedClientWhoseDownlinkIsCutIsReleasedWhateverTheSessionsPast) {
  CORVAT_NEEDS_NODE_PACKAGES("werift");
  if (std::system("command -v nft > /dev/null 2>&1") != 0) GTEST_SKIP() << "nftables (nft) is not installed";
  CORVAT_IN_NETNS("Sessions.AKeyedClientWhoseDownlinkIsCutIsReleasedWhateverTheSessionsPast");
  SecondHostRig rig;
  ASSERT_TRUE(rig.up()) << rig.why;
  auto& [why, host, path, sim, proxy] = rig;
  auto& radio = **sim;
  using Way = testing::netns::PathFaults::Way;
  constexpr auto away = 8s;
  struct Outage {
    const char* what;
    Way way;
  };
  const Outage outages[] = {
      {"its downlink cut in a fresh session", Way::leaving},
      {"cut both ways", Way::both},
      {"its downlink cut after two outages", Way::leaving},
  };
  struct Client {
    const char* what;
    Peer peer;
    std::vector<std::string> key_again;
  };
  const Client clients[] = {
      {"Chromium talking", Peer::chromium, {"ptt:on"}},
      {"werift holding its CW key", Peer::werift, {"cw:up:0", "ptt:on", "cw:down:0"}},
  };
  std::string skip;
  int nth = 0;
  for (const auto& c : clients) {
    SCOPED_TRACE(c.what);
    testing::run_awaitable([&]() -> asio::awaitable<void> {
      std::unique_ptr<Browser> client;
      if (c.peer == Peer::chromium) {
        client = co_await streaming_page(proxy, *host, radio, ++nth, &skip);
        if (!client && !skip.empty()) co_return;
      } else {
        client = co_await keying_client(proxy, &*host, radio, ++nth);
      }
      EXPECT_TRUE(client) << "keyed";
      if (!client) co_return;
      for (const auto& outage : outages) {
        SCOPED_TRACE(outage.what);
        co_await webrtc::test::sleep(2s);
        EXPECT_TRUE(radio.registers().mox) << "keyed by a client that is there";
        radio.clear_received();
        const auto log_from = proxy.process->log().size();
        EXPECT_TRUE(path.lose(100, &why, outage.way)) << why;
        const auto from = std::chrono::steady_clock::now();
        co_await webrtc::test::sleep(away);
        const auto back = std::chrono::steady_clock::now();
        EXPECT_TRUE(path.lose(0, &why)) << why;
        // While away: MOX cleared, and set by nothing after.
        auto all = radio.received();
        std::erase_if(all, [&](const auto& d) { return d.at < from || d.at > back; });
        const auto cleared = std::find_if(all.begin(), all.end(), [](const auto& d) { return is_data(d) && !testing::keyed(d); });
        EXPECT_NE(cleared, all.end()) << c.what << ", " << outage.what << ": keyed through the cut\n" << proxy.process->log();
        if (cleared != all.end()) {
          std::cout << "[ measured ] " << c.what << ", " << outage.what << ": MOX cleared "
                    << std::chrono::duration_cast<std::chrono::milliseconds>(cleared->at - from).count()
                    << " ms into the cut\n";
          EXPECT_EQ(std::count_if(cleared, all.end(), testing::keyed), 0) << "keyed again while away";
        }
        // Back: what it sent while away arrives, and none of it keys the radio.
        co_await webrtc::test::sleep(4s);
        EXPECT_FALSE(radio.registers().mox) << "keyed by what arrived after the release";
        // A page whose checks kept coming while nothing of ours reached it is told that its
        // answers stopped (werift sends nothing while its way down is cut: it fell silent).
        if (c.peer == Peer::chromium && outage.way == Way::leaving) {
          const std::string told(relay::unanswering_client_release_text);
          std::string text;
          for (const auto until = std::chrono::steady_clock::now() + 15s;
               !text.starts_with("a313") && std::chrono::steady_clock::now() < until;) {
            auto next = co_await client->media_of_length(2 + told.size(), 5000);
            text = next.value("hex", "");
          }
          EXPECT_EQ(text, "a313" + base::hex_encode(std::vector<std::uint8_t>(told.begin(), told.end())));
          const auto said = proxy.process->log().substr(log_from);
          EXPECT_NE(said.find("client's answers stopped"), std::string::npos) << said;
          EXPECT_EQ(said.find("client silent for"), std::string::npos) << said;
        }
        all = radio.received();
        std::erase_if(all, [&](const auto& d) { return d.at < back; });
        EXPECT_EQ(std::count_if(all.begin(), all.end(), testing::keyed), 0) << "keyed once its path was back";
        for (const auto& line : c.key_again) {
          co_await client->say("control", line);
          co_await webrtc::test::sleep(200ms);
        }
        for (int i = 0; i < 2000 && !radio.registers().mox; ++i) co_await webrtc::test::sleep(10ms);
        EXPECT_TRUE(radio.registers().mox) << "keyed again on the same session";
      }
      for (const auto* line : {"cw:up:0", "ptt:off"}) co_await client->say("control", line);
      co_await mox_cleared_within(radio, 5s);
      EXPECT_FALSE(radio.registers().mox);
      EXPECT_EQ(proxy.count("session ended"), static_cast<std::size_t>(nth - 1)) << proxy.process->log();
      json quit = {{"op", "quit"}};
      co_await client->ask(std::move(quit), 10s);
      EXPECT_TRUE(proxy.wait_for_count("session ended", static_cast<std::size_t>(nth)));
    }());
  }
  if (!skip.empty()) std::cout << "[ skipped ] Chromium: " << skip << "\n";
}

}  // namespace
}  // namespace corvat::proxy::session_test
