#include "corvat/dsp/primitives.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "dsp_math.hpp"
#include "fatal.hpp"
#include "simd.hpp"

namespace corvat::dsp {

namespace {

using detail::pi;

bool usable_rate(double rate) { return std::isfinite(rate) && rate > 0; }

std::size_t checked_block_size(std::span<const Sample> taps, std::size_t block_size) {
  if (taps.empty()) detail::fatal("FIR taps must not be empty");
  if (block_size == 0) detail::fatal("block_size must be > 0");
  if (!std::has_single_bit(block_size)) {
    detail::fatal(fmt::format("block_size must be a power of 2 for efficient FFT (got {})", block_size));
  }
  return block_size;
}

std::size_t partitions_for(std::size_t taps, std::size_t block_size) {
  return (taps >> std::countr_zero(block_size)) + ((taps & (block_size - 1)) != 0 ? 1 : 0);
}

}  // namespace

double glide_weight(double k, double n) { return 0.5 - 0.5 * std::cos(pi * (k + 0.5) / n); }

std::vector<Sample> design_complex_bandpass(std::size_t ntaps, double low_hz, double high_hz, double rate) {
  if (ntaps <= 1) detail::fatal("ntaps must be > 1");
  std::vector<Sample> taps(ntaps);
  if (!usable_rate(rate) || !std::isfinite(low_hz) || !std::isfinite(high_hz)) {
    // Nothing sensible to design: pass through, delayed like a real design.
    taps[(ntaps - 1) / 2] = 1.0;
    return taps;
  }
  const double fc = (low_hz + high_hz) / 2.0;
  const double h = std::abs(high_hz - low_hz) / (2.0 * rate);
  const double mid = static_cast<double>(ntaps - 1) / 2.0;
  const double span = static_cast<double>(ntaps - 1);
  for (std::size_t i = 0; i < ntaps; ++i) {
    const double di = static_cast<double>(i);
    const double l = di - mid;
    const double sinc = std::abs(l) < 1e-12 ? 2.0 * h : std::sin(2.0 * pi * h * l) / (pi * l);
    const double x = std::cos(2.0 * pi * di / span);
    const double w = 0.06396442411439038 - 0.23993864599352804 * x + 0.3501595632382047 * x * x -
                     0.24774111897080783 * x * x * x + 0.08543825605585803 * x * x * x * x -
                     0.012320203369293225 * x * x * x * x * x +
                     0.00043778825791773474 * x * x * x * x * x * x;
    // The carrier is referred to the centre tap: every design is then a pure delay of
    // (ntaps - 1) / 2 samples in its passband, whatever its centre, so a signal inside
    // both the old and the new band keeps its phase when the band moves.
    const double theta = 2.0 * pi * fc * l / rate;
    taps[i] = Sample(w * sinc * std::cos(theta), w * sinc * std::sin(theta));
  }
  Sample gain{};
  for (std::size_t k = 0; k < ntaps; ++k) {
    const double phi = -2.0 * pi * fc * static_cast<double>(k) / rate;
    gain += taps[k] * Sample(std::cos(phi), std::sin(phi));
  }
  const double g = std::abs(gain);
  if (g > 1e-20) {
    for (auto& t : taps) t /= g;
  }
  return taps;
}

std::vector<double> design_real_lowpass(std::size_t ntaps, double cutoff_hz, double rate) {
  const std::size_t n = ntaps | 1;
  std::vector<double> taps(n);
  if (n == 1 || !usable_rate(rate) || !std::isfinite(cutoff_hz)) {
    taps[n / 2] = 1.0;
    return taps;
  }
  const double m = static_cast<double>(n - 1);
  const double fc = cutoff_hz / (rate / 2.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double di = static_cast<double>(i);
    const double d = di - m / 2.0;
    const double sinc = std::abs(d) < 1e-12 ? fc : std::sin(pi * fc * d) / (pi * d);
    const double w = 0.42 - 0.5 * std::cos(2.0 * pi * di / m) + 0.08 * std::cos(4.0 * pi * di / m);
    taps[i] = w * sinc;
  }
  double sum = 0;
  for (double t : taps) sum += t;
  if (std::abs(sum) > 1e-12) {
    for (auto& t : taps) t /= sum;
  }
  return taps;
}

RealFir::RealFir(std::span<const double> taps) : len_(taps.size()) {
  if (taps.empty()) detail::fatal("RealFir requires at least one tap");
  reversed_.assign(taps.rbegin(), taps.rend());
  history_.assign(2 * len_, 0.0);
}

double RealFir::output() const {
  // The newest len samples are history[pos .. pos + len) (oldest first): the doubled
  // history makes them contiguous whatever pos is.
  const double* h = history_.data() + pos_;
  const double* t = reversed_.data();
  detail::v2d a0 = {0, 0}, a1 = {0, 0};
  std::size_t k = 0;
  for (; k + 4 <= len_; k += 4) {
    a0 += detail::load(t + k) * detail::load(h + k);
    a1 += detail::load(t + k + 2) * detail::load(h + k + 2);
  }
  const detail::v2d a = a0 + a1;
  double y = a[0] + a[1];
  for (; k < len_; ++k) y += t[k] * h[k];
  return y;
}

void RealFir::reset() {
  std::fill(history_.begin(), history_.end(), 0.0);
  pos_ = 0;
}

namespace {

// One partition's product x * h (h in the convolver's split layout) for the two bins at k:
// (xr, xi) * hr + (xi, xr) * (-hi, hi).
[[gnu::always_inline]] inline detail::v4d fft_convolver_product(const Sample* x, const double* h, std::size_t k) {
  const detail::v4d v = detail::load4(x + k);
  return v * detail::load4(h + 4 * k) + detail::swap_pairs(v) * detail::load4(h + 4 * k + 4);
}

// The same for the one bin k + b (b 0 or 1) on two lanes: each lane runs the operations of
// its lane above, so both give the same bits.
[[gnu::always_inline]] inline detail::v2d fft_convolver_product(const Sample* x, const double* h, std::size_t k,
                                                                std::size_t b) {
  const detail::v2d v = detail::load(x[k + b]);
  return v * detail::load(h + 4 * k + 2 * b) + detail::swap_pair(v) * detail::load(h + 4 * k + 4 + 2 * b);
}

// acc = x0 * h0 + x1 * h1 bin by bin over bins (an even count), plus acc's own values when
// accumulate; x1 may be null (one partition). Every bin is independent, so the loop
// pipelines freely. Two-lane SSE2 would keep a four-lane swap on the stack, so the
// baseline takes one bin per vector.
void fft_convolver_products_narrow(Sample* acc, const Sample* x0, const double* h0, const Sample* x1,
                                   const double* h1, std::size_t bins, bool accumulate) {
  for (std::size_t k = 0; k < bins; k += 2) {
    for (std::size_t b = 0; b < 2; ++b) {
      detail::v2d sum = fft_convolver_product(x0, h0, k, b);
      if (x1 != nullptr) sum += fft_convolver_product(x1, h1, k, b);
      if (accumulate) sum += detail::load(acc[k + b]);
      detail::store(acc[k + b], sum);
    }
  }
}

#if defined(CORVAT_DSP_WIDE_LANES)
CORVAT_DSP_WIDE
void fft_convolver_products_wide(Sample* acc, const Sample* x0, const double* h0, const Sample* x1, const double* h1,
                                 std::size_t bins, bool accumulate) {
  for (std::size_t k = 0; k < bins; k += 2) {
    detail::v4d sum = fft_convolver_product(x0, h0, k);
    if (x1 != nullptr) sum += fft_convolver_product(x1, h1, k);
    if (accumulate) sum += detail::load4(acc + k);
    detail::store4(acc + k, sum);
  }
}
#endif

void fft_convolver_products(Sample* acc, const Sample* x0, const double* h0, const Sample* x1, const double* h1,
                            std::size_t bins, bool accumulate) {
#if defined(CORVAT_DSP_WIDE_LANES)
  if (detail::wide_lanes()) return fft_convolver_products_wide(acc, x0, h0, x1, h1, bins, accumulate);
#endif
  fft_convolver_products_narrow(acc, x0, h0, x1, h1, bins, accumulate);
}

}  // namespace

FftConvolver::FftConvolver(std::span<const Sample> taps, std::size_t block_size)
    : block_(checked_block_size(taps, block_size)),
      parts_(partitions_for(taps.size(), block_size)),
      forward_(2 * block_size, FftDirection::Forward),
      inverse_(2 * block_size, FftDirection::Inverse),
      input_(2 * block_size),
      time_(2 * block_size),
      acc_(2 * block_size) {
  fdl_.reserve(parts_);
  for (std::size_t p = 0; p < parts_; ++p) {
    fdl_.emplace_back(2 * block_);
    fdl_.back().zero();
  }
  load_spectra(taps, spectra_);
  input_.zero();
}

void FftConvolver::load_spectra(std::span<const Sample> taps, std::vector<double>& out) {
  const std::size_t fft = 2 * block_;
  const std::size_t parts = partitions_for(taps.size(), block_);
  // 1/fft is a power of two: folding it into the taps changes no bit of the output.
  const double scale = 1.0 / static_cast<double>(fft);
  out.assign(parts * 8 * block_, 0.0);
  for (std::size_t p = 0; p < parts; ++p) {
    time_.zero();
    const std::size_t begin = p * block_;
    const std::size_t count = std::min(block_, taps.size() - begin);
    for (std::size_t k = 0; k < count; ++k) time_[k] = taps[begin + k];
    forward_.execute(time_, acc_);
    double* o = out.data() + p * 4 * fft;
    for (std::size_t k = 0; k < fft; k += 2) {
      const Sample a = acc_[k] * scale;
      const Sample b = acc_[k + 1] * scale;
      double* t = o + 4 * k;
      t[0] = t[1] = a.real();
      t[2] = t[3] = b.real();
      t[4] = -a.imag(), t[5] = a.imag();
      t[6] = -b.imag(), t[7] = b.imag();
    }
  }
  time_.zero();
  acc_.zero();
}

void FftConvolver::accumulate(const std::vector<double>& spectra, FftBuffer& acc) const {
  const std::size_t fft = 2 * block_;
  // The newest spectrum meets the first partition of the taps; two partitions per pass.
  for (std::size_t i = 0; i < parts_; i += 2) {
    const Sample* x0 = fdl_[(fdl_pos_ + parts_ - i) % parts_].data();
    const double* h0 = spectra.data() + i * 4 * fft;
    const bool pair = i + 1 < parts_;
    const Sample* x1 = pair ? fdl_[(fdl_pos_ + parts_ - i - 1) % parts_].data() : nullptr;
    const double* h1 = pair ? h0 + 4 * fft : nullptr;
    fft_convolver_products(acc.data(), x0, h0, x1, h1, fft, i > 0);
  }
}

void FftConvolver::process(std::span<Sample> block) {
  if (block.size() != block_) {
    detail::fatal(fmt::format("FftConvolver block length mismatch: {} for a block size of {}", block.size(), block_));
  }
  const std::size_t fft = 2 * block_;
  std::copy(block.begin(), block.end(), input_.data() + block_);
  // Out of place, input_ -> fdl_ and acc_ -> time_: in place, FFTW would allocate a
  // scratch buffer on every block at these sizes.
  forward_.execute(input_, fdl_[fdl_pos_]);
  std::copy(input_.data() + block_, input_.data() + fft, input_.data());
  if (fade_ > 0) {
    accumulate(old_spectra_, acc_);
    inverse_.execute(acc_, time_);
    std::copy(time_.data() + block_, time_.data() + block_ + fade_, old_out_.begin());
  }
  accumulate(spectra_, acc_);
  inverse_.execute(acc_, time_);
  std::copy(time_.data() + block_, time_.data() + fft, block.begin());
  for (std::size_t k = 0; k < fade_; ++k) {
    const double w = glide_weight(static_cast<double>(k), static_cast<double>(fade_));
    block[k] = old_out_[k] + (block[k] - old_out_[k]) * w;
  }
  fade_ = 0;
  fdl_pos_ = fdl_pos_ + 1 == parts_ ? 0 : fdl_pos_ + 1;
}

void FftConvolver::set_taps(std::span<const Sample> taps, std::size_t fade) {
  if (taps.empty()) detail::fatal("FIR taps must not be empty");
  const std::size_t parts = partitions_for(taps.size(), block_);
  if (parts == parts_) {
    // A second change before the next block still fades from the filter last heard.
    if (fade_ == 0) std::swap(old_spectra_, spectra_);
    fade_ = std::min(fade, block_);
    if (old_out_.size() < fade_) old_out_.resize(fade_);
  } else {
    resize_delay_line(parts);
    fade_ = 0;
  }
  load_spectra(taps, spectra_);
  if (fade_ > 0 && old_spectra_.size() != spectra_.size()) fade_ = 0;
}

// Keeps the newest input spectra that still fit; older ones the longer filter needs
// were never kept and count as silence.
void FftConvolver::resize_delay_line(std::size_t parts) {
  std::vector<FftBuffer> fdl;
  fdl.reserve(parts);
  for (std::size_t p = 0; p < parts; ++p) {
    fdl.emplace_back(2 * block_);
    fdl.back().zero();
  }
  // Age j (0 = newest) sits at fdl_pos_ - 1 - j; in the new line at parts - 1 - j, so
  // that the next block is written at 0.
  for (std::size_t j = 0; j < std::min(parts, parts_); ++j) {
    auto& from = fdl_[(fdl_pos_ + 2 * parts_ - 1 - j) % parts_];
    std::swap(fdl[parts - 1 - j], from);
  }
  fdl_ = std::move(fdl);
  fdl_pos_ = 0;
  parts_ = parts;
}

void FftConvolver::reset() {
  fade_ = 0;
  for (auto& f : fdl_) f.zero();
  input_.zero();
  time_.zero();
  acc_.zero();
  fdl_pos_ = 0;
}

void Biquad::process_re(std::span<Sample> block) {
  Biquad s = *this;
  for (auto& x : block) x.real(s.process(x.real()));
  s1 = s.s1, s2 = s.s2;
}

void Biquad::process_im(std::span<Sample> block) {
  Biquad s = *this;
  for (auto& x : block) x.imag(s.process(x.imag()));
  s1 = s.s1, s2 = s.s2;
}

namespace {

Biquad normalised(double b0, double b1, double b2, double a0, double a1, double a2) {
  Biquad q;
  if (!std::isfinite(a0) || a0 == 0) return q;
  q.b0 = b0 / a0, q.b1 = b1 / a0, q.b2 = b2 / a0, q.a1 = a1 / a0, q.a2 = a2 / a0;
  if (!std::isfinite(q.b0) || !std::isfinite(q.b1) || !std::isfinite(q.b2) || !std::isfinite(q.a1) ||
      !std::isfinite(q.a2)) {
    return Biquad{};
  }
  return q;
}

}  // namespace

Biquad design_peaking(double freq_hz, double gain_db, double rate) {
  if (!usable_rate(rate) || !std::isfinite(freq_hz) || !std::isfinite(gain_db)) return {};
  const double w = 2.0 * pi * freq_hz / rate;
  const double a = std::pow(10.0, gain_db / 40.0);
  const double alpha = std::sin(w) / 2.0;
  const double c = std::cos(w);
  return normalised(1.0 + alpha * a, -2.0 * c, 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * c, 1.0 - alpha / a);
}

Biquad design_allpass(double freq_hz, double rate) {
  if (!usable_rate(rate) || !std::isfinite(freq_hz)) return {};
  const double w = 2.0 * pi * freq_hz / rate;
  const double alpha = std::sin(w) / 5.0;
  const double c = std::cos(w);
  return normalised(1.0 - alpha, -2.0 * c, 1.0 + alpha, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

Biquad design_lowpass(double freq_hz, double rate) {
  if (!usable_rate(rate) || !std::isfinite(freq_hz)) return {};
  const double w = 2.0 * pi * freq_hz / rate;
  const double alpha = std::sin(w);
  const double c = std::cos(w);
  return normalised((1.0 - c) / 2.0, 1.0 - c, (1.0 - c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

Biquad design_highpass(double freq_hz, double rate) {
  if (!usable_rate(rate) || !std::isfinite(freq_hz)) return {};
  const double w = 2.0 * pi * freq_hz / rate;
  const double alpha = std::sin(w) / 1.4142135623730951;
  const double c = std::cos(w);
  return normalised((1.0 + c) / 2.0, -(1.0 + c), (1.0 + c) / 2.0, 1.0 + alpha, -2.0 * c, 1.0 - alpha);
}

Biquad design_low_shelf(double freq_hz, double rate) {
  if (!usable_rate(rate) || !std::isfinite(freq_hz)) return {};
  // A = 10^(4.5/40); the shelf's numbers are kept as the tuned constants they were
  // voiced with (note the divisor 1.414, not sqrt 2).
  constexpr double a = 1.2956866975170194;
  constexpr double ap1 = 2.295686697517019;
  constexpr double am1 = 0.29568669751701937;
  constexpr double two_sqrt_a = 2.276564690508064;
  constexpr double two_a = 2.5913733950340387;
  const double w = 2.0 * pi * freq_hz / rate;
  const double c = std::cos(w);
  const double beta = std::sin(w) / 1.414 * two_sqrt_a;
  return normalised(a * (ap1 - am1 * c + beta), two_a * (am1 - ap1 * c), a * (ap1 - am1 * c - beta),
                    ap1 + am1 * c + beta, -2.0 * (am1 + ap1 * c), ap1 + am1 * c - beta);
}

}  // namespace corvat::dsp
