// The lite receive chains against the full-precision chain: the same synthetic 48 kHz
// signal through `RxDsp`, `LiteRx` and `LiteRxQ15` must come out as the same tone at
// about the same level. Each AGC is held at unity gain, so that the levels compared are
// those of the filters and demodulators; the lite chains' cos(pi/4) output pan is taken
// out of their left channel.
#include <algorithm>
#include <cmath>
#include <complex>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "corvat/dsp-lite/rx.hpp"
#include "corvat/dsp-lite/rx_q15.hpp"
#include "corvat/dsp/agc.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/testing/signal_analysis.hpp"

namespace corvat::dsp_lite::full_chain_comparison_test {
namespace {

using Iq = std::vector<std::complex<float>>;
constexpr std::size_t block = 1024;
constexpr double rate = 48000;
// The last 0.25 s of a 1 s record: filters, PLLs and DC blockers have settled.
constexpr std::size_t settled = 12000;
constexpr double pan = 0.70710678;  // the lite chains' per-channel output gain

std::vector<float> tail(const std::vector<float>& x) {
  return {x.end() - static_cast<std::ptrdiff_t>(settled), x.end()};
}

std::vector<float> full_chain_audio(Mode mode, const Iq& signal) {
  dsp::RxDsp rx(mode, static_cast<std::uint32_t>(rate), block);
  dsp::find_stage<dsp::Agc>(rx.chain())->set_mode(AgcMode::Fixed);  // freezes unity gain
  std::vector<float> audio;
  std::vector<dsp::Sample> buf(block);
  for (std::size_t at = 0; at + block <= signal.size(); at += block) {
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(at), block, buf.begin());
    const std::size_t m = rx.process(buf);
    for (std::size_t k = 0; k < m; ++k) audio.push_back(static_cast<float>(buf[k].real()));
  }
  return audio;
}

template <class Chain>
std::vector<float> lite_chain_audio(Mode mode, Iq signal) {
  Chain rx(127);
  rx.set_agc_mode(AgcMode::Fixed);  // keeps the unity gain
  rx.set_mode(mode);
  for (std::size_t at = 0; at + block <= signal.size(); at += block) {
    rx.process(std::span(signal).subspan(at, block));
  }
  std::vector<float> left = testing::real_parts(signal);
  left.resize(signal.size() / block * block);
  for (float& v : left) v = static_cast<float>(v / pan);
  return left;
}

TEST(LiteAgainstFullChain, SameToneAtTheSameLevelForEveryDemodulator) {
  constexpr std::size_t n = 48 * block;  // 1.02 s
  struct Case {
    const char* name;
    Mode mode;
    Iq signal;
    double hz;         // the tone every chain must give
    double offset_db;  // the lite chains' level over the full chain's
  };
  // Stated tolerance of each lite chain's level, float and Q15 alike, around the offset.
  constexpr double tolerance_db = 0.5;
  const Case cases[] = {
      // 1 kHz above the carrier: the upper sideband's audio tone. The lite chains add the
      // delayed and the Hilbert-shifted path (twice the amplitude, +6.02 dB), the full
      // chain takes the real part of the complex band-pass.
      {"USB", Mode::USB, testing::complex_tone<float>(n, 1000, 0.1), 1000, 6.02},
      // A carrier on the tuned frequency beats with the 600 Hz oscillator.
      {"CWU", Mode::CWU, testing::complex_tone<float>(n, 0, 0.1), 600, 0.0},
      {"AM", Mode::AM, testing::am_signal<float>(n, 1000, 0.5, 0.2), 1000, 0.0},
      // 3 kHz deviation: 0.6 of full-scale audio in all three.
      {"FM", Mode::FM, testing::fm_signal<float>(n, 1000, 3000), 1000, 0.0},
  };
  for (const Case& c : cases) {
    const std::vector<float> full = tail(full_chain_audio(c.mode, c.signal));
    const std::vector<float> f32 = tail(lite_chain_audio<LiteRx>(c.mode, c.signal));
    const std::vector<float> q15 = tail(lite_chain_audio<LiteRxQ15>(c.mode, c.signal));

    const double full_hz = testing::dominant_frequency(full, 200, 5000);
    EXPECT_NEAR(full_hz, c.hz, 5.0) << c.name;
    EXPECT_EQ(testing::dominant_frequency(f32, 200, 5000), full_hz) << c.name << " float";
    EXPECT_EQ(testing::dominant_frequency(q15, 200, 5000), full_hz) << c.name << " Q15";

    const double full_level = testing::tone_amplitude(full, c.hz);
    const double f32_db = testing::ratio_db(testing::tone_amplitude(f32, c.hz) / full_level);
    const double q15_db = testing::ratio_db(testing::tone_amplitude(q15, c.hz) / full_level);
    EXPECT_NEAR(f32_db, c.offset_db, tolerance_db) << c.name << " float, full chain " << full_level;
    EXPECT_NEAR(q15_db, c.offset_db, tolerance_db) << c.name << " Q15, full chain " << full_level;
  }
}

}  // namespace
}  // namespace corvat::dsp_lite::full_chain_comparison_test
