/*
 * Drives the transmit chains with microphone tones and checks the complex baseband that replaces
 * them. Microphone samples travel in the real part; run() overwrites the signal with the baseband,
 * and complex_amplitude() then tells the upper from the lower sideband. The typed tests ask the
 * same of LiteTx and LiteTxQ15, the plain ones pin exact Q15 figures, envelope timing and UsdxTx.
 * Stages are often switched off, the ALC above all, so that one stage can be measured alone.
 */
#include "corvat/dsp-lite/tx.hpp"
#include "corvat/dsp-lite/tx_q15.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/dsp-lite/rx.hpp"
#include "corvat/testing/signal_analysis.hpp"

namespace corvat::dsp_lite::tx_test {
namespace {

using namespace corvat::testing;
using Iq = std::vector<std::complex<float>>;
constexpr double two_pi = 2.0 * std::numbers::pi;

Iq mic_tone(std::size_t n, double hz, double amplitude) {
  Iq out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = {static_cast<float>(amplitude * std::sin(two_pi * hz * i / 48000.0)), 0.0f};
  return out;
}

// Works in place: the signal is replaced by the chain's output, so a test that still needs the
// input must copy it first.
template <class Chain>
void run(Chain& chain, Iq& signal, std::size_t block = 1024) {
  for (std::size_t at = 0; at < signal.size(); at += block) {
    chain.process(std::span(signal).subspan(at, std::min(block, signal.size() - at)));
  }
}

// Amplitude of the complex component at `hz` (negative for the lower sideband).
double complex_amplitude(std::span<const std::complex<float>> x, double hz) {
  // Correlates with one rotating phasor, so the sign of hz selects the sideband and a complex tone
  // of amplitude A gives A, with no factor 2. Over 9600 samples 1000 Hz makes exactly 200 turns,
  // so the opposite sideband adds nothing to the sum.
  std::complex<double> sum = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) sum += std::complex<double>(x[i]) * std::polar(1.0, -two_pi * hz * i / 48000.0);
  return std::abs(sum) / static_cast<double>(x.size());
}

// A view, not a copy: x must outlive it and hold at least n samples.
std::span<const std::complex<float>> last(const Iq& x, std::size_t n = 9600) { return std::span(x).last(n); }

// What both transmit chains must do alike.
template <class Chain>
class TxChain : public ::testing::Test {};
using Chains = ::testing::Types<LiteTx, LiteTxQ15>;
TYPED_TEST_SUITE(TxChain, Chains);

TYPED_TEST(TxChain, TuneIsAFullCarrierLimitedByTheAlc) {
  TypeParam tx(63);
  tx.set_mode(Mode::TUNE);
  tx.set_alc_enabled(false);
  Iq block(512);
  run(tx, block);
  // The input is silence, so the carrier comes from the mode alone. The tolerance of one Q15 step
  // is needed because 32767 / 32768 is the largest value there.
  for (auto s : block) ASSERT_NEAR(s.real(), 1.0f, 1.0f / 32768.0f);
  tx.set_alc_enabled(true);
  Iq again(512);
  run(tx, again);
  // Limited at once, then the release creeps up and is limited again.
  for (auto s : again) ASSERT_NEAR(std::abs(s), 0.891f, 1e-4f);
  // 127.5 is half of the full drive of 255. The result is half the limited level, 0.446, so the
  // drive acts after the ALC; ahead of it, a carrier of 0.5 would pass the limit of 0.891
  // untouched.
  tx.set_drive(127.5f);
  run(tx, again);
  EXPECT_NEAR(std::abs(again.back()), 0.891f * 0.5f, 2e-4f);
}

TEST(LiteTx, CwEnvelopeRampsOverTheRiseTime) {
  struct Case {
    float ms;
    std::size_t samples;  // to full carrier
  };
  // At 48 kHz 8 ms is 384 samples and 5 ms is 240. The other two rows show the limits: 0.5 ms is
  // raised to 1 ms, 48 samples, and 20 ms is cut to 15 ms, 720 samples.
  const Case cases[] = {{8.0f, 384}, {0.5f, 48}, {20.0f, 720}, {5.0f, 240}};
  for (const Case& c : cases) {
    LiteTx tx(63);
    tx.set_mode(Mode::CWU);
    // The 8 ms row leaves the setter out and so tests the default.
    if (c.ms != 8.0f) tx.set_cw_rise_time_ms(c.ms);
    tx.set_key(true);
    Iq block(c.samples + 10);
    run(tx, block);
    // The ramp must end exactly on time: the sample before the last of the ramp is still below
    // full carrier.
    EXPECT_LT(block[c.samples - 2].real(), 1.0f) << c.ms;
    EXPECT_NEAR(block[c.samples - 1].real(), 1.0f, 1e-4f) << c.ms;
    EXPECT_EQ(block.back(), std::complex<float>(1.0f, 0.0f)) << c.ms;  // CW bypasses the ALC
    tx.set_key(false);
    Iq off(c.samples + 10);
    run(tx, off);
    EXPECT_EQ(off.back(), std::complex<float>()) << c.ms;
  }
}

TYPED_TEST(TxChain, SidebandModesPutTheToneOnTheirSide) {
  for (Mode mode : {Mode::USB, Mode::LSB, Mode::DIGU}) {
    TypeParam tx(63);
    tx.set_mode(mode);
    Iq signal = mic_tone(48000, 1000, 0.3);
    run(tx, signal);
    const double sign = mode == Mode::LSB ? -1.0 : 1.0;
    // Both sidebands are measured here, before the receive chain below overwrites the signal.
    const double wanted = complex_amplitude(last(signal), sign * 1000);
    const double other = complex_amplitude(last(signal), -sign * 1000);
    EXPECT_NEAR(wanted, 0.3, 0.03) << radio_messages::to_string(mode);
    // -35 dB means that the unwanted side stays under 0.018 of the wanted one, about 0.005 here.
    EXPECT_LT(ratio_db(other / wanted), -35.0) << radio_messages::to_string(mode);

    // And the receive chain hears it as the same tone.
    LiteRx rx(127);
    rx.set_mode(mode);
    // The receiver runs with its AGC as constructed, so the pitch is compared and the level is
    // not.
    run(rx, signal);
    EXPECT_NEAR(dominant_frequency(real_parts(last(signal)), 200, 3000), 1000.0, 5.0);
  }
}

TYPED_TEST(TxChain, FmAndAmCarriers) {
  TypeParam fm(63);
  fm.set_mode(Mode::FM);
  fm.set_alc_enabled(false);
  Iq signal = mic_tone(48000, 1000, 0.5);
  run(fm, signal);
  for (auto s : last(signal)) ASSERT_NEAR(std::abs(s), 1.0f, 2e-3f);  // the Q15 table interpolates
  // Instantaneous frequency peaks at 0.5 x 5 kHz.
  double peak = 0.0;
  for (std::size_t i = signal.size() - 4800; i < signal.size(); ++i) {
    // The angle between neighbouring samples is the phase step, and times 48000 / (2 pi) it is a
    // frequency. A peak of 2500 Hz is 0.327 rad per sample, far from the half turn where the angle
    // would wrap.
    peak = std::max(peak, std::abs(std::arg(signal[i] * std::conj(signal[i - 1]))) * 48000.0 / two_pi);
  }
  EXPECT_NEAR(peak, 2500.0, 60.0);

  TypeParam am(63);
  am.set_mode(Mode::AM);
  am.set_alc_enabled(false);
  Iq quiet(4800);
  run(am, quiet);
  // With a silent microphone the AM carrier rests at half scale, which leaves room for full
  // modulation up to 1.0.
  EXPECT_NEAR(quiet.back().real(), 0.5f, 1.0f / 32768.0f);
  EXPECT_EQ(quiet.back().imag(), 0.0f);
}

TEST(LiteTx, CompressorAndLevelerRaiseQuietSpeech) {
  auto out_level = [](LiteTx& tx, double amplitude) {
    Iq s = mic_tone(48000, 1000, amplitude);
    run(tx, s);
    double peak = 0.0;
    for (auto v : last(s)) peak = std::max(peak, double(std::abs(v)));
    return peak;
  };
  LiteTx plain(63), comp(63), lev(63);
  for (LiteTx* tx : {&plain, &comp, &lev}) {
    tx->set_mode(Mode::USB);
    // The ALC would limit the raised levels and blur the comparison.
    tx->set_alc_enabled(false);
  }
  comp.set_compressor_enabled(true);
  lev.set_leveler(true, -18.0f, 12.0f);
  EXPECT_NEAR(out_level(plain, 0.05), 0.05, 0.005);
  // 0.14 / 0.05 is 8.9 dB, a little under the full 10 dB, which would give 0.158.
  EXPECT_GT(out_level(comp, 0.05), 0.14);   // +10 dB make-up below the threshold
  // Towards -18 dB of its (peak-leaning) envelope: about +9 dB for this tone.
  EXPECT_GT(out_level(lev, 0.05), 0.12);
  // The reported gain holds the reduction without the make-up: the output rose almost threefold,
  // yet this stays at 1 or below.
  EXPECT_LT(comp.compressor_gain(), 1.0f + 1e-6f);
  // A loud input is compressed 2:1 above the threshold.
  LiteTx loud(63);
  loud.set_mode(Mode::USB);
  loud.set_alc_enabled(false);
  loud.set_compressor_enabled(true);
  // Compares gains, not levels: output over input has to be smaller for the loud tone than for the
  // quiet one.
  EXPECT_LT(out_level(loud, 0.9) / 0.9, out_level(comp, 0.05) / 0.05);
}

TYPED_TEST(TxChain, VoxKeysOnSpeechAndDropsAfterItsHang) {
  TypeParam tx(63);
  tx.set_mode(Mode::USB);
  tx.set_vox_enabled(true);
  tx.set_vox_threshold_db(-30.0f);
  tx.set_vox_hang_ms(100.0f);
  // 0.01 is -40 dB, under the threshold of -30 dB, and 0.5 further down is -6 dB, well over it.
  Iq quiet = mic_tone(4800, 1000, 0.01);
  run(tx, quiet);
  EXPECT_FALSE(tx.vox_keyed());
  Iq loud = mic_tone(4800, 1000, 0.5);
  run(tx, loud);
  EXPECT_TRUE(tx.vox_keyed());
  // 2400 samples are 50 ms, half the hang; the second of silence after it outlasts hang and
  // envelope decay together.
  Iq silence(2400);
  run(tx, silence);
  EXPECT_TRUE(tx.vox_keyed());  // envelope decay plus hang
  Iq more(48000);
  run(tx, more);
  EXPECT_FALSE(tx.vox_keyed());
  EXPECT_GT(tx.mic_peak(), 0);
}

TYPED_TEST(TxChain, BadMicrophoneSamplesAndSettingsDoNotStick) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (Mode mode : {Mode::USB, Mode::FM, Mode::AM, Mode::CWU}) {
    TypeParam tx(std::uint64_t{1} << 40);
    tx.set_mode(mode);
    tx.set_filter(nan, inf);
    // Valid filter edges here and a valid drive further down follow the bad values, so the later
    // check for audible output has something to hear.
    tx.set_filter(150, 2850);
    tx.set_leveler(true, nan, inf);
    tx.set_compressor_enabled(true);
    tx.set_eq_gains(nan, inf, -inf);
    tx.set_eq_enabled(true);
    tx.set_vox_enabled(true);
    tx.set_vox_threshold_db(nan);
    tx.set_vox_threshold_db(1e30f);
    tx.set_vox_hang_ms(inf);
    tx.set_cw_rise_time_ms(nan);
    tx.set_drive(nan);
    tx.set_drive(255.0f);
    tx.set_cessb_enabled(true);
    Iq bad(1024, {nan, 0.0f});
    bad[1] = {inf, 0.0f};
    bad[2] = {-inf, 0.0f};
    run(tx, bad);
    Iq good = mic_tone(24000, 1000, 0.3);
    run(tx, good);
    for (auto s : good) ASSERT_TRUE(std::isfinite(s.real()) && std::isfinite(s.imag())) << radio_messages::to_string(mode);
    // The casts let one check serve both chains, whose meters need not share a type.
    EXPECT_TRUE(std::isfinite(static_cast<float>(tx.mic_average())) && std::isfinite(static_cast<float>(tx.tx_peak())));
    if (mode != Mode::CWU) {  // CW is silent with the key up
      EXPECT_GT(rms(real_parts(last(good))) + rms(imag_parts(last(good))), 0.01) << radio_messages::to_string(mode);
    }
  }
}

