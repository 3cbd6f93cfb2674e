// Spectrum rows at the radio tasks' sizes (4096 for receive and transmit, 2048 for
// the monitor): one windowed FFT, the dB row and the averaging per call.
#include <cmath>
#include <complex>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvat/spectrum/processor.hpp"

namespace {

using corvat::spectrum::SpectrumAveraging;
using corvat::spectrum::SpectrumProcessor;
using corvat::spectrum::SpectrumWindow;

void BM_SpectrumRow(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  SpectrumProcessor spectrum(size, SpectrumWindow{3});
  spectrum.set_averaging(SpectrumAveraging::exponential(0.8));
  std::vector<std::complex<double>> block(size);
  for (std::size_t i = 0; i < size; ++i) block[i] = std::polar(0.5, 0.37 * static_cast<double>(i)) + 1e-4 * std::sin(0.01 * i);
  for (auto _ : state) {
    auto frame = spectrum.process(block);
    benchmark::DoNotOptimize(frame.bins.data());
  }
  state.SetItemsProcessed(state.iterations());  // rows
}
BENCHMARK(BM_SpectrumRow)->Arg(2048)->Arg(4096);

}  // namespace
