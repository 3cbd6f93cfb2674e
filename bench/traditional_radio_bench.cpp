// One CAT radio with its sound card, whole: the radio task on its own io_context thread with a
// scripted CAT radio answering its polls, the fake card capturing and playing 48 kHz in real
// time (one 10 ms block each way from a "card" thread, as a USB card's period), and a session
// thread taking the audio, spectrum rows and events. Receiving: the panadapter is drawn from
// the receive audio. Counters: "core" the task thread's CPU over wall time; "allocs_per_s" its
// heap allocations per second in the steady state (the session gives its audio buffers back
// and spectrum rows to the pool); "latency_ms_mean" / "latency_ms_max" from a click captured by the card to its
// arrival in the session's audio; "blocks_per_s" session audio blocks a second.
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/radio/traditional_radio.hpp"
#include "corvat/testing/allocation_counter.hpp"
#include "corvat/testing/fake_audio_host.hpp"
#include "fake_transceiver.hpp"
#include "thread_cpu.hpp"

namespace {

using namespace corvat;
using namespace corvat::radio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Probe {
  double cpu = 0;
  std::size_t allocations = 0;
};

Probe probe_task(boost::asio::io_context& io, long tid) {
  std::promise<Probe> done;
  boost::asio::post(io, [&] {
    done.set_value(Probe{bench::cpu_seconds(bench::thread_cpu_clock(tid)), testing::allocations_on_this_thread()});
  });
  return done.get_future().get();
}

void BM_TraditionalRadioReceiving(benchmark::State& state) {
  base::log::Capture logs("error");
  for (auto _ : state) {
    auto rig = std::make_shared<fake_transceiver::FakeTransceiver>(cat::capabilities::ftdx10, base::default_clock());
    auto host = testing::sound_card_host();
    TraditionalRadio radio(rig, {});
    radio.audio_host = host;
    auto pool = std::make_shared<FramePool>();
    radio.frame_pool = pool;
    auto commands = radio.ends.commands;
    auto events = std::move(*radio.ends.events);
    auto spectrum = std::move(*radio.ends.spectrum);
    auto [audio_tx, audio_rx] = base::channel<std::vector<float>>(256);
    radio.audio_sink = std::move(audio_tx);
    auto [ready_tx, ready_rx] = base::oneshot<std::expected<void, std::string>>();

    boost::asio::io_context io;
    std::atomic<long> tid{0};
    // Spawned as the registry spawns it: a task on a strand of its own.
    auto task = base::spawn(io.get_executor(), TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
    std::jthread runner([&] {
      tid = static_cast<long>(::syscall(SYS_gettid));
      io.run();
    });
    auto ready = ready_rx.recv_blocking_for(10s);
    if (!ready || !*ready) {
      state.SkipWithError("the radio did not connect");
      (void)commands.send_blocking(radio_messages::cmd::Stop{});
      runner.join();
      return;
    }

    // The card: 480 samples captured and 960 (stereo) played every 10 ms; a click every
    // 100 ms, its capture time kept for the latency.
    std::atomic<bool> running{true};
    std::mutex clicks_mutex;
    std::deque<Clock::time_point> clicks;
    std::jthread card([&] {
      std::vector<float> block(480);
      auto next = Clock::now();
      for (std::uint64_t n = 0; running; ++n) {
        std::ranges::fill(block, 0.0f);
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = 0.01f * std::sin(0.05f * float(n * 480 + i));
        if (n % 10 == 0) {
          block[0] = 0.9f;
          std::lock_guard lock(clicks_mutex);
          clicks.push_back(Clock::now());
        }
        host->inputs[0]->deliver(block);
        (void)host->outputs[0]->pull(960);
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
    // The session: audio buffers back to the pool, each click's arrival timed.
    std::atomic<bool> measuring{false};
    std::vector<double> latencies_ms;
    std::atomic<std::size_t> blocks{0};
    std::jthread session([&] {
      while (running) {
        while (auto block = audio_rx.try_recv()) {
          const auto now = Clock::now();
          if (measuring) ++blocks;
          for (std::size_t i = 0; i < block->size(); i += 2) {
            if ((*block)[i] <= 0.5f) continue;
            std::lock_guard lock(clicks_mutex);
            if (clicks.empty()) break;
            if (measuring) latencies_ms.push_back(std::chrono::duration<double, std::milli>(now - clicks.front()).count());
            clicks.pop_front();
          }
          pool->put(std::move(*block));
        }
        // Rows go back to the pool too, as the session's spectrum sender gives them back.
        while (auto row = spectrum.try_recv()) pool->put(std::move(row->bins));
        while (events.try_recv()) {
        }
        std::this_thread::sleep_for(2ms);
      }
    });

    // Buffers grow to the largest block the card and the session's pace have produced and the
    // pool fills: a few seconds on a busy host.
    std::this_thread::sleep_for(5s);
    measuring = true;
    const auto start = probe_task(io, tid);
    const auto wall_start = Clock::now();
    std::this_thread::sleep_for(5s);
    const auto end = probe_task(io, tid);
    const double wall = std::chrono::duration<double>(Clock::now() - wall_start).count();
    measuring = false;
    (void)commands.send_blocking(radio_messages::cmd::Stop{});
    runner.join();
    running = false;
    card.join();
    session.join();

    double sum = 0, worst = 0;
    for (double l : latencies_ms) {
      sum += l;
      worst = std::max(worst, l);
    }
    state.counters["core"] = (end.cpu - start.cpu) / wall;
    state.counters["allocs_per_s"] = double(end.allocations - start.allocations) / wall;
    state.counters["latency_ms_mean"] = latencies_ms.empty() ? -1 : sum / double(latencies_ms.size());
    state.counters["latency_ms_max"] = worst;
    state.counters["blocks_per_s"] = double(blocks) / wall;
  }
}

BENCHMARK(BM_TraditionalRadioReceiving)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
