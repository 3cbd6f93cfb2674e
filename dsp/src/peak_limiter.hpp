// The transmitter's last safety: a look-ahead limiter that keeps every sample at or below
// full scale without the splatter of a hard clip.
//
// For each sample the gain it needs (1 / |x| above full scale, else 1) enters a running
// minimum over the last 2L - 1 samples; that held minimum is smoothed by two box filters of
// L samples (a triangular window) and applied to the sample delayed by 2L - 2. Every held
// value around a peak is at most the peak's own limit, so their average is too: the peak
// leaves at full scale at most, and the gain moves in smooth ramps of 2L samples, whose
// spectrum falls away fast instead of spreading like a clip's corners.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvat/dsp/stage.hpp"

namespace corvat::dsp::detail {

// Scales a sample above full scale back to it (a hair below, so that no rounding of a later
// magnitude reads above 1) and silences a non-finite one.
inline void clamp_to_full_scale(Sample& x) {
  constexpr double ceiling = 1.0 - 1e-12;
  const double p = x.real() * x.real() + x.imag() * x.imag();
  if (p > ceiling * ceiling) {
    x *= ceiling / std::sqrt(p);
  } else if (!(p >= 0)) {
    x = Sample{};
  }
  if (!std::isfinite(x.real()) || !std::isfinite(x.imag())) x = Sample{};
}

class PeakLimiter {
 public:
  explicit PeakLimiter(std::size_t smooth_len);

  // In place; the output is the input delayed by delay() samples, limited to |x| <= 1.
  // Input samples must be finite.
  void process(std::span<Sample> block);
  void reset();
  std::size_t delay() const { return delay_.size(); }

 private:
  void limits(std::span<Sample> part, std::span<double> g);
  void running_minimum(std::span<double> g);
  void smooth(std::span<double> g);
  void apply(std::span<Sample> part, std::span<const double> g);

  struct Limit {
    std::uint64_t index;
    double gain;
  };

  std::size_t len_;
  std::vector<Sample> delay_;
  std::size_t delay_pos_ = 0;
  // Running minimum of the last 2L - 1 limits: increasing gains, oldest first.
  std::vector<Limit> mins_;
  std::size_t mins_head_ = 0;
  std::size_t mins_count_ = 0;
  std::uint64_t n_ = 0;
  std::vector<double> box1_, box2_;
  std::size_t box_pos_ = 0;
  double sum1_ = 0, sum2_ = 0;
};

}  // namespace corvat::dsp::detail
