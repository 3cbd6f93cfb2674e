// Stages run once per received block on the radio's thread: once warm, a block allocates
// nothing, neither through operator new nor through the C libraries underneath (FFTW runs
// its larger in-place transforms through a buffer it mallocs per call).
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/dsp/nr_block.hpp"
#include "corvat/dsp/primitives.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/dsp/rx_front.hpp"
#include "corvat/dsp/stft_compressor.hpp"
#include "corvat/dsp/tx.hpp"
#include "corvat/testing/allocation_counter.hpp"
#include "corvat/testing/signal_analysis.hpp"

namespace corvat::dsp {
namespace {

struct Counts {
  std::size_t news = 0;
  std::size_t heap = 0;
};

// Runs `warm` blocks, then counts the allocations of `counted` more.
template <class Run>
Counts allocations_per_block(Run&& run, int warm, int counted) {
  for (int i = 0; i < warm; ++i) run();
  testing::AllocationCounter news;
  testing::HeapAllocationCounter heap;
  for (int i = 0; i < counted; ++i) run();
  return {news.count(), heap.count()};
}

// A stage (or chain) fed copies of the same block.
template <class Stage>
Counts per_block_of(Stage& stage, const std::vector<Sample>& block) {
  std::vector<Sample> samples(block.size());
  return allocations_per_block(
      [&] {
        samples.assign(block.begin(), block.end());
        (void)stage.process(samples);
      },
      4, 8);
}

void expect_none(const Counts& c, const char* what) {
  EXPECT_EQ(c.news, 0u) << what;
  if (testing::HeapAllocationCounter::available()) {
    EXPECT_EQ(c.heap, 0u) << what;
  }
}

TEST(DspNoAllocation, CountersSeeCAndCppAllocations) {
  testing::AllocationCounter news;
  testing::HeapAllocationCounter heap;
  const std::vector<int> v(10);
  // Through a volatile pointer, or the compiler drops the pair.
  void* (*volatile c_alloc)(std::size_t) = std::malloc;
  std::free(c_alloc(64));
  EXPECT_EQ(news.count(), 1u);
  if (!testing::HeapAllocationCounter::available()) GTEST_SKIP() << "malloc is counted only under AddressSanitizer";
  EXPECT_EQ(heap.count(), 2u);
}

// FFT sizes on both sides of the size where FFTW starts buffering in-place transforms.
TEST(DspNoAllocation, FftConvolverPerBlock) {
  for (std::size_t block : {64u, 512u, 1024u, 2048u, 4096u, 16384u}) {
    const auto taps = design_complex_bandpass(4096, 150, 2850, 48000);
    FftConvolver conv(taps, block);
    auto samples = testing::complex_tone<double>(block, 1000, 0.3);
    const auto c = allocations_per_block([&] { conv.process(samples); }, 2, 8);
    expect_none(c, ("block " + std::to_string(block)).c_str());
  }
}

// The whole receive chain at the radio rates and band-pass blocks a session uses.
TEST(DspNoAllocation, ReceiveChainPerBlock) {
  struct Case {
    Mode mode;
    std::uint32_t rate;
    std::size_t block;
  };
  for (const Case& k : {Case{Mode::USB, 48000, 1024}, Case{Mode::USB, 384000, 1024}, Case{Mode::LSB, 192000, 2048},
                        Case{Mode::AM, 96000, 1024}, Case{Mode::CWU, 48000, 64}, Case{Mode::FM, 96000, 1024}}) {
    RxDsp rx(k.mode, k.rate, k.block);
    const std::size_t in_block = k.block * (rx.ddc() ? rx.ddc()->factor() : 1);
    const auto c = per_block_of(rx, testing::complex_tone<double>(in_block, 1000, 0.1, k.rate));
    expect_none(c, (std::to_string(static_cast<int>(k.mode)) + " at " + std::to_string(k.rate)).c_str());
  }
}

// Every noise-reduction algorithm on audio blocks of one and several of its frames.
TEST(DspNoAllocation, NoiseReductionPerBlock) {
  for (NrMode mode : {NrMode::Nr1, NrMode::Nr2, NrMode::Nr3, NrMode::Nr6, NrMode::MultibandExpander, NrMode::OmLsa}) {
    for (std::size_t block : {256u, 1024u, 4096u}) {
      NrBlock nr;
      nr.set_mode(mode);
      const auto c = per_block_of(nr, testing::complex_tone<double>(block, 700, 0.2));
      expect_none(c, ("mode " + std::to_string(static_cast<int>(mode)) + " block " + std::to_string(block)).c_str());
    }
  }
}

// The spectral compressor's 2048-point frames, alone and in the transmit chain.
TEST(DspNoAllocation, SpectralCompressorPerBlock) {
  for (std::size_t block : {512u, 1024u, 4096u}) {
    StftCompressor sc(48000);
    sc.set_enabled(true);
    const auto c = per_block_of(sc, testing::complex_tone<double>(block, 1000, 0.3));
    expect_none(c, ("block " + std::to_string(block)).c_str());
  }
  TxDsp tx(Mode::USB, 1024);
  tx.active = true;
  find_stage<StftCompressor>(tx.chain())->set_enabled(true);
  const auto c = per_block_of(tx, testing::complex_tone<double>(1024, 1000, 0.3));
  expect_none(c, "transmit chain");
}

}  // namespace
}  // namespace corvat::dsp
