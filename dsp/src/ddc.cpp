#include "corvat/dsp/ddc.hpp"

#include <algorithm>
#include <array>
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
  kept.fill(Sample{});
  skipped.fill(Sample{});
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
    final_lanes_.assign(2 * n, 0.0);
    for (std::size_t j = 0; j < n; ++j) final_lanes_[2 * j] = final_lanes_[2 * j + 1] = taps[n - 1 - j];
    final_chunk_ = std::max<std::size_t>(DdcHalfBand::chunk, n);
    final_taps_ = std::move(taps);
    final_history_.assign(n - 1 + final_chunk_, Sample{});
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

namespace {

using detail::v2d;
using detail::v4d;

// One output per two-lane vector, or two outputs per four-lane one.
template <typename V>
constexpr std::size_t samples_per = sizeof(V) / sizeof(Sample);

template <typename V>
[[gnu::always_inline]] inline V load_samples(const Sample* s) {
  if constexpr (samples_per<V> == 1) {
    return detail::load(*s);
  } else {
    return detail::load4(s);
  }
}

template <typename V>
[[gnu::always_inline]] inline void store_samples(Sample* s, const V& v) {
  if constexpr (samples_per<V> == 1) {
    detail::store(*s, v);
  } else {
    detail::store4(s, v);
  }
}

template <typename V>
[[gnu::always_inline]] inline V splat(double x) {
  if constexpr (samples_per<V> == 1) {
    return V{x, x};
  } else {
    return V{x, x, x, x};
  }
}

// Half-band output j from the newest 16 kept inputs (k, oldest first) and the skipped
// input at the centre (c): the centre tap, then each odd tap against the sum of its two
// mirrored inputs, nearest pair first. V carries outputs j (and j + 1) side by side, so
// every lane runs the same operations whatever the vector width.
template <typename V>
[[gnu::always_inline]] inline V ddc_halfband_output(const V& centre, const V* taps, const Sample* k, const Sample* c) {
  V y = centre * load_samples<V>(c);
  for (std::size_t i = 0; i < 8; ++i) y += taps[i] * (load_samples<V>(k + 7 - i) + load_samples<V>(k + 8 + i));
  return y;
}

// One pass of a half-band stage over m <= chunk samples from in, its outputs written from
// out (which may be in itself: every input is read before an output is written); returns
// how many.
template <typename V>
[[gnu::always_inline]] inline std::size_t ddc_halfband_pass_on(DdcHalfBand& hb, const Sample* in, std::size_t m,
                                                               Sample* out) {
  constexpr std::size_t kept_history = 15, skipped_history = 8;
  // The first kept input of the pass follows one skipped input of the pass when the pass
  // starts on the skipped phase.
  const std::size_t lead = hb.toggle == 0 ? 1 : 0;
  // Whole-sample moves through locals: a store through a vector type may alias anything,
  // so toggling the stage's own phase in the loop would reload it for every sample.
  Sample* kept = hb.kept.data() + kept_history;
  Sample* skipped = hb.skipped.data() + skipped_history;
  std::size_t i = 0;
  if (hb.toggle == 1 && m > 0) detail::store(*kept++, detail::load(in[i++]));
  for (; i + 2 <= m; i += 2) {
    detail::store(*skipped++, detail::load(in[i]));
    detail::store(*kept++, detail::load(in[i + 1]));
  }
  if (i < m) detail::store(*skipped++, detail::load(in[i++]));
  hb.toggle ^= static_cast<unsigned>(m & 1U);
  const std::size_t nk = static_cast<std::size_t>(kept - hb.kept.data());
  const std::size_t ns = static_cast<std::size_t>(skipped - hb.skipped.data());
  const std::size_t outputs = nk - kept_history;
  // The taps held in registers across the outputs (the block may alias the stage, so the
  // compiler would otherwise load them again for every output).
  std::array<V, 8> taps;
  for (std::size_t q = 0; q < taps.size(); ++q) taps[q] = splat<V>(hb.h[q]);
  const V centre = splat<V>(hb.centre);
  const Sample* c = hb.skipped.data() + lead;
  std::size_t j = 0;
  for (; j + samples_per<V> <= outputs; j += samples_per<V>) {
    store_samples<V>(out + j, ddc_halfband_output<V>(centre, taps.data(), hb.kept.data() + j, c + j));
  }
  if (j < outputs) {
    std::array<v2d, 8> narrow;
    for (std::size_t q = 0; q < narrow.size(); ++q) narrow[q] = splat<v2d>(hb.h[q]);
    detail::store(out[j], ddc_halfband_output<v2d>(splat<v2d>(hb.centre), narrow.data(), hb.kept.data() + j, c + j));
  }
  // The newest of each phase become the history of the next pass.
  std::copy_n(hb.kept.data() + outputs, kept_history, hb.kept.data());
  std::copy_n(hb.skipped.data() + (ns - skipped_history), skipped_history, hb.skipped.data());
  return outputs;
}

std::size_t ddc_halfband_pass_narrow(DdcHalfBand& hb, const Sample* in, std::size_t m, Sample* out) {
  return ddc_halfband_pass_on<v2d>(hb, in, m, out);
}

#if defined(CORVAT_DSP_WIDE_LANES)
CORVAT_DSP_WIDE
std::size_t ddc_halfband_pass_wide(DdcHalfBand& hb, const Sample* in, std::size_t m, Sample* out) {
  return ddc_halfband_pass_on<v4d>(hb, in, m, out);
}
#endif

std::size_t ddc_halfband_pass(DdcHalfBand& hb, const Sample* in, std::size_t m, Sample* out) {
#if defined(CORVAT_DSP_WIDE_LANES)
  if (detail::wide_lanes()) return ddc_halfband_pass_wide(hb, in, m, out);
#endif
  return ddc_halfband_pass_narrow(hb, in, m, out);
}

// A half-band stage over a block, pass by pass; outputs compacted to the front. Outputs
// never overtake inputs: a pass writes over inputs already read.
std::size_t ddc_halfband_stage(DdcHalfBand& hb, Sample* block, std::size_t m) {
  std::size_t out = 0;
  for (std::size_t first = 0; first < m; first += DdcHalfBand::chunk) {
    out += ddc_halfband_pass(hb, block + first, std::min(DdcHalfBand::chunk, m - first), block + out);
  }
  return out;
}

struct DdcFinalFir {
  const double* lanes;  // n taps in reverse, two lanes each
  std::size_t n;
  Sample* history;  // n - 1 + chunk
  std::size_t chunk;
  std::uint64_t& counter;
  std::uint64_t decimation;
};

// The final FIR's output for the n samples from h (oldest first) against the taps in
// reverse (newest meets taps[0]), in four sums by tap index modulo 4 (the last odd tap on
// its own). Four lanes carry two neighbouring taps; the baseline's two lanes carry one,
// with the same sums in the same order, so both give the same bits.
[[gnu::always_inline]] inline Sample ddc_final_output_wide(const double* t, const Sample* h, std::size_t n) {
  v4d a0 = {0, 0, 0, 0}, a1 = {0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    a0 += detail::load4(t + 2 * j) * detail::load4(h + j);
    a1 += detail::load4(t + 2 * j + 4) * detail::load4(h + j + 2);
  }
  for (; j + 2 <= n; j += 2) a0 += detail::load4(t + 2 * j) * detail::load4(h + j);
  const v4d a = a0 + a1;
  v2d y = v2d{a[0], a[1]} + v2d{a[2], a[3]};
  if (j < n) y += detail::load(t + 2 * j) * detail::load(h[j]);
  return {y[0], y[1]};
}

[[gnu::always_inline]] inline Sample ddc_final_output_narrow(const double* t, const Sample* h, std::size_t n) {
  v2d a0 = {0, 0}, a1 = {0, 0}, a2 = {0, 0}, a3 = {0, 0};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    a0 += detail::load(t + 2 * j) * detail::load(h[j]);
    a1 += detail::load(t + 2 * j + 2) * detail::load(h[j + 1]);
    a2 += detail::load(t + 2 * j + 4) * detail::load(h[j + 2]);
    a3 += detail::load(t + 2 * j + 6) * detail::load(h[j + 3]);
  }
  for (; j + 2 <= n; j += 2) {
    a0 += detail::load(t + 2 * j) * detail::load(h[j]);
    a1 += detail::load(t + 2 * j + 2) * detail::load(h[j + 1]);
  }
  v2d y = (a0 + a2) + (a1 + a3);
  if (j < n) y += detail::load(t + 2 * j) * detail::load(h[j]);
  return {y[0], y[1]};
}

