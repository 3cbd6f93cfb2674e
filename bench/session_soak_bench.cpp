// The memory of one client session that connects again and again, through the corvat-proxy
// executable: two browsers of our own WebRTC stack ("tabs" A and B, in this process) and two
// simulated Hermes Lites (127.0.28.1 and .2, port 1024), in a private network namespace (the
// executable re-runs itself under `unshare -rn`). Each round, A connects the server to radio 1,
// B takes radio 1 over, A takes it back, A switches to radio 2 and back to radio 1, each connect
// waited out until its audio streams to the tab. The rounds go on for CORVAT_BENCH_SECONDS (30
// by default; the soak of a long evening is CORVAT_BENCH_SECONDS=3600); the server's resident
// memory is read after every round, and once more after both sessions have ended.
//
// The memory must stay flat from the end of the first round on (that round has paged in the code
// of every kind of connect); the second half of the rounds is reported beside it.
// A radio task runs on the least loaded lane of the moment, so a session that connects again
// moves among the lanes; memory a lane kept after its radio task went would grow with every
// lane visited, a step at a time, for as long as the session goes on. On a small host's cores
// (CORVAT_BENCH_SERVER_CORES=0-1: four lanes, busy ones) the radio moves within minutes; on
// many idle cores it keeps to the first few lanes for long.
//
// BM_SessionSoak. Counters:
//   rounds                 rounds completed (five connects each)
//   rss_first_mb           the server's resident memory after the first round (VmRSS), MB
//   rss_half_mb            the same at the first round past half time
//   rss_end_mb             the same at the end
//   rss_max_mb             the highest read at the end of any round
//   growth_mb_per_min      (rss_end_mb - rss_first_mb) per minute of rounds
//   second_half_mb_per_min (rss_end_mb - rss_half_mb) per minute of the second half
//   anon_*_mb              the same reads of its heaps and stacks alone (RssAnon)
//   flat                   1 when rss_end_mb is within 2 MB of rss_first_mb; 0 (and a line
//                          "NOT FLAT" on stderr) when it grew more
//   rss_gone_mb            after both sessions ended and the server settled (5 s)
// CORVAT_PROXY_EXECUTABLE runs another build (the code before a mend, to compare).
// CORVAT_BENCH_SOAK_ROUND=again|takeover|switch narrows the round to one kind of connect;
// CORVAT_BENCH_SOAK_DWELL=<seconds> streams that long after each round (the tabs send their
// keepalives meanwhile); CORVAT_BENCH_SOAK_CONFIG=<settings> replaces the tabs' stream settings
// ("codec=pcm,waterfall=1,bins=1024,rate=10", as after "proxy:config:").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvat/testing/netns.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "corvat/webrtc/peer_connection.hpp"
#include "netns_main.hpp"
#include "proxy_process.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace corvat;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t audio_frame = 0xA0;

double soak_seconds() {
  const char* text = std::getenv("CORVAT_BENCH_SECONDS");
  const double value = text ? std::atof(text) : 30.0;
  return value > 0 ? value : 30.0;
}

// One browser tab: its two channels, and whether audio has come since the last connect.
struct Tab {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::optional<webrtc::DataChannel> control;
  std::optional<webrtc::DataChannel> media;
  std::atomic<std::uint64_t> audio{0};
};

asio::awaitable<bool> open_tab(Tab& tab, asio::io_context& io, std::uint16_t proxy_port) {
  bool answered = false;
  for (int attempt = 0; attempt < 40 && !answered; ++attempt) {
    if (attempt > 0) co_await bench::sleep(250ms);
    webrtc::Configuration config;
    config.local_addresses = {std::string(testing::netns::first_address)};
    tab.pc = webrtc::PeerConnection::create(io.get_executor(), std::move(config));
    tab.control = *tab.pc->create_data_channel("corvat-control");
    tab.media = *tab.pc->create_data_channel("corvat-media");
    tab.media->on_message([&tab](webrtc::Message m) -> asio::awaitable<void> {
      if (!m.data.empty() && static_cast<std::uint8_t>(m.data[0]) == audio_frame) tab.audio.fetch_add(1);
      co_return;
    });
    answered = co_await bench::exchange_offer(*tab.pc, proxy_port);
  }
  if (!answered) co_return false;
  for (int i = 0; i < 1000 && tab.media->state() != webrtc::ChannelState::open; ++i) co_await bench::sleep(10ms);
  if (tab.media->state() != webrtc::ChannelState::open || tab.control->state() != webrtc::ChannelState::open)
    co_return false;
  const char* config = std::getenv("CORVAT_BENCH_SOAK_CONFIG");
  const std::string stream_line = std::string("proxy:config:") + (config ? config : "codec=pcm,waterfall=1,bins=1024,rate=10");
  for (const char* line : {"mode:dsp", stream_line.c_str()}) {
    auto message = webrtc::Message::text(line);
    auto awaited = co_await tab.control->send(std::move(message));
    if (!awaited) co_return false;
  }
  co_return true;
}

