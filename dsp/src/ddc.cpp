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
  // Oldest kept sample first: offsets -15, -13, ..., -1, +1, ..., +15.
  for (std::size_t i = 0; i < 8; ++i) {
    hb.lanes[2 * (7 - i)] = hb.lanes[2 * (7 - i) + 1] = hb.h[i];
    hb.lanes[2 * (8 + i)] = hb.lanes[2 * (8 + i) + 1] = hb.h[i];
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

using detail::v4d;

// Sums the two samples of a vector.
Sample ddc_lane_sum(const v4d& a) { return {a[0] + a[2], a[1] + a[3]}; }

// One pass of a half-band stage over m <= chunk samples from in, its outputs written from
// out (which may be in itself: every input is read before an output is written); returns
// how many.
CORVAT_DSP_CLONES
std::size_t ddc_halfband_pass(DdcHalfBand& hb, const Sample* in, std::size_t m, Sample* out) {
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
  std::array<v4d, 8> taps;
  for (std::size_t q = 0; q < taps.size(); ++q) taps[q] = detail::load4(hb.lanes.data() + 4 * q);
  const double centre = hb.centre;
  // Output j: the newest 16 kept (from kept[j], oldest first) against the odd taps, plus
  // the skipped input 15 inputs before the newest against the centre tap.
  auto finish = [&](const v4d& a, std::size_t j) {
    detail::store(out[j], detail::v2d{a[0] + a[2], a[1] + a[3]} + centre * detail::load(hb.skipped[j + lead]));
  };
  std::size_t j = 0;
  // Four outputs per step: the windows of j and j + 2 are one vector apart, so each vector
  // of samples loaded serves two outputs (likewise j + 1 and j + 3).
  for (; j + 4 <= outputs; j += 4) {
    const Sample* k = hb.kept.data() + j;
    v4d now0 = detail::load4(k), now1 = detail::load4(k + 1);
    v4d a0 = {0, 0, 0, 0}, a1 = {0, 0, 0, 0}, a2 = {0, 0, 0, 0}, a3 = {0, 0, 0, 0};
    for (std::size_t q = 0; q < taps.size(); ++q) {
      const v4d next0 = detail::load4(k + 2 * q + 2), next1 = detail::load4(k + 2 * q + 3);
      a0 += taps[q] * now0;
      a2 += taps[q] * next0;
      a1 += taps[q] * now1;
      a3 += taps[q] * next1;
      now0 = next0;
      now1 = next1;
    }
    finish(a0, j);
    finish(a1, j + 1);
    finish(a2, j + 2);
    finish(a3, j + 3);
  }
  for (; j < outputs; ++j) {
    const Sample* k = hb.kept.data() + j;
    v4d a = {0, 0, 0, 0};
    for (std::size_t q = 0; q < taps.size(); ++q) a += taps[q] * detail::load4(k + 2 * q);
    finish(a, j);
  }
  // The newest of each phase become the history of the next pass.
  std::copy_n(hb.kept.data() + outputs, kept_history, hb.kept.data());
  std::copy_n(hb.skipped.data() + (ns - skipped_history), skipped_history, hb.skipped.data());
  return outputs;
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
// reverse (newest meets taps[0]). The sums run as in the pair below, so an output is the
// same to the bit whichever of the two computes it.
inline Sample ddc_final_output(const double* t, const Sample* h, std::size_t n) {
  v4d a0 = {0, 0, 0, 0}, a1 = {0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    a0 += detail::load4(t + 2 * j) * detail::load4(h + j);
    a1 += detail::load4(t + 2 * j + 4) * detail::load4(h + j + 2);
  }
  for (; j + 2 <= n; j += 2) a0 += detail::load4(t + 2 * j) * detail::load4(h + j);
  Sample y = ddc_lane_sum(a0 + a1);
  if (j < n) y += t[2 * j] * h[j];
  return y;
}

// Two outputs of the final FIR at once when it keeps every second sample: the second
// window is the first moved by one vector, so each vector of samples loaded serves both.
inline void ddc_final_output_pair(const double* t, const Sample* h, std::size_t n, Sample* y) {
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
  y[0] = ddc_lane_sum(a0 + a1);
  y[1] = ddc_lane_sum(b0 + b1);
  if (j < n) {
    y[0] += t[2 * j] * h[j];
    y[1] += t[2 * j] * h[j + 2];
  }
}

// One pass of the final FIR over m <= chunk samples from in, evaluated only when an output
// is due; outputs written from out (which may be in itself: the pass reads every input
// first), returns how many.
CORVAT_DSP_CLONES
std::size_t ddc_final_pass(const DdcFinalFir& f, const Sample* in, std::size_t m, Sample* out) {
  const std::size_t n = f.n;
  std::copy(in, in + m, f.history + n - 1);
  std::uint64_t counter = f.counter;
  std::size_t made = 0;
  for (std::size_t i = 0; i < m; ++i) {
    if (++counter < f.decimation) continue;
    counter = 0;
    // The newest n samples end at input i.
    if (f.decimation == 2 && i + 2 < m) {
      ddc_final_output_pair(f.lanes, f.history + i, n, out + made);
      made += 2;
      i += 2;
    } else {
      out[made++] = ddc_final_output(f.lanes, f.history + i, n);
    }
  }
  f.counter = counter;
  std::copy(f.history + m, f.history + m + n - 1, f.history);
  return made;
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
