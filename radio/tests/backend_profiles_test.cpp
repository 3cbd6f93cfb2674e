// The four DSP profiles side by side: the same signal must give the same result whichever
// chain runs, and switching modes or profiles in the middle of a stream must never leave a
// non-finite sample, a sample above full scale or a block without output.
#include <cmath>
#include <complex>

#include <gtest/gtest.h>

#include "backend_signals.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/radio/backend.hpp"

namespace corvat::radio::backend_profiles_test {
namespace {

namespace profile = radio_messages::dsp_profile;

// Each test below loops over this table, so a profile added here is put through all of them.
const DspProfile profiles[] = {profile::Full{}, profile::LiteF32{63}, profile::LiteQ15{63}, profile::LiteUsdx{}};
constexpr Mode all_modes[] = {Mode::LSB,  Mode::USB,  Mode::DSB, Mode::CWL,  Mode::CWU,  Mode::FM,   Mode::AM,
                              Mode::SAM,  Mode::DIGL, Mode::DIGU, Mode::DRM, Mode::SPEC, Mode::TUNE, Mode::WFM};

// Frequency of a rotating I/Q signal from its mean phase advance per sample (negative for
// a lower sideband).
double rotation_hz(std::span<const IqSample> v, double rate) {
  std::complex<double> sum{};
  // Each product's angle is the phase step between neighbours, and summing before taking the angle
  // lets strong samples weigh more. At 48000 Hz a step of 0.1309 rad comes out as 1000 Hz. Fewer
  // than two samples give 0.
  for (std::size_t k = 1; k < v.size(); ++k) sum += v[k] * std::conj(v[k - 1]);
  return std::arg(sum) * rate / (2.0 * std::numbers::pi);
}

// Stops at the first bad sample and describes it in `why`, which is left untouched when all is
// well.
bool sane(std::span<const IqSample> v, std::string& why) {
  for (std::size_t k = 0; k < v.size(); ++k) {
    if (!std::isfinite(v[k].real()) || !std::isfinite(v[k].imag())) {
      why = "non-finite sample at " + std::to_string(k);
      return false;
    }
    // The two parts are checked separately: (0.8, 0.8) passes although its magnitude is about
    // 1.13, the figure the message prints.
    if (std::abs(v[k].real()) > 1.0 || std::abs(v[k].imag()) > 1.0) {
      why = "sample above full scale at " + std::to_string(k) + ": " + std::to_string(std::abs(v[k]));
      return false;
    }
  }
  return true;
}

TEST(BackendProfiles, EveryProfileDemodulatesTheSameUpperSidebandTone) {
  for (const DspProfile& p : profiles) {
    for (const std::uint32_t rate : {48000u, 96000u, 192000u}) {
      SCOPED_TRACE(testing::Message() << p.name() << " at " << rate << " Hz");
      RxBackend rx(p, Mode::USB, rate, 1024);
      // The full chain's output is at its own rate, so the pitch has to be worked out with that
      // rate; the lite profiles are measured at 48 kHz.
      const double out_rate = rx.full() ? rx.full()->chain_rate() : 48000.0;
      std::size_t start = 0;
      std::vector<IqSample> audio;
      for (int b = 0; b < 30; ++b) {
        auto iq = test::tone(1000, rate, rx.input_block_len(), start);
        // The input length depends on the profile and rate. Counting the samples keeps the tone's
        // phase unbroken from block to block.
        start += iq.size();
        const std::size_t n = rx.process(iq);
        // `process` works in place: the first `n` samples of `iq` are now audio, and the rest must
        // not be measured.
        ASSERT_EQ(n, 1024u);
        // Only the last 4 of 30 blocks, 4096 samples, are kept, so the filters and gain control
        // have settled before anything is measured.
        if (b >= 26) audio.insert(audio.end(), iq.begin(), iq.begin() + static_cast<std::ptrdiff_t>(n));
      }
      EXPECT_NEAR(test::pitch_hz(audio, out_rate), 1000.0, 5.0);
      EXPECT_GT(test::rms(audio), 0.01);
      EXPECT_GT(rx.rx_level_db(), -40.0);
    }
  }
}

TEST(BackendProfiles, EveryProfileTransmitsTheToneOnTheChosenSideband) {
  for (const DspProfile& p : profiles) {
    for (const Mode mode : {Mode::USB, Mode::LSB}) {
      SCOPED_TRACE(testing::Message() << p.name() << (mode == Mode::USB ? " USB" : " LSB"));
      TxBackend tx(p, mode, 1024);
      radio_messages::TxState s;
      s.mode = mode;
      s.drive = 255;
      // The passband is mirrored for the lower sideband, with the low edge still the smaller
      // number: -2900 to -100.
      s.filter_low = mode == Mode::USB ? 100 : -2900;
      s.filter_high = mode == Mode::USB ? 2900 : -100;
      s.alc_enabled = true;
      s.alc_max_level_db = 0;
      s.cw_rise_time_ms = 8;
      tx.apply_tx_state(s, 2048, 600);
      std::vector<IqSample> out;
      for (int b = 0; b < 12; ++b) {
        std::vector<IqSample> block(1024);
        for (std::size_t k = 0; k < block.size(); ++k) {
          // The microphone signal is real, so it holds both sidebands equally; only the chain's
          // own filtering can give the output a direction of rotation.
          block[k] = {0.3 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(b * 1024 + k) / 48000.0), 0.0};
        }
        tx.process(block);
        std::string why;
        ASSERT_TRUE(sane(block, why)) << why;
        if (b >= 8) out.insert(out.end(), block.begin(), block.end());
      }
      // The sign is the point of the check: the same 1000 Hz tone must turn backwards on LSB, so a
      // swapped sideband misses by 2000 Hz.
      EXPECT_NEAR(rotation_hz(out, 48000), mode == Mode::USB ? 1000.0 : -1000.0, 10.0);
      EXPECT_GT(test::rms(out), 0.05);
    }
  }
}

TEST(BackendProfiles, ModeAndProfileChangesMidStreamStayFiniteBoundedAndFlowing) {
  constexpr std::uint32_t rate = 96000;
  constexpr std::size_t block = 1024;
  radio_messages::RxState state;
  state.filter_low = 150;
  state.filter_high = 2850;
  state.agc_mode = AgcMode::Fast;
  state.agc_decay_ms = 50;
  state.nb_enabled = true;
  state.squelch_enabled = true;
  state.squelch_level = 0.2;

  // A strong carrier with a little noise and a burst of impulses, the radio's worst.
  std::size_t start = 0;
  // `start` is shared by all calls, so the signal runs on without a jump across blocks, modes and
  // profiles. The "noise" is two fixed sines, which makes a failure repeatable.
  auto input = [&](std::size_t n) {
    auto iq = test::tone(1300, rate, n, start, 0.9);
    for (std::size_t k = 0; k < n; ++k) {
      iq[k] += IqSample{0.01 * std::sin(0.37 * static_cast<double>(start + k)), 0.01 * std::cos(1.1 * static_cast<double>(start + k))};
      // Replaces the sample instead of adding to it, so its magnitude stays just under 1. At 96
      // kHz this comes about every 52 ms.
      if ((start + k) % 5000 == 0) iq[k] = {0.7071, -0.7071};  // full scale of the converter
    }
    start += n;
    return iq;
  };

  std::size_t step = 0;
  for (const DspProfile& first : profiles) {
    // Each profile runs through every mode, then the next profile replaces it mid-stream.
    RxBackend rx(first, Mode::USB, rate, block);
    rx.apply_rx_state(state, 2048);
    for (const Mode mode : all_modes) {
      rx.set_mode(mode);
      // The same 150 to 2850 Hz filter is applied in every mode, even where it does not suit the
      // sideband, so only finite, bounded and complete output is asked for, not a pitch.
      rx.apply_rx_state(state, 2048);
      for (int b = 0; b < 3; ++b, ++step) {
        SCOPED_TRACE(testing::Message() << first.name() << " mode " << static_cast<int>(mode) << " block " << b);
        auto iq = input(rx.input_block_len());
        const std::size_t n = rx.process(iq);
        // Holds from the first block after a switch: a chain may not swallow a block while it
        // refills its filters.
        ASSERT_EQ(n, block);
        std::string why;
        ASSERT_TRUE(sane(std::span(iq).first(n), why)) << why;
        ASSERT_TRUE(std::isfinite(rx.rx_level_db()));
      }
    }
  }

  radio_messages::TxState tx_state;
  tx_state.drive = 255;
  tx_state.filter_low = 100;
  tx_state.filter_high = 2900;
  tx_state.alc_enabled = true;
  tx_state.cessb_enabled = true;
  tx_state.compressor_enabled = true;
  tx_state.compressor_threshold_db = -10;
  tx_state.compressor_ratio = 2;
  tx_state.cw_rise_time_ms = 5;
  for (const DspProfile& p : profiles) {
    TxBackend tx(p, Mode::USB, block);
    tx.apply_tx_state(tx_state, 2048, 600);
    // Runs on across the modes, so the tone has no break of its own at a switch and any jump comes
    // from the chain.
    std::size_t t = 0;
    for (const Mode mode : all_modes) {
      tx.set_mode(mode);
      tx.apply_tx_state(tx_state, 2048, 600);
      tx.set_cw_key(true);
      for (int b = 0; b < 3; ++b) {
        SCOPED_TRACE(testing::Message() << p.name() << " mode " << static_cast<int>(mode) << " block " << b);
        // The key is down for blocks 0 and 1 and up for block 2, so every mode, CW or not, meets
        // both edges.
        if (b == 2) tx.set_cw_key(false);
        std::vector<IqSample> mic(block);
        for (std::size_t k = 0; k < block; ++k, ++t) {
          // A full-scale tone, with the compressor, CESSB and full drive on, pushes the output
          // hardest against the limit that `sane` checks.
          mic[k] = {std::sin(2.0 * std::numbers::pi * 900.0 * static_cast<double>(t) / 48000.0), 0.0};
        }
        tx.process(mic);
        std::string why;
        ASSERT_TRUE(sane(mic, why)) << why;
        ASSERT_TRUE(std::isfinite(tx.mic_level_db()));
      }
    }
  }
}

}  // namespace
}  // namespace corvat::radio::backend_profiles_test
