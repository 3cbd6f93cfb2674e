// The building blocks of the lite chains: FIR filters with a straight history (every
// output one contiguous dot product), Hilbert transformers, decimators, oscillators,
// a three-band equaliser, an automatic notch and a noise blanker, in 32-bit float
// and, where the fixed-point chains need them, in Q15.
//
//   FirFilter lp(fir::design_lowpass(63, 3600.0f, 24000.0f));
//   float y = lp.process(x);
//   HalfbandDecimator down(192000.0, 48000.0);
//   if (auto y = down.push(x)) use(*y);
//
// Q15: a signed 16-bit sample, 32768 stands for 1.0; every product is rounded with
// (p + 0x4000) >> 15 and saturated to 16 bits. Each primitive keeps its state in
// itself and allocates nothing after construction.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "corvat/radio-messages/enums.hpp"

namespace corvat::dsp_lite {

using radio_messages::Mode;

// ---- Q15 conventions ----------------------------------------------------------

constexpr std::int16_t sat16(std::int64_t v) noexcept {
  return static_cast<std::int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
}
// Round a product of two Q15 values back to Q15 and saturate.
constexpr std::int16_t round_q15(std::int64_t product) noexcept { return sat16((product + 0x4000) >> 15); }
// Truncates x x 32768 toward zero; not a number gives 0, out of range saturates.
inline std::int16_t q15_from_float(float x) noexcept {
  if (std::isnan(x)) return 0;
  const float scaled = x * 32768.0f;
  if (scaled >= 32767.0f) return 32767;
  if (scaled <= -32768.0f) return -32768;
  return static_cast<std::int16_t>(scaled);
}
std::vector<std::int16_t> to_q15(std::span<const float> values);

// ---- fir ------------------------------------------------------------------------

namespace fir {
// Blackman-windowed sinc, unit gain at 0 Hz. ntaps 0 gives no taps.
std::vector<float> design_lowpass(std::size_t ntaps, float cutoff_hz, float rate_hz);
// Band-pass between |a| and |b| (signs ignored), peak gain 1 in the passband; a low-pass
// at max(|a|, |b|) when the lower edge is under 1 Hz or the band narrower than 1 Hz.
std::vector<float> design_bandpass(std::size_t ntaps, float a_hz, float b_hz, float rate_hz);
// 129-tap band-pass for the transmit envelope filters, unit gain at the band centre.
std::vector<float> design_tx_bandpass(float low_hz, float high_hz, float rate_hz);
std::vector<std::int16_t> design_lowpass_q15(std::size_t ntaps, float cutoff_hz, float rate_hz);
std::vector<std::int16_t> design_bandpass_q15(std::size_t ntaps, float a_hz, float b_hz, float rate_hz);
std::vector<std::int16_t> design_tx_bandpass_q15(float low_hz, float high_hz, float rate_hz);
}  // namespace fir

// A FIR's input history as one straight line: the last `keep` samples, then up to
// `chunk` new ones, so that the window of any new sample is contiguous. Once the chunk is
// full the tail moves to the front.
template <class T>
class StraightHistory {
 public:
  static constexpr std::size_t chunk = 256;
  explicit StraightHistory(std::size_t keep) : keep_(keep), line_(keep + chunk, T{}) {}
  // Appends up to `count` samples, as many as the chunk still holds (at least one);
  // returns how many it took.
  std::size_t append(const T* x, std::size_t count) noexcept {
    if (fill_ == chunk) {
      std::copy(line_.begin() + chunk, line_.end(), line_.begin());
      fill_ = 0;
    }
    const std::size_t taken = count < chunk - fill_ ? count : chunk - fill_;
    std::copy(x, x + taken, line_.begin() + static_cast<std::ptrdiff_t>(keep_ + fill_));
    fill_ += taken;
    return taken;
  }
  // The window, oldest first, of sample j of the `taken` just appended.
  const T* window(std::size_t taken, std::size_t j) const noexcept { return line_.data() + (fill_ - taken) + j; }

