#include "corvat/dsp/tx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "corvat/dsp/stft_compressor.hpp"
#include "corvat/dsp/tx_envelope.hpp"
#include "corvat/dsp/tx_level.hpp"
#include "corvat/testing/signal_analysis.hpp"
#include "peak_limiter.hpp"

namespace corvat::dsp::tx_dsp_test {
namespace {

using testing::band_level_db;

constexpr double rate = 48000;
constexpr double pi = std::numbers::pi;
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Microphone audio: a sum of real tones (hz, amplitude), as (x, 0).
std::vector<Sample> mic(std::initializer_list<std::pair<double, double>> tones, std::size_t len) {
  std::vector<Sample> x(len);
  for (std::size_t i = 0; i < len; ++i) {
    double v = 0;
    for (auto [hz, a] : tones) v += a * std::sin(2 * pi * hz * static_cast<double>(i) / rate);
    x[i] = Sample(v, 0);
  }
  return x;
}

// Runs the transmitter over x in its own block size (x's length is a multiple of it).
std::vector<Sample> transmit(TxDsp& tx, std::vector<Sample> x) {
  for (std::size_t at = 0; at + tx.block_size() <= x.size(); at += tx.block_size()) {
    tx.process(std::span(x).subspan(at, tx.block_size()));
  }
  return x;
}

// The last second of a record: the filters' delay and the stages' settling are behind it.
std::vector<Sample> last_second(const std::vector<Sample>& x) {
  return {x.end() - static_cast<std::ptrdiff_t>(rate), x.end()};
}

double peak(std::span<const Sample> x) {
  double p = 0;
  for (const auto& v : x) p = std::max(p, std::abs(v));
  return p;
}

TEST(TxDsp, SilentUntilActiveAndMetersReadSilence) {
  TxDsp tx(Mode::USB, 1024);
  auto out = transmit(tx, mic({{1000, 0.5}}, 4096));
  EXPECT_EQ(peak(out), 0.0);
  EXPECT_EQ(tx.mic_level_db(), -400);
  tx.active = true;
  transmit(tx, std::vector<Sample>(4096));
  EXPECT_EQ(tx.mic_level_db(), -400);
  EXPECT_EQ(tx.output_peak_db(), -400);
  EXPECT_EQ(tx.alc_gain_db(), 0);
}

TEST(TxDsp, UsbToneLeavesAtItsLevelOnTheUpperSidebandOnly) {
  TxDsp tx(Mode::USB, 1024);
  tx.active = true;
  const auto out = last_second(transmit(tx, mic({{1000, 0.5}}, 3 * 48 * 1024)));
  // Halved by the one-sided band-pass, doubled back: a complex exponential of magnitude 0.5.
  for (const auto& x : out) ASSERT_NEAR(std::abs(x), 0.5, 0.005);
  EXPECT_NEAR(band_level_db(out, rate, 990, 1010), 20 * std::log10(0.5), 0.05);
  const auto a = testing::analyze_tone(testing::real_parts(out), rate);
  EXPECT_NEAR(a.frequency_hz, 1000, 0.1);
  EXPECT_LT(band_level_db(out, rate, -24000, -10), -100) << "the opposite sideband";
  EXPECT_NEAR(tx.mic_level_db(), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.2);
  EXPECT_NEAR(tx.output_peak_db(), 20 * std::log10(0.5), 0.1);

  // LSB is the mirror image.
  TxDsp lsb(Mode::LSB, 1024);
  lsb.active = true;
  const auto mirrored = last_second(transmit(lsb, mic({{1000, 0.5}}, 3 * 48 * 1024)));
  for (std::size_t i = 0; i < out.size(); i += 97) ASSERT_NEAR(std::abs(mirrored[i] - std::conj(out[i])), 0, 1e-12);

  // The final drive scales the output; exactly 1 leaves it alone.
  TxDsp half(Mode::USB, 1024);
  half.active = true;
  half.set_output_gain(0.5);
  const auto halved = last_second(transmit(half, mic({{1000, 0.5}}, 3 * 48 * 1024)));
  for (std::size_t i = 0; i < out.size(); i += 97) ASSERT_NEAR(std::abs(halved[i] - out[i] * 0.5), 0, 1e-12);
}

TEST(TxDsp, OverdrivenVoiceStaysInsideTheFilter) {
  // Three loud tones with the speech processing on: the ALC and CESSB work hard, the filter
  // after CESSB overshoots full scale a little and the last limiter takes that back. What
  // they make must stay inside 100..2900 Hz (plus the filter's skirt) and off the lower
  // sideband. (A hard clip of that overshoot would put splatter at only -58 dB.)
  TxDsp tx(Mode::USB, 1024);
  tx.active = true;
  find_stage<Leveler>(tx.chain())->set_enabled(true);
  find_stage<Compressor>(tx.chain())->set_enabled(true);
  tx.set_compressor_threshold_db(-20);
  tx.set_compressor_ratio(10);
  const auto out = last_second(transmit(tx, mic({{420, 0.6}, {1130, 0.6}, {2270, 0.6}}, 3 * 48 * 1024)));
  EXPECT_LE(peak(out), 1.0);
  EXPECT_GT(peak(out), 0.99);
  const double in_band = band_level_db(out, rate, 100, 2900);
  EXPECT_GT(in_band, -6.0) << "the processing holds the average level up";
  EXPECT_LT(band_level_db(out, rate, -24000, -250) - in_band, -90) << "the opposite sideband";
  EXPECT_LT(band_level_db(out, rate, 3150, 24000) - in_band, -90) << "above the passband";
  EXPECT_LT(band_level_db(out, rate, -10, 10) - in_band, -90) << "at the carrier";
}

TEST(PeakLimiter, LimitsAPeakWithSmoothRampsAndDelaysEverythingElse) {
  detail::PeakLimiter limiter(8);  // ramps of 2 x 8 samples, delay 14
  ASSERT_EQ(limiter.delay(), 14u);
  std::vector<Sample> x(80, Sample(0.5, 0));
  x[40] = Sample(0, 2.0);
  x[41] = Sample(1.25, 0);
  auto y = x;
  limiter.process(y);
  for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(y[i], Sample{});
  for (std::size_t i = 14; i < y.size(); ++i) {
    const Sample in = x[i - 14];
    EXPECT_LE(std::abs(y[i]), 1.0) << i;
    const std::size_t at = i - 14;
    const std::size_t from_peak = at >= 41 ? at - 41 : 40 - at;
    if (from_peak >= 15) {
      EXPECT_EQ(y[i], in) << "untouched beyond the window " << i;
    } else {
      EXPECT_LE(std::abs(y[i]), std::abs(in)) << i;
    }
  }
  EXPECT_NEAR(std::abs(y[54]), 1.0 - 1e-12, 1e-9) << "the peak itself at full scale";
  // The gain moves in ramps: no step larger than a ramp's share of the dip.
  for (std::size_t i = 15; i < y.size(); ++i) {
    if (i == 54 || i == 55 || i == 56) continue;  // the peak samples themselves
    EXPECT_LT(std::abs(std::abs(y[i]) - std::abs(y[i - 1])), 0.06) << i;
  }
  limiter.reset();
  y = x;
  limiter.process(y);
  EXPECT_EQ(y[0], Sample{});
}

// The limiter works a chunk at a time: blocks of any length give the output of one.
TEST(PeakLimiter, BlocksOfAnyLengthGiveTheSameOutput) {
  std::mt19937 rng(9);
  std::normal_distribution<double> g(0, 0.6);
  std::vector<Sample> input(3000);
  for (auto& x : input) x = Sample(g(rng), g(rng));  // peaks well above full scale
  detail::PeakLimiter whole(129), pieces(129);
  auto a = input;
  whole.process(a);
  auto b = input;
  std::size_t at = 0;
  for (std::size_t len : {1u, 255u, 256u, 257u, 31u, 2200u}) {
    pieces.process(std::span(b).subspan(at, len));
    at += len;
  }
  ASSERT_EQ(at, input.size());
  for (std::size_t i = 0; i < input.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
}

TEST(TxDsp, AmCarrierAndModeChanges) {
  TxDsp am(Mode::AM, 1024);
  am.active = true;
  transmit(am, std::vector<Sample>(8192));
  EXPECT_NEAR(am.output_peak_db(), 20 * std::log10(0.5), 0.01);

  TxDsp tx(Mode::USB, 1024);
  tx.cw_pitch_hz = 700;
  tx.cw_rise_ms = 20;
  tx.set_compressor_ratio(0.5);
  EXPECT_EQ(find_stage<Compressor>(tx.chain())->ratio(), 1.0);
  tx.set_mode(Mode::CWL, 64);
  const auto* m = find_stage<Modulator>(tx.chain());
  EXPECT_EQ(m->cw_pitch_hz(), 700);
  EXPECT_LT(m->cw_step(), 0);
  EXPECT_DOUBLE_EQ(m->rise_s(), 0.015);
  EXPECT_EQ(find_stage<Compressor>(tx.chain())->ratio(), 2.0) << "a rebuild starts from the defaults";
  EXPECT_EQ(tx.block_size(), 64u);
}

TEST(TxDsp, CwKeyingThroughTheChain) {
  TxDsp tx(Mode::CWU, 64);
  tx.active = true;
  auto* m = find_stage<Modulator>(tx.chain());
  m->set_key_down(true);
  std::vector<Sample> out;
  for (int b = 0; b < 10; ++b) {
    std::vector<Sample> block(64, Sample(0.9, 0));  // microphone noise must not matter in CW
    tx.process(block);
    out.insert(out.end(), block.begin(), block.end());
  }
  const std::size_t ramp = 384;  // 8 ms
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double pos = std::min(1.0, static_cast<double>(i + 1) / ramp);
    ASSERT_NEAR(out[i].real(), (1 - std::cos(pi * pos)) / 2, 1e-12) << i;
  }
  tx.reset();
  EXPECT_FALSE(m->key_down());
  EXPECT_EQ(tx.output_peak_db(), -400);
}

TEST(TxDsp, NothingBeyondFullScaleWhateverTheInputAndSettings) {
  const Mode modes[] = {Mode::USB, Mode::LSB, Mode::DSB, Mode::AM, Mode::SAM, Mode::FM,  Mode::DIGU,
                        Mode::DRM, Mode::CWU, Mode::CWL, Mode::SPEC, Mode::TUNE, Mode::WFM};
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1, 1);
  for (Mode mode : modes) {
    SCOPED_TRACE(static_cast<int>(mode));
    TxDsp tx(mode, 256);
    tx.active = true;
    // Every gain at its most, the limits out of the way, nonsense where a client can put it.
    tx.set_mic_auto_gain(true);
    auto& ch = tx.chain();
    find_stage<Eq>(ch)->set_enabled(true);
    find_stage<Eq>(ch)->set_gains(inf, inf, nan);
    find_stage<Leveler>(ch)->set_enabled(true);
    find_stage<Leveler>(ch)->set_max_gain_db(inf);
    find_stage<Leveler>(ch)->set_max_gain_db(1e9);
    find_stage<Leveler>(ch)->set_target_db(inf);
    radio_messages::SpectralCompressorSettings sc;
    sc.anchors[0] = {1000, 1e30f, 1e30f};
    sc.pre_gain_db = 1e30f;
    sc.post_gain_db = std::numeric_limits<float>::infinity();
    sc.eq_enabled = true;
    find_stage<StftCompressor>(ch)->configure(sc);
    find_stage<StftCompressor>(ch)->set_enabled(true);
    find_stage<Compressor>(ch)->set_enabled(true);
    tx.set_compressor_threshold_db(-inf);
    tx.set_compressor_ratio(nan);
    tx.set_alc_max_level_db(inf);
    find_stage<Alc>(ch)->set_enabled(false);
    find_stage<Cessb>(ch)->set_enabled(false);
    auto* m = find_stage<Modulator>(ch);
    m->set_carrier(inf);
    m->set_fm_deviation_hz(-inf);
    m->set_key_down(true);
    tx.set_output_gain(inf);
    tx.set_output_gain(nan);
    EXPECT_EQ(tx.output_gain(), 1.0);

    std::vector<Sample> x(256 * 40);
    for (auto& v : x) v = Sample(u(rng), u(rng));
    for (std::size_t i = 0; i < x.size(); i += 7) x[i] = Sample(nan, 1);
    for (std::size_t i = 3; i < x.size(); i += 11) x[i] = Sample(inf, -inf);
    for (std::size_t i = 5; i < x.size(); i += 13) x[i] = Sample(1e300, -1e300);
    const auto out = transmit(tx, x);
    for (const auto& v : out) {
      ASSERT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
      ASSERT_LE(std::abs(v), 1.0 + 1e-12);
    }
    EXPECT_TRUE(std::isfinite(tx.mic_level_db()));
    EXPECT_TRUE(std::isfinite(tx.output_peak_db()));
    EXPECT_TRUE(std::isfinite(tx.alc_gain_db()));
  }
}

}  // namespace
}  // namespace corvat::dsp::tx_dsp_test
