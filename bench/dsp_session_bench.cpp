// What a DSP session costs per client.
//
// BM_Encode* and BM_SpectrumRow: the encoders alone, per second of 48 kHz audio in each codec,
// and one spectrum row framed (quantised, reduced, deflated).
//
// BM_SessionsSim/<codec>/<sessions>: whole sessions the way the server runs them, 1, 8 and 16
// at a time (16 shows how much room 8 leave). Each is a client session in DSP mode connected
// with the server's own connect path (`relay::dsp_connect_to` with a "connect:" line, then a
// "cmd:" SetSampleRate of 192 kHz) to a simulated Hermes Lite of its own on 127.0.26.<n>,
// port 1024, streaming one receiver at 192 kHz. Included: targeted discovery, the Protocol 1
// link over loopback UDP (receive, and the register rotation back to the radio), the radio
// task's receive DSP (Full profile), its spectrum rows, meters and events, the session's audio
// encoder (Opus 32 kbit/s or adaptive PCM), the spectrum sender (4096 bins, 12 rows/s,
// deflate) and the event sender, each message framed and handed to a counting sink. Left
// out: the WebRTC transport (SCTP, DTLS, ICE, UDP to the browser); its cost per message is
// webrtc_bench's figure, to be added for each message counted here ("msgs_per_s").
//
// The runtime has two threads, like the server's, and those threads (with
// every thread they start) are bound to cores 4 and 5; the simulators' threads are moved to
// the other cores the process may use and their CPU is taken out of the figures (with the
// kernel's loopback delivery of what they send, which runs on the sending thread). Run it
// under `taskset -c 2-7` (cores 4 and 5 must be among the allowed ones). Once the sessions
// stream at 192 kHz, after two seconds of settling, CORVAT_BENCH_SECONDS (10 by default) are
// measured. Counters:
//   core_per_session   CPU of the process (less the simulators) per session, share of one core
//   cores_busy         the same for all sessions together (out of the 2 cores)
//   sys_share          the part of that CPU spent in the kernel (from the kernel's tick
//                      accounting, which splits each thread's time apart: a rough figure)
//   realtime_min/avg   seconds of 48 kHz audio the sessions sent per wall second (1.0 = real time)
//   radio_min          the same for the I/Q the slowest simulator sent (on a loaded host the
//                      simulators fall behind first; audio can only follow them)
//   rows_per_s         spectrum rows (0xA1) per second per session (12 asked: a row passes no
//                      sooner than 1/12 s after the last, so the radio's own row pace gives fewer)
//   msgs_per_s         messages per second per session, all kinds
//   dsp_load           the radio task's own receive-DSP load figure (0xA2 02), mean over sessions
//   warnings           warnings logged meanwhile, of which "packet_loss" (P1 sequence gaps) and
//                      "audio_drops" (radio-to-session audio queue full; logged at the first
//                      drop and every 100th)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "dsp/dsp_audio_encoder.hpp"
#include "dsp/dsp_events.hpp"
#include "dsp/dsp_session.hpp"
#include "dsp/dsp_spectrum.hpp"
#include "signaling/peer_session.hpp"
#include "thread_cpu.hpp"

namespace {

using namespace corvat::proxy::dsp;

class NullSink final : public MediaSink {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    bytes += message.size();
    co_return std::expected<void, std::string>();
  }
  std::size_t bytes = 0;
};

// One second of a voice-like signal in radio-sized blocks.
std::vector<std::vector<float>> one_second(std::size_t block) {
  std::vector<std::vector<float>> blocks;
  std::mt19937 noise(7);
  std::normal_distribution<float> n(0.0f, 0.02f);
  for (std::size_t at = 0; at < 48000; at += block) {
    auto& b = blocks.emplace_back();
    for (std::size_t i = at; i < std::min<std::size_t>(at + block, 48000); ++i)
      b.push_back(0.3f * std::sin(2 * std::numbers::pi_v<float> * 700.0f * float(i) / 48000.0f) +
                  0.1f * std::sin(2 * std::numbers::pi_v<float> * 1900.0f * float(i) / 48000.0f) + n(noise));
  }
  return blocks;
}

