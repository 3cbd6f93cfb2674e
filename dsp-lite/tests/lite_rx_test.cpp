/*
 * Tests the float receive chain from outside: synthetic I/Q goes in, and the output's tone, level,
 * squelch state or finiteness is checked. Most tests build a receiver, pass a signal through it in
 * blocks with the run helper and measure only the end of the output, after filters and gains have
 * settled. The receiver keeps its state between runs, and the squelch and non-finite tests depend
 * on that by feeding one receiver several signals in a row.
 */
#include "corvat/dsp-lite/rx.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "signal_analysis.hpp"

namespace corvat::dsp_lite {
namespace {

using namespace test;

// Runs `signal` through the chain in blocks of `block` samples; returns the output.
Iq run(LiteRx& rx, const Iq& signal, std::size_t block = 1024) {
  // Works on a copy, as the receiver overwrites its input. A block of 0 would never advance the
  // loop.
  Iq out = signal;
  for (std::size_t at = 0; at < out.size(); at += block) {
    // The last block may be shorter: 9600 samples in blocks of 1024 end with one of 384.
    const std::size_t n = std::min(block, out.size() - at);
    rx.process(std::span(out).subspan(at, n));
  }
  return out;
}

// The default of 9600 is the last 0.2 s at 48 kHz. x must hold at least n samples, or the start
// iterator falls before its beginning.
std::vector<float> tail(const std::vector<float>& x, std::size_t n = 9600) {
  return {x.end() - static_cast<std::ptrdiff_t>(n), x.end()};
}

LiteRx fixed_gain_rx(Mode mode, std::uint64_t taps = 127) {
  LiteRx rx(taps);
  rx.set_agc_mode(AgcMode::Fixed);  // keeps the unity gain: the demodulator's own level
  rx.set_mode(mode);
  return rx;
}

TEST(LiteRx, DemodulatesTheTestSignalsToTheirToneAndLevel) {
  constexpr double out_gain = 0.70710678;  // cos(pi / 4) per channel
  struct Case {
    const char* name;
    Mode mode;
    Iq signal;
    double hz;
    double amplitude;  // expected in each channel
  };
  const std::size_t n = 48000;
  // The expected levels follow from the signal: a sideband tone of 0.1 comes out doubled, AM gives
  // depth times carrier (0.5 x 0.2 = 0.1), and a deviation of 5000 Hz gives full scale in FM. CW
  // turns a carrier at 0 Hz into a 600 Hz tone.
  const Case cases[] = {
      {"USB", Mode::USB, complex_tone(n, 1000, 0.1), 1000, 0.2 * out_gain},
      {"LSB", Mode::LSB, complex_tone(n, -1000, 0.1), 1000, 0.2 * out_gain},
      {"DIGU", Mode::DIGU, complex_tone(n, 1500, 0.1), 1500, 0.2 * out_gain},
      {"CWU", Mode::CWU, complex_tone(n, 0, 0.1), 600, 0.1 * out_gain},
      {"CWL", Mode::CWL, complex_tone(n, 0, 0.1), 600, 0.1 * out_gain},
      {"AM", Mode::AM, am_signal(n, 1000, 0.5, 0.2), 1000, 0.1 * out_gain},
      {"SAM", Mode::SAM, am_signal(n, 1000, 0.5, 0.2), 1000, 0.1 * out_gain},
      {"DSB", Mode::DSB, am_signal(n, 1000, 1.0, 0.1), 1000, 0.1 * out_gain},
      {"FM", Mode::FM, fm_signal(n, 1000, 5000), 1000, 1.0 * out_gain},
  };
  for (const Case& c : cases) {
    LiteRx rx = fixed_gain_rx(c.mode);
    const Iq out = run(rx, c.signal);
    const std::vector<float> l = tail(left(out));
    EXPECT_NEAR(dominant_frequency(l, 200, 5000), c.hz, 5.0) << c.name;
    EXPECT_NEAR(db(tone_amplitude(l, c.hz) / c.amplitude), 0.0, 1.0) << c.name;
    EXPECT_EQ(left(out), right(out)) << c.name;
  }
}

// The unwanted signal is the mirror image at the opposite frequency. Both are measured at +1000
// Hz, because the audio is real and a leaked sideband would appear at that same pitch. Each signal
// has its own receiver, so neither inherits filter history.
TEST(LiteRx, SidebandModesRejectTheOtherSideband) {
  for (Mode mode : {Mode::USB, Mode::LSB}) {
    const double wanted = mode == Mode::USB ? 1000 : -1000;
    LiteRx pass = fixed_gain_rx(mode);
    LiteRx reject = fixed_gain_rx(mode);
    const double a = tone_amplitude(tail(left(run(pass, complex_tone(48000, wanted, 0.1)))), 1000);
    const double b = tone_amplitude(tail(left(run(reject, complex_tone(48000, -wanted, 0.1)))), 1000);
    EXPECT_LT(db(b / a), -30.0) << radio_messages::to_string(mode);
  }
}

// The inputs span about 59 dB, yet each has to end near 0.7071, full scale times the output gain
// of each channel. Two seconds of signal give the gain time to settle before the tail is measured.
TEST(LiteRx, AgcBringsWeakAndStrongSignalsToTheTarget) {
  for (double amplitude : {0.001, 0.1, 0.9}) {
    LiteRx rx(63);
    rx.set_mode(Mode::USB);
    const std::vector<float> l = tail(left(run(rx, complex_tone(96000, 1000, amplitude))));
    EXPECT_NEAR(tone_amplitude(l, 1000), 0.7071, 0.1) << amplitude;
  }
  // SPEC runs without AGC: the band-passed in-phase channel at its own level.
  LiteRx spec(63);
  spec.set_mode(Mode::SPEC);
  const std::vector<float> l = tail(left(run(spec, am_signal(48000, 3000, 1.0, 0.001))));
  EXPECT_NEAR(tone_amplitude(l, 3000), 0.001 * 0.7071, 0.0001);
}

TEST(LiteRx, LevelSquelchOpensAboveItsThresholdAndHangs) {
  LiteRx rx(63);
  rx.set_mode(Mode::AM);
  rx.set_squelch(true, 0.5f);  // opens above -60 dB, closes below -63 dB after 250 ms
  // A signal at -70 dB keeps it shut; the AGC would otherwise make it loud.
  Iq out = run(rx, am_signal(24000, 1000, 0.8, 0.0002));
  EXPECT_FALSE(rx.squelch_open());
  EXPECT_LT(rms(tail(left(out), 4800)), 1e-6);
  out = run(rx, am_signal(24000, 1000, 0.8, 0.02));
  EXPECT_TRUE(rx.squelch_open());
  EXPECT_GT(rms(tail(left(out), 4800)), 0.1);
  // Silence: still open within the hang, shut after it.
  run(rx, Iq(4800));
  // 4800 samples are 100 ms of silence, inside the 250 ms hang. The 24000 that follow add 500 ms
  // and outlast it.
  EXPECT_TRUE(rx.squelch_open());
  run(rx, Iq(24000));
  EXPECT_FALSE(rx.squelch_open());

  // Digital modes never squelch, and switching to one opens a closed squelch.
  rx.set_mode(Mode::DIGU);
  // Checked before another sample is processed, so the mode change itself has to open the squelch.
  EXPECT_TRUE(rx.squelch_open());
  run(rx, Iq(48000));
  EXPECT_TRUE(rx.squelch_open());
}

TEST(LiteRx, FmNoiseSquelchClosesOnNoiseAndOpensOnACarrier) {
  LiteRx rx(63);
  rx.set_mode(Mode::FM);
  rx.set_squelch(true, 0.5f);
  Iq noise(48000);
  // A fixed seed gives the same noise in each run, so the result is repeatable.
  unsigned seed = 1;
  for (auto& s : noise) {
    seed = seed * 1103515245u + 12345u;
    // Drops the lowest 8 bits, which repeat quickly in this kind of generator, and maps the next
    // 16 to -0.5 .. 0.5.
    const float a = static_cast<float>((seed >> 8) & 0xFFFF) / 65536.0f - 0.5f;
    seed = seed * 1103515245u + 12345u;
    const float b = static_cast<float>((seed >> 8) & 0xFFFF) / 65536.0f - 0.5f;
    s = {a, b};
  }
  run(rx, noise);
  EXPECT_FALSE(rx.squelch_open());
  // The same receiver goes on from its closed state, so this shows the squelch reopening, not
  // merely starting open.
  run(rx, fm_signal(48000, 1000, 3000));
  EXPECT_TRUE(rx.squelch_open());
}

TEST(LiteRx, OneSampleBlocksAlternateSilenceAndASample) {
  LiteRx rx(63);
  rx.set_agc_mode(AgcMode::Fixed);
  rx.set_mode(Mode::DSB);
  for (int i = 0; i < 400; ++i) {
    std::complex<float> s{0.5f, 0.0f};
    rx.process(std::span(&s, 1));
    // Single samples make the chain carry its even and odd positions across calls: the even call
    // gives exact silence, the odd one a sample. The level is checked only after call 300, once
    // the filter has filled.
    if (i % 2 == 0) {
      EXPECT_EQ(s, std::complex<float>{}) << i;
    } else if (i > 300) {
      EXPECT_NEAR(s.real(), 0.5f * 0.70710678f, 0.01f) << i;
    }
  }
  Iq empty;
  // A block without samples has to return normally.
  rx.process(empty);
}

TEST(LiteRx, NonFiniteInputDoesNotStick) {
  for (Mode mode : {Mode::USB, Mode::FM, Mode::SAM, Mode::AM, Mode::CWU}) {
    LiteRx rx(63);
    rx.set_mode(mode);
    rx.set_nb_enabled(true);
    rx.set_anf_enabled(true);
    rx.set_eq_enabled(true);
    rx.set_squelch(true, 0.2f);
    // One NaN left in a filter, gain or detector would spread to later output, so the optional
    // stages are switched on as well to put their state at risk.
    Iq bad(1024, {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()});
    bad[3] = {-std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    run(rx, bad);
    const Iq signal = mode == Mode::FM ? fm_signal(48000, 1000, 3000) : am_signal(48000, 1000, 0.5, 0.1);
    Iq out = run(rx, signal);
    // ASSERT stops at the first bad sample instead of reporting thousands.
    for (auto s : out) ASSERT_TRUE(std::isfinite(s.real()) && std::isfinite(s.imag())) << radio_messages::to_string(mode);
    // A NaN level fails this too, since comparisons with NaN are false.
    EXPECT_GT(rx.level_db(), -40.0);
    // The notch takes the steady tone away; without it the tone is back.
    rx.set_anf_enabled(false);
    out = run(rx, signal);
    EXPECT_GT(rms(tail(left(out))), 0.01) << radio_messages::to_string(mode);
  }
}

TEST(LiteRx, ClientSettingsStayFinite) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Counts too small for a filter, and one of 2^40 that could not be allocated as given, so the
  // constructor has to bring them into a usable range.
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
    // Changing the mode after the odd settings makes the receiver set itself up again while they
    // are in force.
    rx.set_mode(Mode::LSB);
    const Iq out = run(rx, complex_tone(9600, -1000, 0.1));
    for (auto s : out) ASSERT_TRUE(std::isfinite(s.real())) << taps;
  }
}

}  // namespace
}  // namespace corvat::dsp_lite
