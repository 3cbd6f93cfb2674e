#include "corvat/dsp/rx.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <random>

#include "corvat/dsp/agc.hpp"
#include "corvat/dsp/demodulator.hpp"
#include "corvat/dsp/nr_block.hpp"
#include "corvat/dsp/rx_audio.hpp"
#include "corvat/dsp/rx_front.hpp"
#include "corvat/testing/signal_analysis.hpp"
#include "signals.hpp"

namespace corvat::dsp::rx_dsp_test {
namespace {

constexpr double pi = std::numbers::pi;
using Signal = std::function<Sample(double)>;

// Feeds `seconds` of signal at the receiver's input rate in blocks whose down-converted
// length is the band-pass block; returns the audio.
std::vector<Sample> receive(RxDsp& rx, std::size_t block_size, double seconds, const Signal& signal) {
  const double rate = rx.input_rate();
  const std::size_t in_block = block_size * (rx.ddc() ? rx.ddc()->factor() : 1);
  const auto total = static_cast<std::size_t>(seconds * rate);
  std::vector<Sample> block(in_block), audio;
  for (std::size_t at = 0; at + in_block <= total; at += in_block) {
    for (std::size_t i = 0; i < in_block; ++i) block[i] = signal(static_cast<double>(at + i) / rate);
    const std::size_t m = rx.process(block);
    audio.insert(audio.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(m));
  }
  return audio;
}

// A signal plus complex white noise of the given RMS per component (seeded, repeatable).
Signal with_noise(Signal s, double sigma) {
  auto rng = std::make_shared<std::mt19937>(42);
  return [=](double t) {
    std::normal_distribution<double> g(0, sigma);
    return s(t) + Sample(g(*rng), g(*rng));
  };
}

Signal am(double carrier_hz, double index) {
  return [=](double t) { return std::polar(0.1 * (1 + index * std::cos(2 * pi * 1000 * t)), 2 * pi * carrier_hz * t); };
}

struct ModeCase {
  const char* what;
  Mode mode;
  std::uint32_t input_rate;
  std::size_t block_size;
  Signal signal;
  double frequency_hz;
  double level_db;  // tone RMS after the AGC
  double min_snr_db;
  // The FM discriminator's output carries the peaks of its sidebands cut at the
  // passband's edges, which the AGC's peak envelope sees.
  double level_tolerance_db = 1.0;
};

// The AGC brings the peak envelope to -12 dBFS: a steady tone reads -15 dB RMS. In AM the
// carrier's DC is blocked behind the envelope, so the tone alone meets the AGC as well.
TEST(RxDsp, EveryModeGivesTheExpectedAudio) {
  const double sigma = 1e-4;  // noise well below the 0.1 signals
  const ModeCase cases[] = {
      {"USB at 384 kHz, tone at +1 kHz", Mode::USB, 384000, 1024,
       [](double t) { return std::polar(0.1, 2 * pi * 1000 * t); }, 1000, -15.05, 50},
      {"USB at 2.4 MHz", Mode::USB, 2400000, 1024, [](double t) { return std::polar(0.1, 2 * pi * 1000 * t); },
       1000, -15.05, 50},
      {"LSB at 48 kHz, tone at -1.5 kHz", Mode::LSB, 48000, 1024,
       [](double t) { return std::polar(0.1, -2 * pi * 1500 * t); }, 1500, -15.05, 50},
      {"DIGU at 192 kHz", Mode::DIGU, 192000, 1024, [](double t) { return std::polar(0.1, 2 * pi * 2000 * t); },
       2000, -15.05, 50},
      {"DSB at 48 kHz, real tone", Mode::DSB, 48000, 1024,
       [](double t) { return Sample(0.1 * std::cos(2 * pi * 1000 * t), 0); }, 1000, -15.05, 50},
      {"CWU at 384 kHz, carrier at 0 Hz", Mode::CWU, 384000, 64, [](double) { return Sample(0.1, 0); }, 600,
       -15.05, 50},
      {"CWL at 48 kHz, carrier at 0 Hz", Mode::CWL, 48000, 64, [](double) { return Sample(0.1, 0); }, 600,
       -15.05, 50},
      {"AM at 192 kHz", Mode::AM, 192000, 1024, am(0, 0.5), 1000, -15.05, 50},
      {"DRM at 48 kHz (envelope)", Mode::DRM, 48000, 1024, am(0, 0.5), 1000, -15.05, 50},
      {"SAM at 96 kHz, carrier 40 Hz off", Mode::SAM, 96000, 1024, am(40, 0.5), 1000, -15.05, 40},
      {"FM at 96 kHz, 2.5 kHz deviation", Mode::FM, 96000, 1024,
       [](double t) { return std::polar(0.1, 2.5 * std::sin(2 * pi * 1000 * t)); }, 1000, -15.05, 40, 1.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RxDsp rx(c.mode, c.input_rate, c.block_size);
    const auto audio = receive(rx, c.block_size, 1.5, with_noise(c.signal, sigma));
    ASSERT_GT(audio.size(), 60000u);
    // Past the filters' fill, the carrier loop's lock and the AGC's first attack.
    const auto settled = testing::real_parts(std::span<const Sample>(audio).subspan(24000));
    const auto a = testing::analyze_tone(settled, 48000);
    EXPECT_NEAR(a.frequency_hz, c.frequency_hz, 0.5);
    EXPECT_NEAR(20 * std::log10(a.tone_rms), c.level_db, c.level_tolerance_db);
    EXPECT_GT(a.snr_db, c.min_snr_db);
    EXPECT_GT(rx.rx_level_db(), -40);
  }
}

TEST(RxDsp, WfmDecodesStereoAt384k) {
  RxDsp rx(Mode::WFM, 384000, 1024);
  EXPECT_EQ(rx.effective_mode(), Mode::WFM);
  EXPECT_EQ(rx.chain_rate(), 192000u);
  EXPECT_EQ(rx.decimation(), 8u);
  const auto stereo = with_noise(test_signals::stereo_fm(384000, 1000, std::make_shared<double>(0.1), 0.1), 1e-4);
  const auto audio = receive(rx, 1024, 2.0, stereo);
  ASSERT_EQ(audio.size(), 96000u);
  std::vector<double> left, right;
  for (auto x : std::span<const Sample>(audio).subspan(48000)) {
    left.push_back(x.real() + x.imag());
    right.push_back(x.real() - x.imag());
  }
  const auto l = testing::analyze_tone(left, 48000);
  EXPECT_NEAR(l.frequency_hz, 1000, 0.5);
  EXPECT_GT(l.snr_db, 30);
  EXPECT_LT(testing::level_db(right) - testing::level_db(left), -25);
}

TEST(RxDsp, TuneIsSilentAndSpecIsNot) {
  RxDsp tune(Mode::TUNE, 48000, 1024), spec(Mode::SPEC, 48000, 1024);
  const Signal s = [](double t) { return std::polar(0.1, 2 * pi * 1000 * t); };
  for (auto x : receive(tune, 1024, 0.2, s)) ASSERT_EQ(x, Sample{});
  const auto audio = receive(spec, 1024, 0.5, s);
  EXPECT_NEAR(testing::analyze_tone(testing::imag_parts(audio), 48000).frequency_hz, 1000, 0.5);
}

TEST(RxDsp, ChainRateAndDownConversionByInputRate) {
  struct Case {
    Mode mode;
    std::uint32_t input_rate;
    Mode effective;
    std::uint32_t chain_rate;
    std::uint64_t decimation;
  } cases[] = {
      {Mode::WFM, 96000, Mode::FM, 48000, 2},     {Mode::WFM, 384000, Mode::WFM, 192000, 8},
      {Mode::WFM, 192000, Mode::WFM, 192000, 4},  {Mode::USB, 48000, Mode::USB, 48000, 1},
      {Mode::USB, 72000, Mode::USB, 36000, 2},    {Mode::USB, 250000, Mode::USB, 50000, 5},
      {Mode::USB, 64000, Mode::USB, 64000, 1},    {Mode::AM, 2400000, Mode::AM, 48000, 50},
      {Mode::CWU, 0, Mode::CWU, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << static_cast<int>(c.mode) << " at " << c.input_rate);
    RxDsp rx(c.mode, c.input_rate, 1024);
    EXPECT_EQ(rx.effective_mode(), c.effective);
    EXPECT_EQ(rx.chain_rate(), c.chain_rate);
    EXPECT_EQ(rx.decimation(), c.decimation);
    EXPECT_EQ(rx.chain().stages.size(), 12u);
    EXPECT_EQ(rx.chain().sample_rate, c.chain_rate);
  }
  // WFM falling back to FM takes FM's passband.
  RxDsp fm(Mode::WFM, 96000, 1024);
  EXPECT_EQ(fm.filter_low_hz, -8000);
  EXPECT_EQ(find_stage<Bpf>(fm.chain())->high_hz(), 8000);
}

TEST(RxDsp, BlockLengthsThroughTheChain) {
  RxDsp plain(Mode::USB, 48000, 1024);
  std::vector<Sample> block(2048, Sample(0.01, 0));
  EXPECT_EQ(plain.process(block), 2048u);

  RxDsp wfm(Mode::WFM, 384000, 1024);
  block.assign(2048, Sample(0.01, 0));
  EXPECT_EQ(wfm.process(block), 256u);
  block.assign(2 * 1030, Sample(0.01, 0));  // 1030 after the down-converter: not a multiple of 4
  EXPECT_EQ(wfm.process(block), 257u);
  for (std::size_t i = 0; i < 257; ++i) ASSERT_TRUE(std::isfinite(block[i].real()));

  wfm.enabled = false;
  block.assign(4096, Sample(0.5, 0.5));
  EXPECT_EQ(wfm.process(block), 512u);
  for (std::size_t i = 0; i < 512; ++i) ASSERT_EQ(block[i], Sample{});
  EXPECT_EQ(wfm.rx_level_db(), -200);

  std::vector<Sample> empty;
  EXPECT_EQ(plain.process(empty), 0u);
}

TEST(RxDsp, SettingsReachTheirStages) {
  RxDsp rx(Mode::CWL, 48000, 64);
  EXPECT_TRUE(find_stage<Agc>(rx.chain())->cw());
  rx.cw_pitch_hz = -700;
  rx.filter_low_hz = -300;
  rx.filter_high_hz = 250;
  rx.superhet_enabled = true;
  rx.superhet_strength = 3;
  rx.squelch_enabled = true;
  rx.squelch_level = 0;
  rx.apply_settings();
  EXPECT_EQ(find_stage<Demodulator>(rx.chain())->bfo_hz(), -700);
  EXPECT_EQ(find_stage<Bpf>(rx.chain())->low_hz(), -300);
  EXPECT_EQ(find_stage<SuperhetEmulator>(rx.chain())->strength(), 1.0);
  // Enabled at level 0: open and inert.
  EXPECT_FALSE(find_stage<Squelch>(rx.chain())->active());
  EXPECT_TRUE(find_stage<Squelch>(rx.chain())->is_open());

  // A mode change keeps the running stages: the AGC keeps its mode and takes the new
  // mode's timing; the band-pass returns to the mode's band.
  find_stage<Agc>(rx.chain())->set_mode(AgcMode::Fast);
  rx.set_mode(Mode::USB);
  EXPECT_EQ(find_stage<Agc>(rx.chain())->mode(), AgcMode::Fast);
  EXPECT_FALSE(find_stage<Agc>(rx.chain())->cw());
  EXPECT_EQ(rx.filter_low_hz, 150);
  EXPECT_EQ(find_stage<Bpf>(rx.chain())->low_hz(), 150);
  EXPECT_EQ(find_stage<Demodulator>(rx.chain())->mode(), Mode::USB);
  EXPECT_EQ(find_stage<Demodulator>(rx.chain())->cw_pitch_hz(), 700);
  // A rebuild starts stages over: the AGC is back to Medium.
  rx.set_input_rate(96000);
  EXPECT_EQ(find_stage<Agc>(rx.chain())->mode(), AgcMode::Medium);

  // WFM: the stages behind the demodulator run at a quarter of the chain rate.
  RxDsp wfm(Mode::WFM, 384000, 1024);
  EXPECT_NEAR(find_stage<Agc>(wfm.chain())->decay_samples(), 0.25 * 48000, 1e-9);

  rx.set_freq_shift(250);
  EXPECT_EQ(find_stage<FreqShift>(rx.chain())->shift_hz(), 250);
  EXPECT_NEAR(rx.agc_gain_db(), 0, 1e-12);
}

// Whatever a radio or a client sends, the receiver keeps running and its state stays
// finite: after the abuse, a clean block gives finite audio.
TEST(RxDsp, BadInputAndSettingsNeverPoisonTheState) {
  const std::uint32_t rates[] = {0, 1, 8000, 48000, 250000, 2400000, std::numeric_limits<std::uint32_t>::max()};
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::mt19937 rng(9);
  std::normal_distribution<double> g;
  for (std::uint32_t rate : rates) {
    for (int m = 0; m <= static_cast<int>(Mode::WFM); ++m) {
      const auto mode = static_cast<Mode>(m);
      SCOPED_TRACE(::testing::Message() << "mode " << m << " at " << rate);
      RxDsp rx(mode, rate, 64);
      rx.filter_low_hz = nan;
      rx.filter_high_hz = inf;
      rx.cw_pitch_hz = inf;
      rx.squelch_enabled = true;
      rx.squelch_level = nan;
      rx.superhet_enabled = true;
      rx.superhet_strength = nan;
      rx.apply_settings();
      rx.set_freq_shift(nan);
      auto* agc = find_stage<Agc>(rx.chain());
      agc->set_decay_ms(nan);
      agc->set_target_db(inf);
      agc->set_fixed_gain_db(-inf);
      agc->set_lookahead_ms(inf);
      find_stage<Bpf>(rx.chain())->set_filter_size(0);
      find_stage<RxEq>(rx.chain())->set_gains(inf, nan, -inf);

      for (std::size_t len : {0u, 1u, 1000u, 4096u}) {
        std::vector<Sample> block(len);
        for (std::size_t i = 0; i < len; ++i) {
          const double bad[] = {nan, inf, -inf, 1e300, -1e300, g(rng)};
          block[i] = Sample(bad[i % 6], bad[(i + 3) % 6]);
        }
        rx.process(block);
      }
      std::vector<Sample> clean(4096);
      for (auto& x : clean) x = Sample(0.1 * g(rng), 0.1 * g(rng));
      const std::size_t out = rx.process(clean);
      for (std::size_t i = 0; i < out; ++i) {
        ASSERT_TRUE(std::isfinite(clean[i].real()) && std::isfinite(clean[i].imag())) << i;
      }
      ASSERT_TRUE(std::isfinite(rx.rx_level_db()));
      ASSERT_TRUE(std::isfinite(rx.agc_gain_db()));
    }
  }
}

}  // namespace
}  // namespace corvat::dsp::rx_dsp_test
