// The radio task's CPU per second of received I/Q, per DSP profile at 192 and 384 kHz: one
// second of a USB tone per iteration goes through an in-process link into the whole loop
// (receive DSP, spectrum rows, meters, audio frames to a headless sink; no transmission).
// The counter "core" is the share of one core the loop needs in real time.
//
// BM_RunLoopSim runs the same loop against the simulated radio over loopback with the real
// Protocol 1 link. The simulator paces in real time, so the figure is CPU, not wall time: the
// process's CPU minus the simulator thread's over a few seconds of streaming ("core"), the
// CPU of the one thread that runs the loop and the link's streaming task, and the receive
// DSP's share by the loop's own load figure. BM_RunLoop minus rx_dsp_core is what the loop
// adds around the receive DSP (spectrum rows, meters, audio frames); BM_RunLoopSim minus
// BM_RunLoop is the Protocol 1 link (socket, packet parsing, streaming task).
#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/protocol/tx_ring.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/testing/radio_sim.hpp"
#include "dsp_profiles.hpp"
#include "thread_cpu.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvat;
using namespace corvat::radio;

using corvat::bench::cpu_seconds;
using corvat::bench::profile_of;
using corvat::bench::thread_cpu_clock;
using corvat::bench::thread_ids;

struct Feed {
  std::optional<base::Sender<protocol::IqBlock>> iq;
};

asio::awaitable<void> swallow(base::Receiver<protocol::Protocol1Command> commands) {
  for (;;) {
    auto c = co_await commands.recv();
    if (!c) break;
    if (std::holds_alternative<protocol::command::Stop>(*c)) co_return;
  }
}

// Stops the radio and waits until its run ends.
asio::awaitable<void> stop_and_wait(Radio& radio, base::Receiver<RadioEvent>& events) {
  const RadioCommand stop = radio_messages::cmd::Stop{};
  (void)co_await radio.ends.commands.send(stop);
  for (;;) {
    auto e = co_await events.recv();
    if (!e) break;
    if (std::holds_alternative<event::Disconnected>(*e)) break;
  }
}

// A link whose radio is the benchmark itself.
class BenchLink final : public RadioLink {
 public:
  explicit BenchLink(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  asio::awaitable<std::expected<LinkStreams, RadioError>> connect(const protocol::DiscoveredDevice&,
                                                                  const RadioState&) const override {
    auto [iq_tx, iq_rx] = base::channel<protocol::IqBlock>(64);
    auto [status_tx, status_rx] = base::channel<protocol::LinkStatus>(4);
    auto [cmd_tx, cmd_rx] = base::channel<protocol::Protocol1Command>(256);
    auto [producer, consumer] = protocol::make_tx_ring();
    feed_->iq = std::move(iq_tx);
    auto executor = co_await asio::this_coro::executor;
    auto task = base::spawn(executor, swallow(std::move(cmd_rx)));
    co_return LinkStreams{std::move(iq_rx), std::move(status_rx), std::move(producer), std::move(cmd_tx),
                          std::move(task)};
  }
  void adjust_capabilities(Capabilities&) const override {}
  std::vector<std::uint32_t> supported_sample_rates() const override { return {}; }
  asio::awaitable<std::optional<protocol::DiscoveredDevice>> reconnect(asio::ip::udp::endpoint,
                                                                      protocol::MacAddress) const override {
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Feed> feed_;
};

// Arguments: profile (0 Full, 1 LiteF32 63 taps, 2 LiteQ15 63 taps, 3 LiteUsdx), I/Q rate,
// samples per block.
void BM_RunLoop(benchmark::State& state) {
  base::log::set_filter("warn");
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  protocol::DiscoveredDevice device;
  device.hw_type = protocol::HwType::Hermes;
  device.num_receivers = 1;
  Radio radio(device);
  radio.state.dsp_profile = profile_of(state.range(0));
  radio.state.sample_rate = rate;
  auto feed = std::make_shared<Feed>();
  radio.link = std::make_unique<BenchLink>(feed);
  auto [sink_tx, sink_rx] = base::channel<std::vector<float>>(64);
  radio.audio_sink = std::move(sink_tx);
  auto pool = std::make_shared<FramePool>();
  radio.set_frame_pool(pool);
  auto events = std::move(*radio.ends.events);
  auto spectrum = std::move(*radio.ends.spectrum);

  // One second of a tone 1 kHz above the centre, in blocks of the third argument: 1024, or
  // the 126 samples of one Protocol 1 packet as the link hands them over one by one.
  const auto block_len = static_cast<std::size_t>(state.range(2));
  std::vector<protocol::IqBlock> second;
  for (std::size_t start = 0; start < rate; start += block_len) {
    protocol::IqBlock block(std::min<std::size_t>(block_len, rate - start));
    for (std::size_t k = 0; k < block.size(); ++k) {
      const double phase = 2.0 * std::numbers::pi * 1000.0 * static_cast<double>(start + k) / rate;
      block[k] = 0.01 * std::polar(1.0, phase);
    }
    second.push_back(std::move(block));
  }

  asio::io_context io;
  asio::co_spawn(io, Radio::run(radio), asio::detached);
  // The loop's own measure of its receive DSP (mean processing time per block over the block's
  // duration), averaged over the run: the receive backend's share of one core.
  double rx_dsp_sum = 0;
  std::size_t rx_dsp_count = 0;
  auto drain = [&] {
    while (auto frame = sink_rx.try_recv()) pool->put(std::move(*frame));
    while (auto e = events.try_recv()) {
      if (const auto* load = std::get_if<event::DspLoad>(&*e)) {
        rx_dsp_sum += load->rx_load;
        ++rx_dsp_count;
      }
    }
    while (spectrum.try_recv()) {
    }
  };
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!feed->iq) co_await base::default_clock().sleep_for(std::chrono::milliseconds(1));
        for (auto _ : state) {
          for (const auto& block : second) {
            protocol::IqBlock copy = block;
            (void)co_await feed->iq->send(std::move(copy));
            drain();
          }
        }
        co_await stop_and_wait(radio, events);
      },
      asio::detached);
  io.run();
  // Seconds of signal per iteration: 1.
  state.counters["core"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
  // In real time the receive DSP's share of a core is its load figure.
  state.counters["rx_dsp_core"] = rx_dsp_count ? rx_dsp_sum / static_cast<double>(rx_dsp_count) : 0.0;
}

