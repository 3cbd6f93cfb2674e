// The full-precision transmit chain per block: 48 kHz microphone audio in, transmit
// baseband out. Block sizes as the radio core feeds them: 1024 samples, 64 in CW.
// Counters: per_sample is CPU time per sample (printed as e.g. "40ns"); core is the
// fraction of one core that real time needs (printed with the benchmark's time suffix:
// "4.4ms" reads 0.0044, i.e. 0.44 %).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "corvat/dsp/stft_compressor.hpp"
#include "corvat/dsp/tx.hpp"
#include "corvat/dsp/tx_envelope.hpp"
#include "corvat/dsp/tx_level.hpp"

namespace {

using corvat::dsp::find_stage;
using corvat::dsp::Mode;
using corvat::dsp::Sample;
using corvat::dsp::TxDsp;

// Every optional stage on: auto-gain, EQ, leveler, both compressors.
void all_processing(TxDsp& tx) {
  using namespace corvat::dsp;
  tx.set_mic_auto_gain(true);
  find_stage<Eq>(tx.chain())->set_enabled(true);
  find_stage<Eq>(tx.chain())->set_gains(3, -2, 4);
  find_stage<Leveler>(tx.chain())->set_enabled(true);
  corvat::radio_messages::SpectralCompressorSettings s;
  s.anchors[0] = {300, 6, 0};
  s.anchors[1] = {2500, 10, 0};
  s.anchor_count = 2;
  find_stage<StftCompressor>(tx.chain())->configure(s);
  find_stage<StftCompressor>(tx.chain())->set_enabled(true);
  find_stage<Compressor>(tx.chain())->set_enabled(true);
}

void tx_chain(benchmark::State& state, Mode mode, std::size_t block_size, bool everything) {
  constexpr double rate = TxDsp::rate;
  TxDsp tx(mode, block_size);
  tx.active = true;
  if (everything) all_processing(tx);
  if (auto* m = find_stage<corvat::dsp::Modulator>(tx.chain())) m->set_key_down(true);
  // Speech-like microphone audio: a few tones in a little noise.
  std::mt19937 rng(1);
  std::normal_distribution<double> g(0, 1e-2);
  std::vector<Sample> source(block_size * 64);
  for (std::size_t i = 0; i < source.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    const double v = 0.3 * std::sin(2 * std::numbers::pi * 420 * t) + 0.2 * std::sin(2 * std::numbers::pi * 1130 * t) +
                     0.1 * std::sin(2 * std::numbers::pi * 2270 * t) + g(rng);
    source[i] = Sample(v, 0);
  }
  std::vector<Sample> block(block_size);
  std::size_t at = 0;
  for (auto _ : state) {
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), block_size, block.begin());
    at = (at + block_size) % source.size();
    tx.process(block);
    benchmark::DoNotOptimize(block.data());
    benchmark::ClobberMemory();
  }
  const double samples = static_cast<double>(state.iterations()) * static_cast<double>(block_size);
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  const auto per_second_inverted = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
  state.counters["per_sample"] = benchmark::Counter(samples, per_second_inverted);
  state.counters["core"] = benchmark::Counter(samples / rate, per_second_inverted);
}

BENCHMARK_CAPTURE(tx_chain, USB, Mode::USB, 1024, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(tx_chain, USB_all_processing, Mode::USB, 1024, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(tx_chain, AM, Mode::AM, 1024, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(tx_chain, FM, Mode::FM, 1024, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(tx_chain, CWU_64, Mode::CWU, 64, false)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(tx_chain, USB_64, Mode::USB, 64, false)->Unit(benchmark::kMicrosecond);

}  // namespace