// Two outputs of the final FIR at once when it keeps every second sample: the second
// window is the first moved by two samples, so each sample loaded serves both.
[[gnu::always_inline]] inline void ddc_final_output_pair_wide(const double* t, const Sample* h, std::size_t n,
                                                              Sample* y) {
  v4d a0 = {0, 0, 0, 0}, a1 = {0, 0, 0, 0}, b0 = {0, 0, 0, 0}, b1 = {0, 0, 0, 0};
  v4d now = detail::load4(h);
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const v4d t0 = detail::load4(t + 2 * j), t1 = detail::load4(t + 2 * j + 4);
    const v4d next = detail::load4(h + j + 2), after = detail::load4(h + j + 4);
    a0 += t0 * now;
    b0 += t0 * next;
    a1 += t1 * next;
    b1 += t1 * after;
    now = after;
  }
  for (; j + 2 <= n; j += 2) {
    const v4d t0 = detail::load4(t + 2 * j);
    const v4d next = detail::load4(h + j + 2);
    a0 += t0 * now;
    b0 += t0 * next;
    now = next;
  }
  const v4d a = a0 + a1, b = b0 + b1;
  v2d ya = v2d{a[0], a[1]} + v2d{a[2], a[3]};
  v2d yb = v2d{b[0], b[1]} + v2d{b[2], b[3]};
  if (j < n) {
    const v2d tj = detail::load(t + 2 * j);
    ya += tj * detail::load(h[j]);
    yb += tj * detail::load(h[j + 2]);
  }
  detail::store(y[0], ya);
  detail::store(y[1], yb);
}

