// The receive backend: which chain a profile builds at which rate, what a block returns,
// and where each receiver setting lands.
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "backend_signals.hpp"
#include "corvat/base/log.hpp"
#include "corvat/dsp-lite/rx.hpp"
#include "corvat/dsp/agc.hpp"
#include "corvat/dsp/demodulator.hpp"
#include "corvat/dsp/nr_block.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/dsp/rx_audio.hpp"
#include "corvat/dsp/rx_front.hpp"
#include "corvat/radio/backend.hpp"
#include "corvat/testing/signal_analysis.hpp"

namespace corvat::radio::backend_rx_test {
namespace {

namespace profile = radio_messages::dsp_profile;
using dsp::find_stage;
using Kind = RxBackend::Kind;

TEST(RxBackend, FullChainRateAndDownConverterFollowTheInputRate) {
  struct Case {
    Mode mode;
    std::uint32_t input_rate;
    Mode effective;
    std::uint32_t chain_rate;
    std::uint64_t ddc_factor;  // 0: none
    std::size_t input_block_len;
  };
  const Case cases[] = {
      {Mode::WFM, 96000, Mode::FM, 48000, 2, 2048},       // too slow for stereo: narrow FM
      {Mode::WFM, 192000, Mode::WFM, 192000, 0, 4096},    // the demodulator decimates by 4
      {Mode::WFM, 384000, Mode::WFM, 192000, 2, 8192},
      {Mode::USB, 48000, Mode::USB, 48000, 0, 1024},
      {Mode::USB, 72000, Mode::USB, 36000, 2, 2048},      // 1.5 rounds to 2
      {Mode::USB, 250000, Mode::USB, 50000, 5, 5120},     // the factor's rate, not 48000
      {Mode::CWU, 0, Mode::CWU, 0, 0, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.input_rate << " Hz, mode " << static_cast<int>(c.mode));
    RxBackend rx(profile::Full{}, c.mode, c.input_rate, 1024);
    ASSERT_EQ(rx.kind(), Kind::Full);
    dsp::RxDsp& full = *rx.full();
    EXPECT_EQ(full.effective_mode(), c.effective);
    EXPECT_EQ(full.chain_rate(), c.chain_rate);
    EXPECT_EQ(full.ddc() ? full.ddc()->factor() : 0, c.ddc_factor);
    EXPECT_EQ(rx.input_block_len(), c.input_block_len);
    EXPECT_EQ(full.frequency_hz, 7100000u);
    EXPECT_EQ(rx.rx_level_db(), -200.0);
  }
  // The AGC takes the CW timing in the CW modes only.
  RxBackend cw(profile::Full{}, Mode::CWL, 48000, 1024);
  EXPECT_TRUE(find_stage<dsp::Agc>(cw.full()->chain())->cw());
  RxBackend voice(profile::Full{}, Mode::LSB, 48000, 1024);
  EXPECT_FALSE(find_stage<dsp::Agc>(voice.full()->chain())->cw());
}

TEST(RxBackend, LiteProfilesDecimateToTheirRateAndKeepTheirTaps) {
  struct Case {
    DspProfile profile;
    std::uint32_t input_rate;
    Kind kind;
    std::size_t factor;  // 0: no input decimator
    std::size_t taps;
  };
  const Case cases[] = {
      {profile::LiteF32{31}, 96000, Kind::LiteF32, 2, 31},
      {profile::LiteF32{31}, 48000, Kind::LiteF32, 0, 31},
      {profile::LiteF32{31}, 60000, Kind::LiteF32, 0, 31},  // 1.25 rounds to 1
      {profile::LiteQ15{127}, 384000, Kind::LiteQ15, 8, 127},
      {profile::LiteQ15{127}, 72000, Kind::LiteQ15, 2, 127},
      {profile::LiteUsdx{}, 192000, Kind::LiteF32, 4, 63},  // the float chain, 63 taps
      {profile::LiteF32{0}, 48000, Kind::LiteF32, 0, 1},    // at least one tap
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.profile.name() << " at " << c.input_rate);
    RxBackend rx(c.profile, Mode::USB, c.input_rate, 1024);
    EXPECT_EQ(rx.kind(), c.kind);
    EXPECT_EQ(rx.input_decimator() ? rx.input_decimator()->factor() : 0, c.factor);
    EXPECT_EQ(rx.lite_filter_taps(), c.taps);
    EXPECT_EQ(rx.input_block_len(), 1024 * std::max<std::size_t>(c.factor, 1));
    EXPECT_EQ(rx.full(), nullptr);
    EXPECT_EQ(rx.rx_level_db(), -200.0);
  }
}

TEST(RxBackend, InputDecimatorYieldsOneSampleInFactorAcrossBlocks) {
  auto dec = InputDecimator::create(192000);
  ASSERT_TRUE(dec);
  EXPECT_EQ(dec->factor(), 4u);
  // Blocks that are not multiples of the factor: the phase carries over.
  std::size_t total = 0;
  for (std::size_t len : {3, 7, 1, 5}) {
    std::vector<std::complex<float>> block(len, {0.5f, -0.5f});
    total += dec->decimate(block);
  }
  EXPECT_EQ(total, 4u);
  // A rate no radio has: the block length still matches what the decimator yields.
  auto huge = InputDecimator::create(4000000000u);
  ASSERT_TRUE(huge);
  std::vector<std::complex<float>> many(huge->factor() * 3, {0.1f, 0.1f});
  EXPECT_EQ(huge->decimate(many), 3u);
  EXPECT_FALSE(InputDecimator::create(0));
  EXPECT_FALSE(InputDecimator::create(48000));
}

TEST(RxBackend, ModeChangeRestoresTheModesPassBand) {
  RxBackend rx(profile::Full{}, Mode::USB, 48000, 1024);
  rx.set_filter(300, 2000);
  auto* bpf = find_stage<dsp::Bpf>(rx.full()->chain());
  EXPECT_EQ(bpf->low_hz(), 300);
  EXPECT_EQ(rx.full()->filter_high_hz, 2000);

  rx.set_mode(Mode::LSB);
  EXPECT_EQ(rx.full()->filter_low_hz, -2850);
  EXPECT_EQ(rx.full()->filter_high_hz, -150);
  bpf = find_stage<dsp::Bpf>(rx.full()->chain());
  EXPECT_EQ(bpf->low_hz(), -2850);
  EXPECT_EQ(bpf->high_hz(), -150);

  // The WFM fallback is decided again from the stored rate.
  rx.set_mode(Mode::WFM);
  EXPECT_EQ(rx.full()->effective_mode(), Mode::FM);
  EXPECT_EQ(rx.full()->filter_low_hz, -8000);
}

TEST(RxBackend, FullBlockLengths) {
  // Disabled: silence, one frame per factor, and no level.
  RxBackend off(profile::Full{}, Mode::USB, 192000, 1024);
  off.full()->enabled = false;
  auto block = test::tone(1000, 192000, 10);
  EXPECT_EQ(off.process(block), 2u);
  EXPECT_EQ(block[0], IqSample{});
  EXPECT_EQ(block[1], IqSample{});
  EXPECT_EQ(off.rx_level_db(), -200.0);

  RxBackend wfm(profile::Full{}, Mode::WFM, 192000, 1024);
  auto iq = test::tone(10000, 192000, 4096);
  EXPECT_EQ(wfm.process(iq), 1024u);
  EXPECT_GT(wfm.rx_level_db(), -200.0);
}

TEST(RxBackend, FullAudioNeverLeavesAboveFullScale) {
  // Without look-ahead the AGC's 50 ms attack lets a converter-full-scale impulse after
  // weak noise through at up to 80 dB of gain.
  RxBackend rx(profile::Full{}, Mode::USB, 48000, 1024);
  radio_messages::RxState s;
  s.filter_low = 150;
  s.filter_high = 2850;
  s.agc_mode = AgcMode::Fast;
  s.agc_decay_ms = 50;
  s.agc_lookahead_ms = 0;
  rx.apply_rx_state(s, 2048);
  double peak = 0.0;
  for (std::size_t b = 0; b < 20; ++b) {
    std::vector<IqSample> iq(1024);
    for (std::size_t k = 0; k < iq.size(); ++k) {
      const double t = static_cast<double>(b * 1024 + k);
      iq[k] = {1e-5 * std::sin(0.37 * t), 1e-5 * std::cos(1.1 * t)};
    }
    if (b % 5 == 4) iq[100] = {0.7, 0.7};
    const std::size_t n = rx.process(iq);
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_TRUE(std::isfinite(iq[k].real()));
      peak = std::max(peak, std::abs(iq[k].real()));
    }
  }
  EXPECT_LE(peak, 1.0);
  EXPECT_GT(peak, 0.5);  // the impulse did come through
}

