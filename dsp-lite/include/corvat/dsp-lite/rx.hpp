// The lite receive chain in 32-bit float: complex baseband at 48000 Hz in, stereo
// audio at 48000 Hz out (left in the real part, right in the imaginary part), working
// at 24000 Hz inside. One plain record that owns its filters; nothing allocates once
// the buffers have grown to the longest block seen.
//
//   LiteRx rx(63);
//   rx.set_mode(Mode::USB);
//   rx.process(block);          // in place, same length
//   double dbfs = rx.level_db();
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvat/dsp-lite/primitives.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::dsp_lite {

using radio_messages::AgcMode;
using radio_messages::Deemphasis;

// The tap count a chain runs with: a profile's count raised to at least 1 and bounded
// to what a small host can run per sample.
std::size_t usable_taps(std::uint64_t filter_taps) noexcept;

// The receive band-pass is designed from the mode's default edges
// (radio_messages::default_filter_edges, at 24000 Hz; the design ignores the signs).
// Transmit audio low-pass cutoff per mode: the wider edge of that band.
float tx_cutoff(Mode mode) noexcept;

// Blanker, decimation to 24000 Hz, band-pass (a new band keeps the filter's history),
// demodulator (AM blocks the carrier's DC), squelch (in level mode it
// opens above 80 x level - 100 dB and holds 250 ms; in FM it watches the noise-to-audio
// ratio), AGC, notch and equaliser, then back to 48000 Hz by interpolation.
class LiteRx {
 public:
  explicit LiteRx(std::uint64_t filter_taps);

  void set_mode(Mode mode);
  void process(std::span<std::complex<float>> block) noexcept;

  void set_filter(float low_hz, float high_hz);
  void set_nb_enabled(bool on) noexcept { blanker_.set_enabled(on); }
  void set_nb_threshold(float threshold) noexcept { blanker_.set_threshold(threshold); }
  void set_anf_enabled(bool on) noexcept { anf_.set_enabled(on); }
  void set_agc_mode(AgcMode mode) noexcept;
  void set_agc_decay_ms(double ms) noexcept;
  void set_agc_target_db(double db) noexcept;
  void set_agc_fixed_gain_db(double db) noexcept;
  void set_deemphasis(Deemphasis value) noexcept;
  void set_squelch(bool enabled, float level) noexcept;
  void set_eq_enabled(bool on) noexcept;
  void set_eq_gains(float low_db, float mid_db, float high_db) noexcept { eq_.set_gains(low_db, mid_db, high_db); }

  // 20 log10 of the smoothed band-passed level; -200 below 1e-20.
  double level_db() const noexcept;

  Mode mode() const noexcept { return mode_; }
  bool squelch_open() const noexcept { return gate_.open; }
  float agc_gain() const noexcept { return agc_gain_; }
  float agc_fixed_gain() const noexcept { return agc_fixed_gain_; }

 private:
  void prime_demod(float i, float q) noexcept;
  void demodulate(std::size_t m) noexcept;
  void squelch(std::size_t m) noexcept;
  void agc(std::size_t m) noexcept;
  void open_squelch() noexcept;

  std::size_t taps_;
  Nco shift_;
  LiteNoiseBlanker blanker_;
  HalfbandDecimator dec_i_;
  HalfbandDecimator dec_q_;
  std::vector<float> buf_i_;
  std::vector<float> buf_q_;
  std::vector<float> in_i_;  // the block's I and Q at 48000 Hz, before decimation
  std::vector<float> in_q_;
  FirFilter bp_i_;
  FirFilter bp_q_;
  float level_ = 0.0f;
  Mode mode_ = Mode::USB;

  Nco beat_;
  // FM discriminator
  float fm_last_phase_ = 0.0f;
  float fm_dc_in_ = 0.0f;
  float fm_dc_out_ = 0.0f;
  struct Biquad {
    float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
  } noise_hp_;
  FirFilter fm_lp_;
  bool deemph_on_ = false;
  float deemph_coef_ = 0.0f;
  float deemph_state_ = 0.0f;
  float noise_level_ = 0.0f;
  float audio_level_ = 0.0f;
  // SAM loop
  float sam_phase_ = 0.0f;
  float sam_freq_ = 0.0f;
  float sam_dc_in_ = 0.0f;
  float sam_dc_out_ = 0.0f;
  // AM and DRM: the envelope's DC blocker.
  float am_dc_in_ = 0.0f;
  float am_dc_out_ = 0.0f;
  // Set by a mode change: the next sample primes the demodulator.
  bool fresh_demod_ = true;

  std::optional<Hilbert> hilbert_;
  float ratio_ = 0.0f;

  float sq_rms_ = 0.0f;
  SquelchGate gate_;
  float sq_gain_ = 1.0f;

  AgcMode agc_mode_ = AgcMode::Medium;
  float agc_gain_ = 1.0f;
  float agc_target_ = 1.0f;
  float agc_max_gain_ = 10000.0f;
  float agc_attack_;
  float agc_release_;
  float agc_fixed_gain_ = 1.0f;
  float agc_peak_ = 0.0f;
  float agc_peak_decay_;
  std::uint32_t agc_hang_ = 0;
  std::uint32_t agc_hang_length_ = 6000;

  LiteAnf anf_;
  ThreeBandEq eq_;
  float gain_left_;
  float gain_right_;
  Deemphasis deemphasis_ = Deemphasis::Off;
};

}  // namespace corvat::dsp_lite
