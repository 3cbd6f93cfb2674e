/*
 * Turns one hop of input into one hop of output. The last two hops are windowed and transformed,
 * and band powers feed a fast level, a slow level and a minimum-based floor; these give one gain
 * per band, which scales its bins before overlap-add. Levels, floors, gains and the overlap tail
 * carry over between hops, so hops must arrive in order. After a change of sample_rate,
 * configure_rate() must run to refresh the coefficients and the bin map.
 */
#include "multiband_expander.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "spectral_nr.hpp"

namespace corvat::dsp {

namespace {

constexpr std::array<double, ExpanderNr::bands> centres{250, 315, 400, 500, 630, 800, 1000, 1250, 1600, 2000, 2500};
constexpr double infinity = std::numeric_limits<double>::infinity();

// The 500, 1000 and 2500 Hz bands carry most of a voice's formant energy: they expand
// more gently and never below floor + 6 dB.
bool gentle_band(std::size_t b) { return b == 3 || b == 6 || b == 10; }

}  // namespace

ExpanderNr::ExpanderNr(double rate) : sample_rate(rate), window_(periodic_hann<size>()) {
  configure_rate();
  reset();
}

void ExpanderNr::configure_rate() {
  const double t = static_cast<double>(hop) / sample_rate;
  attack_coef_ = std::exp(-t / 0.005);
  release_coef_ = std::exp(-t / release_s);
  slow_coef_ = std::exp(-2.0 * t);
  noise_coef_ = std::exp(-t / 2.0);
  band_of_bin_[0] = 0;
  for (std::size_t k = 1; k < bins; ++k) {
    const double lf = std::log(static_cast<double>(k) * sample_rate / static_cast<double>(size));
    std::size_t best = 0;
    double best_distance = infinity;
    for (std::size_t b = 0; b < bands; ++b) {
      // Distance in log frequency: at 48 kHz bin 10 is 468.75 Hz and goes to 500 Hz (band 3), not
      // 400.
      const double d = std::abs(lf - std::log(centres[b]));
      if (d < best_distance) {
        best_distance = d;
        best = b;
      }
    }
    band_of_bin_[k] = best;
  }
}

void ExpanderNr::set_release(double seconds) {
  release_s = seconds;
  release_coef_ = std::exp(-static_cast<double>(hop) / sample_rate / release_s);
}

void ExpanderNr::reset() {
  previous_.fill(0.0);
  overlap_.fill(0.0);
  fast_level_.fill(0.0);
  slow_level_.fill(0.0);
  noise_.fill(0.0);
  gain_db_.fill(0.0);
  // Infinity is neutral for std::min; the first hop after a reset replaces it with measured power.
  for (auto& row : min_history_) row.fill(infinity);
  min_current_.fill(infinity);
  min_slot_ = 0;
  min_count_ = 0;
  initialized_ = false;
}

void ExpanderNr::process_hop() {
  double* t = fft_.time();
  for (std::size_t i = 0; i < hop; ++i) {
    t[i] = previous_[i] * window_[i];
    t[hop + i] = hop_in[i] * window_[hop + i];
  }
  // Only now may the old hop be overwritten: the first half of the frame was built from it.
  previous_ = hop_in;
  fft_.forward();
  std::complex<double>* x = fft_.spectrum();

  std::array<double, bands> power{};
  std::array<int, bands> count{};
  for (std::size_t k = 1; k < bins; ++k) {
    power[band_of_bin_[k]] += std::norm(x[k]);
    ++count[band_of_bin_[k]];
  }
  for (std::size_t b = 0; b < bands; ++b) {
    // Mean power per bin; a band that no bin maps to stays at 0.
    if (count[b] > 0) power[b] /= count[b];
  }

  for (std::size_t b = 0; b < bands; ++b) {
    if (initialized_) {
      const double c = power[b] > fast_level_[b] ? attack_coef_ : release_coef_;
      fast_level_[b] = (1.0 - c) * power[b] + c * fast_level_[b];
      slow_level_[b] = (1.0 - slow_coef_) * power[b] + slow_coef_ * slow_level_[b];
    } else {
      fast_level_[b] = slow_level_[b] = noise_[b] = power[b];
      // Seeding every row keeps the minimum finite, but holds the floor down until all eight rows
      // are replaced.
      for (auto& row : min_history_) row[b] = power[b];
      min_current_[b] = power[b];
    }
  }
  initialized_ = true;

  for (std::size_t b = 0; b < bands; ++b) min_current_[b] = std::min(min_current_[b], fast_level_[b]);
  // Eight rows of 18 hops span 144 hops, about 1.5 s at 48 kHz, so a floor rise shows only after
  // that.
  if (++min_count_ == 18) {
    min_history_[min_slot_] = min_current_;
    min_slot_ = (min_slot_ + 1) % min_history_.size();
    min_current_.fill(infinity);
    min_count_ = 0;
  }

  std::array<double, bands> g{};
  for (std::size_t b = 0; b < bands; ++b) {
    double m = min_current_[b];
    for (const auto& row : min_history_) m = std::min(m, row[b]);
    // A minimum lies below the average noise power; 1.5 lifts it by 1.8 dB.
    m *= 1.5;
    // The floor jumps up at once and falls with a 2 s time constant.
    noise_[b] = std::max(std::max(m, (1.0 - noise_coef_) * m + noise_coef_ * noise_[b]), 1e-30);

    const double level = 10.0 * std::log10(fast_level_[b] + 1e-30);
    const double floor_level = 10.0 * std::log10(noise_[b]);
    const double slow = 10.0 * std::log10(slow_level_[b] + 1e-30);
    const double snr = std::clamp((slow - floor_level) / 10.0, 0.0, 1.0);
    // With the default ratios, a slow level 5 dB above the floor gives snr 0.5 and ratio 2.0, or
    // 1.7 in a gentle band.
    double ratio = ratio_low + snr * (ratio_high - ratio_low);
    double band_floor = floor_db;
    if (gentle_band(b)) {
      ratio = (ratio - 1.0) * 0.7 + 1.0;
      band_floor = std::min(floor_db + 6.0, 0.0);
    }
    const double u = floor_level + threshold_db;
    const double h = knee_db / 2.0;
    double gain = 0.0;
    if (level >= u + h) {
      gain = 0.0;
    } else if (level <= u - h) {
      // At level = floor, threshold 5 and ratio 2 this is 5 * (0.5 - 1) = -2.5 dB.
      gain = (u - level) * (1.0 / ratio - 1.0);
    } else {
      // k runs from 1 at the lower knee edge to 0 at the upper, so the gain joins both
      // neighbouring branches without a jump.
      const double k = 1.0 - (level - (u - h)) / knee_db;
      gain = k * k * (u - level) * (1.0 / ratio - 1.0);
    }
    g[b] = std::max(gain, band_floor);
  }

  for (std::size_t b = 0; b < bands; ++b) {
    // Each set of weights sums to 1, so equal gains pass unchanged.
    const double s = b == 0           ? 0.75 * g[0] + 0.25 * g[1]
                     : b == bands - 1 ? 0.25 * g[b - 1] + 0.75 * g[b]
                                      : 0.25 * g[b - 1] + 0.5 * g[b] + 0.25 * g[b + 1];
    gain_db_[b] = 0.5 * gain_db_[b] + 0.5 * s;
  }

  std::array<double, bands> linear{};
  for (std::size_t b = 0; b < bands; ++b) linear[b] = std::pow(10.0, gain_db_[b] / 20.0);
  x[0] = 0.0;
  for (std::size_t k = 1; k < bins; ++k) x[k] *= linear[band_of_bin_[k]];

  fft_.inverse();
  constexpr double scale = 1.0 / size;
  for (std::size_t i = 0; i < hop; ++i) {
    // Overlapping Hann halves sum to 1, so no second window is needed.
    hop_out[i] = t[i] * scale + overlap_[i];
    overlap_[i] = t[hop + i] * scale;
  }
}

}  // namespace corvat::dsp