 private:
  std::size_t keep_;
  std::vector<T> line_;
  std::size_t fill_ = 0;
};

// One tap four times over, aligned as a 16-byte vector so that a multiply can take it
// straight from memory.
struct alignas(16) TapLanes {
  float lane[4];
};

// A float FIR on a straight history: the output for any new sample is one contiguous dot
// product, and runs of outputs are computed side by side.
class FirLine {
 public:
  // Non-empty taps, newest-first as designed.
  explicit FirLine(const std::vector<float>& taps);
  // A filter of `length` taps of which only every second one, from oldest-first position
  // `first` on, can be non-zero: `every_other` holds those, oldest first.
  FirLine(std::size_t length, std::size_t first, std::vector<float> every_other);
  // Appends up to `count` samples, as many as the chunk still holds (at least one);
  // returns how many it took.
  std::size_t append(const float* x, std::size_t count) noexcept;
  // `count` outputs for the samples `first`, `first + stride`, ... of the `taken` just
  // appended.
  void outputs(std::size_t taken, std::size_t first, std::size_t stride, std::size_t count, float* out) const noexcept;
  // Every sample's output: one sample, or in place over a block.
  float filter(float x) noexcept;
  void filter(std::span<float> block) noexcept;
  // Takes over the samples another line of the same length has seen.
  void take_history(FirLine& other) noexcept { history_ = std::move(other.history_); }

 private:
  std::vector<float> oldest_first_;
  std::vector<TapLanes> spread_;  // the same taps, each four times over
  std::size_t first_ = 0;
  bool every_other_ = false;
  StraightHistory<float> history_;
};

class FirFilter {
 public:
  // An empty tap list stops the process.
  explicit FirFilter(std::vector<float> taps);
  float process(float x) noexcept;
  // The same, in place over a block.
  void process(std::span<float> block) noexcept;
  std::span<const float> taps() const noexcept { return taps_; }
  // New taps over the samples already seen (when the count is the same): a redesigned
  // filter goes on at once instead of filling from silence.
  void set_taps(std::vector<float> taps);

 private:
  std::vector<float> taps_;
  FirLine line_;
};

// A Q15 FIR on a straight history. The taps, oldest first, are padded at the old end with
// zeros to a multiple of 8, so that every sum runs in whole vectors of 16-bit pairs; runs
// of outputs are computed four side by side.
class FirLineQ15 {
 public:
  // Non-empty taps, oldest first.
  explicit FirLineQ15(const std::vector<std::int16_t>& oldest_first);
  // Appends up to `count` samples, as many as the chunk still holds (at least one);
  // returns how many it took.
  std::size_t append(const std::int16_t* x, std::size_t count) noexcept { return history_.append(x, count); }
  // The exact sums of the outputs for the samples `first`, `first + stride`, ... of the
  // `taken` just appended.
  void sums(std::size_t taken, std::size_t first, std::size_t stride, std::size_t count, std::int64_t* out) const noexcept;
  // The same in one 32-bit sum each, for a caller that knows no partial sum of any order
  // can leave 32 bits (as narrow() does).
  void narrow_sums(std::size_t taken, std::size_t first, std::size_t stride, std::size_t count,
                   std::int32_t* out) const noexcept;
  // Whether no partial sum of any order can leave 32 bits, whatever the samples.
  bool narrow() const noexcept { return runs_.size() == 1; }
  // The window, oldest first, of sample j of the `taken` just appended (as many samples
  // as there are taps).
  const std::int16_t* window(std::size_t taken, std::size_t j) const noexcept { return history_.window(taken, j) + pad_; }
  // Takes over the samples another line of the same padded length has seen.
  void take_history(FirLineQ15& other) noexcept { history_ = std::move(other.history_); }

 private:
  std::vector<std::int16_t> padded_;
  std::size_t pad_;                   // the zeros in front
  std::vector<std::uint32_t> runs_;   // see narrow_runs
  std::vector<std::uint32_t> whole_;  // one run over every tap
  StraightHistory<std::int16_t> history_;
};

class FirFilterQ15 {
 public:
  // An empty tap list stops the process.
  explicit FirFilterQ15(std::vector<std::int16_t> taps);
  std::int16_t process(std::int16_t x) noexcept;
  // The same, in place over a block.
  void process(std::span<std::int16_t> block) noexcept;
  std::span<const std::int16_t> taps() const noexcept { return taps_; }
  // New taps over the samples already seen (when the count is the same).
  void set_taps(std::vector<std::int16_t> taps);

