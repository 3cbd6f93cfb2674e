// The lite receive chain in Q15 fixed point: the same block interface, rates and mode
// tables as `LiteRx`, with every sample between the input and output conversions a
// 16-bit integer (rounding and saturation after every product). The noise blanker,
// notch and equaliser stay in float.
//
//   LiteRxQ15 rx(63);
//   rx.set_mode(Mode::CWU);
//   rx.process(block);
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "corvat/dsp-lite/primitives.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::dsp_lite {

using radio_messages::AgcMode;

// Angle of (i, q) in Q15, 32768 = pi, by a polynomial arctangent.
std::int16_t fm_angle_q15(std::int16_t i, std::int16_t q) noexcept;

// The per-mode demodulator of the Q15 chain (audio left in I, Q cleared).
class DemodQ15 {
 public:
  static DemodQ15 for_mode(Mode mode);
  void process(std::int16_t* i, std::int16_t* q, std::size_t m) noexcept;
  // The FM noise-to-audio ratio; 0 for every other mode.
  float noise_ratio() const noexcept;

 private:
  struct Sideband {
    HilbertQ15 hilbert;
    std::array<std::int16_t, 127> delay{};
    std::size_t index = 0;
    bool lower = false;
  };
  struct Envelope {};
  struct Fm {
    FirDecimatorQ15 lowpass;
    std::int16_t last_angle = 0;
    std::int32_t dc_in = 0;
    std::int32_t dc_out = 0;
    std::int32_t y1 = 0, y2 = 0;
    std::int64_t noise_average = 0;
    std::int64_t audio_average = 0;
  };
  struct InPhase {};
  struct Pass {};
  struct Silent {};
  struct Beat {
    NcoQ15 nco;
  };
  using Variant = std::variant<Sideband, Envelope, Fm, InPhase, Pass, Silent, Beat>;
  explicit DemodQ15(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

class LiteRxQ15 {
 public:
  explicit LiteRxQ15(std::uint64_t filter_taps);

  void set_mode(Mode mode);
  void process(std::span<std::complex<float>> block) noexcept;

  void set_filter(float low_hz, float high_hz);
  void set_nb_enabled(bool on) noexcept { blanker_.set_enabled(on); }
  void set_nb_threshold(float threshold) noexcept { blanker_.set_threshold(threshold); }
  void set_anf_enabled(bool on) noexcept { anf_.set_enabled(on); }
  void set_agc_mode(AgcMode mode) noexcept;
  void set_agc_decay_ms(double ms) noexcept;
  // The fixed-point AGC has one target (full scale) and no fixed gain, and the chain
  // no de-emphasis: these take the float chain's settings and leave them unused.
  void set_agc_target_db(double) noexcept {}
  void set_agc_fixed_gain_db(double) noexcept {}
  void set_deemphasis(radio_messages::Deemphasis) noexcept {}
  void set_squelch(bool enabled, float level) noexcept;
  void set_eq_enabled(bool on) noexcept;
  void set_eq_gains(float low_db, float mid_db, float high_db) noexcept { eq_.set_gains(low_db, mid_db, high_db); }

  // 10 log10 of the smoothed band-passed power; -200 when there is none.
  double level_db() const noexcept;

  Mode mode() const noexcept { return mode_; }
  bool squelch_open() const noexcept { return gate_.open; }
  std::int32_t agc_mantissa() const noexcept { return agc_gain_; }
  std::int32_t agc_exponent() const noexcept { return agc_exp_; }

 private:
  void squelch(std::size_t m) noexcept;
  void agc(std::size_t m) noexcept;
  void open_squelch() noexcept;

  std::size_t taps_;
  LiteNoiseBlanker blanker_;
  HalfbandDecimatorQ15 dec_i_, dec_q_;
  std::vector<std::int16_t> buf_i_, buf_q_;
  std::vector<std::int16_t> in_i_, in_q_;  // the block's I and Q at 48000 Hz, before decimation
  FirFilterQ15 bp_i_, bp_q_;
  NcoQ15 shift_;
  std::int64_t power_ = 0;
  DemodQ15 demod_;
  std::int32_t dc_in_ = 0, dc_out_ = 0;
  bool fresh_demod_ = true;  // set by a mode change: the DC blocker primes on the next sample

  std::int32_t sq_threshold_ = 0;
  float sq_fm_threshold_ = 2.4f;
  std::int64_t sq_smoothed_ = 0;
  float ratio_ = 0.0f;
  SquelchGate gate_;
  std::int32_t sq_gain_ = 32768;

  std::int32_t agc_gain_ = 32767;
  std::int32_t agc_exp_ = 0;
  std::int32_t agc_target_ = 32767;
  int agc_attack_shift_ = 6;
  int agc_release_shift_ = 10;
  bool agc_on_ = true;

  LiteAnf anf_;
  ThreeBandEq eq_;
  std::vector<float> work_;
  Mode mode_ = Mode::USB;
};

}  // namespace corvat::dsp_lite
