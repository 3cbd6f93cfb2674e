// The full-precision receive chain per block: I/Q at the radio's rate in, 48 kHz audio out
// (WFM: 192 kHz chain, 48 kHz audio). Block sizes as the radio core feeds them: 1024 audio-
// rate samples, 64 in CW. Counters: per_sample is CPU time per input I/Q sample (printed
// as e.g. "11.5ns"); core is the fraction of one core that real time needs at that input
// rate (printed with the benchmark's time suffix: "4.4ms" reads 0.0044, i.e. 0.44 %).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "corvat/dsp/ddc.hpp"
#include "corvat/dsp/rx.hpp"

namespace {

using corvat::dsp::Mode;
using corvat::dsp::RxDsp;
using corvat::dsp::Sample;

// A tone 1 kHz above the tuned frequency in a little noise, like a station on the air.
std::vector<Sample> station(std::uint32_t rate, std::size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<double> g(0, 1e-3);
  std::vector<Sample> source(n);
  for (std::size_t i = 0; i < source.size(); ++i) {
    source[i] = std::polar(0.1, 2 * std::numbers::pi * 1000 * static_cast<double>(i) / rate) + Sample(g(rng), g(rng));
  }
  return source;
}

void rx_chain(benchmark::State& state, Mode mode, std::size_t block_size) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  RxDsp rx(mode, rate, block_size);
  const std::size_t in_block = block_size * (rx.ddc() ? rx.ddc()->factor() : 1);
  const auto source = station(rate, in_block * 16);
  std::vector<Sample> block(in_block);
  std::size_t at = 0;
  for (auto _ : state) {
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), in_block, block.begin());
    at = (at + in_block) % source.size();
    benchmark::DoNotOptimize(rx.process(block));
    benchmark::ClobberMemory();
  }
  const double samples = static_cast<double>(state.iterations()) * static_cast<double>(in_block);
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  const auto per_second_inverted = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
  state.counters["per_sample"] = benchmark::Counter(samples, per_second_inverted);
  state.counters["core"] = benchmark::Counter(samples / rate, per_second_inverted);
  state.SetLabel(rx.effective_mode() == mode ? "" : "falls back to FM");
}

// The down-converter alone, on the same input in blocks that yield 1024 samples at 48 kHz.
void ddc(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  corvat::dsp::Ddc ddc(rate, 48000);
  const std::size_t in_block = 1024 * ddc.factor();
  const auto source = station(rate, in_block * 16);
  std::vector<Sample> block(in_block);
  std::size_t at = 0;
  for (auto _ : state) {
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), in_block, block.begin());
    at = (at + in_block) % source.size();
    benchmark::DoNotOptimize(ddc.process(block));
    benchmark::ClobberMemory();
  }
  const double samples = static_cast<double>(state.iterations()) * static_cast<double>(in_block);
  const auto per_second_inverted = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
  state.counters["per_sample"] = benchmark::Counter(samples, per_second_inverted);
}
BENCHMARK(ddc)->Arg(192000)->Arg(384000)->Unit(benchmark::kMicrosecond);

void rates(benchmark::internal::Benchmark* b) {
  b->Arg(48000)->Arg(192000)->Arg(384000)->Unit(benchmark::kMicrosecond);
}

BENCHMARK_CAPTURE(rx_chain, USB, Mode::USB, 1024)->Apply(rates);
BENCHMARK_CAPTURE(rx_chain, CWU_64, Mode::CWU, 64)->Apply(rates);
BENCHMARK_CAPTURE(rx_chain, AM, Mode::AM, 1024)->Apply(rates);
BENCHMARK_CAPTURE(rx_chain, FM, Mode::FM, 1024)->Apply(rates);
BENCHMARK_CAPTURE(rx_chain, WFM, Mode::WFM, 1024)->Apply(rates);

}  // namespace
