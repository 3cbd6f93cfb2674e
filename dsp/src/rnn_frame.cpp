/*
 * Turns one frame of samples into a noise-reduced frame through spectral gains from a recurrent
 * network. RnnFrame::process windows the previous and new frames together, asks PitchSearch for
 * the lag of a similar earlier stretch, and condenses both spectra into band features. The
 * network's band gains then shape the spectrum after a pitch comb, and overlap-add rebuilds the
 * signal. Frames must arrive in order, because sample memories, cepstral history, last gains and
 * the model's recurrent state carry over between calls. One transform object serves all the steps
 * of a frame, so each result is copied out before the next transform overwrites it.
 */
#include "rnn_frame.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace corvat::dsp {

namespace {

constexpr std::size_t feature_count = RnnModel::features;
constexpr std::size_t nb = RnnFrame::bands;

// Orthonormal DCT-II of the 22 band values, single precision.
struct Dct {
  std::array<float, nb * nb> table{};
  Dct() {
    for (std::size_t k = 0; k < nb; ++k) {
      const double scale = k == 0 ? std::sqrt(1.0 / nb) : std::sqrt(2.0 / nb);
      for (std::size_t j = 0; j < nb; ++j) {
        // The 44 is twice the 22 bands, so it has to change together with the band count.
        table[k * nb + j] = static_cast<float>(
            std::cos(std::numbers::pi * static_cast<double>(k * (2 * j + 1)) / 44.0) * scale);
      }
    }
  }
  void operator()(const std::array<float, nb>& in, std::array<float, nb>& out) const {
    for (std::size_t k = 0; k < nb; ++k) {
      float sum = 0;
      for (std::size_t j = 0; j < nb; ++j) sum += in[j] * table[k * nb + j];
      out[k] = sum;
    }
  }
};

// The table is built on the first call and then shared by all frames; initialisation of a local
// static is thread-safe, and the table is const afterwards.
const Dct& dct() {
  static const Dct d;
  return d;
}

// The smallest multiple of 256 that holds the buffer plus the largest lag, so the
// circular correlation of the zero-padded buffer equals the linear one for every lag.
std::size_t correlation_size(std::size_t length, std::size_t max_lag) { return (length + max_lag + 255) / 256 * 256; }

}  // namespace

// The energy arrays have one extra entry so that an empty sum has a place: head entry 0 and tail
// entry length are both 0. max_lag must not exceed length, since find indexes them with lag and
// length - lag.
PitchSearch::PitchSearch(std::size_t length, std::size_t min_lag, std::size_t max_lag)
    : length_(length),
      min_lag_(min_lag),
      max_lag_(max_lag),
      fft_(correlation_size(length, max_lag)),
      head_energy_(length + 1),
      tail_energy_(length + 1) {}

