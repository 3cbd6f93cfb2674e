// A slow CAT radio and the edges of its command path: how long a release, or a key-down, takes
// to reach the radio. The radio task runs the IC-7300 driver against the simulated radio on a
// pseudo-terminal, the radio answering every frame 400 ms late (inside the 500 ms limit). Real
// time: each iteration takes a few seconds.
//
// BM_ReleaseAfterAKnobOnASlowRadio: TUNE keyed, a frequency knob turned (12 steps of 100 Hz in
// 0.55 s), TUNE released at once. BM_ReleaseAfterAKnobAndASliderOnASlowRadio: the same with the
// knob and a noise-reduction slider moved together for 2.5 s (100 commands). Counters:
// "release_ms" from the release's ask to the radio reading PTT off; "last_step_ms" from the
// release's ask to the radio having the knob's last frequency; "freq_sets" the frequency sets
// the radio read for the knob.
//
// BM_KeyDownAfterOneSetOnASlowRadio: PTT pressed 100 ms after one frequency set, the polls backed
// up behind the slow answers. Counter: "key_ms" from the press to the radio keyed.
//
// BM_TuneOffOnALateRadio/N: the radio answering every frame 600 ms late (past the 500 ms limit)
// from N ms before TUNE is keyed on it; TUNE held 2 s, then released. Counters: "key_ms" from TUNE on to the radio
// keyed; "release_ms" from TUNE off to the radio reading PTT off (given up at 30 s).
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

// The task on a simulated IC-7300, connected; the radio answering at once until asked otherwise.
struct SlowIcom {
  testing::Pty pty;
  testing::CivRadioSim sim{{.address = 0x94, .echo = false, .frequency = 7'074'000, .transceive = true}};
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::jthread runner;
  base::Sender<radio_messages::RadioCommand> commands;
  base::JoinHandle<std::expected<void, radio::TraditionalError>> task;

  // Empty when connected; else why not.
  std::string start() {
    testing::keep_icom_settings(sim);
    sim.attach(pty.master());
    runner = std::jthread([this] { io.run(); });
    auto driver = std::make_shared<std::shared_ptr<cat::Transceiver>>();
    (void)base::spawn(io.get_executor(), open_icom(pty.slave_path(), driver));
    if (!wait_for([&] { return *driver != nullptr; }, 5s)) return "the driver did not open";
    radio::TraditionalRadio radio(*driver, {});
    radio.audio_host = testing::sound_card_host();
    auto mic = audio::MicBuffer::create();
    radio.mic_source = audio::mic::buffer_source(mic.reader);
    commands = radio.ends.commands;
    auto [ready_tx, ready_rx] = base::oneshot<std::expected<void, std::string>>();
    task = base::spawn(io.get_executor(), radio::TraditionalRadio::run(std::move(radio), std::move(ready_tx)));
    std::this_thread::sleep_for(1s);
    return {};
  }
  ~SlowIcom() {
    sim.set_reply_delay(0ms);
    (void)commands.try_send(cmd::Stop{});
    (void)wait_for([&] { return task.is_finished(); }, 10s);
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
    sim.detach();
  }
};

