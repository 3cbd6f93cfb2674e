// The Protocol 1 codec per packet (two subframes each way) and the I/Q accumulator at the
// RTL-SDR's 2.4 MS/s re-blocked into 4096-sample blocks.
#include <array>
#include <cmath>
#include <vector>

#include <benchmark/benchmark.h>

#include "corvat/base/channel.hpp"
#include "corvat/protocol/iq_accumulator.hpp"
#include "corvat/protocol/protocol1.hpp"

namespace {

using namespace corvat::protocol;
using namespace corvat::protocol::protocol1;

// A received packet as a Hermes radio sends it: status rotation and a tone on every DDC.
std::array<std::uint8_t, 1032> received_packet(std::uint8_t ddcs) {
  std::array<std::uint8_t, 1032> p{};
  p[0] = 0xEF;
  p[1] = 0xFE;
  p[2] = 0x01;
  p[3] = 0x06;
  const std::size_t slot = 6u * ddcs + 2u;
  for (const std::size_t off : {std::size_t{8}, std::size_t{520}}) {
    p[off] = p[off + 1] = p[off + 2] = 0x7F;
    p[off + 3] = off == 8 ? 0x00 : 0x08;
    for (std::size_t s = 0; s < 504 / slot; ++s)
      for (std::size_t d = 0; d < ddcs; ++d) {
        // The peak of 4,000,000 stays below the signed 24-bit limit of 8,388,607, so dropping the
        // top byte loses nothing. Adding d shifts each DDC's tone by one sample from its
        // neighbour.
        const auto v = static_cast<std::int32_t>(4'000'000 * std::sin(0.1 * static_cast<double>(s + d)));
        for (int b = 0; b < 3; ++b) {
          // Most significant byte first: the shifts are 16, 8 and 0. The cast to unsigned keeps
          // the two's complement bits, so -1 is written as FF FF FF.
          p[off + 8 + s * slot + 6 * d + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (16 - 8 * b));
          p[off + 11 + s * slot + 6 * d + b] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(-v) >> (16 - 8 * b));
        }
      }
  }
  return p;
}

void BM_ParseSubframePerPacket(benchmark::State& state) {
  const auto ddcs = static_cast<std::uint8_t>(state.range(0));
  SessionState s({});
  s.ddc_count = ddcs;
  // Through real channels, drained as the radio core would: the hand-off cost is part of it.
  auto [status_tx, status_rx] = corvat::base::channel<LinkStatus>(64);
  s.status_tx = std::move(status_tx);
  std::vector<corvat::base::Receiver<IqBlock>> blocks;
  for (std::size_t d = 0; d < ddcs; ++d) {
    auto [tx, rx] = corvat::base::channel<IqBlock>(256);
    s.ddc_senders[d] = std::move(tx);
    blocks.push_back(std::move(rx));
  }
  std::size_t delivered = 0;
  const auto packet = received_packet(ddcs);
  for (auto _ : state) {
    // The spans start past the 8-byte packet header, at 8 and 520, and the second ends exactly at
    // byte 1032.
    parse_subframe(s, std::span<const std::uint8_t, 512>(packet.data() + 8, 512));
    parse_subframe(s, std::span<const std::uint8_t, 512>(packet.data() + 520, 512));
    // Emptied on every pass so that the bounded channels do not fill up over a long run. Only
    // samples that arrive in a block are counted.
    for (auto& rx : blocks)
      while (auto block = rx.try_recv()) delivered += block->size();
    while (status_rx.try_recv()) {
    }
  }
  // One item is a whole packet, that is two parsed subframes; the samples counter adds up all
  // DDCs.
  state.SetItemsProcessed(state.iterations());
  state.counters["samples"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseSubframePerPacket)->Arg(1)->Arg(4)->Arg(8);

void BM_PackSubframePerPacket(benchmark::State& state) {
  const bool keyed = state.range(0) != 0;
  SessionState s({});
  auto [producer, consumer] = make_tx_ring(4096);
  s.tx_iq_consumer = std::move(consumer);
  s.mox = keyed;
  // 126 samples are one packet's worth: 63 for each of the two subframes.
  std::vector<IqSample> chunk(126);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = std::polar(0.7, 0.05 * static_cast<double>(i));
  for (auto _ : state) {
    // Pushed before the build, so a keyed packet finds fresh samples in the ring; unkeyed runs
    // leave the ring empty.
    if (keyed) producer.push(chunk);
    build_data_packet(s);
    benchmark::DoNotOptimize(s.tx_packet.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PackSubframePerPacket)->Arg(0)->Arg(1)->ArgNames({"keyed"});

// Input chunks of `range(0)` samples, out in 4096-sample blocks; samples/s against 2.4 MS/s.
void BM_IqAccumulator(benchmark::State& state) {
  const auto chunk_size = static_cast<std::size_t>(state.range(0));
  IqAccumulator acc(4096);
  std::vector<IqSample> chunk(chunk_size, IqSample(0.25, -0.5));
  std::vector<IqSample> out(4096);
  std::size_t samples = 0;
  for (auto _ : state) {
    // A push may complete no block or several, hence the inner loop. With chunks of 63 the first
    // block comes at the 66th push (4158 samples, 62 left over); a chunk of 16384 yields four at
    // once.
    acc.push(chunk);
    while (acc.pop_block(out)) benchmark::DoNotOptimize(out.data());
    samples += chunk_size;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  // A value of 1 means just keeping pace with the radio; 50 means fifty times faster.
  state.counters["realtime_x"] =
      benchmark::Counter(static_cast<double>(samples) / 2.4e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_IqAccumulator)->Arg(63)->Arg(512)->Arg(16384);

}  // namespace
