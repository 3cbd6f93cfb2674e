// Whole DSP sessions through the corvat-proxy executable, as browsers use them: N clients of
// our own WebRTC stack, each in a process of its own with a simulated Hermes Lite of its own
// (one receiver, on 127.0.27.<n>, port 1024), in a private network namespace (the executable
// re-runs itself under `unshare -rn`). Each client opens the two data channels, asks for
// server-side DSP ("mode:dsp"), sets its stream ("proxy:config:codec=…,waterfall=1,bins=1024,
// rate=10"), connects the server to its radio ("connect:") and sets the radio's rate
// (`cmd:{"SetSampleRate":…}`). Once every session streams, after a second of settling,
// CORVAT_BENCH_SECONDS (10 by default) are measured. The server is started afresh for every
// run, so no session of an earlier run is left in it.
//
// BM_DspSessions/<codec>/<sessions>/<rate>: codec 0 PCM, 2 Opus 32 kbit/s. Counters:
//   core_per_session  the server process's CPU (every thread, from /proc/<pid>/task/*/stat)
//                     per session, share of one core
//   cores_busy        the same for all sessions together
//   csw_per_s         voluntary context switches of the server's threads per second, all
//                     sessions together (/proc/<pid>/task/*/status)
//   realtime_min      seconds of 48 kHz audio the slowest client received per wall second
//   gap_max_ms        the longest wait between two audio messages any client saw
//   lost_samples      audio samples of messages that never came (gaps in the sequence
//                     numbers), all clients together
//   short_ms_max      how much audio the slowest client got less than the measured time
//                     holds (48,000 samples a second), in ms; a message in flight at either end
//                     of the measurement (about 20 ms of audio) counts, so only more is a loss
//   dropouts          silences a browser would play, all clients together: each client plays
//                     its audio at 48 kHz from a buffer filled CORVAT_BENCH_PLAYOUT_MS (100) ahead
//                     of the first message; a message that comes after the buffer ran dry starts
//                     it afresh (the silence lasts until the buffer is full again)
//   dropout_ms        the silence of those dropouts, in ms, all clients together
//   rows_per_s, msgs_per_s   spectrum rows and all messages per second per session
// and on stderr the server's threads by name: CPU share of a core and switches per second.
//
// BM_DspAdmission/<max>: heavy sessions (PCM, a 1024-bin waterfall, 48 kHz) offered one after
// another, each once the one before streams, until the server refuses one as busy ("the host is
// busy: …", 503) or <max> stream (16: every client offers from 127.0.0.1, and the server lets
// one address have a quarter of its 64); then the admitted ones are measured as above. Run with
// CORVAT_BENCH_SERVER_CORES=0 for a host whose one core cannot carry them all: the refusal must
// come before the running sessions break. Counters as above, and
//   admitted          sessions streaming when the offers stopped
//   refused           1 when the server refused one as busy, 0 when <max> were let in
//   dropouts_per_min  dropouts per session and minute
// and on stderr each offer's answer in turn. The server's real-time ranks need the privilege a
// user namespace drops: as root, run the bench in a network namespace alone
// (`CORVAT_TEST_NETNS_CHILD=1 unshare -n dsp_sessions_bench …`), and with
// CORVAT_BENCH_SERVER_ENV="CORVAT_LOG=warn,corvat_proxy::signaling=debug" the server logs what
// admission judged each offer by.
// CORVAT_BENCH_SERVER_ENV="NAME=value" passes one variable to the server (to compare settings);
// CORVAT_BENCH_SERVER_CORES="0,1" runs the server on those cores alone (see proxy_process.hpp).
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/http_client.hpp"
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

constexpr std::uint8_t audio_frame = 0xA0;     // main receive audio: type, codec, seq (2), samples (2), …
constexpr std::uint8_t spectrum_frame = 0xA1;  // one spectrum row

// A positive number from the environment, or `fallback`.
double env_number(const char* name, double fallback) {
  const char* text = std::getenv(name);
  const double value = text ? std::atof(text) : fallback;
  return value > 0 ? value : fallback;
}

double measured_seconds() { return env_number("CORVAT_BENCH_SECONDS", 10.0); }

// What one client received while measuring.
struct ClientCounts {
  std::uint64_t audio_samples = 0;
  std::uint64_t rows = 0;
  std::uint64_t messages = 0;
  double gap_max_ms = 0;
  std::uint64_t lost_samples = 0;
  std::uint64_t dropouts = 0;
  double dropout_ms = 0;
};