[[gnu::always_inline]] inline void ddc_final_output_pair_narrow(const double* t, const Sample* h, std::size_t n,
                                                                Sample* y) {
  v2d a0 = {0, 0}, a1 = {0, 0}, a2 = {0, 0}, a3 = {0, 0};
  v2d b0 = {0, 0}, b1 = {0, 0}, b2 = {0, 0}, b3 = {0, 0};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const v2d h2 = detail::load(h[j + 2]), h3 = detail::load(h[j + 3]);
    const v2d t0 = detail::load(t + 2 * j);
    a0 += t0 * detail::load(h[j]);
    b0 += t0 * h2;
    const v2d t1 = detail::load(t + 2 * j + 2);
    a1 += t1 * detail::load(h[j + 1]);
    b1 += t1 * h3;
    const v2d t2 = detail::load(t + 2 * j + 4);
    a2 += t2 * h2;
    b2 += t2 * detail::load(h[j + 4]);
    const v2d t3 = detail::load(t + 2 * j + 6);
    a3 += t3 * h3;
    b3 += t3 * detail::load(h[j + 5]);
  }
  for (; j + 2 <= n; j += 2) {
    const v2d t0 = detail::load(t + 2 * j), t1 = detail::load(t + 2 * j + 2);
    a0 += t0 * detail::load(h[j]);
    b0 += t0 * detail::load(h[j + 2]);
    a1 += t1 * detail::load(h[j + 1]);
    b1 += t1 * detail::load(h[j + 3]);
  }
  v2d ya = (a0 + a2) + (a1 + a3);
  v2d yb = (b0 + b2) + (b1 + b3);
  if (j < n) {
    const v2d tj = detail::load(t + 2 * j);
    ya += tj * detail::load(h[j]);
    yb += tj * detail::load(h[j + 2]);
  }
  detail::store(y[0], ya);
  detail::store(y[1], yb);
}

