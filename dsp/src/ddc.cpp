#include "corvat/dsp/ddc.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "dsp_math.hpp"

namespace corvat::dsp {

namespace {

constexpr double pi = std::numbers::pi;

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
  re.fill(0);
  im.fill(0);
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
    final_taps_ = std::move(taps);
    final_re_.assign(2 * n, 0.0);
    final_im_.assign(2 * n, 0.0);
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

std::optional<Sample> Ddc::push(Sample x) {
  double xr = x.real();
  double xi = x.imag();
  for (auto& hb : halfbands_) {
    hb.re[hb.pos] = xr;
    hb.re[hb.pos + DdcHalfBand::length] = xr;
    hb.im[hb.pos] = xi;
    hb.im[hb.pos + DdcHalfBand::length] = xi;
    hb.pos = hb.pos + 1 == DdcHalfBand::length ? 0 : hb.pos + 1;
    const unsigned was = hb.toggle;
    hb.toggle ^= 1U;
    if (was == 0) return std::nullopt;
    // Centre of the newest 31 samples; the even offsets other than 0 are zero taps.
    const std::size_t c = hb.pos + 15;
    double yr = hb.centre * hb.re[c];
    double yi = hb.centre * hb.im[c];
    for (std::size_t i = 0; i < 8; ++i) {
      const std::size_t k = 2 * i + 1;
      yr += hb.h[i] * (hb.re[c - k] + hb.re[c + k]);
      yi += hb.h[i] * (hb.im[c - k] + hb.im[c + k]);
    }
    xr = yr;
    xi = yi;
  }
  if (final_taps_.empty()) return Sample(xr, xi);

  const std::size_t n = final_taps_.size();
  final_re_[final_pos_] = xr;
  final_re_[final_pos_ + n] = xr;
  final_im_[final_pos_] = xi;
  final_im_[final_pos_ + n] = xi;
  final_pos_ = final_pos_ + 1 == n ? 0 : final_pos_ + 1;
  if (++counter_ < decimation_) return std::nullopt;
  counter_ = 0;
  // Newest sample at final_pos_ + n - 1 meets taps[0]; walk the window oldest first.
  const double* hr = final_re_.data() + final_pos_;
  const double* hi = final_im_.data() + final_pos_;
  const double* t = final_taps_.data();
  double r0 = 0, r1 = 0, i0 = 0, i1 = 0;
  std::size_t j = 0;
  for (; j + 2 <= n; j += 2) {
    const double t0 = t[n - 1 - j];
    const double t1 = t[n - 2 - j];
    r0 += t0 * hr[j];
    i0 += t0 * hi[j];
    r1 += t1 * hr[j + 1];
    i1 += t1 * hi[j + 1];
  }
  for (; j < n; ++j) {
    r0 += t[n - 1 - j] * hr[j];
    i0 += t[n - 1 - j] * hi[j];
  }
  return Sample(r0 + r1, i0 + i1);
}

std::size_t Ddc::process(std::span<Sample> block) {
  std::size_t m = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    // Outputs never overtake inputs (m <= i), so writing in place is safe.
    const Sample x = nco_on_ ? rotate(block[i]) : block[i];
    if (auto y = push(x)) block[m++] = *y;
  }
  return m;
}

void Ddc::reset() {
  for (auto& hb : halfbands_) hb.clear();
  std::fill(final_re_.begin(), final_re_.end(), 0.0);
  std::fill(final_im_.begin(), final_im_.end(), 0.0);
  final_pos_ = 0;
  counter_ = 0;
  if (nco_on_) nco_step_ = input_rate_ > 0 ? -2 * pi * nco_freq_hz_ / input_rate_ : 0.0;
}

}  // namespace corvat::dsp