// The transmit chains run stage by stage over each block; every stage keeps its own state
// from block to block, so the baseband must not depend on how the microphone is cut into
// blocks (one sample, odd sizes, several history chunks at once), with every stage on.
TYPED_TEST(TxChain, BasebandDoesNotDependOnTheBlockSizes) {
  // The sizes add up to 2591, so 6000 samples take the list twice and end with a first entry cut
  // to 818.
  constexpr std::size_t sizes[] = {1024, 1, 7, 300, 2, 1000, 257};
  for (std::size_t m = 0; m <= static_cast<std::size_t>(Mode::WFM); ++m) {
    for (const bool all_stages : {false, true}) {
      auto make = [&] {
        TypeParam tx(63);
        tx.set_mode(static_cast<Mode>(m));
        if (all_stages) {
          tx.set_leveler(true, -10.0f, 20.0f);
          tx.set_compressor_enabled(true);
          tx.set_vox_enabled(true);
          tx.set_eq_enabled(true);
          tx.set_eq_gains(3.0f, -2.0f, 6.0f);
          tx.set_cessb_enabled(true);
          tx.set_drive(100.0f);
          // Without the key the CW modes would compare silence with silence.
          tx.set_key(true);
        }
        return tx;
      };
      // A loud two-tone with a step in level, so that the ALC and the CESSB clip.
      Iq whole(6000);
      for (std::size_t i = 0; i < whole.size(); ++i) {
        const double a = i < 3000 ? 0.2 : 1.5;
        whole[i] = {static_cast<float>(a * (std::sin(two_pi * 700.0 * i / 48000.0) + std::sin(two_pi * 1900.0 * i / 48000.0))), 0.0f};
      }
      // Copied before the first run, since that run overwrites its input.
      Iq cut = whole;
      TypeParam one = make(), many = make();
      run(one, whole, whole.size());
      for (std::size_t at = 0, b = 0; at < cut.size(); ++b) {
        const std::size_t len = std::min(sizes[b % std::size(sizes)], cut.size() - at);
        many.process(std::span(cut).subspan(at, len));
        at += len;
      }
      for (std::size_t i = 0; i < whole.size(); ++i) {
        // Exact equality of floats: even the order of rounding may not depend on the cut.
        ASSERT_EQ(whole[i], cut[i]) << "mode " << m << (all_stages ? ", every stage" : "") << ", sample " << i;
      }
      EXPECT_EQ(one.tx_peak(), many.tx_peak());
      EXPECT_EQ(one.mic_average(), many.mic_average());
    }
  }
}

