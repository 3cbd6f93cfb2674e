// The last shaping stages of the transmit chain, on the one-sided (upper-sideband) complex
// baseband: `Alc` limits the envelope to a ceiling, `Cessb` clips and filters it so single-
// sideband peaks stay controlled, `Modulator` maps it to the transmit mode.
//
//   auto* m = find_stage<Modulator>(tx.chain());
//   m->set_rise_ms(5);            // CW envelope: 5 ms raised-cosine edges
//   m->set_key_down(true);
//
// Setters refuse NaN (the stage keeps what it had) and clamp the rest, infinities included;
// a CW pitch that is not finite is refused.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvat/dsp/rx_front.hpp"
#include "corvat/dsp/stage.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::dsp {

using radio_messages::Mode;

bool is_ssb_mode(Mode mode);

// Envelope limiter: instant attack to the ceiling, 20 ms release; off in CW (the keyed
// envelope is already at most 1).
class Alc final : public DspStage {
 public:
  // A ceiling above full scale would let the transmitter be overdriven; below -60 dB it
  // is no longer a limit but a mute.
  static constexpr double min_ceiling_db = -60.0;
  static constexpr double max_ceiling_db = 0.0;

  Alc(Mode mode, std::uint32_t rate);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  void reset() override { gain_ = 1.0; }
  std::string_view name() const override { return "ALC"; }

  // Off also returns the gain to unity.
  void set_enabled(bool on);
  void set_ceiling_db(double db);
  bool enabled() const { return enabled_; }
  double ceiling() const { return ceiling_; }
  double gain() const { return gain_; }

 private:
  double ceiling_ = 1.0;
  double gain_ = 1.0;
  double release_;
  Mode mode_;
  bool enabled_ = true;
};

// Controlled-envelope single sideband: clip the envelope to 1, band-pass, compress the
// overshoot the filter made, band-pass again. Acts in LSB, USB, DIGL and DIGU only.
class Cessb final : public DspStage {
 public:
  static constexpr double overshoot = 2.0;
  static constexpr double low_hz = 100.0;
  static constexpr double high_hz = 2900.0;

  Cessb(Mode mode, std::uint32_t rate, std::size_t block_size);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  void reset() override;
  std::string_view name() const override { return "CESSB"; }

  void set_enabled(bool on) { enabled_ = on; }
  bool enabled() const { return enabled_; }
  // Both band-passes follow the transmit pass band, so the clipped envelope is filtered to
  // the same width the operator set (edges as magnitudes, as the chain's own BPF takes them).
  bool set_band(double low_hz, double high_hz);
  double band_low_hz() const { return filter_a_.low_hz(); }
  double band_high_hz() const { return filter_a_.high_hz(); }

  // Step 3 alone: a sample of magnitude g > 1 is divided by (g - 1) x overshoot + 1.
  static void control_overshoot(std::span<Sample> block);

 private:
  Bpf filter_a_;
  Bpf filter_b_;
  Mode mode_;
  bool enabled_ = true;
};

// Maps the baseband to the mode: sideband mirror, DSB, AM carrier, FM phase, the keyed CW
// envelope (raised-cosine edges, at 0 Hz) and the TUNE carrier.
class Modulator final : public DspStage {
 public:
  static constexpr double min_rise_ms = 1.0;
  static constexpr double max_rise_ms = 15.0;

  Modulator(Mode mode, std::uint32_t rate);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  void reset() override;
  std::string_view name() const override { return "Modulator"; }

  void set_key_down(bool down) { key_down_ = down; }
  // Clamped to 1..15 ms.
  void set_rise_ms(double ms);
  // The magnitude is kept (at most half the rate); the phase step is negative in CWL.
  void set_cw_pitch_hz(double hz);
  // Clamped to 0..half the rate.
  void set_fm_deviation_hz(double hz);
  // Clamped to 0..1.
  void set_carrier(double c);

  Mode mode() const { return mode_; }
  bool key_down() const { return key_down_; }
  double env_out() const { return env_out_; }
  // The CW tone is still sounding: keyed, or its falling edge not yet done.
  bool sounding() const { return key_down_ || env_out_ > 1e-6; }
  double cw_pitch_hz() const { return cw_pitch_hz_; }
  double cw_step() const { return cw_step_; }
  double rise_s() const { return rise_s_; }
  double env_step() const { return env_step_; }
  double carrier() const { return carrier_; }
  double fm_deviation_hz() const { return fm_deviation_hz_; }

 private:
  void update_steps();

  double cw_step_ = 0;
  double carrier_ = 0.5;
  double fm_phase_ = 0;
  double fm_deviation_hz_ = 5000.0;
  double cw_pitch_hz_ = 600.0;
  double env_out_ = 0;
  double env_pos_ = 0;
  double env_step_ = 0;
  double rise_s_ = 0.008;
  std::uint32_t rate_;
  Mode mode_;
  bool key_down_ = false;
};

}  // namespace corvat::dsp
