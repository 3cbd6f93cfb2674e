#include "peak_limiter.hpp"

#include <algorithm>
#include <array>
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
  // A chunk at a time, stage by stage: the limits, the running minimum, the two box filters
  // and the delay line are each a short loop of their own instead of one long serial chain
  // per sample. The same operations on the same values as sample by sample.
  constexpr std::size_t chunk = 256;
  std::array<double, chunk> gains;
  for (std::size_t first = 0; first < block.size(); first += chunk) {
    const auto part = block.subspan(first, std::min(chunk, block.size() - first));
    const std::span<double> g(gains.data(), part.size());
    limits(part, g);
    running_minimum(g);
    smooth(g);
    apply(part, g);
  }
}

// Each sample's own limit: 1 / |x| above full scale, else 1.
void PeakLimiter::limits(std::span<Sample> part, std::span<double> g) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    auto& x = part[i];
    double p = x.real() * x.real() + x.imag() * x.imag();
    if (!std::isfinite(p)) {
      x = Sample{};  // no stage should make one; if one does, it goes out as silence
      p = 0;
    }
    g[i] = p > 1.0 ? 1.0 / std::sqrt(p) : 1.0;
  }
}

// Replaces each limit with the minimum of the last 2L - 1. The ring's state is worked on in
// locals: stores into the ring could otherwise alias the members and force them through
// memory on every sample.
void PeakLimiter::running_minimum(std::span<double> g) {
  const std::size_t window = mins_.size();
  Limit* mins = mins_.data();
  std::size_t head = mins_head_, count = mins_count_;
  std::uint64_t n = n_;
  // Ring positions stay below twice the window, so one conditional subtraction wraps them.
  auto wrap = [window](std::size_t i) { return i >= window ? i - window : i; };
  for (auto& v : g) {
    const double limit = v;
    // Drop the limits this one makes irrelevant, then the expired one.
    while (count > 0 && mins[wrap(head + count - 1)].gain >= limit) --count;
    mins[wrap(head + count)] = {n, limit};
    ++count;
    if (mins[head].index + window <= n) {
      head = wrap(head + 1);
      --count;
    }
    v = mins[head].gain;
    ++n;
  }
  mins_head_ = head, mins_count_ = count, n_ = n;
}

// The two box filters of L samples over the held minimum: the gain.
void PeakLimiter::smooth(std::span<double> g) {
  const double inv_len = 1.0 / static_cast<double>(len_);
  double* box1 = box1_.data();
  double* box2 = box2_.data();
  double sum1 = sum1_, sum2 = sum2_;
  std::size_t pos = box_pos_;
  for (auto& v : g) {
    sum1 += v - box1[pos];
    box1[pos] = v;
    const double smooth1 = sum1 * inv_len;
    sum2 += smooth1 - box2[pos];
    box2[pos] = smooth1;
    v = std::min(sum2 * inv_len, 1.0);
    if (++pos == len_) {
      // Exact sums once per round keep rounding from creeping into the gain.
      pos = 0;
      sum1 = std::accumulate(box1_.begin(), box1_.end(), 0.0);
      sum2 = std::accumulate(box2_.begin(), box2_.end(), 0.0);
    }
  }
  sum1_ = sum1, sum2_ = sum2, box_pos_ = pos;
}

// Each sample in, the one from 2L - 2 samples before out at its gain.
void PeakLimiter::apply(std::span<Sample> part, std::span<const double> g) {
  Sample* line = delay_.data();
  const std::size_t len = delay_.size();
  std::size_t pos = delay_pos_;
  for (std::size_t i = 0; i < part.size(); ++i) {
    Sample out = line[pos];
    line[pos] = part[i];
    pos = pos + 1 == len ? 0 : pos + 1;
    out *= g[i];
    // Rounding in the running sums may leave a peak a hair above full scale.
    clamp_to_full_scale(out);
    part[i] = out;
  }
  delay_pos_ = pos;
}

}  // namespace corvat::dsp::detail
