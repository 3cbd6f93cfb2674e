/*
 * Builds I/Q test signals and measures tones in real audio. The generators compute each sample
 * from its index, so no error builds up along the signal. On the measuring side
 * dominant_frequency() scans a range by calling tone_amplitude() once per step, which makes its
 * cost the span length times the number of steps.
 */
#include "signal_analysis.hpp"

#include <cmath>
#include <numbers>

namespace corvat::dsp_lite::test {
namespace {
constexpr double two_pi = 2.0 * std::numbers::pi;
}

Iq complex_tone(std::size_t n, double offset_hz, double amplitude, double rate) {
  Iq out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The phase is reduced to one turn in double before the cast: after one second at 1 kHz it is
    // 6283 rad, where a float resolves only about 0.0005.
    out[i] = std::polar(static_cast<float>(amplitude), static_cast<float>(std::fmod(two_pi * offset_hz * i / rate, two_pi)));
  }
  return out;
}

Iq am_signal(std::size_t n, double tone_hz, double depth, double amplitude, double rate) {
  Iq out(n);
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = {static_cast<float>(amplitude * (1.0 + depth * std::cos(two_pi * tone_hz * i / rate))), 0.0f};
  }
  return out;
}

Iq fm_signal(std::size_t n, double tone_hz, double deviation_hz, double rate) {
  Iq out(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The peak phase is deviation over tone, 5000 / 1000 = 5 rad for example, so tone_hz must not
    // be 0.
    const double phase = deviation_hz / tone_hz * std::sin(two_pi * tone_hz * i / rate);
    out[i] = std::polar(1.0f, static_cast<float>(phase));
  }
  return out;
}

std::vector<float> left(std::span<const std::complex<float>> block) {
  std::vector<float> out;
  for (auto s : block) out.push_back(s.real());
  return out;
}

std::vector<float> right(std::span<const std::complex<float>> block) {
  std::vector<float> out;
  for (auto s : block) out.push_back(s.imag());
  return out;
}

namespace {
double mean(std::span<const float> x) {
  double m = 0.0;
  for (float v : x) m += v;
  return x.empty() ? 0.0 : m / static_cast<double>(x.size());
}
}  // namespace

double tone_amplitude(std::span<const float> x, double hz, double rate) {
  const double m = mean(x);
  const double w = two_pi * hz / rate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float v : x) {
    const double s = (v - m) + coeff * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Rounding can leave this slightly below 0, hence the clamp before the root. A sine of amplitude
  // A gives a magnitude of A x n / 2, which the factor 2 / n undoes; an empty span would divide 0
  // by 0.
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(x.size());
}

double dominant_frequency(std::span<const float> x, double lo, double hi, double step, double rate) {
  double best = lo, best_amplitude = -1.0;
  // step must be positive or the loop does not end. The first of equal maxima wins, so silence
  // returns lo.
  for (double f = lo; f <= hi; f += step) {
    const double a = tone_amplitude(x, f, rate);
    if (a > best_amplitude) {
      best_amplitude = a;
      best = f;
    }
  }
  return best;
}

double rms(std::span<const float> x) {
  double p = 0.0;
  for (float v : x) p += double(v) * v;
  return x.empty() ? 0.0 : std::sqrt(p / static_cast<double>(x.size()));
}

double db(double ratio) { return 20.0 * std::log10(ratio); }

}  // namespace corvat::dsp_lite::test
