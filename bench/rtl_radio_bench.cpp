// The RTL-SDR radio task's CPU as a share of one core, in FM at 2.4 and 3.2 Msps: a fake
// dongle plays FM by a tone in real time for a few seconds and the task's thread (the one
// io_context thread; the dongle is read on the capture thread, not counted) is measured over
// the steady part of the run. "core" is that thread's CPU over wall time; "allocs_per_s" the
// heap allocations the task's thread made per second meanwhile; "dropped" blocks the capture
// thread reported dropping because the task fell behind (must be 0).
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "corvat/base/log.hpp"
#include "corvat/radio/radio.hpp"
#include "corvat/radio/rtl_radio.hpp"
#include "corvat/testing/allocation_counter.hpp"
#include "rtl_fake_source.hpp"
#include "thread_cpu.hpp"

namespace {

using namespace corvat;
using namespace corvat::radio;
using namespace std::chrono_literals;

struct Probe {
  double cpu = 0;
  std::size_t allocations = 0;
};

// Reads the task thread's CPU clock and allocation count on that thread itself.
Probe probe_on(boost::asio::io_context& io, long tid) {
  std::promise<Probe> done;
  boost::asio::post(io, [&] {
    done.set_value(Probe{bench::cpu_seconds(bench::thread_cpu_clock(tid)), testing::allocations_on_this_thread()});
  });
  return done.get_future().get();
}

void BM_RtlRadioFm(benchmark::State& state) {
  base::log::Capture logs("error,corvat_radio::rtlsdr=warn");
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto fake = std::make_shared<rtl_fake::FakeRtlShared>();
    RtlSdrRadio radio(rtl_fake::fake_rtl_source(fake, rate, rtl_fake::fm_tone_bytes(rate, 1000, 3000)),
                      RtlRadioSettings{.frequency = 145'500'000});
    auto commands = radio.ends.commands;
    auto events = std::move(*radio.ends.events);
    auto spectrum = std::move(*radio.ends.spectrum);
    auto rows = radio.spectrum_pool;
    auto pool = std::make_shared<FramePool>();
    radio.frame_pool = pool;
    auto [audio_tx, audio_rx] = base::channel<std::vector<float>>(256);
    radio.audio_sink = std::move(audio_tx);
    auto [ready_tx, ready_rx] = base::oneshot<std::expected<void, std::string>>();

    boost::asio::io_context io;
    std::atomic<long> tid{0};
    boost::asio::co_spawn(io, RtlSdrRadio::run(std::move(radio), std::move(ready_tx)), boost::asio::detached);
    std::jthread runner([&] {
      tid = static_cast<long>(::syscall(SYS_gettid));
      io.run();
    });
    (void)ready_rx.recv_blocking_for(10s);
    // The session's side: audio buffers and spectrum rows go back to their pools, events are
    // taken.
    std::atomic<bool> draining{true};
    std::jthread session([&] {
      while (draining) {
        while (auto block = audio_rx.try_recv()) pool->put(std::move(*block));
        while (auto row = spectrum.try_recv()) rows->put(std::move(row->bins));
        while (events.try_recv()) {
        }
        std::this_thread::sleep_for(5ms);
      }
    });
    std::this_thread::sleep_for(1s);  // the filters and queues settle
    const auto start = probe_on(io, tid);
    const auto wall_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(3s);
    const auto end = probe_on(io, tid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    (void)commands.send_blocking(radio_messages::cmd::Stop{});
    runner.join();
    draining = false;
    session.join();
    state.counters["core"] = (end.cpu - start.cpu) / wall;
    state.counters["allocs_per_s"] = double(end.allocations - start.allocations) / wall;
    state.counters["msps"] = rate / 1e6;
    state.counters["dropped"] = double(logs.count("I/Q queue full"));
  }
}

BENCHMARK(BM_RtlRadioFm)->Arg(2'400'000)->Arg(3'200'000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
