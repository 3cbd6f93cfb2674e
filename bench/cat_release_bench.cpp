// A knob on a slow CAT radio, then a key-up: how long the release takes to reach the radio. The
// radio task runs the IC-7300 driver against the simulated radio on a pseudo-terminal, the radio
// answering every frame 400 ms late (inside the 500 ms limit): TUNE keyed, a frequency knob
// turned (12 steps of 100 Hz in 0.55 s), TUNE released at once. Counters: "release_ms" from the
// release's ask to the radio reading PTT off; "last_step_ms" from the release's ask to the radio
// having the knob's last frequency; "freq_sets" the frequency sets the radio read for the 12
// steps. Real time: each iteration takes a few seconds.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "corvat/audio/mic_buffer.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/cat/radios/icom.hpp"
#include "corvat/radio/traditional_radio.hpp"
#include "corvat/testing/fake_audio_host.hpp"
#include "corvat/testing/serial_sim.hpp"

namespace {

using namespace corvat;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace cmd = radio_messages::cmd;

boost::asio::awaitable<void> open_icom(std::string path, std::shared_ptr<std::shared_ptr<cat::Transceiver>> out) {
  auto rig = co_await cat::IcomStock::open(
      path, 19200, 0x94, cat::capabilities::ic7300, "IC-7300",
      [](int, cat::ControlLine, bool) -> std::expected<void, std::error_code> { return {}; });
  if (rig) *out = std::shared_ptr<cat::Transceiver>(std::move(*rig));
}

template <class Pred>
bool wait_for(Pred done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool keyed(const testing::CivRadioSim& sim) { return sim.kept(0x1C, 0x00) == testing::SimBytes{0x01}; }

std::size_t frequency_sets(const testing::CivRadioSim& sim) {
  const auto frames = sim.received();
  return static_cast<std::size_t>(
      std::ranges::count_if(frames, [](const testing::SimBytes& f) { return f.size() == 11 && f[4] == 0x05; }));
}

void BM_ReleaseAfterAKnobOnASlowRadio(benchmark::State& state) {
  base::log::Capture logs("error");
  double release_ms = 0;
  double last_step_ms = 0;
  double sets = 0;
  for (auto _ : state) {
    testing::Pty pty;
    testing::CivRadioSim sim({.address = 0x94, .echo = false, .frequency = 7'074'000, .transceive = true});
    testing::keep_icom_settings(sim);
    sim.attach(pty.master());
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::jthread runner([&] { io.run(); });

    auto driver = std::make_shared<std::shared_ptr<cat::Transceiver>>();
    (void)base::spawn(io.get_executor(), open_icom(pty.slave_path(), driver));
    if (!wait_for([&] { return *driver != nullptr; }, 5s)) {
      state.SkipWithError("the driver did not open");
      break;
    }
    radio::TraditionalRadio radio(*driver, {});
    radio.audio_host = testing::sound_card_host();
    auto mic = audio::MicBuffer::create();
    radio.mic_source = audio::mic::buffer_source(mic.reader);
    auto commands = radio.ends.commands;
    auto [ready_tx, ready_rx] = base::oneshot<std::expected<void, std::string>>();
    auto task = base::spawn(io.get_executor(), radio::TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
    std::this_thread::sleep_for(1s);

    (void)commands.try_send(cmd::SetTune{true});
    if (!wait_for([&] { return keyed(sim); }, 5s)) {
      state.SkipWithError("TUNE did not key the radio");
      break;
    }
    sim.set_reply_delay(400ms);
    std::this_thread::sleep_for(600ms);
    const auto sets_before = frequency_sets(sim);
    std::uint64_t hz = 7'074'000;
    for (int step = 1; step <= 12; ++step) {
      hz = 7'074'000 + static_cast<std::uint64_t>(step) * 100;
      (void)commands.try_send(cmd::SetRxFrequency{0, hz});
      if (step < 12) std::this_thread::sleep_for(50ms);
    }
    const auto asked = Clock::now();
    (void)commands.try_send(cmd::SetTune{false});
    (void)wait_for([&] { return !keyed(sim); }, 60s);
    release_ms += std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    (void)wait_for([&] { return sim.frequency() == hz; }, 60s);
    last_step_ms += std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    sets += static_cast<double>(frequency_sets(sim) - sets_before);

    sim.set_reply_delay(0ms);
    (void)commands.try_send(cmd::Stop{});
    (void)wait_for([&] { return task.is_finished(); }, 10s);
    work.reset();
    io.stop();
    runner.join();
    sim.detach();
  }
  // Means over the iterations.
  state.counters["release_ms"] = benchmark::Counter(release_ms, benchmark::Counter::kAvgIterations);
  state.counters["last_step_ms"] = benchmark::Counter(last_step_ms, benchmark::Counter::kAvgIterations);
  state.counters["freq_sets"] = benchmark::Counter(sets, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_ReleaseAfterAKnobOnASlowRadio)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
