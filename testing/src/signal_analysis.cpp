#include "corvat/testing/signal_analysis.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "corvat/dsp/fft.hpp"

namespace corvat::testing {

namespace {

double blackman_harris(std::size_t i, std::size_t n) {
  const double t = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
  return 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
}

// Power spectrum of the record under a 4-term Blackman-Harris window (main lobe +-4 bins),
// bins 0 .. n/2. The transform goes through the DSP library's wrapper, whose planner lock
// is the one every FFTW plan of the process is made under.
std::vector<double> power_spectrum(std::span<const double> x) {
  const std::size_t n = x.size();
  dsp::FftBuffer work(n);
  const dsp::ComplexFft forward(n, dsp::FftDirection::Forward);
  for (std::size_t i = 0; i < n; ++i) work[i] = x[i] * blackman_harris(i, n);
  forward.execute(work);
  std::vector<double> power(n / 2 + 1);
  for (std::size_t k = 0; k < power.size(); ++k) power[k] = std::norm(work[k]);
  return power;
}

template <class T>
double rms_of(std::span<const T> x) {
  if (x.empty()) return 0;
  double sum = 0;
  for (T v : x) sum += static_cast<double>(v) * static_cast<double>(v);
  return std::sqrt(sum / static_cast<double>(x.size()));
}

template <class T>
double goertzel_amplitude(std::span<const T> x, double hz, double rate) {
  if (x.empty()) return 0;
  double mean = 0;
  for (T v : x) mean += static_cast<double>(v);
  mean /= static_cast<double>(x.size());
  const double coeff = 2.0 * std::cos(2.0 * std::numbers::pi * hz / rate);
  double s1 = 0, s2 = 0;
  for (T v : x) {
    const double s = (static_cast<double>(v) - mean) + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

template <class T>
double strongest_of(std::span<const T> x, double lo, double hi, double step, double rate) {
  double best = lo, best_amplitude = -1;
  // Counted steps, so that rounding never drops `hi` nor loops forever on a zero step.
  const auto steps = step > 0 && hi >= lo ? static_cast<std::size_t>((hi - lo) / step + 1e-9) : 0;
  for (std::size_t k = 0; k <= steps; ++k) {
    const double f = lo + static_cast<double>(k) * step;
    const double a = goertzel_amplitude(x, f, rate);
    if (a > best_amplitude) {
      best_amplitude = a;
      best = f;
    }
  }
  return best;
}

template <class T, class F>
std::vector<T> parts(std::span<const std::complex<T>> x, F part) {
  std::vector<T> out(x.size());
  std::transform(x.begin(), x.end(), out.begin(), part);
  return out;
}

}  // namespace

template <class T>
std::vector<std::complex<T>> complex_tone(std::size_t n, double offset_hz, double amplitude, double rate) {
  std::vector<std::complex<T>> out(n);
  const double w = 2.0 * std::numbers::pi * offset_hz / rate;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = std::complex<T>(std::polar(amplitude, std::remainder(w * static_cast<double>(i), 2.0 * std::numbers::pi)));
  }
  return out;
}

template <class T>
std::vector<std::complex<T>> am_signal(std::size_t n, double tone_hz, double depth, double amplitude, double rate) {
  std::vector<std::complex<T>> out(n);
  const double w = 2.0 * std::numbers::pi * tone_hz / rate;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = {static_cast<T>(amplitude * (1.0 + depth * std::cos(w * static_cast<double>(i)))), T{0}};
  }
  return out;
}

template <class T>
std::vector<std::complex<T>> fm_signal(std::size_t n, double tone_hz, double deviation_hz, double rate) {
  std::vector<std::complex<T>> out(n);
  const double w = 2.0 * std::numbers::pi * tone_hz / rate;
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = std::complex<T>(std::polar(1.0, deviation_hz / tone_hz * std::sin(w * static_cast<double>(i))));
  }
  return out;
}

template std::vector<std::complex<float>> complex_tone<float>(std::size_t, double, double, double);
template std::vector<std::complex<double>> complex_tone<double>(std::size_t, double, double, double);
template std::vector<std::complex<float>> am_signal<float>(std::size_t, double, double, double, double);
template std::vector<std::complex<double>> am_signal<double>(std::size_t, double, double, double, double);
template std::vector<std::complex<float>> fm_signal<float>(std::size_t, double, double, double);
template std::vector<std::complex<double>> fm_signal<double>(std::size_t, double, double, double);

namespace {

template <class T>
Continuity continuity_of(std::span<const T> x) {
  Continuity c;
  std::size_t run = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    const double v = static_cast<double>(x[k]);
    run = std::lround(std::clamp(v, -1.0, 1.0) * 32767.0) == 0 ? run + 1 : 0;
    c.longest_zero_run = std::max(c.longest_zero_run, run);
    if (k > 0) c.largest_step = std::max(c.largest_step, std::abs(v - static_cast<double>(x[k - 1])));
  }
  return c;
}

}  // namespace

Continuity continuity(std::span<const double> x) { return continuity_of(x); }
Continuity continuity(std::span<const float> x) { return continuity_of(x); }

double rms(std::span<const double> x) { return rms_of(x); }
double rms(std::span<const float> x) { return rms_of(x); }

double tone_amplitude(std::span<const double> x, double hz, double rate) { return goertzel_amplitude(x, hz, rate); }
double tone_amplitude(std::span<const float> x, double hz, double rate) { return goertzel_amplitude(x, hz, rate); }

double dominant_frequency(std::span<const double> x, double lo, double hi, double step, double rate) {
  return strongest_of(x, lo, hi, step, rate);
}
double dominant_frequency(std::span<const float> x, double lo, double hi, double step, double rate) {
  return strongest_of(x, lo, hi, step, rate);
}

double ratio_db(double ratio) { return 20.0 * std::log10(ratio); }

double level_db(std::span<const double> x) {
  const double r = rms(x);
  return r > 1e-20 ? 20.0 * std::log10(r) : -400.0;
}

std::vector<double> real_parts(std::span<const std::complex<double>> x) {
  return parts(x, [](auto v) { return v.real(); });
}
std::vector<double> imag_parts(std::span<const std::complex<double>> x) {
  return parts(x, [](auto v) { return v.imag(); });
}
std::vector<float> real_parts(std::span<const std::complex<float>> x) {
  return parts(x, [](auto v) { return v.real(); });
}
std::vector<float> imag_parts(std::span<const std::complex<float>> x) {
  return parts(x, [](auto v) { return v.imag(); });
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

double band_level_db(std::span<const std::complex<double>> x, double rate, double low_hz, double high_hz) {
  const std::size_t n = x.size();
  if (n < 16 || !(rate > 0)) return -400.0;
  dsp::FftBuffer work(n);
  const dsp::ComplexFft forward(n, dsp::FftDirection::Forward);
  double window_power = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = blackman_harris(i, n);
    window_power += w * w;
    work[i] = x[i] * w;
  }
  forward.execute(work);
  double band = 0;
  const double bin_hz = rate / static_cast<double>(n);
  for (std::size_t k = 0; k < n; ++k) {
    // Bins above n/2 are the negative frequencies.
    const double f = (2 * k < n ? static_cast<double>(k) : static_cast<double>(k) - static_cast<double>(n)) * bin_hz;
    if (f >= low_hz && f <= high_hz) band += std::norm(work[k]);
  }
  // Parseval: the bins hold n x the windowed record's energy.
  const double power = band / (static_cast<double>(n) * window_power);
  return power > 1e-40 ? 10.0 * std::log10(power) : -400.0;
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
