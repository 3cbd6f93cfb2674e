#include "corvat/testing/signal_analysis.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

namespace corvat::testing {

namespace {

// FFTW's planner is not thread-safe; tests that analyse from several threads share this.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

double blackman_harris(std::size_t i, std::size_t n) {
  const double t = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
  return 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
}

// Power spectrum of the record under a 4-term Blackman-Harris window (main lobe +-4 bins).
std::vector<double> power_spectrum(std::span<const double> x) {
  const std::size_t n = x.size();
  double* in = fftw_alloc_real(n);
  fftw_complex* out = fftw_alloc_complex(n / 2 + 1);
  fftw_plan plan;
  {
    std::lock_guard lock(planner_mutex());
    plan = fftw_plan_dft_r2c_1d(static_cast<int>(n), in, out, FFTW_ESTIMATE);
  }
  for (std::size_t i = 0; i < n; ++i) in[i] = x[i] * blackman_harris(i, n);
  fftw_execute(plan);
  std::vector<double> power(n / 2 + 1);
  for (std::size_t k = 0; k < power.size(); ++k) power[k] = out[k][0] * out[k][0] + out[k][1] * out[k][1];
  {
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(plan);
  }
  fftw_free(in);
  fftw_free(out);
  return power;
}

}  // namespace

double band_level_db(std::span<const std::complex<double>> x, double rate, double low_hz, double high_hz) {
  const std::size_t n = x.size();
  if (n < 16 || !(rate > 0)) return -400.0;
  fftw_complex* buf = fftw_alloc_complex(n);
  fftw_plan plan;
  {
    std::lock_guard lock(planner_mutex());
    plan = fftw_plan_dft_1d(static_cast<int>(n), buf, buf, FFTW_FORWARD, FFTW_ESTIMATE);
  }
  double window_power = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = blackman_harris(i, n);
    window_power += w * w;
    buf[i][0] = x[i].real() * w;
    buf[i][1] = x[i].imag() * w;
  }
  fftw_execute(plan);
  double band = 0;
  const double bin_hz = rate / static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Bins above n/2 are the negative frequencies.
    const double f = (2 * k < n ? static_cast<double>(k) : static_cast<double>(k) - static_cast<double>(n)) * bin_hz;
    if (f >= low_hz && f <= high_hz) band += buf[k][0] * buf[k][0] + buf[k][1] * buf[k][1];
  }
  {
    std::lock_guard lock(planner_mutex());
    fftw_destroy_plan(plan);
  }
  fftw_free(buf);
  // Parseval: the bins hold n x the windowed record's energy.
  const double power = band / (static_cast<double>(n) * window_power);
  return power > 1e-40 ? 10.0 * std::log10(power) : -400.0;
}

double rms(std::span<const double> x) {
  if (x.empty()) return 0;
  double sum = 0;
  for (double v : x) sum += v * v;
  return std::sqrt(sum / static_cast<double>(x.size()));
}

double level_db(std::span<const double> x) {
  const double r = rms(x);
  return r > 1e-20 ? 20.0 * std::log10(r) : -400.0;
}

std::vector<double> real_parts(std::span<const std::complex<double>> x) {
  std::vector<double> out(x.size());
  std::transform(x.begin(), x.end(), out.begin(), [](auto v) { return v.real(); });
  return out;
}

std::vector<double> imag_parts(std::span<const std::complex<double>> x) {
  std::vector<double> out(x.size());
  std::transform(x.begin(), x.end(), out.begin(), [](auto v) { return v.imag(); });
  return out;
}

ToneAnalysis analyze_tone(std::span<const double> x, double rate, double min_hz) {
  ToneAnalysis a;
  a.total_rms = rms(x);
  if (x.size() < 16 || !(rate > 0)) return a;
  const auto power = power_spectrum(x);
  const double bin_hz = rate / static_cast<double>(x.size());
  constexpr std::size_t lobe = 4;
  const std::size_t first = std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(min_hz / bin_hz)));
  if (first + 1 >= power.size()) return a;

  std::size_t peak = first;
  for (std::size_t k = first; k < power.size(); ++k) {
    if (power[k] > power[peak]) peak = k;
  }
  double tone = 0, rest = 0, all = 0;
  for (std::size_t k = 0; k < power.size(); ++k) {
    // Bins 0 and n/2 appear once in a one-sided spectrum, every other bin twice.
    const double weight = (k == 0 || 2 * k == x.size()) ? 1.0 : 2.0;
    all += weight * power[k];
    if (k < first) continue;
    if (k + lobe >= peak && k <= peak + lobe) {
      tone += weight * power[k];
    } else {
      rest += weight * power[k];
    }
  }
  // Parabolic interpolation of the log magnitude around the peak.
  double offset = 0;
  if (peak > 0 && peak + 1 < power.size() && power[peak] > 0) {
    const double l = std::log(power[peak - 1] + 1e-300);
    const double c = std::log(power[peak] + 1e-300);
    const double r = std::log(power[peak + 1] + 1e-300);
    const double d = l - 2 * c + r;
    if (d < 0) offset = 0.5 * (l - r) / d;
  }
  a.frequency_hz = (static_cast<double>(peak) + offset) * bin_hz;
  a.tone_rms = all > 0 ? a.total_rms * std::sqrt(tone / all) : 0;
  a.snr_db = rest > 0 ? 10.0 * std::log10(tone / rest) : (tone > 0 ? 400.0 : -400.0);
  return a;
}

double segmental_snr_db(std::span<const double> reference, std::span<const double> test, std::size_t segment) {
  const std::size_t count = segment == 0 ? 0 : std::min(reference.size(), test.size()) / segment;
  std::vector<double> energy(count), error(count);
  double loudest = 0;
  for (std::size_t s = 0; s < count; ++s) {
    for (std::size_t i = s * segment; i < (s + 1) * segment; ++i) {
      energy[s] += reference[i] * reference[i];
      error[s] += (reference[i] - test[i]) * (reference[i] - test[i]);
    }
    loudest = std::max(loudest, energy[s]);
  }
  double sum = 0;
  std::size_t used = 0;
  for (std::size_t s = 0; s < count; ++s) {
    if (energy[s] <= loudest * 1e-4 || energy[s] == 0) continue;
    const double db = error[s] > 0 ? 10.0 * std::log10(energy[s] / error[s]) : 35.0;
    sum += std::clamp(db, -10.0, 35.0);
    ++used;
  }
  return used > 0 ? sum / static_cast<double>(used) : -10.0;
}

}  // namespace corvat::testing