 private:
  std::vector<std::int16_t> taps_;
  FirLineQ15 line_;
};

// ---- hilbert --------------------------------------------------------------------

namespace hilbert {
// n | 1 taps, 2 / (pi k) at odd offsets k from the centre, Blackman-windowed.
std::vector<float> design_taps(std::size_t n);
}  // namespace hilbert

// The quadrature path of a sideband (de)modulator and the delay line that keeps the
// direct path aligned with it.
class Hilbert {
 public:
  explicit Hilbert(std::size_t n);
  // A Hilbert for LSB, USB, DIGL and DIGU; nothing for other modes.
  static std::optional<Hilbert> for_mode(Mode mode, std::size_t n);
  // The FIR on the design taps; only every second tap is non-zero, so only those run.
  float process(float x) noexcept;
  // The same, in place over a block.
  void process(std::span<float> block) noexcept;
  // The direct-path sample of taps / 2 calls earlier.
  float delay(float x) noexcept;
  // The same, in place over a block.
  void delay(std::span<float> block) noexcept;
  std::size_t length() const noexcept { return length_; }

 private:
  std::size_t length_;
  FirLine line_;
  std::vector<float> delay_;
  std::size_t index_ = 0;
};

class HilbertQ15 {
 public:
  // Odd tap count; the centre tap and every even offset from it are zero.
  explicit HilbertQ15(std::vector<std::int16_t> taps);
  std::int16_t process(std::int16_t x) noexcept;
  // The same, in place over a block.
  void process(std::span<std::int16_t> block) noexcept;

 private:
  // The pairs in order into a 32-bit sum that saturates at every step.
  std::int32_t saturating_sum(const std::int16_t* newest, const std::int16_t* oldest) const noexcept;

  std::vector<std::int16_t> taps_;
  // The pairs (m, L-1-m) whose tap is non-zero: adding a zero product never changes
  // the saturating sum, so the others are skipped.
  std::vector<std::uint32_t> pairs_;
  // While no sample in the window exceeds quiet_limit_ in magnitude, no partial sum can
  // leave 32 bits: the sum then runs as one plain dot product, to the same result.
  // quiet_run_ counts the newest samples within the limit, up to the window's length.
  std::int32_t quiet_limit_ = 0;
  std::size_t quiet_run_ = 0;
  // False when a tap of -32768 has no 16-bit negative: the pairs then always run one by one.
  bool has_quiet_ = false;
  // The pair sum as one plain dot product over the window, oldest sample first: -tap[m]
  // at m, +tap[m] at L-1-m, 0 at the centre (all zero without has_quiet_).
  FirLineQ15 line_;
  // Only every second tap of that dot product is non-zero (the odd offsets from the
  // centre): those, from window position parity_ on, padded in front to a multiple of 8,
  // run against the window's samples of that parity, which each chunk deinterleaves into
  // the two lanes. Empty where the taps do not have that shape.
  std::vector<std::int16_t> half_taps_;
  std::vector<std::uint32_t> half_run_;
  std::size_t parity_ = 0;
  std::size_t half_pad_ = 0;
  std::vector<std::int16_t> lanes_;  // the even lane, then the odd one
  std::size_t lane_size_ = 0;

  void deinterleave(std::size_t taken) noexcept;
  // The plain sums of the outputs j0 .. j0 + count - 1 of the `taken` just appended.
  void quiet_sums(std::size_t taken, std::size_t j0, std::size_t count, std::int32_t* out) noexcept;
};

// ---- decimate -------------------------------------------------------------------

class FirDecimatorQ15 {
 public:
  // An empty tap list stops the process.
  FirDecimatorQ15(std::span<const float> taps, std::uint32_t factor);
  // An output with every factor-th input.
  std::optional<std::int16_t> push(std::int16_t x) noexcept;
  // The same over a block: writes the outputs to `out` (room for in.size() / factor + 1)
  // and returns their count.
  std::size_t push(std::span<const std::int16_t> in, std::int16_t* out) noexcept;

