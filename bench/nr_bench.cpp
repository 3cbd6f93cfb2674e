// Noise reduction per 1024-sample block at 48 kHz, each mode of the receive chain's
// noise-reduction stage on noisy voice-like audio. Counter core: the fraction of one core
// real time needs (printed with the time suffix: "52ms" reads 0.052, i.e. 5.2 %).
// NR6 carries no weight set in the build, so its row is the pass-through; Nr6_stand_in
// runs the 12 kHz reducer with the NR3 weights to show what a real set would cost.
// pitch_* compare the recurrent reducers' lag search with the dot product per lag.
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "corvat/dsp/nr_block.hpp"
// The reducers themselves, for the stand-in row and the pitch search.
#include "../dsp/src/ssb_rnn.hpp"
#include "../dsp/src/stock_rnn_nr.hpp"

namespace {

using corvat::dsp::NrBlock;
using corvat::dsp::NrMode;
using corvat::dsp::Sample;

constexpr double rate = 48000;
constexpr std::size_t block_size = 1024;

// A buzz with a gliding pitch in white noise, 10 dB SNR.
std::vector<Sample> voice_in_noise(std::size_t n) {
  std::mt19937 rng(1);
  std::normal_distribution<double> g(0, 0.03);
  std::vector<Sample> x(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = 130 + 30 * std::sin(2 * std::numbers::pi * 0.5 * t);
    phase += 2 * std::numbers::pi * f0 / rate;
    double v = 0;
    for (int h = 1; h < 25; ++h) v += std::sin(h * phase) / h;
    x[i] = {0.1 * v * std::max(0.0, std::sin(2 * std::numbers::pi * 2 * t)) + g(rng), 0};
  }
  return x;
}

template <class Process>
void run_blocks(benchmark::State& state, Process&& process) {
  const auto source = voice_in_noise(block_size * 64);
  std::vector<Sample> block(block_size);
  std::size_t at = 0;
  for (auto _ : state) {
    std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(at), block_size, block.begin());
    at = (at + block_size) % source.size();
    process(block);
    benchmark::ClobberMemory();
  }
  const double seconds = static_cast<double>(state.iterations()) * block_size / rate;
  state.counters["core"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void nr_mode(benchmark::State& state, NrMode mode) {
  NrBlock nr(48000);
  nr.set_mode(mode);
  run_blocks(state, [&](std::vector<Sample>& block) { nr.process(block); });
}

void nr6_stand_in(benchmark::State& state) {
  corvat::dsp::SsbRnnNr nr(corvat::dsp::weights_blob(corvat::dsp::WeightSet::Nr3));
  run_blocks(state, [&](std::vector<Sample>& block) { nr.process_block(block, 48000); });
}

BENCHMARK_CAPTURE(nr_mode, Off, NrMode::Off)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(nr_mode, Nr1, NrMode::Nr1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(nr_mode, Nr2, NrMode::Nr2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(nr_mode, Nr3, NrMode::Nr3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(nr_mode, Nr6, NrMode::Nr6)->Unit(benchmark::kMicrosecond);
BENCHMARK(nr6_stand_in)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(nr_mode, MultibandExpander, NrMode::MultibandExpander)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(nr_mode, OmLsa, NrMode::OmLsa)->Unit(benchmark::kMicrosecond);

// One stock frame's lag search: the transform pair against 709 normalised dot products.
std::vector<float> pitch_buffer() {
  const auto x = voice_in_noise(1728);
  std::vector<float> p(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) p[i] = static_cast<float>(x[i].real() * 32767);
  return p;
}

void pitch_fft(benchmark::State& state) {
  const auto p = pitch_buffer();
  corvat::dsp::PitchSearch search(1728, 60, 768);
  for (auto _ : state) benchmark::DoNotOptimize(search.find(p));
}

void pitch_direct(benchmark::State& state) {
  const auto p = pitch_buffer();
  for (auto _ : state) {
    float best = 0;
    std::size_t lag = 60;
    for (std::size_t l = 60; l <= 768; ++l) {
      float xy = 0, xx = 0, yy = 0;
      for (std::size_t i = 0; i + l < p.size(); ++i) {
        xy += p[i + l] * p[i];
        xx += p[i + l] * p[i + l];
        yy += p[i] * p[i];
      }
      const float c = xy / (std::sqrt(xx * yy) + 1e-12f);
      if (c > best) {
        best = c;
        lag = l;
      }
    }
    benchmark::DoNotOptimize(lag);
  }
}

BENCHMARK(pitch_fft)->Unit(benchmark::kMicrosecond);
BENCHMARK(pitch_direct)->Unit(benchmark::kMicrosecond);

}  // namespace