// What a listener hears of one audio stream: samples the sequence numbers say never came, and
// the silences of a player that plays at 48 kHz from a buffer primed `playout` ahead.
class Listener {
 public:
  explicit Listener(Clock::duration playout) : playout_(playout) {}

  void heard(std::uint16_t seq, std::uint16_t samples, Clock::time_point at) {
    // A jump of more than half the sequence space is a message out of order, not a loss.
    if (last_seq_) {
      const auto missed = static_cast<std::uint16_t>(seq - *last_seq_ - 1);
      if (missed < 0x8000) lost_samples_ += std::uint64_t{missed} * samples;
    }
    last_seq_ = seq;
    const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(samples / 48'000.0));
    if (!played_until_) {
      played_until_ = at + playout_;
    } else if (at > *played_until_) {
      // Ran dry: silent until this message has primed the buffer again.
      ++dropouts_;
      dropout_ms_ += std::chrono::duration<double, std::milli>(at + playout_ - *played_until_).count();
      played_until_ = at + playout_;
    }
    *played_until_ += length;
  }
  std::uint64_t lost_samples() const { return lost_samples_; }
  std::uint64_t dropouts() const { return dropouts_; }
  double dropout_ms() const { return dropout_ms_; }

 private:
  Clock::duration playout_;
  std::optional<std::uint16_t> last_seq_;
  std::optional<Clock::time_point> played_until_;
  std::uint64_t lost_samples_ = 0;
  std::uint64_t dropouts_ = 0;
  double dropout_ms_ = 0;
};

struct Client {
  std::shared_ptr<webrtc::PeerConnection> pc;
  std::optional<webrtc::DataChannel> control;
  std::optional<webrtc::DataChannel> media;
  std::atomic<std::uint64_t> audio_samples{0}, rows{0}, messages{0};
  std::atomic<bool> measuring{false};
  std::atomic<bool> streaming{false};  // audio has come
  // On the client loop's thread only.
  Clock::time_point last_audio{};
  double gap_max_ms = 0;
  Listener listener{std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double, std::milli>(env_number("CORVAT_BENCH_PLAYOUT_MS", 100.0)))};

  void on_media(const std::string& m) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(m.data());
    if (!m.empty() && b[0] == audio_frame) streaming.store(true);
    if (!measuring.load()) return;
    messages.fetch_add(1, std::memory_order_relaxed);
    if (m.size() >= 6 && b[0] == audio_frame) {
      const auto samples = static_cast<std::uint16_t>(b[4] | b[5] << 8);
      audio_samples.fetch_add(samples, std::memory_order_relaxed);
      const auto now = Clock::now();
      listener.heard(static_cast<std::uint16_t>(b[2] | b[3] << 8), samples, now);
      if (last_audio != Clock::time_point{})
        gap_max_ms = std::max(gap_max_ms, std::chrono::duration<double, std::milli>(now - last_audio).count());
      last_audio = now;
    } else if (!m.empty() && b[0] == spectrum_frame) {
      rows.fetch_add(1, std::memory_order_relaxed);
    }
  }
};

asio::awaitable<bool> send_line(webrtc::DataChannel& channel, std::string line) {
  auto sent = co_await channel.send(webrtc::Message::text(std::move(line)));
  co_return sent.has_value();
}

// How a session's start went: streaming, refused as busy (with the server's text), or failed.
struct Started {
  bool streaming = false;
  std::string busy;  // the server's refusal when it was "the host is busy: …"
};

