#include "corvat/dsp/ddc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "dsp_math.hpp"
#include "simd.hpp"

namespace corvat::dsp {

namespace {

using detail::pi;

// Nearest integer, halves away from zero, saturating to the unsigned 64-bit range.
std::uint64_t round_saturating(double v) {
  if (!(v > 0)) return 0;
  const double r = std::round(v);
  if (r >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

}  // namespace

DdcHalfBand DdcHalfBand::design() {
  DdcHalfBand hb;
  std::array<double, 8> raw{};
  double sum = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const double k = static_cast<double>(2 * i + 1);
    const double n = static_cast<double>(2 * i + 16);
    const double x = 2 * pi * n / 30.0;
    const double w = 0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x);
    const double s = i % 2 == 0 ? 1.0 : -1.0;
    raw[i] = w * s / (k * pi);
    sum += raw[i];
  }
  const double b = 2 * sum + 0.5;
  if (std::abs(b) > 1e-12) {
    for (std::size_t i = 0; i < 8; ++i) hb.h[i] = raw[i] / b;
    hb.centre = 0.5 / b;
  } else {
    hb.h = raw;
    hb.centre = 0.5;
  }
  return hb;
}

void DdcHalfBand::clear() {
  history.fill(Sample{});
  pos = 0;
  toggle = 0;
}

Ddc::Ddc(double input_rate, double output_rate) : input_rate_(input_rate), output_rate_(input_rate) {
  if (!(std::isfinite(input_rate) && input_rate > 0 && output_rate > 0)) return;
  const std::uint64_t m = round_saturating(input_rate / output_rate);
  factor_ = std::max<std::uint64_t>(m, 1);
  output_rate_ = input_rate / static_cast<double>(factor_);

  std::uint64_t r = factor_;
  std::uint64_t g = r;
  if (r % 2 == 0 && m >= 3) {
    while (true) {
      halfbands_.push_back(DdcHalfBand::design());
      if (r < 5 || (r / 2) % 2 == 1) {
        g = r / 2;
        break;
      }
      r /= 2;
    }
  }
  if (g >= 2) {
    double nf = std::ceil(5.5 * static_cast<double>(g) / (1.0 / 6.0));
    if (nf < 16) nf = 15;
    nf = std::min(nf, 2047.0);
    const std::size_t n = static_cast<std::size_t>(nf) | 1;
    const double big_m = static_cast<double>(n - 1);
    const double fc = 0.41666666666666663 / (0.5 * static_cast<double>(g));
    std::vector<double> taps(n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const double di = static_cast<double>(i);
      const double d = di - big_m / 2;
      const double blackman = 0.42 - 0.5 * std::cos(2 * pi * di / big_m) + 0.08 * std::cos(4 * pi * di / big_m);
      const double sinc = 2 * i == n - 1 ? fc : std::sin(pi * fc * d) / (pi * d);
      taps[i] = blackman * sinc;
      sum += taps[i];
    }
    if (std::abs(sum) > 1e-12) {
      for (auto& t : taps) t /= sum;
    }
    final_reversed_.assign(taps.rbegin(), taps.rend());
    final_taps_ = std::move(taps);
    final_history_.assign(2 * n, Sample{});
    decimation_ = g;
  }
}

void Ddc::set_nco(bool on, double freq_hz) {
  if (!std::isfinite(freq_hz)) return;
  nco_on_ = on;
  nco_freq_hz_ = freq_hz;
  nco_step_ = input_rate_ > 0 ? -2 * pi * freq_hz / input_rate_ : 0.0;
}

Sample Ddc::rotate(Sample x) {
  const double c = std::cos(nco_phase_);
  const double s = std::sin(nco_phase_);
  nco_phase_ = detail::wrap_phase(nco_phase_ + nco_step_);
  return {x.real() * c - x.imag() * s, x.real() * s + x.imag() * c};
}

using detail::v2d;

struct Ddc::Kernels {
  static v2d load(const Sample& s) { return detail::load(s); }
  static void store(Sample& s, v2d v) { detail::store(s, v); }

  // One half-band stage for one input sample; true with x replaced by the output when
  // this sample is one the stage keeps.
  static bool halfband(DdcHalfBand& hb, v2d& x) {
    store(hb.history[hb.pos], x);
    store(hb.history[hb.pos + DdcHalfBand::length], x);
    hb.pos = hb.pos + 1 == DdcHalfBand::length ? 0 : hb.pos + 1;
    const unsigned was = hb.toggle;
    hb.toggle ^= 1U;
    if (was == 0) return false;
    // Centre of the newest 31 samples; the even offsets other than 0 are zero taps.
    const Sample* c = hb.history.data() + hb.pos + 15;
    v2d y = hb.centre * load(*c);
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t k = 2 * i + 1;
      y += hb.h[i] * (load(c[-static_cast<std::ptrdiff_t>(k)]) + load(c[k]));
    }
    x = y;
    return true;
  }

  // The final FIR for one input sample: evaluated only when an output is due.
  static bool final_fir(Ddc& d, v2d& x) {
    const std::size_t n = d.final_taps_.size();
    store(d.final_history_[d.final_pos_], x);
    store(d.final_history_[d.final_pos_ + n], x);
    d.final_pos_ = d.final_pos_ + 1 == n ? 0 : d.final_pos_ + 1;
    if (++d.counter_ < d.decimation_) return false;
    d.counter_ = 0;
    // The newest n samples, oldest first, against the taps in reverse (newest meets taps[0]).
    const Sample* h = d.final_history_.data() + d.final_pos_;
    const double* t = d.final_reversed_.data();
    v2d a0 = {0, 0}, a1 = {0, 0};
    std::size_t j = 0;
    for (; j + 2 <= n; j += 2) {
      a0 += t[j] * load(h[j]);
      a1 += t[j + 1] * load(h[j + 1]);
    }
    if (j < n) a0 += t[j] * load(h[j]);
    x = a0 + a1;
    return true;
  }
};

std::optional<Sample> Ddc::push(Sample x) {
  v2d v = Kernels::load(x);
  for (auto& hb : halfbands_) {
    if (!Kernels::halfband(hb, v)) return std::nullopt;
  }
  if (!final_taps_.empty() && !Kernels::final_fir(*this, v)) return std::nullopt;
  return Sample(v[0], v[1]);
}

std::size_t Ddc::process(std::span<Sample> block) {
  if (nco_on_) {
    for (auto& x : block) x = rotate(x);
  }
  // Stage by stage over the whole block, each compacting its outputs to the front: the
  // same arithmetic as pushing sample by sample, in tight loops. Outputs never overtake
  // inputs, so working in place is safe.
  std::size_t m = block.size();
  for (auto& hb : halfbands_) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < m; ++i) {
      v2d v = Kernels::load(block[i]);
      if (Kernels::halfband(hb, v)) Kernels::store(block[out++], v);
    }
    m = out;
  }
  if (!final_taps_.empty()) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < m; ++i) {
      v2d v = Kernels::load(block[i]);
      if (Kernels::final_fir(*this, v)) Kernels::store(block[out++], v);
    }
    m = out;
  }
  return m;
}

void Ddc::reset() {
  for (auto& hb : halfbands_) hb.clear();
  std::fill(final_history_.begin(), final_history_.end(), Sample{});
  final_pos_ = 0;
  counter_ = 0;
  if (nco_on_) nco_step_ = input_rate_ > 0 ? -2 * pi * nco_freq_hz_ / input_rate_ : 0.0;
}

}  // namespace corvat::dsp