// "connect:" to `radio`, then waits until the radio streams to the new session's socket and
// audio streams to the tab (at most 20 s each).
asio::awaitable<bool> connect(Tab& tab, const testing::RadioSim& radio) {
  const auto streamed_to = radio.client();
  const auto at = radio.endpoint();
  auto line = webrtc::Message::text(fmt::format("connect:{}:{}", at.address().to_string(), at.port()));
  auto awaited = co_await tab.control->send(std::move(line));
  if (!awaited) co_return false;
  for (int i = 0; i < 2000 && !(radio.streaming() && radio.client() != streamed_to); ++i) co_await bench::sleep(10ms);
  const auto before = tab.audio.load();
  for (int i = 0; i < 2000 && tab.audio.load() < before + 50; ++i) co_await bench::sleep(10ms);
  co_return tab.audio.load() >= before + 50;
}

// A field of the server's /proc status in MB: "VmRSS" (all it holds resident), "RssAnon" (its
// heaps and stacks, without the pages of its executable and libraries).
double status_mb(pid_t pid, std::string_view field) {
  return static_cast<double>(bench::status_field("/proc/" + std::to_string(pid) + "/status", field)) / 1024.0;
}
double rss_mb(pid_t pid) { return status_mb(pid, "VmRSS"); }

// More than this after the first round is growth, not the allocator's give and take from one
// read to the next: a radio task's worth left on one more lane is about 4 MB.
constexpr double flat_slack_mb = 2.0;