boost::asio::awaitable<void> encode_all(const std::vector<std::vector<float>>& blocks, AudioEncoderState& state,
                                        std::uint8_t codec, NullSink& sink, const std::atomic<std::uint32_t>& bitrate,
                                        const ReceiveModeCells& mode) {
  for (const auto& b : blocks) co_await encode_audio_frame(b, state, codec, sink, bitrate, mode);
}

void encode_one_second(benchmark::State& st, AudioCodec codec, std::uint32_t rate) {
  const auto blocks = one_second(1024);
  AudioEncoderState state(frame_main_audio);
  NullSink sink;
  std::atomic<std::uint32_t> bitrate{rate};
  const auto mode = ReceiveModeCells::make();
  boost::asio::io_context io;
  for (auto _ : st) {
    boost::asio::co_spawn(io, encode_all(blocks, state, static_cast<std::uint8_t>(codec), sink, bitrate, mode),
                          boost::asio::detached);
    io.restart();
    io.run();
  }
  st.counters["bytes_per_s"] = benchmark::Counter(double(sink.bytes) / double(st.iterations()));
  // Share of one core that one stream takes (iteration time is per second of audio).
  st.SetLabel("per second of 48 kHz audio");
}

void BM_EncodePcm(benchmark::State& st) { encode_one_second(st, AudioCodec::Pcm, 0); }
void BM_EncodeUlaw(benchmark::State& st) { encode_one_second(st, AudioCodec::Ulaw, 0); }
void BM_EncodeAdaptivePcm(benchmark::State& st) { encode_one_second(st, AudioCodec::AdaptivePcm, 0); }
void BM_EncodeOpus32(benchmark::State& st) { encode_one_second(st, AudioCodec::Opus, 32000); }
void BM_EncodeOpus64(benchmark::State& st) { encode_one_second(st, AudioCodec::Opus, 64000); }
BENCHMARK(BM_EncodePcm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeUlaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeAdaptivePcm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeOpus32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOpus64)->Unit(benchmark::kMillisecond);

// A panadapter row: noise floor around -120 dB with a few signals.
SpectrumFrame row_of(std::size_t bins) {
  SpectrumFrame row;
  std::mt19937 gen(3);
  std::normal_distribution<float> floor(-120.0f, 3.0f);
  for (std::size_t i = 0; i < bins; ++i) row.bins.push_back(floor(gen));
  for (std::size_t at : {300u, 1800u, 2048u, 3100u})
    for (std::size_t k = 0; k < 6 && at + k < bins; ++k) row.bins[at + k] = -60.0f - float(k) * 5;
  row.center_hz = 7'074'000;
  row.sample_rate = 192'000;
  return row;
}

