#include "peak_limiter.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace corvat::dsp::detail {

PeakLimiter::PeakLimiter(std::size_t smooth_len)
    : len_(std::max<std::size_t>(smooth_len, 2)),
      delay_(2 * len_ - 2),
      mins_(2 * len_ - 1),
      box1_(len_),
      box2_(len_) {
  reset();
}

void PeakLimiter::reset() {
  std::fill(delay_.begin(), delay_.end(), Sample{});
  delay_pos_ = 0;
  mins_head_ = mins_count_ = 0;
  n_ = 0;
  std::fill(box1_.begin(), box1_.end(), 1.0);
  std::fill(box2_.begin(), box2_.end(), 1.0);
  box_pos_ = 0;
  sum1_ = sum2_ = static_cast<double>(len_);
}

void PeakLimiter::process(std::span<Sample> block) {
  const std::size_t window = mins_.size();
  const double inv_len = 1.0 / static_cast<double>(len_);
  for (auto& x : block) {
    double p = x.real() * x.real() + x.imag() * x.imag();
    if (!std::isfinite(p)) {
      x = Sample{};  // no stage should make one; if one does, it goes out as silence
      p = 0;
    }
    const double limit = p > 1.0 ? 1.0 / std::sqrt(p) : 1.0;

    // Running minimum: drop the limits this one makes irrelevant, then the expired one.
    // Ring positions stay below twice the window, so one conditional subtraction wraps
    // them (a division per sample cost a tenth of the transmit chain).
    auto wrap = [window](std::size_t i) { return i >= window ? i - window : i; };
    while (mins_count_ > 0 && mins_[wrap(mins_head_ + mins_count_ - 1)].gain >= limit) --mins_count_;
    mins_[wrap(mins_head_ + mins_count_)] = {n_, limit};
    ++mins_count_;
    if (mins_[mins_head_].index + window <= n_) {
      mins_head_ = wrap(mins_head_ + 1);
      --mins_count_;
    }
    const double held = mins_[mins_head_].gain;
    ++n_;

    sum1_ += held - box1_[box_pos_];
    box1_[box_pos_] = held;
    const double smooth1 = sum1_ * inv_len;
    sum2_ += smooth1 - box2_[box_pos_];
    box2_[box_pos_] = smooth1;
    const double gain = std::min(sum2_ * inv_len, 1.0);
    if (++box_pos_ == len_) {
      // Exact sums once per round keep rounding from creeping into the gain.
      box_pos_ = 0;
      sum1_ = std::accumulate(box1_.begin(), box1_.end(), 0.0);
      sum2_ = std::accumulate(box2_.begin(), box2_.end(), 0.0);
    }

    Sample out = delay_[delay_pos_];
    delay_[delay_pos_] = x;
    delay_pos_ = delay_pos_ + 1 == delay_.size() ? 0 : delay_pos_ + 1;
    out *= gain;
    // Rounding in the running sums may leave a peak a hair above full scale.
    clamp_to_full_scale(out);
    x = out;
  }
}

}  // namespace corvat::dsp::detail
