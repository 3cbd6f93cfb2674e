// Level stages of the transmit chain: meters, microphone auto-gain, VOX detector, the
// three-band EQ, the gain restore after the one-sided band-pass, the leveler and the
// time-domain compressor. They work in place on complex blocks: microphone audio enters as
// (x, 0); behind the transmit `Bpf` the signal is the one-sided (upper-sideband) baseband.
//
//   auto* lev = find_stage<Leveler>(tx.chain());
//   lev->set_enabled(true);
//   lev->set_max_gain_db(12);                 // refused below -200 dB, clamped above
//
// Setters carry a client's values: NaN is refused (the stage keeps what it had) and the
// rest, infinities included, is clamped to bounds that keep every gain finite and every
// gain clamp ordered. The leveler's max gain is the exception: see set_max_gain_db.
#pragma once

#include <array>
#include <cstdint>

#include "corvat/dsp/primitives.hpp"
#include "corvat/dsp/stage.hpp"

namespace corvat::dsp {

// Mean and peak power of the samples with a 100 ms memory; the samples pass unchanged.
class PowerMeter : public DspStage {
 public:
  explicit PowerMeter(std::uint32_t rate);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  void reset() override { mean_power_ = peak_power_ = 0; }

  double mean_power() const { return mean_power_; }
  double peak_power() const { return peak_power_; }

 private:
  double mean_power_ = 0;
  double peak_power_ = 0;
  double mean_coef_;
  double peak_coef_;
};

// The microphone level at the chain's input.
class MicMeter final : public PowerMeter {
 public:
  using PowerMeter::PowerMeter;
  std::string_view name() const override { return "MicMeter"; }
};

// The transmit level at the chain's output.
class AlcMeter final : public PowerMeter {
 public:
  using PowerMeter::PowerMeter;
  std::string_view name() const override { return "AlcMeter"; }
};

// An envelope follower driving a slowly riding gain: the common part of MicAutoGain and
// Leveler, which differ in what they measure and where they want the gain.
class GainRider : public DspStage {
 public:
  void set_sample_rate(std::uint32_t rate) override;
  // Gain back to unity, envelope to 0.
  void reset() override;

  // Off also returns the gain to unity (and then resets).
  void set_enabled(bool on);
  bool enabled() const { return enabled_; }
  double gain() const { return gain_; }

 protected:
  // Time constants in seconds.
  struct Times {
    double env_attack, env_release, gain_down, gain_up;
  };
  GainRider(Times times, std::uint32_t rate);

  Times times_;
  double gain_ = 1.0;
  double envelope_ = 0;
  double env_attack_ = 1, env_release_ = 1, gain_down_ = 1, gain_up_ = 1;
  bool enabled_ = false;
};

// Levels the microphone toward -12 dBFS with up to +30 dB: the gain falls within about 5 ms
// and rises over about 1 s, and is held while the input is below the gate (-40 dBFS).
class MicAutoGain final : public GainRider {
 public:
  static constexpr double target = 0.251188643150958;      // -12 dB
  static constexpr double max_gain = 31.622776601683793;   // +30 dB
  static constexpr double min_gain = 0.001;
  static constexpr double gate = 0.01;

  explicit MicAutoGain(std::uint32_t rate);
  void process(std::span<Sample> block) override;
  std::string_view name() const override { return "MicAutoGain"; }
};

// Voice-operated transmit detector: active while the microphone envelope is above the
// threshold and for the hang time after; the audio passes unchanged.
class Vox final : public DspStage {
 public:
  // The hang time is counted at the transmit rate, whatever rate the stage runs at.
  static constexpr double hang_rate = 48000.0;
  static constexpr double max_hang_ms = 60000.0;

  explicit Vox(std::uint32_t rate);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  void reset() override;
  std::string_view name() const override { return "Vox"; }

  // Off also drops an active detection.
  void set_enabled(bool on);
  static constexpr double min_threshold_db = -200.0;
  // Clamped to -200..0 dBFS.
  void set_threshold_db(double db);
  // Clamped to 0..60 s.
  void set_hang_ms(double ms);
  bool enabled() const { return enabled_; }
  bool active() const { return active_; }
  double threshold() const { return threshold_; }
  std::uint64_t hang_samples() const { return hang_samples_; }