TEST(RxBackend, LiteBlocksReturnOneFramePer48kSample) {
  for (const DspProfile& p : {DspProfile{profile::LiteF32{63}}, DspProfile{profile::LiteQ15{63}}}) {
    SCOPED_TRACE(p.name());
    RxBackend rx(p, Mode::USB, 96000, 1024);
    std::vector<IqSample> empty;
    EXPECT_EQ(rx.process(empty), 0u);
    // One 48 kHz sample may not reach the 24 kHz chain: a silent frame.
    auto one = test::tone(1000, 96000, 2);
    EXPECT_EQ(rx.process(one), 1u);
    EXPECT_EQ(one[0], IqSample{});

    std::size_t start = 2;
    for (int b = 0; b < 10; ++b) {
      auto iq = test::tone(1000, 96000, 2048, start);
      start += iq.size();
      ASSERT_EQ(rx.process(iq), 1024u);
      // Pan centred, volume 1: both channels carry the audio at cos 45 degrees.
      for (std::size_t k = 0; k < 1024; ++k) ASSERT_FLOAT_EQ(iq[k].real(), iq[k].imag());
      if (b == 9) {
        EXPECT_NEAR(test::pitch_hz(std::span(iq).first(1024), 48000), 1000, 15);
      }
    }
    EXPECT_GT(rx.rx_level_db(), -40.0);
  }
}