asio::awaitable<Started> start_session(Client& c, asio::io_context& io, std::uint16_t proxy_port,
                                       testing::RadioSim& radio, const std::string& codec, std::uint32_t rate) {
  // The server answers at most a few unconnected offers of one address at a time and refuses
  // the rest: every client comes from this one address, so a refused one offers again. A busy
  // host's refusal is an answer: it is reported, not retried.
  bool answered = false;
  for (int attempt = 0; attempt < 40 && !answered; ++attempt) {
    if (attempt > 0) co_await bench::sleep(250ms);
    bench::ClientConnection connection(io);
    c.pc = connection.pc;
    c.control = connection.control;
    c.media = connection.media;
    c.media->on_message([&c](webrtc::Message m) -> asio::awaitable<void> {
      c.on_media(m.data);
      co_return;
    });
    const auto reply = co_await bench::offer_to(*c.pc, proxy_port);
    if (reply.status == 503 && reply.body.starts_with("the host is busy")) {
      Started refused;
      refused.busy = reply.body;
      co_return refused;
    }
    answered = reply.status == 200;
  }
  if (!answered) co_return Started{};
  for (int i = 0; i < 1000 && c.media->state() != webrtc::ChannelState::open; ++i) co_await bench::sleep(10ms);
  if (c.media->state() != webrtc::ChannelState::open || c.control->state() != webrtc::ChannelState::open)
    co_return Started{};
  const auto radio_at = radio.endpoint();
  const std::vector<std::string> lines = {
      "mode:dsp", fmt::format("proxy:config:codec={},waterfall=1,bins=1024,rate=10", codec),
      fmt::format("connect:{}:{}", radio_at.address().to_string(), radio_at.port())};
  for (const auto& line : lines) {
    const auto sent = co_await send_line(*c.control, line);
    if (!sent) co_return Started{};
  }
  // The session answers commands once it is connected; repeat until the radio runs at `rate`.
  for (int i = 0; i < 100 && radio.registers().sample_rate != rate; ++i) {
    (void)co_await send_line(*c.control, fmt::format(R"(cmd:{{"SetSampleRate":{}}})", rate));
    co_await bench::sleep(100ms);
  }
  for (int i = 0; i < 500 && !c.streaming.load(); ++i) co_await bench::sleep(10ms);
  Started started;
  started.streaming = radio.registers().sample_rate == rate && c.streaming.load();
  co_return started;
}

// The server ends a session whose client sends nothing for 30 s: a page pings meanwhile.
asio::awaitable<void> keep_alive(Client& c) {
  for (;;) {
    co_await bench::sleep(5000ms);
    auto ping = webrtc::Message::text("ping");
    (void)co_await c.control->send(std::move(ping));
  }
}

// One browser with its radio, in a process of its own. 'R' to the parent when streaming, then
// 'G' starts and 'S' ends the measurement, after which it writes 'D' and its ClientCounts. With
// `wait_to_offer` it offers only once the parent writes 'O', and a busy host's refusal is 'B'
// followed by the server's text (its length, one byte, then the text), after which it ends.
[[noreturn]] void run_client(int index, std::uint16_t proxy_port, const std::string& codec, std::uint32_t rate, int to_parent,
                             int from_parent, bool wait_to_offer = false) {
  auto fail = [&] {
    bench::write_all(to_parent, "F", 1);
    std::_Exit(1);
  };
  testing::RadioSimConfig config;
  config.bind = {asio::ip::make_address_v4(fmt::format("127.0.27.{}", index + 1)), 1024};
  config.receivers = 1;
  config.tone_amplitude = 0.01;
  config.record_limit = 1'000;
  auto radio = testing::RadioSim::start(config);
  if (!radio) fail();
  bench::Loop loop;
  Client c;
  char command = 0;
  if (wait_to_offer && (!bench::read_all(from_parent, &command, 1) || command != 'O')) fail();
  const auto started = loop.run(start_session(c, loop.io, proxy_port, **radio, codec, rate));
  if (!started.busy.empty()) {
    const auto length = static_cast<std::uint8_t>(std::min<std::size_t>(started.busy.size(), 255));
    bench::write_all(to_parent, "B", 1);
    bench::write_all(to_parent, &length, 1);
    bench::write_all(to_parent, started.busy.data(), length);
    std::_Exit(0);
  }
  if (!started.streaming) fail();
  asio::co_spawn(loop.io, keep_alive(c), asio::detached);
  if (!bench::write_all(to_parent, "R", 1) || !bench::read_all(from_parent, &command, 1) || command != 'G') fail();
  loop.run([&]() -> asio::awaitable<void> {
    c.measuring = true;
    co_return;
  }());
  if (!bench::read_all(from_parent, &command, 1) || command != 'S') fail();
  ClientCounts counts;
  loop.run([&]() -> asio::awaitable<void> {
    c.measuring = false;
    counts = {c.audio_samples.load(), c.rows.load(), c.messages.load(), c.gap_max_ms,
              c.listener.lost_samples(), c.listener.dropouts(), c.listener.dropout_ms()};
    co_return;
  }());
  bench::write_all(to_parent, "D", 1);
  bench::write_all(to_parent, &counts, sizeof counts);
  std::_Exit(0);  // the peer, the radio and their threads end with the process
}

