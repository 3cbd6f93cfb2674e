/*
 * Feeds synthetic I/Q signals through LiteRx and LiteRxQ15 and measures the audio that comes out.
 * run() hands a chain its input block by block, tail() cuts off the settling time, and the
 * measuring helpers turn the rest into a frequency, an amplitude or an rms. The typed tests hold
 * both chains to the same figures, while the plain tests pin down behaviour of one chain, such as
 * the Q15 angle and the AGC mantissa. A chain keeps its state between run() calls, so the squelch
 * tests depend on the order of their steps.
 */
#include "corvat/dsp-lite/rx.hpp"
#include "corvat/dsp-lite/rx_q15.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/testing/signal_analysis.hpp"

namespace corvat::dsp_lite::rx_test {
namespace {

using namespace corvat::testing;
using Iq = std::vector<std::complex<float>>;

// Runs `signal` through the chain in blocks of `block` samples; returns the output.
template <class Chain>
Iq run(Chain& rx, const Iq& signal, std::size_t block = 1024) {
  // process() works in place, so the input is copied and callers can reuse their signal. The chain
  // comes by reference and carries its state into the next call. The last block is shorter when
  // the length is no multiple: 48000 samples give 46 blocks of 1024 and one of 896.
  Iq out = signal;
  for (std::size_t at = 0; at < out.size(); at += block) {
    const std::size_t n = std::min(block, out.size() - at);
    rx.process(std::span(out).subspan(at, n));
  }
  return out;
}

// Keeps the last n samples, by default 0.2 s at 48 kHz, when filters, AGC and squelch have
// settled. x must hold at least n samples, or the range would start before the vector.
std::vector<float> tail(const std::vector<float>& x, std::size_t n = 9600) {
  return {x.end() - static_cast<std::ptrdiff_t>(n), x.end()};
}

template <class Chain>
Chain fixed_gain_rx(Mode mode, std::uint64_t taps = 127) {
  Chain rx(taps);
  rx.set_agc_mode(AgcMode::Fixed);  // keeps the unity gain: the demodulator's own level
  rx.set_mode(mode);
  return rx;
}

// The checks both receive chains share: the same signals give the same tones at the
// same levels, whatever the arithmetic inside.
template <class Chain>
class RxChain : public ::testing::Test {};
using Chains = ::testing::Types<LiteRx, LiteRxQ15>;
TYPED_TEST_SUITE(RxChain, Chains);

TYPED_TEST(RxChain, DemodulatesTheTestSignalsToTheirToneAndLevel) {
  constexpr double out_gain = 0.70710678;  // cos(pi / 4) per channel
  struct Case {
    const char* name;
    Mode mode;
    Iq signal;
    double hz;
    double amplitude;  // expected in each channel
  };
  const std::size_t n = 48000;
  // A sideband tone of 0.1 is expected at twice that before the channel gain: 0.2 x 0.7071 =
  // 0.141. For AM the audio is carrier times depth, 0.2 x 0.5 = 0.1, so 0.071 per channel. A CW
  // carrier at zero offset is heard at 600 Hz with its own amplitude.
  const Case cases[] = {
      {"USB", Mode::USB, complex_tone<float>(n, 1000, 0.1), 1000, 0.2 * out_gain},
      {"LSB", Mode::LSB, complex_tone<float>(n, -1000, 0.1), 1000, 0.2 * out_gain},
      {"DIGU", Mode::DIGU, complex_tone<float>(n, 1500, 0.1), 1500, 0.2 * out_gain},
      {"CWU", Mode::CWU, complex_tone<float>(n, 0, 0.1), 600, 0.1 * out_gain},
      {"CWL", Mode::CWL, complex_tone<float>(n, 0, 0.1), 600, 0.1 * out_gain},
      {"AM", Mode::AM, am_signal<float>(n, 1000, 0.5, 0.2), 1000, 0.1 * out_gain},
      {"SAM", Mode::SAM, am_signal<float>(n, 1000, 0.5, 0.2), 1000, 0.1 * out_gain},
      {"DSB", Mode::DSB, am_signal<float>(n, 1000, 1.0, 0.1), 1000, 0.1 * out_gain},
      {"FM", Mode::FM, fm_signal<float>(n, 1000, 5000), 1000, 1.0 * out_gain},
  };
  for (const Case& c : cases) {
    auto rx = fixed_gain_rx<TypeParam>(c.mode);
    const Iq out = run(rx, c.signal);
    const std::vector<float> l = tail(real_parts(out));
    EXPECT_NEAR(dominant_frequency(l, 200, 5000), c.hz, 5.0) << c.name;
    // One dB either way: for USB an amplitude from 0.126 to 0.159 passes.
    EXPECT_NEAR(ratio_db(tone_amplitude(l, c.hz) / c.amplitude), 0.0, 1.0) << c.name;
    // Exact equality, without a tolerance: both channels must carry the very same audio.
    EXPECT_EQ(real_parts(out), imag_parts(out)) << c.name;
  }
}

TYPED_TEST(RxChain, SidebandModesRejectTheOtherSideband) {
  for (Mode mode : {Mode::USB, Mode::LSB}) {
    const double wanted = mode == Mode::USB ? 1000 : -1000;
    // Two fresh chains, so that neither starts with the other's filter history. The gain is fixed
    // because an AGC would lift the rejected tone and hide the difference. The limit of -30 dB
    // asks for less than 0.032 of the wanted amplitude.
    auto pass = fixed_gain_rx<TypeParam>(mode);
    auto reject = fixed_gain_rx<TypeParam>(mode);
    const double a = tone_amplitude(tail(real_parts(run(pass, complex_tone<float>(48000, wanted, 0.1)))), 1000);
    const double b = tone_amplitude(tail(real_parts(run(reject, complex_tone<float>(48000, -wanted, 0.1)))), 1000);
    EXPECT_LT(ratio_db(b / a), -30.0) << radio_messages::to_string(mode);
  }
}

TYPED_TEST(RxChain, EveryModeAndTapCountGivesFiniteAudio) {
  // Tap counts a client may send (the profile bounds them to 1 .. 4096; 0 and more
  // reach the constructor only by mistake) in every mode, the wide ones included.
  for (std::uint64_t taps : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{4096}, std::uint64_t{1} << 62}) {
    // Casts each number from 0 to WFM, so it relies on WFM being the highest enumerator; a mode
    // placed after it would go untested.
    for (std::size_t m = 0; m <= static_cast<std::size_t>(Mode::WFM); ++m) {
      TypeParam rx(taps);
      rx.set_mode(static_cast<Mode>(m));
      const Iq out = run(rx, am_signal<float>(2048, 1000, 0.5, 0.5));
      for (auto s : out) {
        ASSERT_TRUE(std::isfinite(s.real()) && std::isfinite(s.imag())) << taps << " " << m;
      }
      ASSERT_TRUE(std::isfinite(rx.level_db()));
    }
  }
}

TEST(LiteRx, AgcBringsWeakAndStrongSignalsToTheTarget) {
  // The inputs span about 59 dB, yet the settled tone must come out near 0.7071 each time, which
  // is a unit tone times the channel gain. Two seconds of signal give the AGC time to get there
  // before the last 0.2 s is measured.
  for (double amplitude : {0.001, 0.1, 0.9}) {
    LiteRx rx(63);
    rx.set_mode(Mode::USB);
    const std::vector<float> l = tail(real_parts(run(rx, complex_tone<float>(96000, 1000, amplitude))));
    EXPECT_NEAR(tone_amplitude(l, 1000), 0.7071, 0.1) << amplitude;
  }
  // SPEC runs without AGC: the band-passed in-phase channel at its own level.
  LiteRx spec(63);
  spec.set_mode(Mode::SPEC);
  const std::vector<float> l = tail(real_parts(run(spec, am_signal<float>(48000, 3000, 1.0, 0.001))));
  // An AGC at work would bring this near 0.7 instead of 0.0007.
  EXPECT_NEAR(tone_amplitude(l, 3000), 0.001 * 0.7071, 0.0001);
}

TYPED_TEST(RxChain, LevelSquelchOpensAboveItsThresholdAndHangs) {
  TypeParam rx(63);
  rx.set_mode(Mode::AM);
  rx.set_squelch(true, 0.5f);  // opens above -60 dB, closes below -63 dB after 250 ms
  // A signal at -70 dB keeps it shut; the AGC would otherwise make it loud.
  Iq out = run(rx, am_signal<float>(24000, 1000, 0.8, 0.0002));
  EXPECT_FALSE(rx.squelch_open());
  EXPECT_LT(rms(tail(real_parts(out), 4800)), 1e-6);
  // A carrier of 0.02 is -34 dB, well above the opening point, and it meets the same chain that
  // was just shut.
  out = run(rx, am_signal<float>(24000, 1000, 0.8, 0.02));
  EXPECT_TRUE(rx.squelch_open());
  EXPECT_GT(rms(tail(real_parts(out), 4800)), 0.1);
  // Silence: still open within the hang, shut after it.
  run(rx, Iq(4800));
  EXPECT_TRUE(rx.squelch_open());
  // The first 100 ms of zeros lie inside the 250 ms hang; these 500 ms carry the total well past
  // it.
  run(rx, Iq(24000));
  EXPECT_FALSE(rx.squelch_open());

  // Digital modes never squelch, and switching to one opens a closed squelch.
  rx.set_mode(Mode::DIGU);
  // Checked before another sample is processed, so set_mode itself has to open the squelch.
  EXPECT_TRUE(rx.squelch_open());
  run(rx, Iq(48000));
  EXPECT_TRUE(rx.squelch_open());
}

TYPED_TEST(RxChain, FmNoiseSquelchClosesOnNoiseAndOpensOnACarrier) {
  TypeParam rx(63);
  rx.set_mode(Mode::FM);
  rx.set_squelch(true, 0.5f);
  Iq noise(48000);
  unsigned seed = 1;
  for (auto& s : noise) {
    // A linear congruential generator with a fixed seed gives the same noise on each run. The
    // unsigned product wraps modulo its width, which is defined. Bits 8 to 23 are taken because
    // the lowest bits of such a generator repeat quickly; each part lands between -0.5 and just
    // under 0.5.
    seed = seed * 1103515245u + 12345u;
    const float a = static_cast<float>((seed >> 8) & 0xFFFF) / 65536.0f - 0.5f;
    seed = seed * 1103515245u + 12345u;
    const float b = static_cast<float>((seed >> 8) & 0xFFFF) / 65536.0f - 0.5f;
    s = {a, b};
  }
  run(rx, noise);
  EXPECT_FALSE(rx.squelch_open());
  // The carrier is modulated by a 1 kHz tone, so wanted audio must not be taken for noise.
  run(rx, fm_signal<float>(48000, 1000, 3000));
  EXPECT_TRUE(rx.squelch_open());
}

TYPED_TEST(RxChain, OneSampleBlocksAlternateSilenceAndASample) {
  TypeParam rx(63);
  rx.set_agc_mode(AgcMode::Fixed);
  rx.set_mode(Mode::USB);
  const Iq tone = complex_tone<float>(4000, 1000, 0.3);
  std::vector<float> odd;
  // One sample per call means that the halving of the rate has to keep its phase between calls:
  // call 0 gives exact silence, call 1 a sample, and so on. Outputs up to i = 2000 are left out of
  // the measurement while the filter settles.
  for (std::size_t i = 0; i < tone.size(); ++i) {
    std::complex<float> s = tone[i];
    rx.process(std::span(&s, 1));
    if (i % 2 == 0) {
      ASSERT_EQ(s, std::complex<float>{}) << i;
    } else if (i > 2000) {
      odd.push_back(s.real());
    }
  }
  // Every second input gives one 24000 Hz sample: the 1 kHz tone at 0.6 x cos(pi / 4).
  EXPECT_NEAR(tone_amplitude(odd, 1000, 24000), 0.6 * 0.7071, 0.03);
  // An empty block has to be accepted as well; nothing is measured after it.
  Iq empty;
  rx.process(empty);
}

TYPED_TEST(RxChain, SquelchClosesAfterAStrongSignalStops) {
  // A strong carrier leaves no offset behind that would hold the squelch open.
  TypeParam rx(63);
  rx.set_mode(Mode::AM);
  rx.set_squelch(true, 0.3f);
  run(rx, am_signal<float>(48000, 1000, 0.8, 0.5));
  EXPECT_TRUE(rx.squelch_open());
  // One second of zeros on the same chain: a leftover offset would count as level here and keep
  // the squelch from closing.
  const Iq out = run(rx, Iq(48000));
  EXPECT_FALSE(rx.squelch_open());
  EXPECT_LT(rms(tail(real_parts(out))), 1e-6);
}

TYPED_TEST(RxChain, NonFiniteInputDoesNotStick) {
  for (Mode mode : {Mode::USB, Mode::FM, Mode::SAM, Mode::AM, Mode::CWU}) {
    TypeParam rx(63);
    rx.set_mode(mode);
    rx.set_nb_enabled(true);
    rx.set_anf_enabled(true);
    rx.set_eq_enabled(true);
    rx.set_squelch(true, 0.2f);
    // One whole block of NaN and infinity goes in with the options above switched on. A NaN that
    // entered a recursive filter or a running average would stay there for good, so the clean
    // signal that follows must come out finite.
    Iq bad(1024, {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()});
    bad[3] = {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    run(rx, bad);
    const Iq signal = mode == Mode::FM ? fm_signal<float>(48000, 1000, 3000) : am_signal<float>(48000, 1000, 0.5, 0.1);
    Iq out = run(rx, signal);
    for (auto s : out) ASSERT_TRUE(std::isfinite(s.real()) && std::isfinite(s.imag())) << radio_messages::to_string(mode);
    // A NaN level fails this comparison too, so the meter must have recovered along with the
    // audio.
    EXPECT_GT(rx.level_db(), -40.0);
    // The notch takes the steady tone away; without it the tone is back.
    rx.set_anf_enabled(false);
    out = run(rx, signal);
    EXPECT_GT(rms(tail(real_parts(out))), 0.01) << radio_messages::to_string(mode);
  }
}

TEST(LiteRx, ClientSettingsStayFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (std::uint64_t taps : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{1} << 40}) {
    LiteRx rx(taps);
    rx.set_mode(Mode::USB);
    rx.set_filter(nan, inf);
    rx.set_filter(-inf, 3000);
    rx.set_agc_decay_ms(-5);
    rx.set_agc_decay_ms(nan);
    rx.set_agc_target_db(inf);
    rx.set_agc_fixed_gain_db(nan);
    rx.set_squelch(true, nan);
    rx.set_nb_threshold(nan);
    rx.set_eq_gains(nan, inf, -inf);
    rx.set_eq_enabled(true);
    // A second mode change after the bad settings, so whatever they left stored has to survive
    // that as well.
    rx.set_mode(Mode::LSB);
    const Iq out = run(rx, complex_tone<float>(9600, -1000, 0.1));
    for (auto s : out) ASSERT_TRUE(std::isfinite(s.real())) << taps;
  }
}

TEST(LiteRxQ15, FmAngle) {
  struct Case {
    std::int16_t i, q, angle;
  };
  // Angles are scaled so that 32768 stands for pi: 16384 is a quarter turn, and a half turn
  // saturates at 32767. The diagonal is pinned at 8828, not the exact 8192, so an approximation is
  // expected, and the second quadrant mirrors it: 32767 - 8828 = 23939. Equal diagonals of 1000
  // and 32767 give the same angle. The pair of -32768 matters because its negation does not fit in
  // 16 bits.
  const Case cases[] = {{1000, 1000, 8828},    {0, 1000, 16384},      {-1000, 0, 32767},   {32767, 0, 0},
                        {0, 32767, 16384},     {-32767, 0, 32767},    {32767, 32767, 8828}, {0, 0, 0},
                        {1000, -1000, -8828},  {0, -1000, -16384},    {-1000, 1000, 23939}, {-32768, -32768, -23939}};
  for (const Case& c : cases) EXPECT_EQ(fm_angle_q15(c.i, c.q), c.angle) << c.i << "," << c.q;
}

TEST(LiteRxQ15, AgcSettlesPeaksInTheUpperHalfAndStaysInRange) {
  for (double amplitude : {0.0005, 0.05, 0.9}) {
    LiteRxQ15 rx(63);
    rx.set_mode(Mode::USB);
    const Iq out = run(rx, complex_tone<float>(96000, 1000, amplitude));
    double peak = 0.0;
    for (float v : tail(real_parts(out))) peak = std::max(peak, std::abs(double(v)) / 0.70709229);  // 23170 / 32768
    // With the channel gain undone, the peak must lie between 16383 and 32767 units, so the AGC
    // ends within about 6 dB of full scale for inputs 65 dB apart.
    EXPECT_GE(peak * 32768.0, 16383.0) << amplitude;
    EXPECT_LE(peak * 32768.0, 32767.5) << amplitude;
    // A mantissa of 0 would be no gain at all, so 1 is the floor.
    EXPECT_GE(rx.agc_mantissa(), 1);
    EXPECT_LE(rx.agc_mantissa(), 32767);
    EXPECT_GE(rx.agc_exponent(), 0);
    EXPECT_LE(rx.agc_exponent(), 14);
  }
  // Silence for a long time pushes the gain up to its limit and no further.
  LiteRxQ15 rx(63);
  rx.set_mode(Mode::USB);
  Iq hiss(48000 * 4);
  // Every seventh sample is 0.0001, about 3 units in Q15, and the rest are zero: almost nothing to
  // regulate on for four seconds.
  for (std::size_t k = 0; k < hiss.size(); ++k) hiss[k] = {k % 7 == 0 ? 0.0001f : 0.0f, 0.0f};
  run(rx, hiss);
  EXPECT_LE(rx.agc_exponent(), 14);
  EXPECT_GE(rx.agc_mantissa(), 1);
}

TEST(LiteRxQ15, LevelSquelchThresholdIsAMeanMagnitude) {
  // Level 0.5: opens when the smoothed mean |x| exceeds trunc(10^-3 x 32768) = 32.
  LiteRxQ15 rx(63);
  rx.set_agc_mode(AgcMode::Fixed);
  rx.set_mode(Mode::DSB);
  rx.set_squelch(true, 0.5f);
  // A tone of amplitude a (the carrier blocked) has mean |x| = 2a / pi, in Q15 units.
  const auto amplitude_for_mean = [](double mean) { return mean * std::numbers::pi / 2.0 / 32768.0; };
  // Mean 28 needs an amplitude of 28 x pi / 2 / 32768 = 0.00134 and stays under the threshold of
  // 32; mean 37 needs 0.00177 and passes it. The margins leave room for ripple in the smoothed
  // mean.
  run(rx, am_signal<float>(24000, 1000, 1.0, amplitude_for_mean(28)));
  EXPECT_FALSE(rx.squelch_open());
  run(rx, am_signal<float>(24000, 1000, 1.0, amplitude_for_mean(37)));
  EXPECT_TRUE(rx.squelch_open());
}

TEST(LiteRxQ15, SpecPassesTheFilteredInPhaseChannelAndTuneIsSilent) {
  LiteRxQ15 spec(63);
  spec.set_mode(Mode::SPEC);
  const Iq out = run(spec, am_signal<float>(48000, 3000, 1.0, 0.001));
  const std::vector<float> l = tail(real_parts(out));
  // An amplitude of 0.001 is about 33 units in Q15, so the tolerance allows some 3 units.
  EXPECT_NEAR(tone_amplitude(l, 3000), 0.001 * 0.7071, 0.0001);  // no AGC
  EXPECT_EQ(l, tail(imag_parts(out)));

  LiteRxQ15 tune(63);
  tune.set_mode(Mode::TUNE);
  // Exact zeros are required although a strong tone goes in.
  for (auto s : run(tune, complex_tone<float>(4800, 1000, 0.5))) ASSERT_EQ(s, std::complex<float>{});
}

TEST(LiteRxQ15, ClientSettingsStayInRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (std::uint64_t taps : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 40}) {
    LiteRxQ15 rx(taps);
    rx.set_mode(Mode::LSB);
    rx.set_filter(nan, -inf);
    // Valid edges follow the bad pair, and the -1000 Hz tone lies between them.
    rx.set_filter(-2850, -150);
    rx.set_agc_decay_ms(nan);
    rx.set_agc_decay_ms(-1);
    rx.set_squelch(true, inf);
    rx.set_eq_gains(nan, inf, -inf);
    rx.set_eq_enabled(true);
    rx.set_anf_enabled(true);
    const Iq out = run(rx, complex_tone<float>(9600, -1000, 0.1));
    for (auto s : out) ASSERT_TRUE(std::isfinite(s.real())) << taps;
  }
}

}  // namespace
}  // namespace corvat::dsp_lite::rx_test
