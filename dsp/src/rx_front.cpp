#include "corvat/dsp/rx_front.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "dsp_math.hpp"
#include "simd.hpp"

namespace corvat::dsp {

// FreqShift ---------------------------------------------------------------------------

void FreqShift::process(std::span<Sample> block) {
  // No shift set and none under way: the rotation would multiply by exactly 1.
  if (phase_step_ == 0 && phase_ == 0) return;
  double phase = phase_;
  const double step = phase_step_;
  for (auto& x : block) {
    const double c = std::cos(phase);
    const double s = std::sin(phase);
    x = Sample(c * x.real() - s * x.imag(), s * x.real() + c * x.imag());
    phase = detail::wrap_phase(phase + step);
  }
  phase_ = phase;
}

void FreqShift::set_sample_rate(std::uint32_t rate) {
  rate_ = rate;
  phase_step_ = detail::phase_step(shift_hz_, rate);
  phase_ = 0;
}

void FreqShift::set_shift_hz(double hz) {
  if (!std::isfinite(hz)) return;
  shift_hz_ = hz;
  phase_step_ = detail::phase_step(hz, rate_);
}

// NoiseBlanker ------------------------------------------------------------------------

void NoiseBlanker::process(std::span<Sample> block) {
  if (!enabled_) return;
  const double trigger = threshold_ * 95.0 + 5.0;
  double mean = mean_;
  std::uint64_t hold = hold_count_;
  for (auto& x : block) {
    const double m = std::sqrt(x.real() * x.real() + x.imag() * x.imag());
    if (mean < 1e-30) {
      if (m > 1e-30) mean = m;
      continue;
    }
    const double candidate = mean * (1.0 - mean_coef_) + m * mean_coef_;
    if (hold > 0) {
      mean = candidate;
      x = Sample{};
      --hold;
    } else if (m > trigger * mean) {
      x = Sample{};
      hold = hold_len_;
    } else {
      mean = candidate;
    }
  }
  mean_ = mean;
  hold_count_ = hold;
}

void NoiseBlanker::set_sample_rate(std::uint32_t) {
  mean_ = 0;
  hold_count_ = 0;
}

void NoiseBlanker::set_enabled(bool on) {
  enabled_ = on;
  if (!on) {
    mean_ = 0;
    hold_count_ = 0;
  }
}

void NoiseBlanker::set_threshold(double t) {
  if (std::isnan(t)) return;
  threshold_ = std::clamp(t, 0.0, 1.0);
}

// Bpf ---------------------------------------------------------------------------------

std::size_t Bpf::taps_for_rate(std::uint32_t rate) {
  const auto wanted = static_cast<std::size_t>(std::floor(static_cast<double>(rate) / 48000.0 * 2048.0));
  return std::bit_ceil(std::max<std::size_t>(256, wanted));
}

Bpf::Bpf(std::uint32_t rate, std::size_t block_size, double low_hz, double high_hz)
    : low_hz_(std::isfinite(low_hz) ? low_hz : 0.0),
      high_hz_(std::isfinite(high_hz) ? high_hz : 0.0),
      block_size_(block_size),
      ntaps_(taps_for_rate(rate)),
      rate_(rate) {
  redesign();
}

void Bpf::redesign() {
  const auto taps = design_complex_bandpass(ntaps_, low_hz_, high_hz_, rate_);
  convolver_ = std::make_unique<FftConvolver>(taps, block_size_);
}

// A band or size change keeps the input the filter has seen and glides over 5 ms (at most
// one block) from the old filter's output: a fresh filter would be silent for half its
// length, and a hard switch steps.
void Bpf::retune() {
  const auto taps = design_complex_bandpass(ntaps_, low_hz_, high_hz_, rate_);
  convolver_->set_taps(taps, static_cast<std::size_t>(std::lround(rate_ * 0.005)));
}

void Bpf::process(std::span<Sample> block) {
  std::size_t at = 0;
  while (at + block_size_ <= block.size()) {
    convolver_->process(block.subspan(at, block_size_));
    at += block_size_;
  }
  // Owners feed whole blocks; a ragged tail cannot be filtered and is silenced.
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(at), block.end(), Sample{});
}

void Bpf::set_sample_rate(std::uint32_t rate) {
  if (rate == rate_) return;
  rate_ = rate;
  ntaps_ = taps_for_rate(rate);
  redesign();
}

void Bpf::reset() { convolver_->reset(); }

bool Bpf::set_band(double low_hz, double high_hz) {
  if (!std::isfinite(low_hz) || !std::isfinite(high_hz)) return false;
  if (low_hz == low_hz_ && high_hz == high_hz_) return true;
  low_hz_ = low_hz;
  high_hz_ = high_hz;
  retune();
  return true;
}

bool Bpf::set_filter_size(std::size_t n) {
  if (n < 2 || n > max_taps) return false;
  if (n == ntaps_) return true;
  ntaps_ = n;
  retune();
  return true;
}

// RxMeter -----------------------------------------------------------------------------

void RxMeter::process(std::span<Sample> block) {
  if (block.empty()) return;
  // Four running sums on vector lanes instead of one serial chain of adds; a meter reads
  // the same to far more digits than it shows.
  detail::v2d s0 = {0, 0}, s1 = {0, 0};
  std::size_t i = 0;
  for (; i + 2 <= block.size(); i += 2) {
    const detail::v2d a = detail::load(block[i]), b = detail::load(block[i + 1]);
    s0 += a * a;
    s1 += b * b;
  }
  if (i < block.size()) {
    const detail::v2d a = detail::load(block[i]);
    s0 += a * a;
  }
  const detail::v2d s2 = s0 + s1;
  const double sum = s2[0] + s2[1];
  const double rms = std::sqrt(sum / static_cast<double>(block.size()));
  level_ = (1.0 - alpha_) * level_ + alpha_ * rms;
}

}  // namespace corvat::dsp