void BM_SessionSoak(benchmark::State& state) {
  std::vector<std::unique_ptr<testing::RadioSim>> radios;
  for (const char* address : {"127.0.28.1", "127.0.28.2"}) {
    testing::RadioSimConfig config;
    config.bind = {asio::ip::make_address_v4(address), 1024};
    config.receivers = 1;
    config.tone_amplitude = 0.01;
    config.record_limit = 1'000;
    auto radio = testing::RadioSim::start(config);
    if (!radio) {
      state.SkipWithError(radio.error().c_str());
      return;
    }
    radios.push_back(std::move(*radio));
  }
  bench::ProxyProcess proxy;
  const char* server_log = std::getenv("CORVAT_BENCH_SERVER_LOG");
  if (!proxy.start({{"CORVAT_LOG", server_log ? server_log : "warn"}})) {
    state.SkipWithError("corvat-proxy did not start");
    return;
  }
  bench::Loop loop;
  Tab a, b;
  if (!loop.run(open_tab(a, loop.io, proxy.port)) || !loop.run(open_tab(b, loop.io, proxy.port))) {
    state.SkipWithError("a tab did not open its session");
    return;
  }
  auto& one = *radios[0];
  auto& two = *radios[1];
  // CORVAT_BENCH_SOAK_ROUND narrows a round down to one kind of connect, to find which one
  // keeps memory: "again" (A connects to radio 1 again), "takeover" (A and B take radio 1 from
  // each other), "switch" (A between the radios); anything else, the whole round.
  const char* kind_text = std::getenv("CORVAT_BENCH_SOAK_ROUND");
  const std::string kind = kind_text ? kind_text : "";
  const auto round = [&]() -> asio::awaitable<bool> {
    // Each connect in turn, until one fails.
    using Step = std::pair<Tab*, const testing::RadioSim*>;
    std::vector<Step> steps;
    if (kind == "again")
      steps = {{&a, &one}, {&a, &one}};
    else if (kind == "takeover")
      steps = {{&a, &one}, {&b, &one}};
    else if (kind == "switch")
      steps = {{&a, &one}, {&a, &two}};
    else
      steps = {{&a, &one}, {&b, &one}, {&a, &one}, {&a, &two}, {&a, &one}};
    for (const Step& step : steps) {
      const auto connected = co_await connect(*step.first, *step.second);
      if (!connected) co_return false;
    }
    co_return true;
  };
  const char* dwell_text = std::getenv("CORVAT_BENCH_SOAK_DWELL");
  const auto dwell = std::chrono::milliseconds(static_cast<long>(1000 * (dwell_text ? std::atof(dwell_text) : 0)));
  const auto round_and_dwell = [&]() -> asio::awaitable<bool> {
    auto awaited = co_await round();
    if (!awaited) co_return false;
    for (auto left = dwell; left.count() > 0; left -= 5000ms) {
      for (Tab* tab : {&a, &b}) {
        auto ping = webrtc::Message::text("ping");
        auto awaited = co_await tab->control->send(std::move(ping));
        if (!awaited) co_return false;
      }
      const auto pause = std::min<std::chrono::milliseconds>(left, 5000ms);
      co_await bench::sleep(pause);
    }
    co_return true;
  };
  std::uint64_t rounds = 0;
  double first = 0, last = 0, highest = 0, half = 0;
  double anon_first = 0, anon_half = 0, anon_last = 0;
  Clock::time_point counted_from{}, halfway{};
  for (auto _ : state) {
    if (!loop.run(round_and_dwell())) {
      state.SkipWithError("a connect did not stream");
      return;
    }
    first = last = highest = half = rss_mb(proxy.pid);
    anon_first = anon_last = anon_half = status_mb(proxy.pid, "RssAnon");
    counted_from = halfway = Clock::now();
    const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(soak_seconds()));
    const auto until = counted_from + span;
    bool half_read = false;
    while (Clock::now() < until) {
      if (!loop.run(round_and_dwell())) {
        state.SkipWithError("a connect did not stream");
        return;
      }
      ++rounds;
      last = rss_mb(proxy.pid);
      anon_last = status_mb(proxy.pid, "RssAnon");
      highest = std::max(highest, last);
      // The first read past half time starts the second half.
      if (!half_read && Clock::now() >= counted_from + span / 2) {
        half_read = true;
        half = last, anon_half = anon_last, halfway = Clock::now();
      }
    }
  }
  const auto now = Clock::now();
  const double minutes = std::chrono::duration<double>(now - counted_from).count() / 60.0;
  const double second_minutes = std::chrono::duration<double>(now - halfway).count() / 60.0;
  // Both sessions end (their tabs close), and the server settles.
  loop.run([&]() -> asio::awaitable<void> {
    co_await a.pc->close();
    co_await b.pc->close();
    co_await bench::sleep(5s);
  }());
  const bool flat = last - first <= flat_slack_mb;
  state.counters["rounds"] = static_cast<double>(rounds);
  state.counters["rss_first_mb"] = first;
  state.counters["rss_half_mb"] = half;
  state.counters["rss_end_mb"] = last;
  state.counters["rss_max_mb"] = highest;
  state.counters["growth_mb_per_min"] = minutes > 0 ? (last - first) / minutes : 0;
  state.counters["second_half_mb_per_min"] = second_minutes > 0 ? (last - half) / second_minutes : 0;
  state.counters["anon_first_mb"] = anon_first;
  state.counters["anon_half_mb"] = anon_half;
  state.counters["anon_end_mb"] = anon_last;
  state.counters["flat"] = flat ? 1 : 0;
  state.counters["rss_gone_mb"] = rss_mb(proxy.pid);
  if (!flat)
    std::fprintf(stderr, "session_soak_bench: NOT FLAT: the server grew %.1f MB after the first round (%.1f -> %.1f MB)\n",
                 last - first, first, last);
  // CORVAT_BENCH_SOAK_KILL: the server is killed outright here, so that a heap profiler preloaded
  // into it sees what it still held after the sessions ended, before any orderly stop.
  if (std::getenv("CORVAT_BENCH_SOAK_KILL") != nullptr) ::kill(proxy.pid, SIGKILL);
  proxy.stop();
}
BENCHMARK(BM_SessionSoak)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) { bench::run_benchmarks_in_namespace(argc, argv, "session_soak_bench"); }
