/*
 * Checks the stages at the receiver's input, namely blanking, band-pass filtering, frequency shift
 * and level metering, on short blocks whose output can be worked out by hand. The stages keep
 * state between process() calls, such as an oscillator phase or a smoothed level, so later
 * expectations build on earlier calls. Setters are also given out-of-range or non-finite values,
 * which must be bounded or refused.
 */
#include "corvat/dsp/rx_front.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace corvat::dsp::rx_front_test {
namespace {

constexpr double pi = std::numbers::pi;

TEST(NoiseBlanker, LearnsTheMeanThenBlanksAnImpulseAndItsTail) {
  NoiseBlanker nb;
  std::vector<Sample> block(20, Sample(0.01, 0));
  block[0] = Sample(0.01, 0);
  block[5] = Sample(0.4, 0);  // 40 x the mean: above the 33.5 x trigger of threshold 0.3
  auto out = block;
  nb.process(out);
  EXPECT_EQ(out, block) << "a disabled blanker passes everything";

  nb.set_enabled(true);
  out = block;
  nb.process(out);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool blanked = i >= 5 && i <= 12;  // the impulse and the 7 samples after it
    EXPECT_EQ(out[i], blanked ? Sample{} : block[i]) << i;
  }

  // Threshold 1 triggers only at 100 x the mean.
  nb.set_enabled(false);
  nb.set_enabled(true);
  // Out of range, so it is held at 1.0, and the NaN after it leaves that value in place. With the
  // trigger at 100 x the mean, the 40 x impulse now passes.
  nb.set_threshold(7.0);
  EXPECT_EQ(nb.threshold(), 1.0);
  nb.set_threshold(std::nan(""));
  EXPECT_EQ(nb.threshold(), 1.0);
  out = block;
  nb.process(out);
  EXPECT_EQ(out, block);
}

TEST(Bpf, TapsFollowTheRateUnlessChosen) {
  struct Case {
    // The table agrees with rate x 2048 / 48000 rounded up to a power of two, with 256 as the
    // least: 36000 gives 1536 and so 2048, 8000 gives about 341 and so 512.
    std::uint32_t rate;
    std::size_t taps;
  } cases[] = {{48000, 2048}, {96000, 4096}, {192000, 8192}, {24000, 1024}, {8000, 512}, {6000, 256}, {0, 256},
               {36000, 2048}};
  for (const auto& c : cases) EXPECT_EQ(Bpf::taps_for_rate(c.rate), c.taps) << c.rate;

  Bpf bpf(48000, 64, 150, 2850);
  EXPECT_EQ(bpf.ntaps(), 2048u);
  EXPECT_TRUE(bpf.set_filter_size(3000));
  EXPECT_EQ(bpf.ntaps(), 3000u);
  // A rate change drops the chosen 3000 and returns to the size that belongs to the rate.
  bpf.set_sample_rate(96000);
  EXPECT_EQ(bpf.ntaps(), 4096u);
  // A client's nonsense is refused and the filter stays as it was.
  EXPECT_FALSE(bpf.set_filter_size(0));
  EXPECT_FALSE(bpf.set_filter_size(1));
  EXPECT_FALSE(bpf.set_filter_size(Bpf::max_taps + 1));
  EXPECT_FALSE(bpf.set_band(std::nan(""), 100));
  EXPECT_FALSE(bpf.set_band(0, INFINITY));
  EXPECT_EQ(bpf.ntaps(), 4096u);
  EXPECT_EQ(bpf.low_hz(), 150);
  EXPECT_EQ(bpf.name(), "BPF");
}

TEST(Bpf, FiltersWholePiecesAndSilencesARaggedTail) {
  Bpf bpf(48000, 2048, -5000, 5000);
  // Shorter than one 2048-sample piece, so the whole block counts as tail and is silenced.
  std::vector<Sample> short_block(1000, Sample(1, 1));
  bpf.process(short_block);
  for (auto x : short_block) EXPECT_EQ(x, Sample{});

  // Three pieces of 64 and a tail of 10: the pieces carry a DC input through at unit gain
  // once the filter has filled, the tail is zero.
  Bpf small(48000, 64, -1000, 1000);
  small.set_filter_size(63);
  std::vector<Sample> block(64 * 3 + 10, Sample(1, 0));
  small.process(block);
  EXPECT_NEAR(block[190].real(), 1.0, 1e-3);
  for (std::size_t i = 192; i < block.size(); ++i) EXPECT_EQ(block[i], Sample{});
}

TEST(FreqShift, MovesACarrierAndRestartsOnRateChange) {
  FreqShift fs(48000);
  fs.set_shift_hz(1000);
  std::vector<Sample> block(480, Sample(1, 0));
  fs.process(block);
  for (std::size_t i = 0; i < block.size(); ++i) {
    const auto expect = std::polar(1.0, 2 * pi * 1000 * static_cast<double>(i) / 48000);
    ASSERT_NEAR(std::abs(block[i] - expect), 0, 1e-9) << i;
  }
  fs.set_sample_rate(96000);
  std::vector<Sample> again(2, Sample(1, 0));
  fs.process(again);
  // The phase restarts at 0 with the new rate, so the first sample is multiplied by exactly 1.
  EXPECT_EQ(again[0], Sample(1, 0));
  EXPECT_NEAR(std::arg(again[1]), 2 * pi * 1000 / 96000, 1e-12);
  fs.set_shift_hz(std::nan(""));
  EXPECT_EQ(fs.shift_hz(), 1000);
}

TEST(RxMeter, SmoothsTheBlockRms) {
  RxMeter meter;
  std::vector<Sample> block(100, Sample(0.6, 0.8));
  meter.process(block);
  // |0.6 + 0.8i| is 1, so the block RMS is 1 and the level moves from 0 to 0.7 x 0 + 0.3 x 1 =
  // 0.3, then to 0.51.
  EXPECT_DOUBLE_EQ(meter.level(), 0.3);
  meter.process(block);
  EXPECT_DOUBLE_EQ(meter.level(), 0.7 * 0.3 + 0.3);
  // An empty block has no RMS to average and must leave the level alone.
  meter.process(std::span<Sample>{});
  EXPECT_DOUBLE_EQ(meter.level(), 0.7 * 0.3 + 0.3);
}

}  // namespace
}  // namespace corvat::dsp::rx_front_test
