// The lite transmit chain in Q15 fixed point: microphone samples at 48000 Hz in the
// real parts of the block become the complex transmit baseband, in place, with every
// stage in 16-bit integers (gains above 1.0 held in 32768ths).
//
//   LiteTxQ15 tx(63);
//   tx.set_mode(Mode::USB);
//   tx.process(block);
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "corvat/dsp-lite/primitives.hpp"

namespace corvat::dsp_lite {

// The per-mode modulator of the Q15 chain.
class ModQ15 {
 public:
  static ModQ15 for_mode(Mode mode, float rise_time_s);
  // Microphone samples to (I, Q); `key` is the CW key.
  void modulate(std::span<const std::int16_t> x, bool key, std::int16_t* i, std::int16_t* q) noexcept;
  // The keyed variant takes a new rise time; the others ignore it.
  void set_rise_time(float rise_time_s) noexcept;
  static std::int32_t ramp_step(float rise_time_s) noexcept;

 private:
  struct Sideband {
    HilbertQ15 hilbert;
    std::array<std::int16_t, 127> delay{};
    std::size_t index = 0;
    bool lower = false;
  };
  struct Carrier {
    std::int16_t level = 0;
  };
  struct Tune {};
  struct Keyed {
    std::int32_t envelope = 0;
    std::int32_t step = 85;
  };
  struct Fm {
    std::uint32_t phase = 0;
    std::int32_t step = 13653;  // 5 kHz deviation at full scale
  };
  using Variant = std::variant<Sideband, Carrier, Tune, Keyed, Fm>;
  explicit ModQ15(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

class LiteTxQ15 {
 public:
  explicit LiteTxQ15(std::uint64_t filter_taps);

  void set_mode(Mode mode);
  void process(std::span<std::complex<float>> block) noexcept;

  void set_filter(float low_hz, float high_hz);
  void set_cw_rise_time_ms(float ms) noexcept;
  void set_cessb_enabled(bool on) noexcept { cessb_on_ = on; }
  void set_drive(float drive) noexcept;
  void set_leveler(bool enabled, float target_db, float max_db) noexcept;
  void set_compressor_enabled(bool on) noexcept;
  void set_eq_enabled(bool on) noexcept;
  void set_eq_gains(float low_db, float mid_db, float high_db) noexcept;
  void set_vox_enabled(bool on) noexcept;
  void set_vox_threshold_db(float db) noexcept;
  void set_vox_hang_ms(float ms) noexcept;
  void set_alc_enabled(bool on) noexcept;
  void set_key(bool down) noexcept { key_ = down; }

  bool vox_keyed() const noexcept { return vox_.keyed; }
  std::int32_t compressor_gain() const noexcept { return comp_gain_; }
  std::int32_t leveler_gain() const noexcept { return lev_gain_; }
  std::int32_t mic_average() const noexcept { return mic_avg_; }
  std::int32_t mic_peak() const noexcept { return mic_peak_; }
  std::int32_t tx_average() const noexcept { return tx_avg_; }
  std::int32_t tx_peak() const noexcept { return tx_peak_; }

 private:
  // The leveler and the compressor over the block in work_.
  void level_and_compress() noexcept;

  struct EqSection {
    std::int32_t b0 = 8192, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    std::int32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  };

  std::size_t taps_;
  Mode mode_ = Mode::USB;
  bool cessb_on_ = false;
  FirFilterQ15 cessb_i1_, cessb_q1_, cessb_i2_, cessb_q2_;
  float cessb_low_ = 100.0f, cessb_high_ = 2900.0f;
  std::int32_t cessb_factor_ = 32767;
  std::int32_t alc_gain_ = 32767;
  std::int32_t alc_max_ = 29196;
  bool alc_on_ = true;
  std::int32_t lev_max_gain_ = 130451;
  std::int32_t lev_gain_ = 32767;
  std::int32_t lev_target_ = 4125;
  std::int32_t lev_env_ = 0;
  bool lev_on_ = false;
  std::int32_t comp_gain_ = 32767;
  bool comp_on_ = false;
  VoxHold vox_;
  std::int32_t vox_threshold_ = 1036;
  std::int32_t vox_env_ = 0;
  std::int32_t vox_offset_ = 0;
  bool vox_on_ = false;
  std::array<EqSection, 3> eq_{};
  bool eq_on_ = false;
  std::int32_t mic_avg_ = 0, mic_peak_ = 0, tx_avg_ = 0, tx_peak_ = 0;
  std::int32_t out_gain_ = 32767;
  FirFilterQ15 lowpass_;
  float rise_time_s_ = 0.008f;
  ModQ15 mod_;
  bool key_ = false;
  std::vector<std::int16_t> work_;
  std::vector<std::int16_t> mod_i_, mod_q_;  // the block's modulator output
  std::vector<std::int16_t> mic_power_;      // the microphone meter's input
};

}  // namespace corvat::dsp_lite