// One pass of the final FIR over m <= chunk samples from in, evaluated only when an output
// is due; outputs written from out (which may be in itself: the pass reads every input
// first), returns how many.
template <bool Wide>
[[gnu::always_inline]] inline std::size_t ddc_final_pass_on(const DdcFinalFir& f, const Sample* in, std::size_t m,
                                                            Sample* out) {
  const std::size_t n = f.n;
  std::copy(in, in + m, f.history + n - 1);
  std::uint64_t counter = f.counter;
  std::size_t made = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (++counter < f.decimation) continue;
    counter = 0;
    // The newest n samples end at input i.
    if (f.decimation == 2 && i + 2 < m) {
      if constexpr (Wide) {
        ddc_final_output_pair_wide(f.lanes, f.history + i, n, out + made);
      } else {
        ddc_final_output_pair_narrow(f.lanes, f.history + i, n, out + made);
      }
      made += 2;
      i += 2;
    } else if constexpr (Wide) {
      out[made++] = ddc_final_output_wide(f.lanes, f.history + i, n);
    } else {
      out[made++] = ddc_final_output_narrow(f.lanes, f.history + i, n);
    }
  }
  f.counter = counter;
  std::copy(f.history + m, f.history + m + n - 1, f.history);
  return made;
}

std::size_t ddc_final_pass_narrow(const DdcFinalFir& f, const Sample* in, std::size_t m, Sample* out) {
  return ddc_final_pass_on<false>(f, in, m, out);
}

#if defined(CORVAT_DSP_WIDE_LANES)
CORVAT_DSP_WIDE
std::size_t ddc_final_pass_wide(const DdcFinalFir& f, const Sample* in, std::size_t m, Sample* out) {
  return ddc_final_pass_on<true>(f, in, m, out);
}
#endif

std::size_t ddc_final_pass(const DdcFinalFir& f, const Sample* in, std::size_t m, Sample* out) {
#if defined(CORVAT_DSP_WIDE_LANES)
  if (detail::wide_lanes()) return ddc_final_pass_wide(f, in, m, out);
#endif
  return ddc_final_pass_narrow(f, in, m, out);
}

}  // namespace

struct Ddc::Kernels {
  static std::size_t final_stage(Ddc& d, Sample* block, std::size_t m) {
    const DdcFinalFir f{d.final_lanes_.data(), d.final_taps_.size(), d.final_history_.data(), d.final_chunk_,
                        d.counter_, d.decimation_};
    std::size_t out = 0;
    for (std::size_t first = 0; first < m; first += f.chunk) {
      out += ddc_final_pass(f, block + first, std::min(f.chunk, m - first), block + out);
    }
    return out;
  }
};

std::optional<Sample> Ddc::push(Sample x) {
  // The block path with a block of one: both give the same arithmetic. Inlined, the
  // two-output path cannot be ruled out by the compiler, so the block has room for two.
  std::array<Sample, 2> one{x, Sample{}};
  std::size_t m = 1;
  for (auto& hb : halfbands_) m = ddc_halfband_stage(hb, one.data(), m);
  if (m > 0 && !final_taps_.empty()) m = Kernels::final_stage(*this, one.data(), m);
  if (m == 0) return std::nullopt;
  return one[0];
}

std::size_t Ddc::process(std::span<Sample> block) {
  if (nco_on_) {
    for (auto& x : block) x = rotate(x);
  }
  // Stage by stage over the whole block, each compacting its outputs to the front: the
  // same arithmetic as pushing sample by sample, in tight loops. Outputs never overtake
  // inputs, so working in place is safe.
  std::size_t m = block.size();
  for (auto& hb : halfbands_) m = ddc_halfband_stage(hb, block.data(), m);
  if (!final_taps_.empty()) m = Kernels::final_stage(*this, block.data(), m);
  return m;
}

void Ddc::reset() {
  for (auto& hb : halfbands_) hb.clear();
  std::fill(final_history_.begin(), final_history_.end(), Sample{});
  counter_ = 0;
  if (nco_on_) nco_step_ = input_rate_ > 0 ? -2 * pi * nco_freq_hz_ / input_rate_ : 0.0;
}

}  // namespace corvat::dsp