void BM_SpectrumRow(benchmark::State& st) {
  const auto row = row_of(4096);
  SpectrumFramer framer;
  std::uint16_t seq = 0;
  std::size_t bytes = 0;
  for (auto _ : st) {
    const auto m = framer.spectrum_message(row, static_cast<std::uint32_t>(st.range(0)), seq++);
    bytes = m.size();
    benchmark::DoNotOptimize(m.data());
  }
  st.counters["message_bytes"] = double(bytes);
}
BENCHMARK(BM_SpectrumRow)->Arg(4096)->Arg(1024)->Arg(512)->Unit(benchmark::kMicrosecond);

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What one session sent, counted as the messages pass (the senders run on both runtime
// threads at once).
class CountingSink final : public MediaSink {
 public:
  struct Counts {
    std::uint64_t audio_samples = 0;  // at 48 kHz
    std::uint64_t rows = 0;
    std::uint64_t messages = 0;
    std::uint64_t load_micro = 0;  // sum of the DSP load figures, in millionths
    std::uint64_t loads = 0;
  };

  boost::asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> m) override {
    messages_.fetch_add(1, std::memory_order_relaxed);
    if (m.size() >= 6 && m[0] == frame_main_audio) {
      const std::uint64_t n = m[4] | std::uint64_t{m[5]} << 8;
      const bool adaptive = m[1] == static_cast<std::uint8_t>(AudioCodec::AdaptivePcm) && m.size() >= 7;
      samples_.fetch_add(adaptive ? n * corvat::adaptive_pcm::factor_for_code(m[6]) : n, std::memory_order_relaxed);
    } else if (!m.empty() && m[0] == frame_spectrum) {
      rows_.fetch_add(1, std::memory_order_relaxed);
    } else if (m.size() >= 10 && m[0] == frame_meters && m[1] == 2) {
      std::uint64_t bits = 0;
      for (std::size_t i = 0; i < 8; ++i) bits |= std::uint64_t{m[2 + i]} << (8 * i);
      load_micro_.fetch_add(static_cast<std::uint64_t>(std::bit_cast<double>(bits) * 1e6), std::memory_order_relaxed);
      loads_.fetch_add(1, std::memory_order_relaxed);
    }
    co_return std::expected<void, std::string>();
  }

  Counts counts() const {
    return {samples_.load(std::memory_order_relaxed), rows_.load(std::memory_order_relaxed),
            messages_.load(std::memory_order_relaxed), load_micro_.load(std::memory_order_relaxed),
            loads_.load(std::memory_order_relaxed)};
  }

 private:
  std::atomic<std::uint64_t> samples_{0}, rows_{0}, messages_{0}, load_micro_{0}, loads_{0};
};

constexpr int bench_core_a = 4;
constexpr int bench_core_b = 5;
constexpr std::uint32_t session_rate = 192'000;

double measured_seconds() {
  const char* text = std::getenv("CORVAT_BENCH_SECONDS");
  const double seconds = text ? std::atof(text) : 10.0;
  return seconds > 0 ? seconds : 10.0;
}

std::string sim_host(std::size_t index) { return fmt::format("127.0.26.{}", index + 1); }

// CPU of the process less the simulators' threads.
struct CpuSample {
  double total = 0;
  double user = 0;
  double system = 0;
};
CpuSample proxy_cpu(const std::set<long>& sim_threads) {
  CpuSample s;
  s.total = corvat::bench::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const auto process = corvat::bench::process_user_system();
  s.user = process.user;
  s.system = process.system;
  for (const long tid : sim_threads) {
    s.total -= corvat::bench::cpu_seconds(corvat::bench::thread_cpu_clock(tid));
    const auto sim = corvat::bench::thread_user_system(tid);
    s.user -= sim.user;
    s.system -= sim.system;
  }
  return s;
}

struct SessionsRun {
  std::string failure;
  double wall = 0;
  CpuSample cpu;
  std::vector<CountingSink::Counts> counts;
  std::vector<std::uint64_t> radio_packets;  // what each simulator sent meanwhile
};

CountingSink::Counts minus(const CountingSink::Counts& a, const CountingSink::Counts& b) {
  return {a.audio_samples - b.audio_samples, a.rows - b.rows, a.messages - b.messages, a.load_micro - b.load_micro,
          a.loads - b.loads};
}

