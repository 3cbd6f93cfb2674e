// Sessions relayed through the cloud uplink, side by side: the proxy's uplink on its runtime
// (one thread per hardware thread) connected to the simulated hub, and browsers of our own
// WebRTC stack (each on a thread of its own) whose offers the hub relays; every session is
// answered by the proxy's own answerer, on the veth pair of a private network namespace (the
// executable re-runs itself under `unshare -rn`). Busy sessions keep CORVAT_BENCH_DEPTH (4)
// pings of 64 KiB each in flight on their control channel, every pong answered by the next
// ping; quiet sessions send a short ping, wait for its pong and rest 5 ms. For
// CORVAT_BENCH_SECONDS (5 by default) after a second of settling:
//
// BM_RelayedSessions/<busy>/<quiet>. Counters:
//   quiet_p50_ms, quiet_p99_ms, quiet_max_ms   a quiet session's ping round trip, all quiet
//                                              sessions together
//   hub_p50_ms, hub_p99_ms   the round trip of the hub's ping through the uplink (every
//                            10 ms, one at a time), polled every 0.2 ms
//   busy_mib_per_s   pong bytes the busy sessions got back per second, all together
//   pongs_per_s      pongs of the busy sessions per second, all together
// A session that waits behind another's handlers shows in the quiet round trips, an uplink
// that waits behind its sessions in the hub's; sessions that share one strand show in a total
// that does not grow with the busy sessions. CORVAT_LOG (error by default) sets the log level.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "cloud_test_rig.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/testing/hub_sim.hpp"
#include "corvat/testing/netns.hpp"
#include "loop.hpp"
#include "netns_main.hpp"
#include "signaling/sessions.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace corvat;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t busy_payload = 64 * 1024;

double env_number(const char* name, double fallback) {
  const char* text = std::getenv(name);
  const double value = text ? std::atof(text) : fallback;
  return value > 0 ? value : fallback;
}

// The proxy's side: its runtime, the uplink to the hub, sessions answered on v1.
struct Proxy {
  std::unique_ptr<testing::HubSim> hub = testing::HubSim::start({});
  std::unique_ptr<base::Runtime> runtime = std::move(*base::Runtime::build());
  base::JoinHandle<std::expected<void, std::string>> uplink;

  bool start() {
    auto env = proxy::cloud::test::quiet_environment(base::default_clock(),
                                                     std::make_shared<proxy::cloud::test::FakeAnswerer>());
    env->answer = proxy::cloud::test::answer_on(std::string(testing::netns::second_address));
    proxy::cloud::UplinkSettings settings{
        .url = hub->url(), .name = std::nullopt,
        .identity = std::make_shared<const proxy::identity::SigningKey>(proxy::cloud::test::test_identity()),
        .hub_key = std::nullopt};
    uplink = base::spawn(runtime->executor(), proxy::cloud::run_uplink(std::move(settings), std::move(env)));
    return hub->wait_for([&] { return !hub->frames_of_kind("radios").empty(); });
  }

  ~Proxy() {
    runtime->block_on([]() -> asio::awaitable<void> {
      for (auto& entry : proxy::signaling::SESSIONS.take_all())
        if (auto peer = entry.peer.lock()) co_await peer->close();
    }());
    uplink.abort();
    (void)uplink.join_blocking();
  }
};

// One browser on a loop of its own; what it measured.
struct Browser {
  bench::Loop loop;
  proxy::cloud::test::RelayedBrowser session;
  std::atomic<bool> measuring{false};
  std::atomic<bool> stopping{false};
  // On the loop's thread only.
  std::vector<double> round_trips_ms;
  std::uint64_t pongs = 0;
  std::uint64_t pong_bytes = 0;
};

asio::awaitable<bool> open_session(testing::HubSim& hub, Browser& b, std::string session_id) {
  auto opened = co_await proxy::cloud::test::open_relayed_browser(hub, std::move(session_id), b.loop.io.get_executor(),
                                                                  std::string(testing::netns::first_address));
  if (!opened) co_return false;
  b.session = std::move(*opened);
  co_return true;
}

asio::awaitable<void> send_text(webrtc::DataChannel& channel, std::string text) {
  auto message = webrtc::Message::text(std::move(text));
  (void)co_await channel.send(std::move(message));
}

// Every pong brings the next ping: `depth` of them stay in flight.
asio::awaitable<void> run_busy(Browser& b, int depth) {
  const std::string ping = "ping:" + std::string(busy_payload, 'x');
  b.session.control->on_message([&b, ping](webrtc::Message message) -> asio::awaitable<void> {
    if (b.measuring.load()) {
      ++b.pongs;
      b.pong_bytes += message.data.size();
    }
    if (!b.stopping.load()) co_await send_text(*b.session.control, ping);
  });
  for (int i = 0; i < depth; ++i) co_await send_text(*b.session.control, ping);
}