TYPED_TEST(TxChain, EveryModeAndTapCountGivesFiniteBaseband) {
  for (std::uint64_t taps : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{4096}, std::uint64_t{1} << 62}) {
    for (std::size_t m = 0; m <= static_cast<std::size_t>(Mode::WFM); ++m) {
      TypeParam tx(taps);
      tx.set_mode(static_cast<Mode>(m));
      tx.set_cessb_enabled(true);
      Iq s = mic_tone(2048, 1000, 0.9);
      run(tx, s);
      for (auto v : s) ASSERT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag())) << taps << " " << m;
    }
  }
}

TYPED_TEST(TxChain, CessbHoldsTheEnvelopeOfALoudTwoTone) {
  auto peak_envelope = [](bool cessb) {
    TypeParam tx(63);
    tx.set_mode(Mode::USB);
    // With the ALC off, CESSB is what is left to hold the envelope. Two tones of 0.6 peak at 1.2
    // when they line up, which the plain run must show.
    tx.set_alc_enabled(false);
    tx.set_cessb_enabled(cessb);
    Iq s(48000);
    for (std::size_t i = 0; i < s.size(); ++i) {
      s[i] = {static_cast<float>(0.6 * std::sin(two_pi * 700.0 * i / 48000.0) + 0.6 * std::sin(two_pi * 1900.0 * i / 48000.0)), 0.0f};
    }
    run(tx, s);
    double peak = 0.0;
    for (auto v : last(s)) peak = std::max(peak, double(std::abs(v)));
    return std::pair{peak, complex_amplitude(last(s), 700)};
  };
  const auto [plain_peak, plain_tone] = peak_envelope(false);
  const auto [cessb_peak, cessb_tone] = peak_envelope(true);
  EXPECT_GT(plain_peak, 1.1);
  EXPECT_LT(cessb_peak, 1.1);
  EXPECT_GT(cessb_tone, 0.5 * plain_tone);  // limited, not silenced
}