// Connects one session per simulator, brings each to 192 kHz, lets them settle, measures,
// and shuts every session down.
asio::awaitable<SessionsRun> run_sessions(const std::vector<std::unique_ptr<corvat::testing::RadioSim>>& sims,
                                          AudioCodec codec, const std::set<long>& sim_threads) {
  using corvat::proxy::PeerSession;
  namespace relay = corvat::proxy::relay;
  namespace dsp = corvat::proxy::dsp;
  auto& clock = corvat::base::default_clock();
  const auto executor = co_await asio::this_coro::executor;
  SessionsRun run;
  std::vector<std::shared_ptr<PeerSession>> peers;
  std::vector<std::shared_ptr<CountingSink>> sinks;
  for (std::size_t i = 0; i < sims.size(); ++i) {
    auto peer = std::make_shared<PeerSession>(executor, clock);
    peer->dsp_mode.store(true);
    peer->audio_codec.store(static_cast<std::uint8_t>(codec));
    auto sink = std::make_shared<CountingSink>();
    std::string line = fmt::format("connect:{}:1024", sim_host(i));
    std::function<bool()> open = [] { return true; };
    co_await relay::dsp_connect_to(peer, std::move(line), sink, std::move(open));
    if (!peer->dsp) {
      run.failure = fmt::format("session {} did not start", i);
      break;
    }
    const std::string rate = fmt::format(R"(cmd:{{"SetSampleRate":{}}})", session_rate);
    (void)co_await dsp::handle_text_command(*peer->dsp, peer, rate);
    peers.push_back(std::move(peer));
    sinks.push_back(std::move(sink));
  }

  if (run.failure.empty()) {
    bool ready = false;
    for (int waited = 0; !ready && waited < 500; ++waited) {
      co_await clock.sleep_for(10ms);
      ready = true;
      for (std::size_t i = 0; i < sims.size(); ++i)
        ready = ready && sims[i]->registers().sample_rate == session_rate && sinks[i]->counts().audio_samples > 0;
    }
    if (!ready) run.failure = "the sessions did not stream at 192 kHz within 5 s";
  }

  if (run.failure.empty()) {
    co_await clock.sleep_for(2s);
    std::vector<CountingSink::Counts> before;
    for (const auto& sink : sinks) before.push_back(sink->counts());
    std::vector<std::uint64_t> packets0;
    for (const auto& sim : sims) packets0.push_back(sim->packets_sent());
    const auto cpu0 = proxy_cpu(sim_threads);
    const auto wall0 = std::chrono::steady_clock::now();
    co_await clock.sleep_for(std::chrono::milliseconds(static_cast<long>(measured_seconds() * 1000)));
    const auto cpu1 = proxy_cpu(sim_threads);
    run.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    run.cpu = {cpu1.total - cpu0.total, cpu1.user - cpu0.user, cpu1.system - cpu0.system};
    for (std::size_t i = 0; i < sinks.size(); ++i) {
      run.counts.push_back(minus(sinks[i]->counts(), before[i]));
      run.radio_packets.push_back(sims[i]->packets_sent() - packets0[i]);
    }
  }

  for (auto& peer : peers) {
    std::optional<corvat::proxy::DspSession> session;
    {
      auto held = co_await peer->dsp_lock.lock();
      session = std::exchange(peer->dsp, std::nullopt);
    }
    if (session) co_await dsp::shutdown(std::move(*session));
  }
  co_return run;
}

