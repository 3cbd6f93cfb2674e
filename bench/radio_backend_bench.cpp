// The radio's receive and transmit backends per block, for each DSP profile: receive I/Q at
// 192 kHz down to 1024 audio frames (4096 input samples, 21.3 ms of signal), transmit 1024
// microphone samples at 48 kHz. The counter "core" is the share of one core the backend
// needs in real time (processing time per block over the block's duration).
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvat/radio/backend.hpp"
#include "dsp_profiles.hpp"

namespace {

using namespace corvat::radio;
constexpr std::size_t block_size = 1024;
constexpr std::uint32_t rx_rate = 192000;

using corvat::bench::profile_of;

void set_core_counter(benchmark::State& state, double seconds_per_block) {
  // Seconds of signal per second of processing, inverted: the share of one core.
  state.counters["core"] = benchmark::Counter(seconds_per_block,
                                              benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Arguments: profile (0 Full, 1 LiteF32 63 taps, 2 LiteQ15 63 taps, 3 LiteUsdx), mode.
void BM_RxBackend(benchmark::State& state) {
  RxBackend rx(profile_of(state.range(0)), static_cast<Mode>(state.range(1)), rx_rate, block_size);
  const std::size_t n = rx.input_block_len();
  std::vector<IqSample> input(n);
  for (std::size_t k = 0; k < n; ++k) {
    input[k] = std::polar(0.2, 2.0 * std::numbers::pi * 1000.0 * static_cast<double>(k) / rx_rate) +
               IqSample(0.001 * std::sin(0.7 * k), 0.001 * std::cos(1.3 * k));
  }
  std::vector<IqSample> block;
  for (auto _ : state) {
    block = input;
    benchmark::DoNotOptimize(rx.process(block));
  }
  set_core_counter(state, static_cast<double>(n) / rx_rate);
}

void BM_TxBackend(benchmark::State& state) {
  TxBackend tx(profile_of(state.range(0)), static_cast<Mode>(state.range(1)), block_size);
  corvat::radio_messages::TxState s;
  s.drive = 255;
  s.filter_low = 100;
  s.filter_high = 2900;
  s.alc_enabled = true;
  s.cw_rise_time_ms = 5;
  tx.apply_tx_state(s, 2048, 600);
  tx.set_cw_key(true);
  std::vector<IqSample> input(block_size);
  for (std::size_t k = 0; k < block_size; ++k) input[k] = {0.3 * std::sin(2.0 * std::numbers::pi * 700.0 * k / 48000.0), 0.0};
  std::vector<IqSample> block;
  for (auto _ : state) {
    block = input;
    tx.process(block);
    benchmark::DoNotOptimize(block.data());
  }
  set_core_counter(state, static_cast<double>(block_size) / 48000.0);
}

// The lite chains' input decimator alone: 4096 samples at 192 kHz to 1024 at 48 kHz.
void BM_InputDecimator(benchmark::State& state) {
  auto dec = InputDecimator::create(rx_rate);
  std::vector<std::complex<float>> input(4 * block_size);
  for (std::size_t k = 0; k < input.size(); ++k) input[k] = {std::sin(0.1f * k), std::cos(0.1f * k)};
  std::vector<std::complex<float>> block;
  for (auto _ : state) {
    block = input;
    benchmark::DoNotOptimize(dec->decimate(block));
  }
  set_core_counter(state, static_cast<double>(input.size()) / rx_rate);
}
BENCHMARK(BM_InputDecimator);

#define BACKEND_ARGS \
  ArgsProduct({{0, 1, 2, 3}, {static_cast<long>(Mode::USB), static_cast<long>(Mode::FM), static_cast<long>(Mode::CWU)}})
BENCHMARK(BM_RxBackend)->BACKEND_ARGS;
BENCHMARK(BM_TxBackend)->BACKEND_ARGS;

}  // namespace