// TUNE keyed, then the radio slowed down; `move` turns the knob (and what else goes with it) and
// returns its last step; TUNE released at once.
template <class Move>
void release_after(benchmark::State& state, Move move) {
  base::log::Capture logs("error");
  double release_ms = 0;
  double last_step_ms = 0;
  double sets = 0;
  for (auto _ : state) {
    SlowIcom radio;
    if (const auto failed = radio.start(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    (void)radio.commands.try_send(cmd::SetTune{true});
    if (!wait_for([&] { return keyed(radio.sim); }, 5s)) {
      state.SkipWithError("TUNE did not key the radio");
      break;
    }
    radio.sim.set_reply_delay(400ms);
    std::this_thread::sleep_for(600ms);
    const auto sets_before = frequency_sets(radio.sim);
    const std::uint64_t hz = move(radio.commands);
    const auto asked = Clock::now();
    (void)radio.commands.try_send(cmd::SetTune{false});
    (void)wait_for([&] { return !keyed(radio.sim); }, 60s);
    release_ms += std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    (void)wait_for([&] { return radio.sim.frequency() == hz; }, 120s);
    last_step_ms += std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    sets += static_cast<double>(frequency_sets(radio.sim) - sets_before);
  }
  // Means over the iterations.
  state.counters["release_ms"] = benchmark::Counter(release_ms, benchmark::Counter::kAvgIterations);
  state.counters["last_step_ms"] = benchmark::Counter(last_step_ms, benchmark::Counter::kAvgIterations);
  state.counters["freq_sets"] = benchmark::Counter(sets, benchmark::Counter::kAvgIterations);
}

void BM_ReleaseAfterAKnobOnASlowRadio(benchmark::State& state) {
  release_after(state, [](base::Sender<radio_messages::RadioCommand>& commands) {
    std::uint64_t hz = 7'074'000;
    for (int step = 1; step <= 12; ++step) {
      hz = 7'074'000 + static_cast<std::uint64_t>(step) * 100;
      (void)commands.try_send(cmd::SetRxFrequency{0, hz});
      if (step < 12) std::this_thread::sleep_for(50ms);
    }
    return hz;
  });
}

// The knob and the noise-reduction slider moved together: 50 of each in 2.5 s, each slider step
// between two frequency steps.
void BM_ReleaseAfterAKnobAndASliderOnASlowRadio(benchmark::State& state) {
  release_after(state, [](base::Sender<radio_messages::RadioCommand>& commands) {
    std::uint64_t hz = 7'074'000;
    for (int step = 1; step <= 50; ++step) {
      hz = 7'074'000 + static_cast<std::uint64_t>(step) * 50;
      (void)commands.try_send(cmd::SetRxFrequency{0, hz});
      (void)commands.try_send(cmd::SetNrReduction{0, static_cast<double>(step) / 50.0});
      if (step < 50) std::this_thread::sleep_for(50ms);
    }
    return hz;
  });
}

void BM_KeyDownAfterOneSetOnASlowRadio(benchmark::State& state) {
  base::log::Capture logs("error");
  double key_ms = 0;
  for (auto _ : state) {
    SlowIcom radio;
    if (const auto failed = radio.start(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    radio.sim.set_reply_delay(400ms);
    std::this_thread::sleep_for(2500ms);  // the polls back up behind the slow answers
    (void)radio.commands.try_send(cmd::SetRxFrequency{0, 7'074'500});
    std::this_thread::sleep_for(100ms);
    const auto pressed = Clock::now();
    (void)radio.commands.try_send(cmd::SetPtt{true});
    (void)wait_for([&] { return keyed(radio.sim); }, 30s);
    key_ms += std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
    (void)radio.commands.try_send(cmd::SetPtt{false});
    (void)wait_for([&] { return !keyed(radio.sim); }, 10s);
  }
  state.counters["key_ms"] = benchmark::Counter(key_ms, benchmark::Counter::kAvgIterations);
}

void BM_TuneOffOnALateRadio(benchmark::State& state) {
  base::log::Capture logs("error");
  double key_ms = 0;
  double release_ms = 0;
  for (auto _ : state) {
    SlowIcom radio;
    if (const auto failed = radio.start(); !failed.empty()) {
      state.SkipWithError(failed.c_str());
      break;
    }
    radio.sim.set_reply_delay(600ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));  // late for a while before the key
    const auto tuned = Clock::now();
    (void)radio.commands.try_send(cmd::SetTune{true});
    if (!wait_for([&] { return keyed(radio.sim); }, 10s)) {
      state.SkipWithError("TUNE did not key the radio");
      break;
    }
    key_ms += std::chrono::duration<double, std::milli>(Clock::now() - tuned).count();
    std::this_thread::sleep_for(2s);
    const auto asked = Clock::now();
    (void)radio.commands.try_send(cmd::SetTune{false});
    (void)wait_for([&] { return !keyed(radio.sim); }, 30s);
    release_ms += std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    (void)radio.commands.try_send(cmd::SetPtt{false});
    (void)wait_for([&] { return !keyed(radio.sim); }, 10s);
  }
  state.counters["key_ms"] = benchmark::Counter(key_ms, benchmark::Counter::kAvgIterations);
  state.counters["release_ms"] = benchmark::Counter(release_ms, benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_ReleaseAfterAKnobOnASlowRadio)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ReleaseAfterAKnobAndASliderOnASlowRadio)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_KeyDownAfterOneSetOnASlowRadio)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_TuneOffOnALateRadio)->Arg(0)->Arg(1500)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();