 private:
  FirLineQ15 line_;
  std::uint32_t factor_;
  std::uint32_t phase_ = 0;
};

// Integer-factor float decimator: half-band stages by 2 while the factor allows, then
// one FIR decimator for the rest.
class HalfbandDecimator {
 public:
  HalfbandDecimator(double input_rate, double output_rate);
  std::optional<float> push(float x) noexcept;
  // The same over a block: writes the outputs to `out` (room for in.size() / factor() + 1)
  // and returns their count.
  std::size_t push(std::span<const float> in, float* out) noexcept;

  std::size_t stages() const noexcept { return stages_.size(); }
  std::uint32_t factor() const noexcept { return factor_; }
  // Factor and taps of the final decimator (1 and none without one).
  std::uint32_t final_factor() const noexcept { return final_ ? final_->factor : 1; }
  std::span<const float> final_taps() const noexcept {
    return final_ ? std::span<const float>(final_->taps) : std::span<const float>();
  }
  float output_rate() const noexcept { return output_rate_; }

 private:
  struct Stage {
    float centre = 0.0f;
    std::array<float, 8> odd{};
    std::array<float, 62> history{};
    std::size_t pos = 0;
    bool phase = false;
    std::optional<float> push(float x) noexcept;
  };
  struct Final {
    std::vector<float> taps;
    FirLine line;
    std::uint32_t factor = 1;
    std::uint32_t phase = 0;
    std::optional<float> push(float x) noexcept;
    std::size_t push(std::span<const float> in, float* out) noexcept;
  };
  std::vector<Stage> stages_;
  std::optional<Final> final_;
  std::uint32_t factor_ = 1;
  float output_rate_ = 0.0f;
};

// 48000 to 24000 Hz in Q15: one 67-tap FIR decimator by 2, cutoff 10000 Hz.
class HalfbandDecimatorQ15 {
 public:
  HalfbandDecimatorQ15();
  std::optional<std::int16_t> push(std::int16_t x) noexcept { return fir_.push(x); }
  std::size_t push(std::span<const std::int16_t> in, std::int16_t* out) noexcept { return fir_.push(in, out); }
  float output_rate() const noexcept { return 24000.0f; }

 private:
  FirDecimatorQ15 fir_;
};

// ---- nco ------------------------------------------------------------------------

struct Nco {
  float phase = 0.0f;
  float step = 0.0f;
  // Cosine and sine of the phase, then one step (wrapped into -pi .. pi).
  std::pair<float, float> next() noexcept;
};

struct NcoQ15 {
  std::uint32_t phase = 0;  // a full turn is 2^32
  std::uint32_t step = 0;
  // trunc(f / fs x 2^32), f clamped to -fs .. fs; negative f as two's complement.
  static std::uint32_t step_for(double hz, double rate) noexcept;
  // Sine and cosine from the table, interpolated; then one step.
  struct SinCos {
    std::int32_t sin;
    std::int32_t cos;
  };
  SinCos next() noexcept;
  static const std::array<std::int16_t, 256>& table() noexcept;
};

// ---- shared float stages ---------------------------------------------------------

// RBJ peaking section, Q = 1, normalised so that a0 = 1. The gain in dB is bounded
// to +-40 dB (not-a-number reads 0).
struct BiquadCoefficients {
  float b0, b1, b2, a1, a2;
};
BiquadCoefficients peaking(float centre_hz, float rate_hz, float db) noexcept;

// Peaking sections at 300, 1000 and 2500 Hz (the receive EQ; the transmit EQ sets its
// own centres), Q = 1, run in transposed direct form II.
class ThreeBandEq {
 public:
  explicit ThreeBandEq(float rate, std::array<float, 3> centres = {300.0f, 1000.0f, 2500.0f});
  // Gains in dB; the state words are kept.
  void set_gains(float low_db, float mid_db, float high_db) noexcept;
  void process(std::span<float> block) noexcept;
  void clear_state() noexcept;
  bool enabled = false;