// Outputs are compared after multiplying by 32768: a 16-bit value over 32768 is exact in a float,
// so equality holds to the unit.
TEST(LiteTxQ15, FixedPointFigures) {
  // TUNE through the ALC: gain 29196 x 32768 / 32767 = 29196, then 32767 x 29196 rounded.
  LiteTxQ15 tune(63);
  tune.set_mode(Mode::TUNE);
  Iq block(4);
  tune.process(block);
  EXPECT_EQ(block[0].real() * 32768.0f, 29195.0f);

  // The CW ramp: step trunc(32767 / 384) = 85, full carrier on the 386th sample.
  LiteTxQ15 cw(63);
  cw.set_mode(Mode::CWU);
  cw.set_key(true);
  Iq ramp(400);
  cw.process(ramp);
  EXPECT_EQ(ramp[0].real() * 32768.0f, 85.0f);
  // After 385 steps of 85 the ramp is at 32725; the next step would pass 32767 and is held there.
  EXPECT_LT(ramp[384].real() * 32768.0f, 32767.0f);
  EXPECT_EQ(ramp[385].real() * 32768.0f, 32767.0f);
  // The rise time survives a mode change: 1 ms is a step of 682.
  cw.set_cw_rise_time_ms(0.2f);
  cw.set_mode(Mode::CWL);
  Iq fast(2);
  cw.process(fast);
  // The key was not pressed again, so the mode change restarted the ramp from zero while the key
  // stayed down. A rise time of 0.2 ms counts as the minimum of 1 ms: trunc(32767 / 48) = 682.
  EXPECT_EQ(fast[0].real() * 32768.0f, 682.0f);

  // The compressor on a steady full-scale input settles where its step rounds to 0.
  LiteTxQ15 comp(63);
  comp.set_mode(Mode::USB);
  comp.set_compressor_enabled(true);
  Iq full(48000, {1.0f, 0.0f});
  run(comp, full);
  EXPECT_EQ(comp.compressor_gain(), 21613);
  comp.set_compressor_enabled(false);
  // Switching off restores unity at once, with no block in between.
  EXPECT_EQ(comp.compressor_gain(), 32767);

  // Meters: a full-scale square wave; 32767 squared rounds to 32766, and the rounded
  // average climbs to within about 2 dB of it.
  LiteTxQ15 meter(63);
  meter.set_mode(Mode::USB);
  Iq square(48000);
  // The sign flips on each sample, a 24 kHz wave outside the speech filter, so these meters must
  // read the microphone ahead of it.
  for (std::size_t k = 0; k < square.size(); ++k) square[k] = {k % 2 ? 1.0f : -1.0f, 0.0f};
  run(meter, square);
  EXPECT_GT(meter.mic_average(), 23197);
  EXPECT_GE(meter.mic_peak(), 32766);
}