 private:
  double threshold_ = 0.03162277660168379;  // -30 dB
  std::uint64_t hang_samples_;
  std::uint64_t hang_count_ = 0;
  double envelope_ = 0;
  double env_attack_, env_release_;
  bool enabled_ = false;
  bool active_ = false;
};

// Three peaking sections (Q = 1) at 300, 1500 and 2800 Hz over the microphone audio.
class Eq final : public DspStage {
 public:
  static constexpr double max_gain_db = 30.0;

  explicit Eq(std::uint32_t rate);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  void reset() override;
  std::string_view name() const override { return "EQ"; }

  void set_enabled(bool on) { enabled_ = on; }
  // Clamped to +-30 dB; redesigns the sections and clears their states.
  void set_gains(double low_db, double mid_db, double high_db);
  bool enabled() const { return enabled_; }

 private:
  void design();

  std::array<Biquad, 3> sections_;
  double low_db_ = 0, mid_db_ = 0, high_db_ = 0;
  std::uint32_t rate_;
  bool enabled_ = false;
};

// Doubles the samples: restores the amplitude the one-sided band-pass halved.
class RealGainComp final : public DspStage {
 public:
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t) override {}
  std::string_view name() const override { return "RealGainComp"; }
};

// Slow leveler toward -18 dB with up to +12 dB, held below its gate.
//
// A transmission opens without an overshoot: over the first 50 ms of signal the gain only
// falls, and at once, to what each sample needs (the envelope follows rises at once too);
// the slow rules take over after that. Its gain is kept from one transmission to the next
// (`reset`): a voice that keeps its level starts each over at its level, and one that comes
// back louder is caught by the opening. Only switching it off returns the gain to unity.
class Leveler final : public GainRider {
 public:
  // The gain is clamped to min_gain..max_gain, so a max gain below min_gain is refused.
  static constexpr double min_gain = 1e-10;
  static constexpr double min_gain_db = -200.0;
  // More gain than this only lifts the noise floor into the transmitter.
  static constexpr double max_gain_db = 60.0;
  static constexpr double opening_s = 0.05;

  explicit Leveler(std::uint32_t rate);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  // A new transmission: the gain stays, the envelope starts from 0 and the opening again.
  void reset() override;
  std::string_view name() const override { return "Leveler"; }

  // Clamped to -100..0 dBFS.
  void set_target_db(double db);
  // Refused (false) below -200 dB or when not finite; clamped to +60 dB.
  bool set_max_gain_db(double db);
  double target() const { return target_; }
  double max_gain() const { return max_gain_; }

 private:
  // The gain that brings `envelope` to the target.
  double desired(double envelope) const;
  // One sample of the opening, or false when the opening is over (or has not begun and `m` is
  // below the gate).
  bool open(double m, double& envelope, double& gain);

  double target_ = 0.12589254117941673;    // -18 dB
  double max_gain_ = 3.9810717055349722;   // +12 dB
  double gate_ = 3e-4;
  std::uint64_t opening_length_ = 0;
  // Samples of the opening still to come; it begins with the first sample above the gate.
  std::uint64_t opening_left_ = 0;
};

// Feed-forward compressor: above the threshold the output level rises by 1/ratio of the
// input's, and a make-up gain of -threshold brings the threshold to full scale.
class Compressor final : public DspStage {
 public:
  // Thresholds are clamped to this range: below it the make-up gain alone would be +60 dB.
  static constexpr double min_threshold_db = -60.0;
  static constexpr double max_threshold_db = 0.0;

  explicit Compressor(std::uint32_t rate);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  // A new transmission: the gain is kept, as the leveler's is.
  void reset() override {}
  std::string_view name() const override { return "Compressor"; }

  // Off also returns the gain to unity.
  void set_enabled(bool on);
  // Also sets the make-up gain to -threshold.
  void set_threshold_db(double db);
  // At least 1; an infinite ratio is a limiter.
  void set_ratio(double ratio);
  bool enabled() const { return enabled_; }
  double gain() const { return gain_; }
  double threshold() const { return threshold_; }
  double threshold_db() const { return threshold_db_; }
  double ratio() const { return ratio_; }
  double makeup() const { return makeup_; }

 private:
  double threshold_ = 0.31622776601683794;  // -10 dB
  double threshold_db_ = -10.0;
  double ratio_ = 2.0;
  double gain_ = 1.0;
  double makeup_ = 3.1622776601683795;  // +10 dB
  double attack_, release_;
  bool enabled_ = false;
};

}  // namespace corvat::dsp
