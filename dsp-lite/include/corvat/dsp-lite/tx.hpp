// The lite transmit chains in 32-bit float: microphone samples at 48000 Hz (in the
// real parts of the block) become the complex transmit baseband, in place.
//
//   LiteTx tx(63);
//   tx.set_mode(Mode::USB);
//   tx.process(block);
//
// `UsdxTx` is the very small transmit path of the LiteUsdx profile.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvat/dsp-lite/primitives.hpp"

namespace corvat::dsp_lite {

class LiteTx {
 public:
  explicit LiteTx(std::uint64_t filter_taps);

  void set_mode(Mode mode);
  void process(std::span<std::complex<float>> block) noexcept;

  void set_filter(float low_hz, float high_hz);
  void set_cw_rise_time_ms(float ms) noexcept;
  void set_cessb_enabled(bool on) noexcept { cessb_on_ = on; }
  // Drive 0 .. 255.
  void set_drive(float drive) noexcept;
  void set_leveler(bool enabled, float target_db, float max_db) noexcept;
  void set_compressor_enabled(bool on) noexcept;
  void set_eq_enabled(bool on) noexcept;
  void set_eq_gains(float low_db, float mid_db, float high_db) noexcept;
  void set_vox_enabled(bool on) noexcept;
  void set_vox_threshold_db(float db) noexcept;
  void set_vox_hang_ms(float ms) noexcept;
  void set_alc_enabled(bool on) noexcept;
  // Set by the owner while CW is keyed.
  void set_key(bool down) noexcept { key_ = down; }

  bool vox_keyed() const noexcept { return vox_.keyed; }
  float mic_average() const noexcept { return mic_avg_; }
  float mic_peak() const noexcept { return mic_peak_; }
  float tx_average() const noexcept { return tx_avg_; }
  float tx_peak() const noexcept { return tx_peak_; }
  float cw_step() const noexcept { return cw_step_; }
  float compressor_gain() const noexcept { return comp_gain_; }

 private:
  std::size_t taps_;
  Mode mode_ = Mode::USB;
  // CESSB
  bool cessb_on_ = false;
  FirFilter cessb_i1_, cessb_q1_, cessb_i2_, cessb_q2_;
  float cessb_low_ = 100.0f, cessb_high_ = 2900.0f;
  // ALC
  float alc_gain_ = 1.0f;
  bool alc_on_ = true;
  // leveler
  float lev_target_ = 0.12589f;
  float lev_max_gain_ = 3.981f;
  float lev_gain_ = 1.0f;
  float lev_env_ = 0.0f;
  bool lev_on_ = false;
  // compressor
  float comp_gain_ = 1.0f;
  bool comp_on_ = false;
  // VOX
  VoxHold vox_;
  float vox_threshold_ = 0.0316f;
  float vox_env_ = 0.0f;
  float vox_offset_ = 0.0f;
  bool vox_on_ = false;
  ThreeBandEq eq_;
  float mic_avg_ = 0.0f, mic_peak_ = 0.0f, tx_avg_ = 0.0f, tx_peak_ = 0.0f;
  float out_gain_ = 1.0f;
  FirFilter lowpass_;
  Hilbert hilbert_;
  float fm_phase_ = 0.0f;
  float cw_env_ = 0.0f;
  float cw_step_;
  bool key_ = false;
  std::vector<float> work_;
  std::vector<float> quadrature_;     // the block's quadrature component
  std::vector<float> alc_magnitude_;  // the ALC's magnitudes
  std::vector<float> mic_power_;      // the microphone meter's input

  // The leveler and the compressor over the block in work_.
  void level_and_compress() noexcept;
  // The mode's in-phase and quadrature components of the audio in bi, into bi and bq.
  void modulate(float* bi, float* bq, std::size_t n) noexcept;
};

class UsdxTx {
 public:
  UsdxTx();
  void set_mode(Mode mode) noexcept;
  void set_drive(float drive) noexcept;
  void process(std::span<std::complex<float>> block) noexcept;

 private:
  FirFilter lowpass_;
  std::uint32_t counter_ = 0;
  std::array<float, 16> ring_{};
  std::size_t ring_index_ = 0;
  std::array<float, 8> delay_{};
  std::size_t delay_index_ = 0;
  float s1_ = 0.0f, s2_ = 0.0f;
  std::complex<float> previous_{}, newest_{};
  bool lower_ = false;
  float gain_ = 1.0f;
};

}  // namespace corvat::dsp_lite
