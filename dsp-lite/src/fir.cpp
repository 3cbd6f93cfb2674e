/*
 * Designs windowed-sinc filters and runs them over a signal, in float and in Q15. A Q15 design is
 * made in float first and quantised at the end. The filter classes keep the taps as given and hand
 * a line the reversed order, so that an output is a plain dot product with a window of the
 * history. Blocks are filtered in place, in chunks: append puts samples into the history, the sums
 * read windows of it, and then the outputs replace the samples. Changing the taps builds a new
 * line, which takes over the old history if the length is unchanged.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "corvat/dsp-lite/primitives.hpp"
#include "dot.hpp"
#include "stop.hpp"

namespace corvat::dsp_lite {
namespace {

constexpr float pi = std::numbers::pi_v<float>;

// Blackman window: about 0 at both ends and 1 in the middle. The span is the tap count less one
// and must not be 0.
float blackman(std::size_t i, std::size_t span) {
  const float a = 2.0f * pi * static_cast<float>(i) / static_cast<float>(span);
  return 0.42f - 0.5f * std::cos(a) + 0.08f * std::cos(2.0f * a);
}

// Gain at one frequency: the length of the sum of the taps, each turned by its own angle. The
// filter's delay only turns that sum, so it does not affect the result.
double magnitude_at(std::span<const float> taps, double hz, double rate) {
  const double w = 2.0 * std::numbers::pi * hz / rate;
  std::complex<double> sum = 0.0;
  for (std::size_t i = 0; i < taps.size(); ++i) sum += static_cast<double>(taps[i]) * std::polar(1.0, w * static_cast<double>(i));
  return std::abs(sum);
}

void divide_by(std::vector<float>& taps, double value) {
  // A gain near zero, or not-a-number, leaves the taps unscaled rather than blowing them up.
  if (value > 1e-10) {
    for (float& t : taps) t = static_cast<float>(t / value);
  }
}

}  // namespace

std::vector<std::int16_t> to_q15(std::span<const float> values) {
  std::vector<std::int16_t> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), q15_from_float);
  return out;
}

namespace fir {

std::vector<float> design_lowpass(std::size_t ntaps, float cutoff_hz, float rate_hz) {
  std::vector<float> taps(ntaps);
  const float c = cutoff_hz / (rate_hz / 2.0f);
  // The centre is a tap for odd counts and lies between two for even ones: 63 taps give 31, 64
  // give 31.5.
  const float m = (static_cast<float>(ntaps) - 1.0f) / 2.0f;
  float sum = 0.0f;
  for (std::size_t i = 0; i < ntaps; ++i) {
    const float d = static_cast<float>(i) - m;
    // At the centre the sinc is 0/0 and its limit is c, the cutoff as a fraction of half the rate:
    // 3600 Hz at 24000 Hz gives 0.3.
    float v = std::abs(d) < 1e-10f ? c : std::sin(pi * c * d) / (pi * d);
    // A single tap would give the window a span of 0 to divide by.
    if (ntaps > 1) v *= blackman(i, ntaps - 1);
    taps[i] = v;
    sum += v;
  }
  if (std::abs(sum) > 1e-10f) {
    for (float& t : taps) t /= sum;
  }
  return taps;
}

// Difference of two low-passes of equal length. Only the edges' magnitudes count, in either order:
// -2700 and -300 give the band from 300 to 2700 Hz. Edges such as -3000 and 3000 leave no width
// between the magnitudes and become a low-pass at 3000 Hz.
std::vector<float> design_bandpass(std::size_t ntaps, float a_hz, float b_hz, float rate_hz) {
  const float lo = std::min(std::abs(a_hz), std::abs(b_hz));
  const float hi = std::max(std::abs(a_hz), std::abs(b_hz));
  // `!(x >= 1)` also routes not-a-number edges to the plain low-pass.
  if (!(lo >= 1.0f) || !(hi - lo >= 1.0f)) return design_lowpass(ntaps, hi, rate_hz);
  std::vector<float> taps = design_lowpass(ntaps, hi, rate_hz);
  const std::vector<float> low = design_lowpass(ntaps, lo, rate_hz);
  for (std::size_t i = 0; i < ntaps; ++i) taps[i] -= low[i];
  double peak = 0.0;
  for (int t = 0; t <= 4; ++t) {
    // The largest gain at five points across the band becomes one: for 300 to 2700 Hz they are
    // 300, 900, 1500, 2100 and 2700.
    peak = std::max(peak, magnitude_at(taps, lo + t * (hi - lo) / 4.0, rate_hz));
  }
  divide_by(taps, peak);
  return taps;
}

std::vector<float> design_tx_bandpass(float low_hz, float high_hz, float rate_hz) {
  constexpr std::size_t n = 129;
  std::vector<float> taps(n);
  const float fl = low_hz / (rate_hz / 2.0f);
  const float fh = high_hz / (rate_hz / 2.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float d = static_cast<float>(i) - 64.0f;
    // An odd length puts the centre on tap 64, where the difference of the two sincs has the limit
    // fh - fl.
    const float ideal = i == 64 ? fh - fl : (std::sin(pi * d * fh) - std::sin(pi * d * fl)) / (pi * d);
    taps[i] = ideal * blackman(i, n - 1);
  }
  // Gain one is set at the middle of the band, not at the peak as in design_bandpass.
  divide_by(taps, magnitude_at(taps, (low_hz + high_hz) / 2.0, rate_hz));
  return taps;
}

std::vector<std::int16_t> design_lowpass_q15(std::size_t ntaps, float cutoff_hz, float rate_hz) {
  return to_q15(design_lowpass(ntaps, cutoff_hz, rate_hz));
}
std::vector<std::int16_t> design_bandpass_q15(std::size_t ntaps, float a_hz, float b_hz, float rate_hz) {
  return to_q15(design_bandpass(ntaps, a_hz, b_hz, rate_hz));
}
std::vector<std::int16_t> design_tx_bandpass_q15(float low_hz, float high_hz, float rate_hz) {
  return to_q15(design_tx_bandpass(low_hz, high_hz, rate_hz));
}

}  // namespace fir

FirLine::FirLine(const std::vector<float>& taps)
    : oldest_first_(reversed(taps)), spread_(spread4(oldest_first_)), history_(taps.size() - 1) {}

// For taps of which every second one is zero: every_other holds the rest and first is the window
// position of its first tap. The length still counts the zeros, because the history must span
// them. spread_ reads oldest_first_, as the argument has been moved from by then.
FirLine::FirLine(std::size_t length, std::size_t first, std::vector<float> every_other)
    : oldest_first_(std::move(every_other)),
      spread_(spread4(oldest_first_)),
      first_(first),
      every_other_(true),
      history_(length - 1) {}

std::size_t FirLine::append(const float* x, std::size_t count) noexcept { return history_.append(x, count); }

// Writes count outputs, each from a window stride samples after the one before. The loops share r,
// so each carries on where the last stopped: with a count of 10, the groups of four make outputs 0
// to 7 and the final loop makes 8 and 9. A stride without a kernel of its own arrives at the later
// loops with r still 0.
void FirLine::outputs(std::size_t taken, std::size_t first, std::size_t stride, std::size_t count,
                      float* out) const noexcept {
  const std::size_t n = oldest_first_.size();
  const float* run = history_.window(taken, first) + first_;
  const float* taps = oldest_first_.data();
  std::size_t r = 0;
  const TapLanes* spread = spread_.data();
  if (every_other_ && stride == 1) {
    // Consecutive outputs of a transformer: four of them against one tap are one vector
    // load, where side-by-side sums would gather every second sample.
    for (; r + 4 <= count; r += 4) dot_lanes4<2>(spread, run + r, n, out + r);
  } else if (!every_other_ && stride == 1) {
    for (; r + 4 <= count; r += 4) dot_many4<1>(taps, spread, run + r, n, out + r);
  } else if (!every_other_ && stride == 2) {
    for (; r + 4 <= count; r += 4) dot_many4<2>(taps, spread, run + 2 * r, n, out + r);
  }
  if (every_other_) {
    for (; r + 4 <= count; r += 4) dot_every_other_many<4>(taps, run + r * stride, stride, n, out + r);
    for (; r < count; ++r) out[r] = dot_every_other(taps, run + r * stride, n);
    return;
  }
  for (; r + 4 <= count; r += 4) dot_many<4>(taps, run + r * stride, stride, n, out + r);
  for (; r < count; ++r) out[r] = dot(taps, run + r * stride, n);
}

// The line is built before the body can check, so an empty set is given one zero tap; otherwise
// the history size, the tap count less one, would wrap around.
FirFilter::FirFilter(std::vector<float> taps) : taps_(std::move(taps)), line_(taps_.empty() ? std::vector<float>{0.0f} : taps_) {
  if (taps_.empty()) stop("FirFilter requires at least one coefficient");
}

float FirLine::filter(float x) noexcept {
  history_.append(&x, 1);
  const float* run = history_.window(1, 0) + first_;
  const std::size_t n = oldest_first_.size();
  return every_other_ ? dot_every_other(oldest_first_.data(), run, n) : dot(oldest_first_.data(), run, n);
}

// outputs reads the history and not the block, so a chunk can be overwritten once it is appended.
// append may take fewer samples than offered, hence the loop.
void FirLine::filter(std::span<float> block) noexcept {
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t taken = append(block.data() + at, block.size() - at);
    outputs(taken, 0, 1, taken, block.data() + at);
    at += taken;
  }
}

float FirFilter::process(float x) noexcept { return line_.filter(x); }

void FirFilter::set_taps(std::vector<float> taps) {
  if (taps.empty()) stop("FirFilter requires at least one coefficient");
  FirLine line(taps);
  // Must come before the moves below, while line_ and taps_ are still the old ones. With equal
  // lengths the signal runs on through the change; otherwise the new line starts with its own
  // fresh history.
  if (taps.size() == taps_.size()) line.take_history(line_);
  line_ = std::move(line);
  taps_ = std::move(taps);
}

void FirFilter::process(std::span<float> block) noexcept { line_.filter(block); }

// Takes the taps already reversed, unlike the first FirLine constructor. The history is sized by
// the padded taps, since the sums run over the padding too.
FirLineQ15::FirLineQ15(const std::vector<std::int16_t>& oldest_first)
    : padded_(padded_to_8(oldest_first)),
      pad_(padded_.size() - oldest_first.size()),
      runs_(narrow_runs(padded_)),
      whole_{static_cast<std::uint32_t>(padded_.size())},
      history_(padded_.size() - 1) {}

void FirLineQ15::sums(std::size_t taken, std::size_t first, std::size_t stride, std::size_t count,
                      std::int64_t* out) const noexcept {
  add_runs(padded_.data(), runs_, history_.window(taken, first), stride, count, out);
}

// Adds all the taps as one run in 32 bits, so no partial sum may leave that range: FirFilterQ15
// asks narrow() first, and HilbertQ15 limits the samples instead.
void FirLineQ15::narrow_sums(std::size_t taken, std::size_t first, std::size_t stride, std::size_t count,
                             std::int32_t* out) const noexcept {
  add_runs(padded_.data(), whole_, history_.window(taken, first), stride, count, out);
}

FirFilterQ15::FirFilterQ15(std::vector<std::int16_t> taps)
    : taps_(std::move(taps)), line_(taps_.empty() ? std::vector<std::int16_t>{0} : reversed(taps_)) {
  if (taps_.empty()) stop("FirFilterQ15 requires at least one coefficient");
}

void FirFilterQ15::set_taps(std::vector<std::int16_t> taps) {
  if (taps.empty()) stop("FirFilterQ15 requires at least one coefficient");
  FirLineQ15 line(reversed(taps));
  if (taps.size() == taps_.size()) line.take_history(line_);
  line_ = std::move(line);
  taps_ = std::move(taps);
}

std::int16_t FirFilterQ15::process(std::int16_t x) noexcept {
  line_.append(&x, 1);
  std::int64_t acc;
  line_.sums(1, 0, 1, 1, &acc);
  return round_q15(acc);
}

void FirFilterQ15::process(std::span<std::int16_t> block) noexcept {
  // A chunk's sums, then its outputs: the samples are in the history once appended.
  constexpr std::size_t chunk = StraightHistory<std::int16_t>::chunk;
  for (std::size_t at = 0; at < block.size();) {
    const std::size_t taken = line_.append(block.data() + at, block.size() - at);
    if (line_.narrow()) {
      // Every sum in 32 bits, and rounded there: the loop vectorises.
      std::array<std::int32_t, chunk> acc;
      line_.narrow_sums(taken, 0, 1, taken, acc.data());
      for (std::size_t j = 0; j < taken; ++j) block[at + j] = round_q15_narrow(acc[j]);
    } else {
      std::array<std::int64_t, chunk> acc;
      line_.sums(taken, 0, 1, taken, acc.data());
      for (std::size_t j = 0; j < taken; ++j) block[at + j] = round_q15(acc[j]);
    }
    at += taken;
  }
}

}  // namespace corvat::dsp_lite
