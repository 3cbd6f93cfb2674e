// A CAT radio's 10 ms audio pump, one tick per iteration, with a stereo sound card at
// 48 kHz in and out: receiving (session audio and the audio panadapter), and transmitting
// the operator's voice through the full transmit chain up to its modulator. "core" is the
// tick's CPU as a share of one core (its time over the 10 ms it stands for); "allocs_per_tick"
// the heap allocations of a tick once warm, the session giving its buffers back to the pool
// (the queues' own storage included).
#include <cmath>
#include <cstddef>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvat/base/log.hpp"
#include "corvat/testing/allocation_counter.hpp"
#include "traditional_station.hpp"

namespace {

using namespace corvat;
using radio::traditional_station::Station;

void BM_TraditionalPumpTick(benchmark::State& state) {
  base::log::Capture quiet("warn");
  const bool transmitting = state.range(0) != 0;
  Station st(2, 2);
  st.state.tx.ptt = transmitting;
  std::vector<float> card(2 * 480);
  std::vector<float> voice(480);
  for (std::size_t i = 0; i < 480; ++i) {
    card[2 * i] = card[2 * i + 1] = 0.3f * std::sin(0.13f * static_cast<float>(i));
    voice[i] = 0.2f * std::sin(0.09f * static_cast<float>(i));
  }
  std::vector<float> played(48'000);
  auto one_tick = [&] {
    st.card_rx.push(card);
    st.mic_writer->push(voice);
    st.tick();
    while (auto block = st.rx_out_rx.try_recv()) st.pool->put(std::move(*block));
    while (auto row = st.spectrum_rx.try_recv()) st.pool->put(std::move(row->bins));
    st.card_tx.pop(played);
  };
  for (int i = 0; i < 300; ++i) one_tick();
  testing::AllocationCounter allocations;
  for (auto _ : state) one_tick();
  const auto ticks = static_cast<double>(state.iterations());
  state.counters["allocs_per_tick"] = static_cast<double>(allocations.count()) / ticks;
  state.counters["core"] =
      benchmark::Counter(ticks * 0.010, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TraditionalPumpTick)->ArgName("transmitting")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
