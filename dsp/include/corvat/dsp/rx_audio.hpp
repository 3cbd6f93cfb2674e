// Receive stages behind the demodulator, on audio in the first component (in WFM the
// stereo sum; the second component carries the difference): Squelch, Anf (automatic
// notch), RxEq (three-band EQ), SuperhetEmulator and OutputGain.
//
//   squelch.configure(/*fm=*/false, /*active_mode=*/true);
//   squelch.set_enabled(true); squelch.set_level(0.4);     // opens above -68 dB
//
// Setters refuse non-finite values and keep the previous setting.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "corvat/dsp/primitives.hpp"
#include "corvat/dsp/stage.hpp"

namespace corvat::dsp {

class Squelch final : public DspStage {
 public:
  explicit Squelch(std::uint32_t rate) : rate_(rate) {}
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override { rate_ = rate; }
  void reset() override;
  std::string_view name() const override { return "Squelch"; }

  // fm: decide on the discriminator's noise ratio; active_mode: false for the data and
  // test modes, where the squelch never acts.
  void configure(bool fm, bool active_mode) {
    fm_ = fm;
    active_mode_ = active_mode;
  }
  void set_enabled(bool on) { enabled_ = on; }
  void set_level(double level);
  // Noise over audio RMS from the FM discriminator, handed over before each block.
  void set_fm_noise_ratio(double ratio) { fm_noise_ratio_ = ratio; }
  // Open, full gain, no hang pending.
  void reopen();
  // Whether the squelch acts at all: enabled, a level above 0 and an active mode.
  bool active() const { return enabled_ && level_ > 0 && active_mode_; }

  bool is_open() const { return open_; }
  double gain() const { return gain_; }
  double level() const { return level_; }
  bool enabled() const { return enabled_; }

 private:
  double level_ = 0;
  double rms_ = 0;
  double fm_noise_ratio_ = 0;
  double gain_ = 1.0;
  std::uint32_t rate_;
  std::uint32_t hang_count_ = 0;
  bool enabled_ = false;
  bool fm_ = false;
  bool active_mode_ = true;
  bool open_ = true;
};

class Anf final : public DspStage {
 public:
  static constexpr std::size_t taps = 64;
  static constexpr std::size_t delay = 48;
  static constexpr std::size_t line_len = taps + delay + 1;

  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t) override { clear(); }
  void set_wfm(bool on) override;

  // Off also clears the predictor.
  void set_enabled(bool on);
  bool enabled() const { return enabled_; }

 private:
  void clear();

  std::array<double, taps> weights_{};
  std::array<double, line_len> line_{};
  double mu_ = 0.0005;
  std::size_t pos_ = 0;
  double leak_ = 0.99995;
  bool enabled_ = false;
  bool wfm_ = false;
};

class RxEq final : public DspStage {
 public:
  // Band gains beyond this are refused as nonsense (a client's typo, not a tone control).
  static constexpr double max_gain_db = 60.0;

  explicit RxEq(std::uint32_t rate);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  void set_wfm(bool on) override;

  void set_enabled(bool on) { enabled_ = on; }
  // Redesigns the 300 / 1000 / 2500 Hz peaking sections; their states are kept.
  void set_gains(double low_db, double mid_db, double high_db);
  bool enabled() const { return enabled_; }

 private:
  void design();

  std::array<Biquad, 3> sections_;
  std::optional<std::array<Biquad, 3>> second_;  // the stereo difference channel in WFM
  double low_db_ = 0, mid_db_ = 0, high_db_ = 0;
  std::uint32_t rate_;
  bool enabled_ = false;
  bool wfm_ = false;
};

class SuperhetEmulator final : public DspStage {
 public:
  explicit SuperhetEmulator(std::uint32_t rate);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  void set_wfm(bool on) override;
  void reset() override;

  void set_enabled(bool on) { enabled_ = on; }
  void set_strength(double s);
  double strength() const { return strength_; }
  bool enabled() const { return enabled_; }
  // The current wet share, fading toward the strength (or 0 when off).
  double mix() const { return mix_; }

 private:
  double strength_ = 1.0;
  double mix_ = 0;
  // All-pass 500, 1100, 1800, 2400 Hz; low-pass 2500 Hz; low shelf 500 Hz.
  std::array<Biquad, 6> sections_;
  std::uint32_t rate_;
  bool enabled_ = false;
  bool wfm_ = false;
};

class OutputGain final : public DspStage {
 public:
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t) override {}
  double gain() const { return gain_; }

 private:
  double gain_ = 1.0;
};

}  // namespace corvat::dsp
