// The adaptive PCM codec per 1024-sample block at 48000 Hz (about 21 ms of audio): the
// session's encoder for receive audio and the decoder for microphone frames.
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvat/adaptive-pcm/adaptive_pcm.hpp"

namespace {

using namespace corvat::adaptive_pcm;

std::vector<float> speech_like(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000.0;
    v[i] = static_cast<float>(0.3 * std::sin(2 * 3.14159 * 700 * t) + 0.2 * std::sin(2 * 3.14159 * 1900 * t));
  }
  return v;
}

// Argument: the passband's upper edge (2850 Hz: 8000 Hz rate, 250 Hz CW: 2000 Hz).
SessionPassband passband_for(std::int64_t high) {
  return high < 1000 ? SessionPassband{true, -static_cast<std::int32_t>(high), static_cast<std::int32_t>(high), 600}
                     : SessionPassband{false, -static_cast<std::int32_t>(high), static_cast<std::int32_t>(high), 600};
}

void BM_AdaptivePcmEncode(benchmark::State& state) {
  const SessionPassband passband = passband_for(state.range(0));
  AdaptivePcmEncoder encoder(0x21);
  const std::vector<float> block = speech_like(1024);
  for (auto _ : state) benchmark::DoNotOptimize(encoder.encode(block, passband).data());
  state.SetItemsProcessed(state.iterations() * 1024);  // samples at 48000 Hz
}
BENCHMARK(BM_AdaptivePcmEncode)->Arg(2850)->Arg(250)->Arg(5000);

void BM_AdaptivePcmDecode(benchmark::State& state) {
  const SessionPassband passband = passband_for(state.range(0));
  AdaptivePcmEncoder encoder(0x21);
  const std::vector<float> block = speech_like(1024);
  encoder.encode(block, passband);
  const auto frame = encoder.encode(block, passband);
  const std::size_t n = frame[4] | frame[5] << 8;
  const std::vector<std::uint8_t> body(frame.begin() + 6, frame.end());
  AdaptivePcmDecoder decoder = AdaptivePcm::new_decoder();
  for (auto _ : state) benchmark::DoNotOptimize(AdaptivePcm::decode(decoder, n, body)->data());
  state.SetItemsProcessed(state.iterations() * 1024);  // samples at 48000 Hz
}
BENCHMARK(BM_AdaptivePcmDecode)->Arg(2850)->Arg(250)->Arg(5000);

}  // namespace