// Arguments: codec byte (2 Opus, 3 adaptive PCM), sessions.
void BM_SessionsSim(benchmark::State& state) {
  namespace bench = corvat::bench;
  const auto codec = static_cast<AudioCodec>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  corvat::base::log::Capture warnings("warn");

  const cpu_set_t allowed = bench::allowed_cores();
  if (!CPU_ISSET(bench_core_a, &allowed) || !CPU_ISSET(bench_core_b, &allowed)) {
    state.SkipWithError("cores 4 and 5 are not among the allowed ones (run under taskset -c 2-7)");
    return;
  }
  cpu_set_t sim_cores = allowed;
  CPU_CLR(bench_core_a, &sim_cores);
  CPU_CLR(bench_core_b, &sim_cores);
  if (CPU_COUNT(&sim_cores) == 0) sim_cores = allowed;

  const auto before = bench::thread_ids();
  std::vector<std::unique_ptr<corvat::testing::RadioSim>> sims;
  for (std::size_t i = 0; i < count; ++i) {
    corvat::testing::RadioSimConfig config;
    config.bind = {asio::ip::make_address_v4(sim_host(i)), 1024};
    config.receivers = 1;
    config.tone_amplitude = 0.01;
    config.record_limit = 1'000;
    auto sim = corvat::testing::RadioSim::start(config);
    if (!sim) {
      state.SkipWithError(sim.error().c_str());
      return;
    }
    sims.push_back(std::move(*sim));
  }
  const auto sim_threads = bench::threads_since(before);
  for (const long tid : sim_threads) bench::pin_thread(tid, sim_cores);

  // The runtime's threads, and the blocking pool they start, inherit the calling thread's cores.
  bench::pin_thread(0, bench::core_set({bench_core_a, bench_core_b}));
  SessionsRun run;
  {
    auto runtime = corvat::base::Runtime::build(2);
    if (!runtime) {
      bench::pin_thread(0, allowed);
      state.SkipWithError(runtime.error().message.c_str());
      return;
    }
    for (auto _ : state) {
      auto ran = (*runtime)->block_on(run_sessions(sims, codec, sim_threads));
      if (!ran) {
        run.failure = corvat::base::to_string(ran.error());
      } else {
        run = std::move(*ran);
      }
      state.SetIterationTime(run.wall > 0 ? run.wall : 1.0);
    }
  }
  bench::pin_thread(0, allowed);
  if (!run.failure.empty()) {
    state.SkipWithError(run.failure.c_str());
    return;
  }

  // A receive packet carries two subframes of 63 samples of one receiver.
  constexpr double samples_per_packet = 126;
  double radio_min = 1e9;
  for (const auto packets : run.radio_packets)
    radio_min = std::min(radio_min, static_cast<double>(packets) * samples_per_packet / session_rate / run.wall);
  double realtime_min = 1e9, realtime_sum = 0, rows = 0, messages = 0, load_sum = 0, loads = 0;
  for (const auto& c : run.counts) {
    const double realtime = static_cast<double>(c.audio_samples) / 48'000.0 / run.wall;
    realtime_min = std::min(realtime_min, realtime);
    realtime_sum += realtime;
    rows += static_cast<double>(c.rows) / run.wall;
    messages += static_cast<double>(c.messages) / run.wall;
    load_sum += static_cast<double>(c.load_micro) * 1e-6;
    loads += static_cast<double>(c.loads);
  }
  const double n = static_cast<double>(count);
  state.counters["cores_busy"] = run.cpu.total / run.wall;
  state.counters["core_per_session"] = run.cpu.total / run.wall / n;
  const double ticks = run.cpu.user + run.cpu.system;
  state.counters["sys_share"] = ticks > 0 ? std::clamp(run.cpu.system / ticks, 0.0, 1.0) : 0;
  state.counters["realtime_min"] = realtime_min;
  state.counters["realtime_avg"] = realtime_sum / n;
  state.counters["radio_min"] = radio_min;
  state.counters["rows_per_s"] = rows / n;
  state.counters["msgs_per_s"] = messages / n;
  state.counters["dsp_load"] = loads > 0 ? load_sum / loads : 0;
  state.counters["warnings"] = static_cast<double>(warnings.records().size());
  state.counters["packet_loss"] = static_cast<double>(warnings.count("P1 Packet loss"));
  state.counters["audio_drops"] = static_cast<double>(warnings.count("headless audio sink full"));
  state.SetLabel(fmt::format("{} at 192 kHz, runtime on cores {},{}",
                             codec == AudioCodec::Opus ? "Opus 32k" : "adaptive PCM", bench_core_a, bench_core_b));
}

BENCHMARK(BM_SessionsSim)
    ->ArgsProduct({{static_cast<long>(AudioCodec::Opus), static_cast<long>(AudioCodec::AdaptivePcm)}, {1, 8, 16}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