BENCHMARK(BM_RunLoop)
    ->ArgsProduct({{0, 1, 2, 3}, {192'000, 384'000}, {1024, 126}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments as BM_RunLoop. One iteration: connect, one second to settle, three measured.
void BM_RunLoopSim(benchmark::State& state) {
  base::log::set_filter("warn");
  const auto rate = static_cast<std::uint32_t>(state.range(1));
  testing::RadioSimConfig config;
  config.bind = {asio::ip::make_address_v4("127.0.23.1"), 1024};
  config.tone_amplitude = 0.01;
  config.record_limit = 1'000;
  const auto before = thread_ids();
  auto sim = testing::RadioSim::start(config);
  if (!sim) {
    state.SkipWithError(sim.error().c_str());
    return;
  }
  long sim_thread = -1;
  for (const long tid : corvat::bench::threads_since(before)) sim_thread = tid;

  protocol::DiscoveredDevice device;
  device.addr = (*sim)->endpoint();
  device.hw_type = protocol::HwType::HermesLite;
  device.mac.bytes = config.mac;
  device.num_receivers = 1;
  double core = 0;
  double loop_core = 0;
  double loop_thread = 0;
  double audio_per_second = 0;
  double rx_dsp_sum = 0;
  std::size_t rx_dsp_count = 0;
  for (auto _ : state) {
    Radio radio(device);
    radio.state.dsp_profile = profile_of(state.range(0));
    radio.state.sample_rate = rate;
    auto [sink_tx, sink_rx] = base::channel<std::vector<float>>(4096);
    radio.audio_sink = std::move(sink_tx);
    auto pool = std::make_shared<FramePool>();
    radio.set_frame_pool(pool);
    auto events = std::move(*radio.ends.events);
    auto spectrum = std::move(*radio.ends.spectrum);
    std::size_t audio = 0;
    auto drain = [&] {
      while (auto frame = sink_rx.try_recv()) {
        audio += frame->size() / 2;
        pool->put(std::move(*frame));
      }
      while (spectrum.try_recv()) {
      }
    };

    asio::io_context io;
    asio::co_spawn(io, Radio::run(radio), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto e = co_await events.recv();
            if (!e || std::holds_alternative<event::Connected>(*e)) break;
          }
          auto& clock = base::default_clock();
          for (int i = 0; i < 100; ++i) {
            co_await clock.sleep_for(std::chrono::milliseconds(10));
            drain();
          }
          audio = 0;
          const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
          const double sim0 = cpu_seconds(thread_cpu_clock(sim_thread));
          const auto wall0 = std::chrono::steady_clock::now();
          const double loop0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
          for (int i = 0; i < 300; ++i) {
            co_await clock.sleep_for(std::chrono::milliseconds(10));
            drain();
            while (auto e = events.try_recv()) {
              if (const auto* load = std::get_if<event::DspLoad>(&*e)) {
                rx_dsp_sum += load->rx_load;
                ++rx_dsp_count;
              }
            }
          }
          loop_thread = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - loop0;
          const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
          const double used = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                              (cpu_seconds(thread_cpu_clock(sim_thread)) - sim0);
          core = used / wall;
          loop_core = loop_thread / wall;
          audio_per_second = static_cast<double>(audio) / wall;
          state.SetIterationTime(wall);
          co_await stop_and_wait(radio, events);
        },
        asio::detached);
    io.run();
  }
  // core: every thread but the simulator's (the loop, the link's streaming task and its
  // socket, the runtime); loop_thread_core: the thread the loop and the streaming task share;
  // rx_dsp_core: the receive backend's share, by the loop's own load figure.
  state.counters["core"] = core;
  state.counters["loop_thread_core"] = loop_core;
  state.counters["rx_dsp_core"] = rx_dsp_count ? rx_dsp_sum / static_cast<double>(rx_dsp_count) : 0.0;
  state.counters["audio_per_s"] = audio_per_second;
}

BENCHMARK(BM_RunLoopSim)
    ->ArgsProduct({{0, 1, 2, 3}, {192'000, 384'000}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace
