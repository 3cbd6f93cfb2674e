// Receive stages in front of the demodulator, working on complex I/Q in place:
// FreqShift, NoiseBlanker, Bpf (the band-pass, also used by the transmit chain) and
// RxMeter.
//
//   Bpf bpf(48000, 1024, 150, 2850);     // USB passband, 2048 taps, FFT convolution
//   bpf.set_band(200, 2700);             // new taps over the same history, 5 ms glide
//
// Setters that carry a client's value refuse non-finite input and keep the old setting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "corvat/dsp/primitives.hpp"
#include "corvat/dsp/stage.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::dsp {

using radio_messages::Mode;

class FreqShift final : public DspStage {
 public:
  explicit FreqShift(std::uint32_t rate) : rate_(rate) {}
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;

  // Keeps the running phase; a non-finite shift is refused.
  void set_shift_hz(double hz);
  double shift_hz() const { return shift_hz_; }
  std::uint32_t sample_rate() const { return rate_; }

 private:
  double phase_step_ = 0;
  double phase_ = 0;
  double shift_hz_ = 0;
  std::uint32_t rate_;
};

class NoiseBlanker final : public DspStage {
 public:
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;

  // Off also forgets the running mean and any blanking in progress.
  void set_enabled(bool on);
  // 0..1 maps to a trigger of 5..100 times the running mean.
  void set_threshold(double t);
  bool enabled() const { return enabled_; }
  double threshold() const { return threshold_; }

 private:
  double threshold_ = 0.3;
  double mean_ = 0;
  double mean_coef_ = 0.001;
  std::uint64_t hold_count_ = 0;
  std::uint64_t hold_len_ = 7;
  bool enabled_ = false;
};

class Bpf final : public DspStage {
 public:
  // Largest tap count a client may choose; beyond it the filter would cost seconds of
  // FFT work per block and hundreds of megabytes.
  static constexpr std::size_t max_taps = 65536;

  Bpf(std::uint32_t rate, std::size_t block_size, double low_hz, double high_hz);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  void reset() override;
  std::string_view name() const override { return "BPF"; }

  // Redesigns only when an edge changed; non-finite edges are refused (false).
  bool set_band(double low_hz, double high_hz);
  // Uses exactly n taps until the next rate change; refuses n < 2 or n > max_taps.
  bool set_filter_size(std::size_t n);

  double low_hz() const { return low_hz_; }
  double high_hz() const { return high_hz_; }
  std::size_t ntaps() const { return ntaps_; }
  std::size_t block_size() const { return block_size_; }
  // The tap count a rate gets: a power of two of at least 256, 2048 at 48 kHz.
  static std::size_t taps_for_rate(std::uint32_t rate);

 private:
  void redesign();
  void retune();

  std::unique_ptr<FftConvolver> convolver_;
  double low_hz_;
  double high_hz_;
  std::size_t block_size_;
  std::size_t ntaps_;
  std::uint32_t rate_;
};

class RxMeter final : public DspStage {
 public:
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t) override {}
  // Smoothed RMS of the complex samples.
  double level() const { return level_; }

 private:
  double level_ = 0;
  double alpha_ = 0.3;
};

}  // namespace corvat::dsp