TEST(RxBackend, NoiseReductionParametersAreBoundedAndDerived) {
  RxBackend rx(profile::Full{}, Mode::USB, 48000, 1024);
  struct Case {
    double reduction;
    double stored;
    double floor_db;
  };
  const Case cases[] = {{0, 0, -1}, {4, 4, -24}, {2, 2, -15}, {20, 10, -24}, {-3, 0, -1}, {0.1, 0.1, -1}};
  for (const Case& c : cases) {
    rx.set_nr_reduction(c.reduction);
    EXPECT_EQ(rx.nr_settings()->reduction, c.stored) << c.reduction;
    EXPECT_EQ(rx.nr_settings()->floor_db, c.floor_db) << c.reduction;
  }
  rx.set_nr_reduction(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(rx.nr_settings()->reduction, 0.1);

  rx.set_nr_strength(2.0f);
  EXPECT_EQ(rx.nr_settings()->factor_a, 4.0);
  EXPECT_EQ(rx.nr_settings()->factor_b, 2.0);
  EXPECT_EQ(rx.nr_settings()->level, 2);
  rx.set_nr_strength(0.0f);  // factors from 0.05, level 0
  EXPECT_DOUBLE_EQ(rx.nr_settings()->factor_a, 1.075);
  EXPECT_EQ(rx.nr_settings()->level, 0);
  rx.set_nr_strength(1.0f);
  EXPECT_EQ(rx.nr_settings()->level, 1);

  rx.set_nr_release_ms(5.0f);  // raised to 20 ms
  EXPECT_EQ(rx.nr_settings()->release_s, 0.02);
  EXPECT_DOUBLE_EQ(rx.nr_settings()->release_coef, std::exp(-512.0 / 48000.0 / 0.02));
  rx.set_nr_threshold_db(30.0f);
  EXPECT_EQ(rx.nr_settings()->threshold_db, 20.0);
  rx.set_nr_knee_db(0.0f);
  EXPECT_EQ(rx.nr_settings()->knee_db, 0.5);

  rx.set_nr_mode(NrMode::Nr2);
  EXPECT_EQ(find_stage<dsp::NrBlock>(rx.full()->chain())->mode(), NrMode::Nr2);
  // A mode change keeps the chain's noise reduction running, with its settings.
  rx.set_mode(Mode::LSB);
  EXPECT_EQ(find_stage<dsp::NrBlock>(rx.full()->chain())->mode(), NrMode::Nr2);
  EXPECT_EQ(rx.nr_settings()->threshold_db, 20.0);
}

// The settings reach the chain's noise reduction: what a listener hears changes with them.
// The expander lowers the bands without the tone to a floor the reduction sets.
TEST(RxBackend, StrongerNoiseReductionLowersTheNoiseFloor) {
  const auto noise_floor_db = [](NrMode mode, double reduction) {
    RxBackend rx(profile::Full{}, Mode::USB, 48000, 1024);
    rx.set_agc_mode(radio_messages::AgcMode::Fixed);
    rx.set_nr_mode(mode);
    rx.set_nr_strength(3.0f);
    rx.set_nr_threshold_db(20.0f);
    rx.set_nr_reduction(reduction);
    auto iq = testing::complex_tone<double>(3 * 48'000, 1000.0, 0.05);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.02);
    for (auto& x : iq) x += IqSample{noise(rng), noise(rng)};
    std::vector<IqSample> audio;
    for (std::size_t at = 0; at + 1024 <= iq.size(); at += 1024) {
      std::vector<IqSample> block(iq.begin() + static_cast<std::ptrdiff_t>(at),
                                  iq.begin() + static_cast<std::ptrdiff_t>(at + 1024));
      const std::size_t n = rx.process(block);
      for (std::size_t k = 0; k < n; ++k) audio.emplace_back(block[k].real(), 0.0);
    }
    // The last two seconds, once the estimate has settled; a band the tone is not in.
    const auto settled = std::span<const IqSample>(audio).last(2 * 48'000);
    return testing::band_level_db(settled, 48'000, 1800.0, 2500.0);
  };
  // A steep expander (strength 3, threshold 20 dB): the floor is what limits it. Spectral
  // subtraction learns the noise behind the chain's silent first blocks.
  for (const NrMode mode : {NrMode::MultibandExpander, NrMode::Nr1}) {
    SCOPED_TRACE(fmt::format("{}", mode));
    EXPECT_LT(noise_floor_db(mode, 8.0), noise_floor_db(mode, 0.5) - 3.0);
  }
}

TEST(RxBackend, LiteChainsReportWhatTheyLackAtTraceLevelOnly) {
  for (const DspProfile& p : {DspProfile{profile::LiteF32{63}}, DspProfile{profile::LiteQ15{63}}}) {
    RxBackend rx(p, Mode::USB, 48000, 1024);
    base::log::Capture capture;
    rx.set_nr_mode(NrMode::Nr1);
    rx.set_nr_reduction(3);
    rx.set_nr_strength(1);
    rx.set_nr_release_ms(100);
    rx.set_nr_threshold_db(5);
    rx.set_nr_knee_db(5);
    rx.set_superhet_enabled(true);
    rx.set_cw_pitch(700);
    rx.set_filter_size(4096);
    const std::vector<std::string> expected = {
        "Lite backend: NR not supported",           "Lite backend: NR not supported",
        "Lite backend: NR strength not supported",  "Lite backend: NR release not supported",
        "Lite backend: NR threshold not supported", "Lite backend: NR knee not supported",
        "Lite backend: superhet emulator not supported", "Lite backend: CW pitch not supported",
        "Lite backend: set_filter_size not supported"};
    EXPECT_EQ(capture.messages(), expected);
    for (const auto& r : capture.records()) {
      EXPECT_EQ(r.level, base::log::Level::trace);
      EXPECT_EQ(r.target, "corvat_radio::backend");
    }
  }
}

TEST(RxBackend, SquelchWithoutLevelStaysOpen) {
  RxBackend rx(profile::Full{}, Mode::FM, 48000, 1024);
  auto* sq = find_stage<dsp::Squelch>(rx.full()->chain());
  rx.set_squelch(true, 0.0);
  EXPECT_TRUE(sq->enabled());
  EXPECT_FALSE(sq->active());
  EXPECT_TRUE(sq->is_open());
  EXPECT_EQ(sq->gain(), 1.0);
  rx.set_squelch(true, 7.0);  // clamped
  EXPECT_EQ(sq->level(), 1.0);
  EXPECT_EQ(rx.full()->squelch_level, 1.0);
  EXPECT_TRUE(sq->active());
  // The stored settings survive a rebuild.
  rx.set_mode(Mode::AM);
  EXPECT_TRUE(find_stage<dsp::Squelch>(rx.full()->chain())->active());
}

TEST(RxBackend, FullSettersReachTheirStages) {
  RxBackend rx(profile::Full{}, Mode::CWL, 48000, 1024);
  radio_messages::RxState s;
  s.frequency = 14074000;
  s.filter_low = -300;
  s.filter_high = 300;
  s.cw_pitch = 700;
  s.agc_mode = AgcMode::Fast;
  s.agc_lookahead_ms = 500;  // at most 250 ms
  s.nb_enabled = true;
  s.nb_threshold = 3.0;
  s.nr_mode = NrMode::Nr1;
  s.nr_reduction = 2;
  s.anf_enabled = true;
  s.superhet_enabled = true;
  s.superhet_strength = 4.0f;
  s.fm_deemphasis = Deemphasis::Us75;
  s.squelch_enabled = true;
  s.squelch_level = 0.5;
  rx.apply_rx_state(s, 4096);

  dsp::RxDsp& full = *rx.full();
  auto& chain = full.chain();
  EXPECT_EQ(full.frequency_hz, 14074000u);
  EXPECT_EQ(find_stage<dsp::Bpf>(chain)->low_hz(), -300);
  EXPECT_EQ(find_stage<dsp::Bpf>(chain)->ntaps(), 4096u);
  EXPECT_EQ(find_stage<dsp::Demodulator>(chain)->bfo_hz(), -700);  // CWL beats below
  EXPECT_EQ(find_stage<dsp::Agc>(chain)->mode(), AgcMode::Fast);
  EXPECT_EQ(find_stage<dsp::Agc>(chain)->lookahead_s(), 0.25);
  EXPECT_TRUE(find_stage<dsp::NoiseBlanker>(chain)->enabled());
  EXPECT_EQ(find_stage<dsp::NoiseBlanker>(chain)->threshold(), 1.0);
  EXPECT_EQ(find_stage<dsp::NrBlock>(chain)->mode(), NrMode::Nr1);
  EXPECT_EQ(rx.nr_settings()->floor_db, -15.0);
  EXPECT_TRUE(find_stage<dsp::Anf>(chain)->enabled());
  EXPECT_TRUE(find_stage<dsp::SuperhetEmulator>(chain)->enabled());
  EXPECT_EQ(find_stage<dsp::SuperhetEmulator>(chain)->strength(), 1.0);
  EXPECT_EQ(full.fm_deemphasis, Deemphasis::Us75);
  EXPECT_TRUE(find_stage<dsp::Squelch>(chain)->active());

  // Switching the blanker off forgets it; the receiver state turns it off the same way.
  rx.set_nb_enabled(false);
  EXPECT_FALSE(find_stage<dsp::NoiseBlanker>(chain)->enabled());
}

TEST(RxBackend, LiteStateAppliesWithoutTheFullOnlySettings) {
  RxBackend rx(profile::LiteF32{63}, Mode::USB, 48000, 1024);
  radio_messages::RxState s;
  s.filter_low = 200;
  s.filter_high = 2400;
  s.agc_mode = AgcMode::Fixed;
  s.gain_db = 20;
  s.squelch_enabled = true;
  s.squelch_level = 1.0;  // -20 dB: shuts a weak tone after its hang
  base::log::Capture capture("warn");
  rx.apply_rx_state(s, 2048);
  EXPECT_TRUE(capture.messages().empty());

  std::size_t start = 0;
  double last_rms = 1.0;
  for (int b = 0; b < 12; ++b) {
    auto iq = test::tone(1000, 48000, 1024, start, 0.001);
    start += 1024;
    ASSERT_EQ(rx.process(iq), 1024u);
    last_rms = test::rms(iq);
  }
  EXPECT_FALSE(rx.lite_f32()->squelch_open());
  EXPECT_EQ(last_rms, 0.0);
}

}  // namespace
}  // namespace corvat::radio::backend_rx_test