// The server's threads grouped by name: "name×count 12% 340/s, …".
std::string thread_split(const std::vector<bench::ThreadTimes::Thread>& threads, double seconds) {
  struct Group {
    int count = 0;
    double cpu = 0;
    std::uint64_t switches = 0;
  };
  std::map<std::string, Group> groups;
  for (const auto& t : threads) {
    auto& g = groups[t.name];
    ++g.count, g.cpu += t.cpu, g.switches += t.switches;
  }
  std::string out;
  for (const auto& [name, g] : groups)
    out += fmt::format("{}x{} {:.1f}% {:.0f}/s, ", name, g.count, 100 * g.cpu / seconds, double(g.switches) / seconds);
  return out;
}

// The server's environment: its log level, and CORVAT_BENCH_SERVER_ENV when set.
std::vector<std::pair<std::string, std::string>> server_env() {
  std::vector<std::pair<std::string, std::string>> env{{"CORVAT_LOG", "warn"}};
  if (const char* extra = std::getenv("CORVAT_BENCH_SERVER_ENV"); extra != nullptr) {
    const std::string text = extra;
    if (const auto eq = text.find('='); eq != std::string::npos) env.emplace_back(text.substr(0, eq), text.substr(eq + 1));
  }
  return env;
}

// Measures the streaming `clients` for CORVAT_BENCH_SECONDS and sets the counters; false (the
// state skipped) when a client does not report.
bool measure_clients(benchmark::State& state, bench::ProxyProcess& proxy,
                     const std::vector<std::unique_ptr<bench::ClientProcess>>& clients, const std::string& codec,
                     std::uint32_t rate) {
  std::this_thread::sleep_for(1s);  // settle
  const auto threads_before = bench::ThreadTimes::of(proxy.pid);
  const double cpu_before = proxy.cpu_seconds();
  for (auto& c : clients) bench::write_all(c->to_child, "G", 1);
  const auto started = Clock::now();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::duration<double>(measured_seconds()));
  for (auto& c : clients) bench::write_all(c->to_child, "S", 1);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = proxy.cpu_seconds() - cpu_before;
  const auto threads = bench::ThreadTimes::of(proxy.pid).since(threads_before);

  double realtime_min = 1e9, gap_max = 0, rows = 0, messages = 0, short_ms_max = 0, dropout_ms = 0;
  std::uint64_t lost_samples = 0, dropouts = 0;
  for (auto& c : clients) {
    char done = 0;
    ClientCounts counts;
    if (!bench::read_all(c->from_child, &done, 1) || done != 'D' || !bench::read_all(c->from_child, &counts, sizeof counts)) {
      state.SkipWithError("a client did not report");
      return false;
    }
    realtime_min = std::min(realtime_min, double(counts.audio_samples) / 48'000.0 / seconds);
    gap_max = std::max(gap_max, counts.gap_max_ms);
    short_ms_max = std::max(short_ms_max, (48'000.0 * seconds - double(counts.audio_samples)) / 48.0);
    lost_samples += counts.lost_samples;
    dropouts += counts.dropouts;
    dropout_ms += counts.dropout_ms;
    rows += double(counts.rows) / seconds;
    messages += double(counts.messages) / seconds;
  }
  std::uint64_t switches = 0;
  for (const auto& t : threads) switches += t.switches;
  const double n = static_cast<double>(std::max<std::size_t>(1, clients.size()));
  std::fprintf(stderr, "%s %zu sessions at %u Hz: server threads: %s\n", codec.c_str(), clients.size(), rate,
               thread_split(threads, seconds).c_str());
  state.counters["core_per_session"] = cpu / seconds / n;
  state.counters["cores_busy"] = cpu / seconds;
  state.counters["csw_per_s"] = double(switches) / seconds;
  state.counters["realtime_min"] = realtime_min;
  state.counters["gap_max_ms"] = gap_max;
  state.counters["lost_samples"] = double(lost_samples);
  state.counters["short_ms_max"] = short_ms_max;
  state.counters["dropouts"] = double(dropouts);
  state.counters["dropouts_per_min"] = double(dropouts) / n / (seconds / 60.0);
  state.counters["dropout_ms"] = dropout_ms;
  state.counters["rows_per_s"] = rows / n;
  state.counters["msgs_per_s"] = messages / n;
  double load[3] = {0, 0, 0};
  const char* cores = std::getenv("CORVAT_BENCH_SERVER_CORES");
  if (::getloadavg(load, 3) > 0)
    state.SetLabel(fmt::format("{} load {:.1f}{}", codec, load[0], cores != nullptr ? fmt::format(" cores {}", cores) : ""));
  return true;
}

void BM_DspSessions(benchmark::State& state) {
  const std::string codec = state.range(0) == 2 ? "opus32" : "pcm";
  const int sessions = static_cast<int>(state.range(1));
  const auto rate = static_cast<std::uint32_t>(state.range(2));
  bench::ProxyProcess proxy;
  if (!proxy.start(server_env())) {
    state.SkipWithError("corvat-proxy did not start");
    return;
  }
  // This process stays single-threaded until the clients are forked.
  std::vector<std::unique_ptr<bench::ClientProcess>> clients;
  for (int i = 0; i < sessions; ++i) {
    auto client = bench::ClientProcess::fork(
        [&](int to_parent, int from_parent) { run_client(i, proxy.port, codec, rate, to_parent, from_parent); });
    if (!client) {
      state.SkipWithError("pipe failed");
      return;
    }
    clients.push_back(std::move(client));
  }
  for (auto& c : clients) {
    char ready = 0;
    if (!bench::read_all(c->from_child, &ready, 1) || ready != 'R') {
      state.SkipWithError("a client did not start its session");
      return;
    }
  }
  measure_clients(state, proxy, clients, codec, rate);
  clients.clear();
  proxy.stop();
}

void BM_DspAdmission(benchmark::State& state) {
  const int most = static_cast<int>(state.range(0));
  const std::string codec = "pcm";
  constexpr std::uint32_t rate = 48'000;
  bench::ProxyProcess proxy;
  if (!proxy.start(server_env())) {
    state.SkipWithError("corvat-proxy did not start");
    return;
  }
  // This process stays single-threaded until the clients are forked; each offers when told.
  std::vector<std::unique_ptr<bench::ClientProcess>> waiting;
  for (int i = 0; i < most + 1; ++i) {
    auto client = bench::ClientProcess::fork(
        [&](int to_parent, int from_parent) { run_client(i, proxy.port, codec, rate, to_parent, from_parent, true); });
    if (!client) {
      state.SkipWithError("pipe failed");
      return;
    }
    waiting.push_back(std::move(client));
  }
  std::vector<std::unique_ptr<bench::ClientProcess>> streaming;
  bool refused = false;
  const auto ramp_started = Clock::now();
  for (auto& c : waiting) {
    if (static_cast<int>(streaming.size()) == most) break;
    bench::write_all(c->to_child, "O", 1);
    char answer = 0;
    if (!bench::read_all(c->from_child, &answer, 1)) answer = 'F';
    const double at = std::chrono::duration<double>(Clock::now() - ramp_started).count();
    if (answer == 'B') {
      std::uint8_t length = 0;
      std::string text;
      if (bench::read_all(c->from_child, &length, 1)) {
        text.resize(length);
        bench::read_all(c->from_child, text.data(), length);
      }
      std::fprintf(stderr, "offer %zu at %.1f s: refused: %s\n", streaming.size() + 1, at, text.c_str());
      refused = true;
      break;
    }
    if (answer != 'R') {
      state.SkipWithError("a client did not start its session");
      return;
    }
    std::fprintf(stderr, "offer %zu at %.1f s: streaming\n", streaming.size() + 1, at);
    streaming.push_back(std::move(c));
  }
  waiting.clear();  // the ones never asked to offer, and a refused one
  if (!measure_clients(state, proxy, streaming, codec, rate)) return;
  state.counters["admitted"] = static_cast<double>(streaming.size());
  state.counters["refused"] = refused ? 1.0 : 0.0;
  streaming.clear();
  proxy.stop();
}
BENCHMARK(BM_DspAdmission)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK(BM_DspSessions)
    ->ArgsProduct({{0, 2}, {1, 8}, {48'000}})
    ->Args({0, 1, 192'000})
    ->Args({0, 1, 384'000})
    ->Args({2, 8, 192'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  bench::run_benchmarks_in_namespace(argc, argv, "dsp_sessions_bench");
}