// One short ping at a time, its round trip noted, then a rest.
asio::awaitable<void> run_quiet(Browser& b) {
  auto [pong_tx, pong_rx] = base::channel<Clock::time_point>(4);
  b.session.control->on_message([pong_tx](webrtc::Message) mutable -> asio::awaitable<void> {
    (void)pong_tx.try_send(Clock::now());
    co_return;
  });
  while (!b.stopping.load()) {
    const auto sent = Clock::now();
    co_await send_text(*b.session.control, "ping:q");
    auto pong = co_await pong_rx.recv_for(5s);
    if (!pong) continue;
    if (b.measuring.load()) b.round_trips_ms.push_back(std::chrono::duration<double, std::milli>(*pong - sent).count());
    co_await bench::sleep(5ms);
  }
}

// The hub's pings until `until`, one at a time with a rest between: each one's round trip
// through the uplink, in ms.
std::vector<double> hub_pings(testing::HubSim& hub, Clock::time_point until) {
  std::vector<double> round_trips;
  for (std::uint64_t nonce = 1; Clock::now() < until; ++nonce) {
    const std::string pong = fmt::format(R"({{"t":"pong","nonce":{}}})", nonce);
    const auto sent = Clock::now();
    hub.send(0, fmt::format(R"({{"t":"ping","nonce":{}}})", nonce));
    auto answered = [&] {
      const auto frames = hub.frames(0);
      return std::find(frames.rbegin(), frames.rend(), pong) != frames.rend();
    };
    while (!answered() && Clock::now() - sent < 5s) std::this_thread::sleep_for(200us);
    round_trips.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    std::this_thread::sleep_for(10ms);
  }
  return round_trips;
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * double(values.size())))];
}

void BM_RelayedSessions(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  const int quiet = static_cast<int>(state.range(1));
  const int depth = static_cast<int>(env_number("CORVAT_BENCH_DEPTH", 4));
  Proxy proxy;
  if (!proxy.start()) {
    state.SkipWithError("the uplink did not register with the hub");
    return;
  }
  std::vector<std::unique_ptr<Browser>> browsers;
  for (int i = 0; i < busy + quiet; ++i) {
    browsers.push_back(std::make_unique<Browser>());
    auto& b = *browsers.back();
    if (!b.loop.run(open_session(*proxy.hub, b, fmt::format("S{}", i)))) {
      state.SkipWithError(fmt::format("relayed session {} did not open", i).c_str());
      return;
    }
  }
  for (int i = 0; i < busy + quiet; ++i) {
    auto& b = *browsers[static_cast<std::size_t>(i)];
    asio::co_spawn(b.loop.io, i < busy ? run_busy(b, depth) : run_quiet(b), asio::detached);
  }
  std::this_thread::sleep_for(1s);  // settle
  for (auto& b : browsers) b->measuring = true;
  const auto started = Clock::now();
  std::vector<double> hub_round_trips;
  for (auto _ : state) hub_round_trips = hub_pings(*proxy.hub, started + std::chrono::duration_cast<Clock::duration>(
                                                                      std::chrono::duration<double>(env_number("CORVAT_BENCH_SECONDS", 5))));
  for (auto& b : browsers) b->measuring = false;
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  for (auto& b : browsers) b->stopping = true;

  std::vector<double> round_trips;
  double pongs = 0, bytes = 0;
  for (auto& b : browsers) {
    b->loop.run([](Browser& b, std::vector<double>& round_trips, double& pongs, double& bytes) -> asio::awaitable<void> {
      round_trips.insert(round_trips.end(), b.round_trips_ms.begin(), b.round_trips_ms.end());
      pongs += double(b.pongs);
      bytes += double(b.pong_bytes);
      co_await b.session.pc->close();
    }(*b, round_trips, pongs, bytes));
  }
  state.counters["quiet_p50_ms"] = percentile(round_trips, 0.5);
  state.counters["quiet_p99_ms"] = percentile(round_trips, 0.99);
  state.counters["quiet_max_ms"] = percentile(round_trips, 1.0);
  state.counters["hub_p50_ms"] = percentile(hub_round_trips, 0.5);
  state.counters["hub_p99_ms"] = percentile(hub_round_trips, 0.99);
  state.counters["busy_mib_per_s"] = bytes / seconds / (1024.0 * 1024.0);
  state.counters["pongs_per_s"] = pongs / seconds;
  state.SetLabel(fmt::format("{} runtime threads", proxy.runtime->thread_count()));
}
BENCHMARK(BM_RelayedSessions)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({3, 1})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  ::setenv("CORVAT_LOG", "error", 0);  // each session's lines would cost the proxy's threads more than its pings
  bench::run_benchmarks_in_namespace(argc, argv, "relayed_sessions_bench");
}