TEST(LiteTxQ15, LevelerHoldsItsGainInRange) {
  LiteTxQ15 tx(63);
  tx.set_mode(Mode::USB);
  tx.set_leveler(true, -18.0f, 12.0f);
  Iq quiet = mic_tone(96000, 1000, 0.02);
  run(tx, quiet);
  // Here 32768 is a gain of 1, so the value needs more than 16 bits. The tone at -34 dB would need
  // 16 dB to reach -18 dB, but the limit of 12 dB, a factor of 3.98, holds it at 130426.
  EXPECT_GT(tx.leveler_gain(), 2 * 32768);       // lifted
  EXPECT_LE(tx.leveler_gain(), 130426);          // never above +12 dB
  Iq loud = mic_tone(96000, 1000, 0.9);
  run(tx, loud);
  EXPECT_LT(tx.leveler_gain(), 32768);           // pulled down
  EXPECT_GE(tx.leveler_gain(), 1);
  tx.set_leveler(false, 0, 0);
  EXPECT_EQ(tx.leveler_gain(), 32767);
}

TEST(UsdxTx, BlocksDcAndKeepsTheSideband) {
  UsdxTx usdx;
  usdx.set_mode(Mode::USB);
  Iq dc(48000, {0.5f, 0.0f});
  run(usdx, dc);
  // After one second the constant input must have decayed to almost nothing, although USB is
  // selected and the input was half scale.
  EXPECT_LT(std::abs(dc.back()), 1e-4f);

  for (Mode mode : {Mode::USB, Mode::LSB, Mode::DIGL}) {
    UsdxTx tx;
    tx.set_mode(mode);
    Iq s = mic_tone(48000, 1000, 0.3);
    run(tx, s);
    const double sign = mode == Mode::USB ? 1.0 : -1.0;
    // A factor of 4 is 12 dB of sideband rejection, much less than the 35 dB asked of the other
    // chains.
    EXPECT_GT(complex_amplitude(last(s), sign * 1000), 4.0 * complex_amplitude(last(s), -sign * 1000))
        << radio_messages::to_string(mode);
  }
}

}  // namespace
}  // namespace corvat::dsp_lite::tx_test
