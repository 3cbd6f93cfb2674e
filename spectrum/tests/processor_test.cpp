#include "corvat/spectrum/processor.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/testing/allocation_counter.hpp"

namespace corvat::spectrum {
namespace {

using Block = std::vector<std::complex<double>>;

// A full-scale complex tone at bin `bin` of an n-point FFT (negative bins allowed).
Block tone(std::size_t n, double bin, double amplitude = 1.0, std::size_t length = 0) {
  Block b(length == 0 ? n : length);
  for (std::size_t i = 0; i < b.size(); ++i) {
    const double ph = 2.0 * std::numbers::pi * bin * static_cast<double>(i) / static_cast<double>(n);
    b[i] = std::polar(amplitude, ph);
  }
  return b;
}

std::size_t peak_index(const std::vector<float>& bins) {
  return static_cast<std::size_t>(std::max_element(bins.begin(), bins.end()) - bins.begin());
}

TEST(SpectrumProcessor, AllZeroBlockIsMinus300InEveryBin) {
  SpectrumProcessor p(64, SpectrumWindow{3});
  const SpectrumFrame f = p.process(Block(64));
  ASSERT_EQ(f.bins.size(), 64u);
  for (float v : f.bins) EXPECT_EQ(v, -300.0f);
  // An empty block is all padding.
  for (float v : p.process({}).bins) EXPECT_EQ(v, -300.0f);
}

TEST(SpectrumProcessor, ToneLandsInItsShiftedBinAtZeroDbForEveryWindow) {
  constexpr std::size_t n = 256;
  struct Case {
    double bin;
    std::size_t index;
  };
  const Case cases[] = {{n / 4.0, 3 * n / 4}, {-(n / 4.0), n / 4}, {0.0, n / 2}, {5.0, n / 2 + 5}};
  for (std::uint32_t selector : {1u, 2u, 3u, 7u}) {
    SpectrumProcessor p(n, SpectrumWindow{selector});
    for (const Case& c : cases) {
      const SpectrumFrame f = p.process(tone(n, c.bin));
      EXPECT_EQ(peak_index(f.bins), c.index) << "window " << selector << " bin " << c.bin;
      EXPECT_NEAR(f.bins[c.index], 0.0f, 1e-4) << "window " << selector << " bin " << c.bin;
    }
  }
}

TEST(SpectrumProcessor, WindowShapes) {
  // Hann is periodic (zero at the start only), Hamming and Blackman-Harris symmetric.
  SpectrumProcessor hann(8, SpectrumWindow{1});
  EXPECT_DOUBLE_EQ(hann.window()[0], 0.0);
  EXPECT_DOUBLE_EQ(hann.window()[4], 1.0);
  SpectrumProcessor hamming(8, SpectrumWindow{2});
  EXPECT_DOUBLE_EQ(hamming.window()[0], 0.08);
  EXPECT_DOUBLE_EQ(hamming.window()[7], 0.08);
  SpectrumProcessor bh(8, SpectrumWindow{0});
  EXPECT_NEAR(bh.window()[0], 0.00006, 1e-12);
  EXPECT_NEAR(bh.window()[7], 0.00006, 1e-12);
}

TEST(SpectrumProcessor, ShortBlockIsZeroPaddedAndLongBlockCut) {
  constexpr std::size_t n = 128;
  SpectrumProcessor p(n, SpectrumWindow{1});
  Block short_block = tone(n, 10.0, 0.5, 40);
  Block padded = short_block;
  padded.resize(n);
  EXPECT_EQ(p.process(short_block).bins, p.process(padded).bins);

  Block long_block = tone(n, 10.0, 1.0, 3 * n);
  for (std::size_t i = n; i < long_block.size(); ++i) long_block[i] = 1e6;  // ignored
  EXPECT_EQ(p.process(long_block).bins, p.process(tone(n, 10.0)).bins);
}

TEST(SpectrumProcessor, FrameCarriesOwnersFrequencyAndRate) {
  SpectrumProcessor p(16, SpectrumWindow{1});
  p.center_hz = 14'074'000;
  p.sample_rate = 192'000;
  const SpectrumFrame f = p.process(tone(16, 1.0));
  EXPECT_EQ(f.center_hz, 14'074'000u);
  EXPECT_EQ(f.sample_rate, 192'000u);
}

TEST(SpectrumProcessor, ExponentialAveragingWeightsTheHeldRow) {
  constexpr std::size_t n = 32;
  const Block loud = tone(n, 3.0, 1.0);
  const Block quiet = tone(n, 3.0, 0.1);  // -20 dB in the same bin
  const std::size_t bin = n / 2 + 3;
  struct Case {
    double alpha;
    float second;  // the bin after a loud then a quiet block
  };
  const Case cases[] = {
      {0.0, -20.0f},   // follows the input
      {1.0, 0.0f},     // keeps the first row for good
      {0.5, -10.0f},
      {-3.0, -20.0f},  // clamped to 0
      {7.0, 0.0f},     // clamped to 1
      {std::numeric_limits<double>::quiet_NaN(), -20.0f},
  };
  for (const Case& c : cases) {
    SpectrumProcessor p(n, SpectrumWindow{1});
    p.set_averaging(SpectrumAveraging::exponential(c.alpha));
    EXPECT_NEAR(p.process(loud).bins[bin], 0.0f, 1e-4) << c.alpha;  // first frame is instantaneous
    const SpectrumFrame f = p.process(quiet);
    EXPECT_NEAR(f.bins[bin], c.second, 1e-3) << c.alpha;
    for (float v : f.bins) EXPECT_TRUE(std::isfinite(v)) << c.alpha;
  }
}

TEST(SpectrumProcessor, PeakHoldNeverLowersUntilReset) {
  constexpr std::size_t n = 32;
  SpectrumProcessor p(n, SpectrumWindow{3});
  p.set_averaging(SpectrumAveraging::peak_hold());
  const std::vector<float> first = p.process(tone(n, 4.0)).bins;
  const std::vector<float> held = p.process(Block(n)).bins;
  EXPECT_EQ(held, first);
  const std::vector<float> both = p.process(tone(n, -6.0)).bins;
  for (std::size_t k = 0; k < n; ++k) EXPECT_GE(both[k], first[k]);
  EXPECT_NEAR(both[n / 2 - 6], 0.0f, 1e-4);

  // Emptying the held row (also done by set_averaging) restarts from the next frame.
  p.reset_average();
  for (float v : p.process(Block(n)).bins) EXPECT_EQ(v, -300.0f);
  p.process(tone(n, 4.0));
  p.set_averaging(SpectrumAveraging::peak_hold());
  for (float v : p.process(Block(n)).bins) EXPECT_EQ(v, -300.0f);
}

TEST(SpectrumProcessor, NonFiniteInputLeavesFiniteRowsAndRecovers) {
  constexpr std::size_t n = 64;
  SpectrumProcessor p(n, SpectrumWindow{3});
  p.set_averaging(SpectrumAveraging::exponential(0.8));
  Block bad = tone(n, 2.0);
  bad[5] = {std::numeric_limits<double>::quiet_NaN(), 0.0};
  bad[9] = {std::numeric_limits<double>::infinity(), 0.0};
  Block huge(n, {1e300, -1e300});
  for (const Block* b : {&bad, &huge}) {
    for (float v : p.process(*b).bins) EXPECT_TRUE(std::isfinite(v));
  }
  std::vector<float> row;
  for (int i = 0; i < 200; ++i) row = p.process(tone(n, 2.0)).bins;
  EXPECT_NEAR(row[n / 2 + 2], 0.0f, 1e-3);
}

// Also beneath operator new: FFTW mallocs a scratch buffer per call for its larger in-place
// transforms, which the C-level counter sees. A row made into a frame that has its room
// already (one its consumer gave back) allocates nothing, and equals the returned row.
TEST(SpectrumProcessor, ACallAllocatesOnlyTheReturnedRow) {
  for (std::size_t n : {512u, 1024u, 4096u, 16384u}) {
    for (auto averaging : {SpectrumAveraging::none(), SpectrumAveraging::exponential(0.8)}) {
      SpectrumProcessor p(n, SpectrumWindow{3});
      SpectrumProcessor twin(n, SpectrumWindow{3});
      p.set_averaging(averaging);
      twin.set_averaging(averaging);
      const Block block = tone(n, 100.0);
      SpectrumFrame reused = twin.process(block);  // starts the held row, and has the room
      p.process(block);
      for (int i = 0; i < 3; ++i) {
        testing::AllocationCounter counter;
        testing::HeapAllocationCounter heap;
        const SpectrumFrame f = p.process(block);
        EXPECT_EQ(counter.count(), 1u) << n;
        if (testing::HeapAllocationCounter::available()) {
          EXPECT_EQ(heap.count(), 1u) << n;
        }
        counter.reset();
        twin.process_into(block, reused);
        EXPECT_EQ(counter.count(), 0u) << n;
        EXPECT_EQ(reused.bins, f.bins) << n;
      }
    }
  }
}

TEST(SpectrumProcessor, RadioTasksBuildProcessorsOnTheirOwnThreads) {
  // The FFT planner is shared by the whole process; building and dropping processors
  // on several threads at once must neither crash nor give wrong rows.
  std::vector<std::jthread> threads;
  std::vector<int> good(8, 0);
  for (std::size_t t = 0; t < good.size(); ++t) {
    threads.emplace_back([&good, t] {
      for (int i = 0; i < 20; ++i) {
        const std::size_t n = std::size_t{256} << (t % 4);
        SpectrumProcessor p(n, SpectrumWindow{1});
        good[t] += peak_index(p.process(tone(n, 8.0)).bins) == n / 2 + 8;
      }
    });
  }
  threads.clear();
  for (int g : good) EXPECT_EQ(g, 20);
}

TEST(SpectrumProcessorDeathTest, SizeMustBeAPowerOfTwo) {
  EXPECT_DEATH(SpectrumProcessor(6, SpectrumWindow{3}),
               "FFT size must be a power of 2 for efficient FFT \\(got 6\\)");
  EXPECT_DEATH(SpectrumProcessor(0, SpectrumWindow{3}),
               "FFT size must be a power of 2 for efficient FFT \\(got 0\\)");
}

}  // namespace
}  // namespace corvat::spectrum
