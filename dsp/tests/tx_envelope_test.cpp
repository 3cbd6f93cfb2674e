/*
 * Drives the modulator, the automatic level control (ALC) and the overshoot stage one at a time on
 * short synthetic blocks, and checks the samples they rewrite in place against closed-form values.
 * Each stage keeps state between calls, such as carrier phase, keying envelope or gain, so many
 * checks depend on what the same object processed or was set to just before. The setter checks
 * pass out-of-range and non-finite values and read back what was kept: finite extremes are
 * clamped, while NaN or infinity leaves the earlier setting in place.
 */
#include "corvat/dsp/tx_envelope.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

namespace corvat::dsp::tx_envelope_test {
namespace {

constexpr std::uint32_t rate = 48000;
constexpr double pi = std::numbers::pi;

TEST(Modulator, MapsTheBasebandToEachMode) {
  // The parts are unequal and both nonzero, so a dropped or conjugated imaginary part shows up.
  // The AM family adds a carrier of 0.5 to the real part: 0.3 + 0.5 = 0.8.
  const Sample in(0.3, 0.4);
  struct Case {
    Mode mode;
    Sample out;
  } cases[] = {
      {Mode::USB, {0.3, 0.4}}, {Mode::DIGU, {0.3, 0.4}}, {Mode::LSB, {0.3, -0.4}}, {Mode::DIGL, {0.3, -0.4}},
      {Mode::DSB, {0.3, 0}},   {Mode::AM, {0.8, 0}},     {Mode::SAM, {0.8, 0}},    {Mode::DRM, {0.8, 0}},
      {Mode::SPEC, {0, 0}},    {Mode::TUNE, {1, 0}},
  };
  for (const auto& c : cases) {
    Modulator m(c.mode, rate);
    std::vector<Sample> block(16, in);
    m.process(block);
    for (const auto& x : block) EXPECT_EQ(x, c.out) << static_cast<int>(c.mode);
  }

  // FM: a constant input of 0.2 at 5 kHz deviation is a 1 kHz carrier offset of unit level.
  for (Mode mode : {Mode::FM, Mode::WFM}) {
    Modulator m(mode, rate);
    std::vector<Sample> block(48, Sample(0.2, 0));
    m.process(block);
    for (std::size_t i = 0; i < block.size(); ++i) {
      // The phase advances before a sample is written, hence i + 1: the first sample already
      // stands at 2 * pi / 48, and 48 samples make one full turn.
      const double phase = 2 * pi * 1000 * static_cast<double>(i + 1) / rate;
      ASSERT_NEAR(block[i].real(), std::cos(phase), 1e-9) << i;
      ASSERT_NEAR(block[i].imag(), std::sin(phase), 1e-9) << i;
    }
    // A non-finite sample costs one click, not the carrier.
    block.assign(4, Sample(std::numeric_limits<double>::infinity(), 0));
    // Only this finite sample is checked; unit magnitude here shows that the three infinities
    // before it did not stay in the running phase.
    block[3] = Sample(0.2, 0);
    m.process(block);
    EXPECT_NEAR(std::abs(block[3]), 1.0, 1e-12);
  }
}

TEST(Modulator, CwKeyingHasRaisedCosineEdges) {
  Modulator m(Mode::CWU, rate);
  const std::size_t ramp = 384;  // 8 ms
  // The 100 samples past the ramp must hold at full level. The 0.7 input must not appear in the
  // output, which is the envelope alone.
  std::vector<Sample> block(ramp + 100, Sample(0.7, 0.7));
  EXPECT_FALSE(m.sounding());
  m.set_key_down(true);
  m.process(block);
  for (std::size_t i = 0; i < block.size(); ++i) {
    const double pos = std::min(1.0, static_cast<double>(i + 1) / ramp);
    ASSERT_NEAR(block[i].real(), (1 - std::cos(pi * pos)) / 2, 1e-9) << i;
    ASSERT_EQ(block[i].imag(), 0.0);
  }
  EXPECT_EQ(m.env_out(), 1.0);
  m.set_key_down(false);
  EXPECT_TRUE(m.sounding()) << "the falling edge is still to come";
  m.process(block);
  for (std::size_t i = 0; i < ramp; ++i) {
    // The fall mirrors the rise, from 383/384 at the first sample down to 0 at sample 384.
    const double pos = 1.0 - static_cast<double>(i + 1) / ramp;
    ASSERT_NEAR(block[i].real(), (1 - std::cos(pi * pos)) / 2, 1e-9) << i;
  }
  EXPECT_FALSE(m.sounding());

  // The order matters because one modulator runs through all the cases: NaN expects 0.005 only
  // because the 5 ms case came just before it. The others show the range of 1 to 15 ms.
  struct Case {
    double ms, rise_s;
  } cases[] = {{30, 0.015}, {0, 0.001}, {-5, 0.001}, {5, 0.005}, {std::nan(""), 0.005}};
  for (const auto& c : cases) {
    m.set_rise_ms(c.ms);
    EXPECT_DOUBLE_EQ(m.rise_s(), c.rise_s) << c.ms;
    // The step is the share of the ramp covered per sample: 5 ms is 240 samples, so 1/240.
    EXPECT_DOUBLE_EQ(m.env_step(), 1.0 / (rate * c.rise_s)) << c.ms;
  }
}

TEST(Modulator, PitchSignFollowsTheSidebandAndSettingsAreBounded) {
  Modulator cwl(Mode::CWL, rate);
  // The sign of the pitch is discarded here; the mode alone decides which way the phase turns.
  cwl.set_cw_pitch_hz(-700);
  EXPECT_EQ(cwl.cw_pitch_hz(), 700);
  EXPECT_NEAR(cwl.cw_step(), -2 * pi * 700 / rate, 1e-15);
  Modulator cwu(Mode::CWU, rate);
  cwu.set_cw_pitch_hz(700);
  EXPECT_NEAR(cwu.cw_step(), 2 * pi * 700 / rate, 1e-15);
  cwu.set_cw_pitch_hz(std::numeric_limits<double>::infinity());
  EXPECT_EQ(cwu.cw_pitch_hz(), 700);
  cwu.set_cw_pitch_hz(1e12);
  EXPECT_EQ(cwu.cw_pitch_hz(), rate / 2.0);

  Modulator am(Mode::AM, rate);
  am.set_carrier(3);
  EXPECT_EQ(am.carrier(), 1.0);
  am.set_carrier(-1);
  EXPECT_EQ(am.carrier(), 0.0);
  am.set_fm_deviation_hz(1e300);
  EXPECT_EQ(am.fm_deviation_hz(), rate / 2.0);
  am.set_fm_deviation_hz(std::nan(""));
  EXPECT_EQ(am.fm_deviation_hz(), rate / 2.0);
}

TEST(Alc, LimitsInstantlyAndRecoversWithTwentyMilliseconds) {
  Alc alc(Mode::USB, rate);
  alc.set_ceiling_db(20 * std::log10(0.5));
  std::vector<Sample> block(480, Sample(0.8, 0.6));  // magnitude 1
  alc.process(block);
  // The very first sample is held to the ceiling too, so the gain has to drop on the sample that
  // exceeds it, with no attack time.
  for (const auto& x : block) ASSERT_NEAR(std::abs(x), 0.5, 1e-12);
  // Quiet input after the peak: the gain returns toward 1 with a 20 ms time constant.
  std::vector<Sample> quiet(960, Sample(0.01, 0));  // 20 ms
  alc.process(quiet);
  // The gain starts at 0.5, and after one time constant the gap to 1 has shrunk to 0.5 / e, giving
  // about 0.816. The quiet input is far below the ceiling and does not hold the gain down.
  EXPECT_NEAR(alc.gain(), 1 - 0.5 * std::exp(-1.0), 1e-3);

  Alc cw(Mode::CWU, rate);
  cw.set_ceiling_db(-20);
  block.assign(480, Sample(1, 0));
  cw.process(block);
  EXPECT_EQ(block.back(), Sample(1, 0)) << "no ALC in CW";

  // A ceiling above full scale is not possible.
  alc.set_ceiling_db(12);
  EXPECT_EQ(alc.ceiling(), 1.0);
  alc.set_ceiling_db(std::nan(""));
  EXPECT_EQ(alc.ceiling(), 1.0);
  alc.set_ceiling_db(-1e9);
  // The lowest ceiling is 1e-3, which is -60 dB.
  EXPECT_NEAR(alc.ceiling(), 1e-3, 1e-12);
}

TEST(Cessb, OvershootControlAndModes) {
  std::vector<Sample> samples{Sample(1.5, 0), Sample(0, 1.1), Sample(0.6, 0.8), Sample(0.5, 0)};
  Cessb::control_overshoot(samples);
  // The expected values fit a division by 1 + 2 * (magnitude - 1): 1.5 / 2 = 0.75 and 1.1 / 1.2 =
  // 0.917. An overshoot therefore lands below full scale, while magnitudes up to 1 pass unchanged.
  EXPECT_NEAR(std::abs(samples[0]), 0.75, 1e-12);
  EXPECT_NEAR(std::abs(samples[1]), 1.1 / 1.2, 1e-12);
  EXPECT_NEAR(std::abs(samples[2]), 1.0, 1e-12);
  EXPECT_EQ(samples[3], Sample(0.5, 0));

  // In AM the stage does nothing; in USB an overdriven tone comes out near full scale.
  std::vector<Sample> tone(8192);
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = std::polar(3.0, 2 * pi * 1000 * static_cast<double>(i) / rate);
  auto out = tone;
  Cessb am(Mode::AM, rate, 1024);
  am.process(out);
  EXPECT_EQ(out, tone);
  Cessb usb(Mode::USB, rate, 1024);
  // The AM stage left the buffer equal to the tone, so this stage still receives the full
  // magnitude of 3.
  usb.process(out);
  double peak = 0;
  // The first half is skipped so that the stage's start-up does not count toward the peak.
  for (std::size_t i = 4096; i < out.size(); ++i) peak = std::max(peak, std::abs(out[i]));
  EXPECT_NEAR(peak, 1.0, 0.01);
}

}  // namespace
}  // namespace corvat::dsp::tx_envelope_test
