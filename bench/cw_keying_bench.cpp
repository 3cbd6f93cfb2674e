// Straight keying from a page through the corvat-proxy executable, as an operator keys it: a client
// of our own WebRTC stack sends "ptt:on", each key change of an over as "cw:down:<ms>"/"cw:up:<ms>"
// stamped with its own moment and sent at it, and "ptt:off" 20 ms after the last, in server-side
// DSP mode in CW, to a simulated Hermes Lite on 127.0.27.1 (the executable re-runs itself in a
// network namespace of its own). Each iteration keys one over ("CQ CQ DE TEST" by an even fist) and
// waits until the radio is released; what the radio got is read from its kernel stamps, on the
// system clock the client's moments are taken on.
//
// BM_CwKeyToAir/<wpm>: counters, over the iterations:
//   key_to_air_ms, key_to_air_max_ms  the page's first key-down to the radio's first packet with a
//                                     carrier (the transmit sample above silence)
//   mox_hold_ms, mox_hold_max_ms      the page's last key-up to the radio's first packet with MOX
//                                     clear (the page's ptt:off follows the key-up by 20 ms)
//   overs_missed                      iterations the radio did not key as one transmission
// CORVAT_PROXY_EXECUTABLE runs another build (old and new in turn); CORVAT_BENCH_SERVER_CORES pins
// the server (see proxy_process.hpp).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvat/testing/morse_copy.hpp"
#include "corvat/testing/netns.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "corvat/webrtc/peer_connection.hpp"
#include "loop.hpp"
#include "netns_main.hpp"
#include "proxy_process.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace corvat;

namespace {

asio::awaitable<bool> send_line(webrtc::DataChannel& channel, std::string line) {
  auto sent = co_await channel.send(webrtc::Message::text(std::move(line)));
  co_return sent.has_value();
}

// The session up, in CW, on `radio`; false when it is not.
asio::awaitable<bool> start_session(bench::ClientConnection& c, std::uint16_t proxy_port,
                                    const testing::RadioSim& radio) {
  c.media->on_message([](webrtc::Message) -> asio::awaitable<void> { co_return; });
  const bool answered = co_await bench::exchange_offer(*c.pc, proxy_port);
  if (!answered) co_return false;
  for (int i = 0; i < 1000 && c.media->state() != webrtc::ChannelState::open; ++i) co_await bench::sleep(10ms);
  if (c.control->state() != webrtc::ChannelState::open) co_return false;
  const auto at = radio.endpoint();
  for (const auto& line : {std::string("mode:dsp"), fmt::format("connect:{}:{}", at.address().to_string(), at.port())}) {
    const bool sent = co_await send_line(*c.control, line);
    if (!sent) co_return false;
  }
  for (int i = 0; i < 1000 && !radio.streaming(); ++i) co_await bench::sleep(10ms);
  const bool sent = co_await send_line(*c.control, "rx:mode:cw");
  co_await bench::sleep(1s);
  co_return sent && radio.streaming();
}

// Keys `changes` from now on, each at its moment, behind "ptt:on" and before "ptt:off"; the moment
// the over began on the system clock.
asio::awaitable<std::chrono::system_clock::time_point> key_over(bench::ClientConnection& c,
                                                                const std::vector<testing::MorseKeyChange>& changes) {
  (void)co_await send_line(*c.control, "ptt:on");
  co_await bench::sleep(100ms);
  const auto start = std::chrono::steady_clock::now();
  const auto started = std::chrono::system_clock::now();
  for (const auto& k : changes) {
    const auto at = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double, std::milli>(k.at_ms));
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, at);
    co_await timer.async_wait(asio::use_awaitable);
    (void)co_await send_line(*c.control, fmt::format("cw:{}:{}", k.down ? "down" : "up", std::lround(k.at_ms)));
  }
  co_await bench::sleep(20ms);
  (void)co_await send_line(*c.control, "ptt:off");
  co_return started;
}

double ms_between(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

void BM_CwKeyToAir(benchmark::State& state) {
  const int wpm = static_cast<int>(state.range(0));
  testing::RadioSimConfig config;
  config.bind = {asio::ip::make_address_v4("127.0.27.1"), 1024};
  config.receivers = 1;
  config.tone_amplitude = 0.01;
  config.record_limit = 40'000;
  auto radio = testing::RadioSim::start(config);
  bench::ProxyProcess proxy;
  if (!radio || !proxy.start({{"CORVAT_LOG", "error"}})) {
    state.SkipWithError("the radio or the server did not start");
    return;
  }
  bench::Loop loop;
  std::optional<bench::ClientConnection> connection;
  loop.run([&]() -> asio::awaitable<void> {
    connection.emplace(loop.io);
    co_return;
  }());
  auto& c = *connection;
  if (!loop.run(start_session(c, proxy.port, **radio))) {
    state.SkipWithError("the session did not start");
    return;
  }
  const auto changes = testing::morse_key_changes("CQ CQ DE TEST", testing::MorseFist::even(wpm));
  std::vector<double> to_air, held;
  int missed = 0;
  for (auto _ : state) {
    (*radio)->clear_received();
    const auto started = loop.run(key_over(c, changes));
    for (int i = 0; i < 1000 && (*radio)->registers().mox; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    const auto times = testing::transmission_times((*radio)->received());
    if (times.size() != 1 || !times[0].carrier || !times[0].released) {
      ++missed;
      continue;
    }
    const auto moment = [&](double ms) {
      return started + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::duration<double, std::milli>(ms));
    };
    to_air.push_back(ms_between(moment(changes.front().at_ms), *times[0].carrier));
    held.push_back(ms_between(moment(changes.back().at_ms), *times[0].released));
    std::this_thread::sleep_for(500ms);
  }
  const auto mean = [](const std::vector<double>& v) {
    double sum = 0;
    for (const double x : v) sum += x;
    return v.empty() ? 0.0 : sum / static_cast<double>(v.size());
  };
  const auto most = [](const std::vector<double>& v) { return v.empty() ? 0.0 : *std::ranges::max_element(v); };
  state.counters["key_to_air_ms"] = mean(to_air);
  state.counters["key_to_air_max_ms"] = most(to_air);
  state.counters["mox_hold_ms"] = mean(held);
  state.counters["mox_hold_max_ms"] = most(held);
  state.counters["overs_missed"] = missed;
  loop.run([&]() -> asio::awaitable<void> { co_await c.pc->close(); }());
}

}  // namespace

BENCHMARK(BM_CwKeyToAir)->Arg(12)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) { bench::run_benchmarks_in_namespace(argc, argv, "cw_keying_bench"); }
