// What a DSP session costs per client: receive audio encoding per second of audio in each
// codec, and one spectrum row framed (quantised, reduced, deflated).
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "dsp_audio_encoder.hpp"
#include "dsp_spectrum.hpp"

namespace {

using namespace corvat::proxy::dsp;

class NullSink final : public MediaSink {
 public:
  boost::asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    bytes += message.size();
    co_return std::expected<void, std::string>();
  }
  std::size_t bytes = 0;
};

// One second of a voice-like signal in radio-sized blocks.
std::vector<std::vector<float>> one_second(std::size_t block) {
  std::vector<std::vector<float>> blocks;
  std::mt19937 noise(7);
  std::normal_distribution<float> n(0.0f, 0.02f);
  for (std::size_t at = 0; at < 48000; at += block) {
    auto& b = blocks.emplace_back();
    for (std::size_t i = at; i < std::min<std::size_t>(at + block, 48000); ++i)
      b.push_back(0.3f * std::sin(2 * std::numbers::pi_v<float> * 700.0f * float(i) / 48000.0f) +
                  0.1f * std::sin(2 * std::numbers::pi_v<float> * 1900.0f * float(i) / 48000.0f) + n(noise));
  }
  return blocks;
}

boost::asio::awaitable<void> encode_all(const std::vector<std::vector<float>>& blocks, AudioEncoderState& state,
                                        std::uint8_t codec, NullSink& sink, const std::atomic<std::uint32_t>& bitrate,
                                        const ReceiveModeCells& mode) {
  for (const auto& b : blocks) co_await encode_audio_frame(b, state, codec, sink, bitrate, mode);
}

void encode_one_second(benchmark::State& st, AudioCodec codec, std::uint32_t rate) {
  const auto blocks = one_second(1024);
  AudioEncoderState state(frame_main_audio);
  NullSink sink;
  std::atomic<std::uint32_t> bitrate{rate};
  const auto mode = ReceiveModeCells::make();
  boost::asio::io_context io;
  for (auto _ : st) {
    boost::asio::co_spawn(io, encode_all(blocks, state, static_cast<std::uint8_t>(codec), sink, bitrate, mode),
                          boost::asio::detached);
    io.restart();
    io.run();
  }
  st.counters["bytes_per_s"] = benchmark::Counter(double(sink.bytes) / double(st.iterations()));
  // Share of one core that one stream takes (iteration time is per second of audio).
  st.SetLabel("per second of 48 kHz audio");
}

void BM_EncodePcm(benchmark::State& st) { encode_one_second(st, AudioCodec::Pcm, 0); }
void BM_EncodeUlaw(benchmark::State& st) { encode_one_second(st, AudioCodec::Ulaw, 0); }
void BM_EncodeAdaptivePcm(benchmark::State& st) { encode_one_second(st, AudioCodec::AdaptivePcm, 0); }
void BM_EncodeOpus32(benchmark::State& st) { encode_one_second(st, AudioCodec::Opus, 32000); }
void BM_EncodeOpus64(benchmark::State& st) { encode_one_second(st, AudioCodec::Opus, 64000); }
BENCHMARK(BM_EncodePcm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeUlaw)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeAdaptivePcm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeOpus32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeOpus64)->Unit(benchmark::kMillisecond);

// A panadapter row: noise floor around -120 dB with a few signals.
SpectrumFrame row_of(std::size_t bins) {
  SpectrumFrame row;
  std::mt19937 gen(3);
  std::normal_distribution<float> floor(-120.0f, 3.0f);
  for (std::size_t i = 0; i < bins; ++i) row.bins.push_back(floor(gen));
  for (std::size_t at : {300u, 1800u, 2048u, 3100u})
    for (std::size_t k = 0; k < 6 && at + k < bins; ++k) row.bins[at + k] = -60.0f - float(k) * 5;
  row.center_hz = 7'074'000;
  row.sample_rate = 192'000;
  return row;
}

void BM_SpectrumRow(benchmark::State& st) {
  const auto row = row_of(4096);
  SpectrumFramer framer;
  std::uint16_t seq = 0;
  std::size_t bytes = 0;
  for (auto _ : st) {
    const auto m = framer.spectrum_message(row, static_cast<std::uint32_t>(st.range(0)), seq++);
    bytes = m.size();
    benchmark::DoNotOptimize(m.data());
  }
  st.counters["message_bytes"] = double(bytes);
}
BENCHMARK(BM_SpectrumRow)->Arg(4096)->Arg(1024)->Arg(512)->Unit(benchmark::kMicrosecond);

}  // namespace