 private:
  struct Section {
    float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
  };
  std::array<Section, 3> sections_{};
  std::array<float, 3> centres_;
  float rate_;
};

// LMS predictor from 32 samples back: tones are predictable and removed, speech passes.
class LiteAnf {
 public:
  void process(std::span<float> block) noexcept;
  // Off clears the coefficients and the ring.
  void set_enabled(bool on) noexcept;
  bool enabled() const noexcept { return enabled_; }

 private:
  static constexpr std::size_t taps = 48;
  static constexpr std::size_t ring_size = 81;
  static constexpr std::size_t delay = 32;
  std::array<float, taps> coef_{};
  std::array<float, ring_size> ring_{};
  std::size_t index_ = 0;
  bool enabled_ = false;
};

// Blanks impulses far above the running mean magnitude, and the 7 samples after them.
class LiteNoiseBlanker {
 public:
  void process(float& i, float& q) noexcept;
  // Off clears the mean and hold and sets the threshold to 0.5.
  void set_enabled(bool on) noexcept;
  // Clamped to 0 .. 1 (0 blanks peaks 5 times the mean, 1 those 100 times).
  void set_threshold(float threshold) noexcept;
  bool enabled() const noexcept { return enabled_; }
  float threshold() const noexcept { return threshold_; }
  float mean() const noexcept { return mean_; }

 private:
  float threshold_ = 0.3f;
  float mean_ = 0.0f;
  std::uint32_t hold_ = 0;
  bool enabled_ = false;
};

// The receive squelch's settings and its open/closed state with the 250 ms hang (6000
// samples at 24000 Hz), as both receive chains keep them. It runs only when enabled,
// above level 0 and in a mode that allows it (not DIGL, DIGU, DRM, SPEC or TUNE);
// otherwise it stays open. A block that passes the chain's test opens it and reloads
// the hang; a failing block while open counts the hang down and closes it when used up.
struct SquelchGate {
  static constexpr std::int64_t hang_samples = 6000;
  bool enabled = false;
  float level = 0.0f;  // 0 .. 1
  bool fm_noise = false;
  bool allowed = true;
  bool open = true;
  std::int64_t hang = 0;

  bool active() const noexcept { return enabled && allowed && level > 0.0f; }
  // Returns whether the squelch must now be forced open.
  bool set(bool on, float new_level) noexcept {
    enabled = on;
    level = std::isnan(new_level) ? 0.0f : new_level < 0.0f ? 0.0f : new_level > 1.0f ? 1.0f : new_level;
    return !active();
  }
  bool set_mode(Mode mode) noexcept {
    fm_noise = mode == Mode::FM;
    allowed = mode != Mode::DIGL && mode != Mode::DIGU && mode != Mode::DRM && mode != Mode::SPEC && mode != Mode::TUNE;
    return !active();
  }
  void update(bool pass, std::size_t samples) noexcept {
    if (pass) {
      open = true;
      hang = hang_samples;
    } else if (open) {
      hang -= static_cast<std::int64_t>(samples);
      if (hang <= 0) {
        hang = 0;
        open = false;
      }
    }
  }
  void force_open() noexcept {
    open = true;
    hang = 0;
  }
};

// VOX keying: set while the envelope is above the threshold and for the hang after.
struct VoxHold {
  std::uint32_t hang_length = 24000;  // 500 ms at 48000 Hz
  std::uint32_t hang = 0;
  bool keyed = false;
  void update(bool above) noexcept {
    if (above) {
      keyed = true;
      hang = hang_length;
    } else if (hang > 0) {
      --hang;
    } else {
      keyed = false;
    }
  }
  void clear() noexcept {
    keyed = false;
    hang = 0;
  }
};

// A value clamped to -limit .. limit, `fallback` for not-a-number: what a client-set
// level in dB may become before it reaches a filter or a gain.
inline float finite_or(float value, float fallback, float limit) noexcept {
  if (std::isnan(value)) return fallback;
  return value > limit ? limit : value < -limit ? -limit : value;
}

}  // namespace corvat::dsp_lite