// The buffer must hold at least length samples. A NaN sample spreads to the whole correlation, no
// comparison with the best value succeeds, and the smallest lag is returned.
std::size_t PitchSearch::find(std::span<const float> buffer) {
  const std::size_t m = fft_.size();
  double* t = fft_.time();
  for (std::size_t i = 0; i < length_; ++i) t[i] = buffer[i];
  std::fill(t + length_, t + m, 0.0);
  // Both energy sums run from their own end, so a quiet stretch at either end of the
  // buffer is not lost in the cancellation of one long running sum.
  head_energy_[0] = 0;
  for (std::size_t i = 0; i < length_; ++i) head_energy_[i + 1] = head_energy_[i] + t[i] * t[i];
  tail_energy_[length_] = 0;
  for (std::size_t i = length_; i-- > 0;) tail_energy_[i] = tail_energy_[i + 1] + t[i] * t[i];
  fft_.forward();
  auto* s = fft_.spectrum();
  // The inverse transform of the power spectrum is the autocorrelation. It replaces the samples in
  // t, which is why the energy sums are taken before the transform and the direct sum below reads
  // the buffer instead.
  for (std::size_t k = 0; k < fft_.bins(); ++k) s[k] = std::norm(s[k]);
  fft_.inverse();
  // The forward and inverse pair multiplies by its length, which this divides out: 1728 samples
  // and lags up to 768 need 2496 points, rounded up to 2560.
  const double scale = 1.0 / static_cast<double>(m);
  // The transform's rounding error in a correlation is about 1e-15 of the buffer's
  // energy. Where the two overlapping parts are so quiet that this would show in the
  // normalised value, that lag is summed directly.
  const double direct_below = 1e-7 * head_energy_[length_];
  double best = 0;
  std::size_t best_lag = min_lag_;
  for (std::size_t lag = min_lag_; lag <= max_lag_; ++lag) {
    // Over i = 0 .. length - 1 - lag: sum p[i + lag]^2 and sum p[i]^2.
    const double norm = std::sqrt(tail_energy_[lag] * head_energy_[length_ - lag]);
    // One side all zeros (digital silence before an onset): the correlation is exactly 0.
    if (norm == 0) continue;
    double r = t[lag] * scale;
    if (norm < direct_below) {
      r = 0;
      for (std::size_t i = 0; i + lag < length_; ++i) r += static_cast<double>(buffer[i + lag]) * buffer[i];
    }
    const double c = r / (norm + 1e-12);
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  return best_lag;
}

RnnFrame::RnnFrame(const RnnFrameLayout& layout, std::span<const std::uint8_t> blob)
    : layout_(layout),
      bins_(layout.frame + 1),
      window_(2 * layout.frame),
      analysis_memory_(layout.frame),
      pitch_buffer_(layout.pitch_buffer),
      synthesis_memory_(layout.frame),
      x_(bins_),
      p_(bins_),
      band_of_bin_(bins_, -1),
      fraction_of_bin_(bins_, 0.0f),
      per_bin_(bins_),
      model_(RnnModel::parse(blob)),
      fft_(2 * layout.frame),
      pitch_(layout.pitch_buffer, layout.min_lag, layout.max_lag) {
  const std::size_t n = 2 * layout.frame;
  for (std::size_t i = 0; i < n; ++i) {
    const double s = std::sin(std::numbers::pi * (static_cast<double>(i) + 0.5) / static_cast<double>(n));
    // The squares of this window at i and i + frame add up to 1. Applying it once before analysis
    // and once after synthesis therefore gives unity gain in the overlap.
    window_[i] = static_cast<float>(std::sin(std::numbers::pi / 2 * s * s));
  }
  // The 22 edges bound 21 gaps, and a bin is shared linearly between the edges around it. With the
  // stock edges, bin 50 lies between 48 and 56: band 10, fraction 0.25, so band 10 gets 3/4 and
  // band 11 gets 1/4. Bins from the last edge on keep -1.
  for (std::size_t b = 0; b + 1 < nb; ++b) {
    const int lo = layout.edges[b];
    const int width = layout.edges[b + 1] - lo;
    for (int k = lo; k < layout.edges[b + 1]; ++k) {
      band_of_bin_[static_cast<std::size_t>(k)] = static_cast<int>(b);
      fraction_of_bin_[static_cast<std::size_t>(k)] = static_cast<float>(k - lo) / static_cast<float>(width);
    }
  }
}

// The last lag and the model's recurrent state survive this; loading a blob is what restarts the
// recurrent state.
void RnnFrame::clear() {
  std::ranges::fill(analysis_memory_, 0.0f);
  std::ranges::fill(pitch_buffer_, 0.0f);
  std::ranges::fill(synthesis_memory_, 0.0f);
  for (auto& row : cepstral_history_) row.fill(0.0f);
  history_index_ = 0;
  last_gains_.fill(0.0f);
}

void RnnFrame::band_energy(const std::complex<float>* y, std::array<float, bands>& e) const { band_cross(y, y, e); }

// Rows 0 and 21 carry double weight: they have only one neighbour to share bins with.
void RnnFrame::band_cross(const std::complex<float>* y, const std::complex<float>* z,
                          std::array<float, bands>& e) const {
  e.fill(0.0f);
  for (std::size_t k = 0; k < bins_; ++k) {
    const int b = band_of_bin_[k];
    // A valid b is at most 20, so writing to b + 1 stays inside the 22 bands.
    if (b < 0) continue;
    const float p = y[k].real() * z[k].real() + y[k].imag() * z[k].imag();
    const float f = fraction_of_bin_[k];
    e[static_cast<std::size_t>(b)] += (1.0f - f) * p;
    e[static_cast<std::size_t>(b) + 1] += f * p;
  }
  e[0] *= 2.0f;
  e[nb - 1] *= 2.0f;
}

// Uses the same two weights per bin as band_cross, in the other direction. They sum to 1, so equal
// band values give that value in each covered bin, while bins past the last edge become 0.
void RnnFrame::interpolate(const std::array<float, bands>& v, std::vector<float>& out) const {
  for (std::size_t k = 0; k < bins_; ++k) {
    const int b = band_of_bin_[k];
    if (b < 0) {
      out[k] = 0.0f;
      continue;
    }
    const float f = fraction_of_bin_[k];
    out[k] = (1.0f - f) * v[static_cast<std::size_t>(b)] + f * v[static_cast<std::size_t>(b) + 1];
  }
}

// Both spans need at least one frame of samples. The input is last read before the output is first
// written, so the two may be the same buffer.
void RnnFrame::process(std::span<const float> in, std::span<float> out) {
  const std::size_t frame = layout_.frame;
  // This scale and the 0.5 at synthesis cancel the transform's gain: for a frame of 480, 960 / 480
  // * 0.5 = 1.
  const float forward_scale = 1.0f / static_cast<float>(frame);
  float* t = fft_.time();
  std::complex<float>* spec = fft_.spectrum();

  // Analysis of the previous and the new frame.
  for (std::size_t i = 0; i < frame; ++i) {
    t[i] = analysis_memory_[i] * window_[i];
    t[frame + i] = in[i] * window_[frame + i];
  }
  fft_.forward();
  for (std::size_t k = 0; k < bins_; ++k) x_[k] = spec[k] * forward_scale;
  std::array<float, nb> ex{};
  band_energy(x_.data(), ex);

  // Pitch: the best lag over the history, then the spectrum of the frame one lag back.
  const std::size_t history = pitch_buffer_.size();
  // Moving towards the front lets std::copy work on overlapping ranges. Afterwards the last two
  // frames of the buffer are the same samples that were just analysed.
  std::copy(pitch_buffer_.begin() + static_cast<std::ptrdiff_t>(frame), pitch_buffer_.end(), pitch_buffer_.begin());
  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(frame),
            pitch_buffer_.end() - static_cast<std::ptrdiff_t>(frame));
  const std::size_t lag = pitch_.find(pitch_buffer_);
  last_lag_ = lag;
  const std::size_t reach = history - 2 * frame;
  // The stock layout has a reach of 1728 - 960 = 768, so lag 100 starts at sample 668. Where the
  // lag exceeds the reach, the oldest sample is the start, which keeps the unsigned subtraction
  // from wrapping.
  const std::size_t start = lag <= reach ? reach - lag : 0;
  for (std::size_t i = 0; i < 2 * frame; ++i) t[i] = window_[i] * pitch_buffer_[start + i];
  fft_.forward();
  for (std::size_t k = 0; k < bins_; ++k) p_[k] = spec[k] * forward_scale;
  std::array<float, nb> ep{};
  std::array<float, nb> exp{};
  band_energy(p_.data(), ep);
  band_cross(x_.data(), p_.data(), exp);
  for (std::size_t b = 0; b < nb; ++b) {
    // The clamped form drops negative correlation and its tiny constant matters just for empty
    // bands. The other form keeps the sign, and its 0.001 pulls very quiet bands towards 0.
    exp[b] = layout_.clamped_correlation ? std::clamp(exp[b] / (std::sqrt(ex[b] * ep[b]) + 1e-27f), 0.0f, 1.0f)
                                         : exp[b] / std::sqrt(ex[b] * ep[b] + 0.001f);
  }

  // Slots 0-21 hold the cepstrum, 22-27 and 28-33 its first and second differences, 34-39 the
  // pitch correlation, 40 the lag and 41 the variability. The order and offsets are part of what
  // the weights expect.
  std::array<float, feature_count> features{};
  std::array<float, nb> t_dct{};
  dct()(exp, t_dct);
  for (std::size_t i = 0; i < 6; ++i) features[34 + i] = t_dct[i];
  features[34] -= 1.3f;
  features[35] -= 0.9f;
  features[40] = 0.01f * (static_cast<float>(lag) - layout_.lag_centre);

  std::array<float, nb> ly{};
  float log_max = -2.0f;
  float follow = -2.0f;
  float energy = 0.0f;
  for (std::size_t b = 0; b < nb; ++b) {
    float y = std::log10(ex[b] + 0.01f);
    // The two floors limit how deep a band may fall: 7 decades below the highest so far and 1.5
    // below its neighbour. After a band at 5, two bands at -2 become 3.5 and 2.
    y = std::max(log_max - 7.0f, y);
    y = std::max(follow - 1.5f, y);
    ly[b] = y;
    log_max = std::max(log_max, y);
    follow = y;
    energy += ex[b];
  }
  // A silent frame skips the network and leaves the cepstral history, recurrent state and last
  // gains as they were. Its gains stay at 1, but it still passes through the windows, so the
  // overlap and delay continue unbroken.
  const bool silent = energy < 0.04f || !model_;

  if (!silent) {
    std::array<float, nb> c0{};
    dct()(ly, c0);
    c0[0] -= 12.0f;
    c0[1] -= 4.0f;
    cepstral_history_[history_index_] = c0;
    // Must be taken before the index moves on. At index 0 the previous frame is in slot 7 and the
    // one before it in slot 6.
    const auto& c1 = cepstral_history_[(history_index_ + 7) % 8];
    const auto& c2 = cepstral_history_[(history_index_ + 6) % 8];
    history_index_ = (history_index_ + 1) % 8;
    for (std::size_t i = 0; i < nb; ++i) features[i] = c0[i];
    for (std::size_t i = 0; i < 6; ++i) {
      features[i] = c0[i] + c1[i] + c2[i];
      features[22 + i] = c0[i] - c2[i];
      features[28 + i] = c0[i] - 2.0f * c1[i] + c2[i];
    }
    float variability = 0.0f;
    for (std::size_t i = 0; i < 8; ++i) {
      // Each row adds its squared distance to its closest other row. After a clear, the zero rows
      // add nothing while at least two of them remain.
      float nearest = 1e15f;
      for (std::size_t j = 0; j < 8; ++j) {
        if (j == i) continue;
        float dist = 0.0f;
        for (std::size_t k = 0; k < nb; ++k) {
          const float d = cepstral_history_[i][k] - cepstral_history_[j][k];
          dist += d * d;
        }
        nearest = std::min(nearest, dist);
      }
      variability += nearest;
    }
    features[41] = variability / 8.0f - 2.1f;
  }

  std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(frame), analysis_memory_.begin());
  std::array<float, nb> g;
  g.fill(1.0f);
  if (!silent) {
    model_->run(features, g);
    // Pitch comb: add the lagged spectrum where the band is more periodic than the
    // network's gain alone would keep, then restore each band's energy.
    std::array<float, nb> r{};
    for (std::size_t b = 0; b < nb; ++b) {
      float ratio = 1.0f;
      if (!(exp[b] > g[b])) {
        const float g2 = g[b] * g[b];
        const float c2 = exp[b] * exp[b];
        // With correlation 0.5 and gain 0.8 this is 0.25 * 0.36 / (0.64 * 0.75 + 0.001), about
        // 0.19, so the lagged band is added at about 0.43 of the frame's level.
        ratio = c2 * (1.0f - g2) / (g2 * (1.0f - c2) + 0.001f);
      }
      r[b] = std::sqrt(ex[b] / (ep[b] + 1e-8f)) * std::sqrt(std::clamp(ratio, 0.0f, 1.0f));
    }
    interpolate(r, per_bin_);
    for (std::size_t k = 0; k < bins_; ++k) x_[k] += per_bin_[k] * p_[k];
    std::array<float, nb> new_e{};
    band_energy(x_.data(), new_e);
    std::array<float, nb> norm{};
    for (std::size_t b = 0; b < nb; ++b) norm[b] = std::sqrt(ex[b] / (new_e[b] + 1e-8f));
    interpolate(norm, per_bin_);
    for (std::size_t k = 0; k < bins_; ++k) x_[k] *= per_bin_[k];
    for (std::size_t b = 0; b < nb; ++b) {
      // A gain may rise at once but falls to no less than 0.6 of its last value: after 1, network
      // gains of 0 give 0.6, 0.36, 0.216.
      g[b] = std::max(g[b], 0.6f * last_gains_[b]);
      last_gains_[b] = g[b];
    }
  }
  // Applied after the last gains are stored, so the power does not compound from frame to frame.
  if (exponent != 1.0f) {
    for (auto& v : g) v = std::pow(v, exponent);
  }
  interpolate(g, per_bin_);
  for (std::size_t k = 0; k < bins_; ++k) spec[k] = x_[k] * per_bin_[k];

  fft_.inverse();
  for (std::size_t i = 0; i < frame; ++i) {
    // The first half completes the previous frame's tail; the second half waits for the next call.
    out[i] = 0.5f * t[i] * window_[i] + synthesis_memory_[i];
    synthesis_memory_[i] = 0.5f * t[frame + i] * window_[frame + i];
  }
}

void drain_queue(detail::SampleQueue<float>& queue, std::span<Sample> block) {
  const std::size_t take = std::min(block.size(), queue.size());
  // The values are read through this pointer before the pop. A block of 512 with 480 queued gets
  // 480 values and 32 zeros.
  const float* q = queue.front();
  for (std::size_t i = 0; i < take; ++i) block[i] = Sample(static_cast<double>(q[i]) / 32767.0, 0.0);
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(take), block.end(), Sample{});
  queue.pop(take);
}

}  // namespace corvat::dsp
