// The transmit backend: what each profile builds, the keyed and constant carriers through
// the backend's setters, and where each transmit setting lands.
#include <cmath>

#include <gtest/gtest.h>

#include "backend_signals.hpp"
#include "corvat/base/log.hpp"
#include "corvat/dsp/rx_front.hpp"
#include "corvat/dsp/stft_compressor.hpp"
#include "corvat/dsp/tx_envelope.hpp"
#include "corvat/dsp/tx_level.hpp"
#include "corvat/radio/backend.hpp"

namespace corvat::radio::backend_tx_test {
namespace {

namespace profile = radio_messages::dsp_profile;
using dsp::find_stage;
using Kind = TxBackend::Kind;

// A real-valued sine at the 48 kHz sample rate with Q left at zero. Each call starts again at
// phase 0, so blocks made one after another do not join smoothly: 1024 samples of 700 Hz hold
// 14.93 cycles, and the next block jumps back to the start of a cycle.
std::vector<IqSample> mic(std::size_t n, double amplitude, double hz = 700.0) {
  std::vector<IqSample> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = {amplitude * std::sin(2.0 * std::numbers::pi * hz * k / 48000.0), 0.0};
  return v;
}

// With a value of 0 this stands for a silent microphone, so whatever a CW or TUNE test then finds
// in the block was made by the chain itself.
std::vector<IqSample> constant(std::size_t n, double value) { return std::vector<IqSample>(n, IqSample{value, 0.0}); }

TEST(TxBackend, ProfilesBuildTheirChainsAndMeters) {
  struct Case {
    DspProfile profile;
    Kind kind;
    // The floor of both meters, in spite of the name: the output level is compared with it too.
    double idle_mic_db;
  };
  const Case cases[] = {
      {profile::Full{}, Kind::Full, -400.0},
      {profile::LiteF32{63}, Kind::LiteF32, -200.0},
      {profile::LiteQ15{63}, Kind::LiteQ15, -200.0},
      {profile::LiteUsdx{}, Kind::LiteUsdx, -400.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile.name());
    TxBackend tx(c.profile, Mode::USB, 1024);
    EXPECT_EQ(tx.kind(), c.kind);
    // Read before any block has been processed, so these are starting values and can be compared
    // exactly.
    EXPECT_EQ(tx.mic_level_db(), c.idle_mic_db);
    EXPECT_EQ(tx.out_level_db(), c.idle_mic_db);
    EXPECT_FALSE(tx.cw_keying_active());
  }
}

TEST(TxBackend, FullChainIsSilentUntilItsStateAndScalesByTheDrive) {
  TxBackend tx(profile::Full{}, Mode::USB, 1024);
  auto block = mic(1024, 0.5);
  tx.process(block);
  // Exactly zero, not merely small: without a transmit state nothing of the microphone may leak
  // through.
  EXPECT_EQ(test::rms(block), 0.0);
  EXPECT_EQ(tx.full()->frequency_hz, 7100000u);

  radio_messages::TxState s;
  s.frequency = 14200000;
  s.drive = 255;
  s.filter_low = 100;
  s.filter_high = 2900;
  s.alc_enabled = true;
  // Built and fed exactly like `tx`, so that the drive is the one difference between the two. The
  // half drive is set after the state because the state brings a drive of its own (255 here) and
  // would replace it.
  TxBackend half(profile::Full{}, Mode::USB, 1024);
  tx.apply_tx_state(s, 2048, 600);
  half.apply_tx_state(s, 2048, 600);
  half.set_drive(0.5);
  EXPECT_EQ(tx.full()->frequency_hz, 14200000u);
  EXPECT_TRUE(tx.full()->active);
  for (int b = 0; b < 4; ++b) {
    auto a = mic(1024, 0.3);
    auto h = mic(1024, 0.3);
    tx.process(a);
    half.process(h);
    for (std::size_t k = 0; k < a.size(); ++k) {
      ASSERT_NEAR(h[k].real(), a[k].real() * 0.5, 1e-12);
      ASSERT_NEAR(h[k].imag(), a[k].imag() * 0.5, 1e-12);
    }
  }
  // A sine of amplitude 0.3 peaks at about -10.5 dB and has an RMS of about -13.5 dB, so the bound
  // holds for either way of measuring.
  EXPECT_GT(tx.mic_level_db(), -20.0);

  // No drive: silence once the output limiter's look-ahead has drained.
  s.drive = 0;
  tx.apply_tx_state(s, 2048, 600);
  for (int b = 0; b < 2; ++b) {
    auto quiet = mic(1024, 0.3);
    tx.process(quiet);
    if (b == 1) {
      EXPECT_EQ(test::rms(quiet), 0.0);
    }
  }
}

TEST(TxBackend, FloatCwEnvelopeFollowsTheRiseTime) {
  struct Case {
    double rise_ms;
    // Envelope change per sample, 1 / (48 samples per ms x bounded rise time): 8 ms gives 384
    // samples, 0.5 ms is raised to 1 ms and gives 48, 20 ms is cut to 15 ms and gives 720.
    double step;
  };
  // Rise times are bounded to 1..15 ms.
  const Case cases[] = {{8, 1.0 / 384}, {0.5, 1.0 / 48}, {20, 1.0 / 720}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rise_ms);
    TxBackend tx(profile::LiteF32{63}, Mode::CWU, 64);
    tx.set_cw_rise_time_ms(c.rise_ms);
    tx.set_cw_key(true);
    EXPECT_TRUE(tx.cw_keying_active());
    auto block = mic(64, 0.5);  // the microphone plays no part in CW
    tx.process(block);
    // The first sample already carries one step, hence k + 1. Forty samples stay on the slope in
    // every case: the fastest has reached 40/48, about 0.83.
    for (std::size_t k = 0; k < 40; ++k) {
      ASSERT_NEAR(block[k].real(), std::min(1.0, (k + 1) * c.step), 1e-5) << k;
      ASSERT_EQ(block[k].imag(), 0.0);
    }
    // Key up: down by the same step, and keying stays active until the edge is done.
    for (int b = 0; b < 20; ++b) {
      auto more = constant(64, 0);
      tx.process(more);
    }
    // By now 64 + 20 x 64 = 1344 samples have been keyed, more than the longest rise of 720, so
    // the fall starts from a full envelope in each case.
    tx.set_cw_key(false);
    EXPECT_TRUE(tx.cw_keying_active());
    auto down = constant(64, 0);
    tx.process(down);
    EXPECT_NEAR(down[0].real(), 1.0 - c.step, 1e-5);
    // Again 1344 samples in all with the first block after key-up, enough for the slowest fall to
    // finish before keying is checked.
    for (int b = 0; b < 20; ++b) {
      auto more = constant(64, 0);
      tx.process(more);
    }
    EXPECT_FALSE(tx.cw_keying_active());
  }
}

TEST(TxBackend, FixedPointCwStepFollowsTheRiseTimeAndOnlyCwModesKey) {
  struct Case {
    double rise_ms;
    // The envelope step as a Q15 integer, rounded down: 32768 / 384 = 85.3 gives 85, 32768 / 48 =
    // 682.7 gives 682, 32768 / 720 = 45.5 gives 45. A rise of 0.2 ms is bounded to 1 ms and so
    // shares the 682.
    double first;
  };
  const Case cases[] = {{8, 85}, {1, 682}, {15, 45}, {0.2, 682}};
  for (const Case& c : cases) {
    TxBackend tx(profile::LiteQ15{63}, Mode::CWL, 64);
    tx.set_cw_rise_time_ms(c.rise_ms);
    tx.set_cw_key(true);
    auto block = constant(64, 0);
    tx.process(block);
    // Multiplying by 32768 brings the sample back to its Q15 integer. A power of two does this
    // without rounding, so an exact comparison works.
    EXPECT_EQ(block[0].real() * 32768, c.first) << c.rise_ms;
    EXPECT_EQ(block[1].real() * 32768, 2 * c.first) << c.rise_ms;
  }
  // Keyed in a voice mode the fixed-point chain ignores the key; a mode change releases it.
  TxBackend tx(profile::LiteQ15{63}, Mode::USB, 64);
  tx.set_cw_key(true);
  EXPECT_FALSE(tx.cw_keying_active());
  tx.set_mode(Mode::CWU);
  auto block = constant(64, 0);
  tx.process(block);
  // The last sample is the one to read: had the key pressed in USB been remembered, the envelope
  // would have climbed highest here.
  EXPECT_EQ(block[63].real(), 0.0);
  tx.set_cw_key(true);
  // Going from one CW mode to the other releases the key as well, and at once: no block is
  // processed before the check, so there is no falling edge to wait for.
  tx.set_mode(Mode::CWL);
  EXPECT_FALSE(tx.cw_keying_active());
}

TEST(TxBackend, TuneCarrierIsCappedByTheLimiterAndScaledByTheDrive) {
  TxBackend f32(profile::LiteF32{63}, Mode::TUNE, 256);
  auto a = constant(256, 0);
  f32.process(a);
  EXPECT_FLOAT_EQ(a[0].real(), 0.891f);
  EXPECT_EQ(a[0].imag(), 0.0);

  TxBackend q15(profile::LiteQ15{63}, Mode::TUNE, 256);
  auto b = constant(256, 0);
  q15.process(b);
  // The same 0.891 as the float chain, in Q15: 0.891 x 32767 = 29195.4, kept as 29195.
  EXPECT_EQ(b[0].real() * 32768, 29195);
  // Full drive is 0.999 in Q15: once set, every sample is scaled by 32735.
  q15.set_drive(1.0);
  TxBackend driven(profile::LiteQ15{63}, Mode::TUNE, 256);
  driven.set_drive(1.0);
  auto c = constant(256, 0);
  driven.process(c);
  // Adding 16384, half of 2^15, makes the shift round to nearest: 29195 x 32735 / 32768 is about
  // 29165.6 and comes out as 29166, where a bare shift would give 29165.
  EXPECT_EQ(c[0].real() * 32768, (29195 * 32735 + 16384) >> 15);

  TxBackend usdx(profile::LiteUsdx{}, Mode::USB, 256);
  usdx.set_drive(0.0);
  auto d = mic(256, 0.5);
  usdx.process(d);
  EXPECT_EQ(test::rms(d), 0.0);
}

TEST(TxBackend, LiteOutputNeverLeavesAboveFullScale) {
  // The minimal sideband generator has no limiter, and the lite chains none with their
  // ALC off: full-scale speech must still not drive the converter past full scale.
  for (const DspProfile& p : {DspProfile{profile::LiteUsdx{}}, DspProfile{profile::LiteF32{63}}}) {
    SCOPED_TRACE(p.name());
    TxBackend tx(p, Mode::USB, 1024);
    tx.set_alc_enabled(false);
    tx.set_compressor_enabled(true);
    double peak = 0.0;
    for (int b = 0; b < 8; ++b) {
      // A new pitch for each block, from 400 to 2500 Hz, so the bound is tried across the speech
      // band and over the jumps between blocks.
      auto block = mic(1024, 1.0, 400.0 + 300.0 * b);
      tx.process(block);
      for (const IqSample& x : block) peak = std::max(peak, std::abs(x));
    }
    EXPECT_LE(peak, 1.0 + 1e-12);
    // Guards the check above against passing on an output that is merely quiet.
    EXPECT_GT(peak, 0.9);
  }
}

TEST(TxBackend, LiteSpectralCompressorFallsBackWithOneWarning) {
  radio_messages::TxState s;
  s.drive = 255;
  s.filter_low = 100;
  s.filter_high = 2900;
  s.compressor_enabled = true;
  s.compressor_mode = radio_messages::CompressorMode::Spectral;
  // Capturing starts before the backends are built, so a warning given during construction would
  // be counted too.
  base::log::Capture capture("warn");
  TxBackend a(profile::LiteQ15{63}, Mode::USB, 1024);
  TxBackend b(profile::LiteF32{63}, Mode::USB, 1024);
  a.apply_tx_state(s, 2048, 600);
  b.apply_tx_state(s, 2048, 600);
  // A third request, repeated on the same backend: neither a second profile nor a second state may
  // add another line.
  a.apply_tx_state(s, 2048, 600);
  // The flag is process-wide: another test in this process may have had the one line.
  EXPECT_LE(capture.count("Lite DSP backend: spectral compressor is not available; falling back to the "
                          "time-domain compressor."),
            1u);
  // Whatever was captured must be this warning, which holds for zero lines as well as for one.
  EXPECT_EQ(capture.messages().size(), capture.count("spectral compressor is not available"));

  // The time-domain compressor runs instead; fed full scale it settles where its rounded
  // step becomes 0.
  for (int blk = 0; blk < 10; ++blk) {
    auto x = constant(1024, 1.0);
    a.process(x);
  }
  // An exact integer that depends on how the gain is rounded at each step, so a change to that
  // arithmetic can move it even when the compressor sounds the same.
  EXPECT_EQ(a.lite_q15()->compressor_gain(), 21613);
}

TEST(TxBackend, FullSettersReachTheirStages) {
  TxBackend tx(profile::Full{}, Mode::USB, 1024);
  dsp::TxDsp& full = *tx.full();

  // A lower-sideband pass band is given as negative frequencies. The filter stage keeps the
  // magnitudes in rising order: -2800..-200 becomes 200..2800.
  tx.set_tx_filter(-2800, -200);
  EXPECT_EQ(find_stage<dsp::Bpf>(full.chain())->low_hz(), 200);
  EXPECT_EQ(find_stage<dsp::Bpf>(full.chain())->high_hz(), 2800);

  tx.set_vox_hang_ms(500);
  EXPECT_EQ(find_stage<dsp::Vox>(full.chain())->hang_samples(), 24000u);
  // The hang is counted in unsigned samples (500 ms x 48 = 24000), so a negative time has to end
  // at 0 rather than wrap to a huge count.
  tx.set_vox_hang_ms(-5);
  EXPECT_EQ(find_stage<dsp::Vox>(full.chain())->hang_samples(), 0u);

  // A disabled leveler still takes its target and ceiling.
  tx.set_leveler(false, -20, 6);
  const auto* lev = find_stage<dsp::Leveler>(full.chain());
  EXPECT_FALSE(lev->enabled());
  // Levels in dB become amplitude factors: 10^(-20/20) = 0.1 for the target, and 10^(6/20), about
  // 1.995, for the ceiling.
  EXPECT_DOUBLE_EQ(lev->target(), 0.1);
  EXPECT_DOUBLE_EQ(lev->max_gain(), std::pow(10.0, 6.0 / 20.0));

  radio_messages::SpectralCompressorSettings sc;
  sc.anchor_count = 10;  // only 8 are used
  const float freqs[] = {3000, 500, 1000, 800, 900, 700, 600, 400, 100, 200};
  // Only the first eight frequencies are copied in, out of order on purpose: the stage must hand
  // them back sorted, 400 up to 3000, without the 100 and 200 at the end of the list.
  for (std::size_t i = 0; i < 8; ++i) sc.anchors[i] = {freqs[i], -static_cast<float>(i), 0};
  sc.eq_enabled = true;
  tx.set_spectral_compressor(sc);
  const auto* stft = find_stage<dsp::StftCompressor>(full.chain());
  ASSERT_EQ(stft->anchors().size(), 8u);
  const double sorted[] = {400, 500, 600, 700, 800, 900, 1000, 3000};
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(stft->anchors()[i].frequency_hz, sorted[i]);
  EXPECT_TRUE(stft->eq_enabled());

  radio_messages::TxState s;
  s.compressor_enabled = true;
  s.compressor_mode = radio_messages::CompressorMode::Spectral;
  s.compressor_threshold_db = -20;
  s.compressor_ratio = 4;
  s.cw_rise_time_ms = 5;
  s.cessb_enabled = true;
  s.vox_enabled = true;
  s.vox_threshold = 0.1;
  tx.apply_tx_state(s, 2048, 700);
  EXPECT_TRUE(find_stage<dsp::StftCompressor>(full.chain())->enabled());
  EXPECT_FALSE(find_stage<dsp::Compressor>(full.chain())->enabled());
  // The time-domain compressor takes its ratio even while the spectral one is chosen, so switching
  // modes later finds it set up.
  EXPECT_EQ(find_stage<dsp::Compressor>(full.chain())->ratio(), 4.0);
  EXPECT_TRUE(find_stage<dsp::Cessb>(full.chain())->enabled());
  EXPECT_DOUBLE_EQ(find_stage<dsp::Vox>(full.chain())->threshold(), 0.1);
  EXPECT_EQ(find_stage<dsp::Bpf>(full.chain())->ntaps(), 2048u);
  EXPECT_EQ(full.cw_pitch_hz, 700);
  EXPECT_EQ(full.cw_rise_ms, 5);

  // Nothing but the mode changes here; the enable must move from one compressor to the other and
  // never be on in both.
  s.compressor_mode = radio_messages::CompressorMode::Legacy;
  tx.apply_tx_state(s, 2048, 700);
  EXPECT_FALSE(find_stage<dsp::StftCompressor>(full.chain())->enabled());
  EXPECT_TRUE(find_stage<dsp::Compressor>(full.chain())->enabled());

  // The rise time and pitch survive a mode change; CW keys the modulator.
  tx.set_mode(Mode::CWL);
  // The stage is looked up through `tx` again, not through the `full` reference taken before the
  // mode change. 5 ms is held as 0.005 s.
  EXPECT_EQ(find_stage<dsp::Modulator>(tx.full()->chain())->rise_s(), 0.005);
  tx.set_cw_key(true);
  EXPECT_TRUE(tx.cw_key_down());
  auto block = constant(1024, 0);
  tx.process(block);
  // One block is 1024 samples, over four times the 240 samples of a 5 ms rise, so the envelope has
  // had time to reach the top.
  EXPECT_GT(tx.cw_envelope(), 0.99);
  EXPECT_TRUE(tx.cw_keying_active());
}

}  // namespace
}  // namespace corvat::radio::backend_tx_test
