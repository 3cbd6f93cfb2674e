#include "omlsa.hpp"

#include <algorithm>
#include <cmath>

#include "spectral_nr.hpp"

namespace corvat::dsp {

namespace {

// Ratio of the smoothed power over the tracked minimum above which a bin counts as speech
// (3 dB). At a 2.67 ms hop the continuous minimum climbs with sustained speech (on voiced
// bins it sits several times above the noise), and a 7 dB test missed the weaker voice
// bins; while a bin counts as noise its estimate follows it within ~20 ms, so the voice
// was suppressed with the noise. Against 0 and 10 dB of white or in-band noise a 3 dB
// test keeps the voice; the noise estimate still follows a 10 dB step within a second
// and pauses lose 0.3 dB less noise.
constexpr double speech_ratio = 2.0;

template <std::size_t M>
void smooth_3tap(const std::array<double, M>& v, std::array<double, M>& out) {
  out[0] = 0.75 * v[0] + 0.25 * v[1];
  for (std::size_t i = 1; i + 1 < M; ++i) out[i] = 0.25 * v[i - 1] + 0.5 * v[i] + 0.25 * v[i + 1];
  out[M - 1] = 0.25 * v[M - 2] + 0.75 * v[M - 1];
}

}  // namespace

double expint_e1(double v) {
  if (!(v > 0.0)) return 50.0;
  if (v < 1.0) {
    return -std::log(v) - 0.57721566 + v * (0.99999193 + v * (-0.24991055 + v * (0.05519968 + v * (-0.00976004 + v * 0.00107857))));
  }
  const double num = (((v + 8.5733287401) * v + 18.059016973) * v + 8.6347608925) * v + 0.2677737343;
  const double den = (((v + 9.5733223454) * v + 25.6329561486) * v + 21.0996530827) * v + 3.9584969228;
  return std::exp(-v) / v * num / den;
}

OmLsaNr::OmLsaNr() : window_(periodic_hann<size>()) { reset(); }

void OmLsaNr::reset() {
  frame_.fill(0.0);
  hop_input_.fill(0.0);
  out_sum_.fill(0.0);
  weight_sum_.fill(0.0);
  out_queue_.fill(0.0);
  noise_.fill(0.0);
  smoothed_.fill(0.0);
  minimum_.fill(0.0);
  presence_.fill(0.0);
  prev_clean_.fill(0.0);
  power_.fill(0.0);
  power_smoothed_.fill(0.0);
  gain_.fill(1.0);
  gain_smoothed_.fill(1.0);
  hop_count_ = 0;
  out_pos_ = hop;
  frame_count_ = 0;
}

void OmLsaNr::set_strength_index(std::uint8_t index) {
  strength_index_ = std::min<std::uint8_t>(index, 2);
  strength_ = strengths[strength_index_];
}

double OmLsaNr::process_sample(double x) {
  hop_input_[hop_count_] = x;
  if (++hop_count_ == hop) {
    process_frame();
    hop_count_ = 0;
  }
  return out_pos_ < hop ? out_queue_[out_pos_++] : 0.0;
}

void OmLsaNr::process_frame() {
  std::copy(frame_.begin() + hop, frame_.end(), frame_.begin());
  std::copy(hop_input_.begin(), hop_input_.end(), frame_.end() - hop);
  for (std::size_t i = 0; i < size; ++i) windowed_[i] = {frame_[i] * window_[i], 0.0};
  forward_.execute(windowed_, spectrum_);
  for (std::size_t k = 0; k < bins; ++k) power_[k] = std::norm(spectrum_[k]);
  smooth_3tap(power_, power_smoothed_);

  if (frame_count_ == 0) {
    smoothed_ = power_smoothed_;
    minimum_ = power_smoothed_;
    noise_ = power_;
  } else {
    for (std::size_t k = 0; k < bins; ++k) {
      const double s = 0.8 * smoothed_[k] + 0.2 * power_smoothed_[k];
      // Continuous minimum tracking: the minimum creeps up slowly while S stays above it.
      minimum_[k] = minimum_[k] < s ? 0.998 * minimum_[k] + 0.05 * (s - 0.96 * smoothed_[k]) : s;
      smoothed_[k] = s;
      const double speech = minimum_[k] > 1e-30 && s / minimum_[k] > speech_ratio ? 1.0 : 0.0;
      presence_[k] = 0.2 * presence_[k] + 0.8 * speech;
      const double a = 0.85 + 0.15 * presence_[k];
      noise_[k] = (1.0 - a) * power_[k] + a * noise_[k];
    }
  }
  ++frame_count_;

  for (std::size_t k = 0; k < bins; ++k) {
    const double lambda = std::max(noise_[k] * strength_.factor, 1e-30);
    const double gamma = std::min(power_[k] / lambda, 1000.0);
    const double xi = std::max(0.02 * std::max(gamma - 1.0, 0.0) + 0.98 * prev_clean_[k] / lambda, 0.001);
    const double v = gamma * xi / (1.0 + xi);
    const double g = std::min(1.0, std::max(strength_.floor, xi / (1.0 + xi) * std::exp(expint_e1(v) / 2.0)));
    gain_[k] = g;
    prev_clean_[k] = g * g * power_[k];
  }
  smooth_3tap(gain_, gain_smoothed_);
  for (std::size_t k = 0; k < bins; ++k) {
    const double lambda = std::max(noise_[k] * strength_.factor, 1e-30);
    const double z = std::max(prev_clean_[k] / lambda, 0.001);
    const double q = z / (1.0 + z);
    gain_[k] = (1.0 - q) * gain_smoothed_[k] + q * gain_[k];
  }

  for (std::size_t k = 0; k < bins; ++k) spectrum_[k] *= gain_[k];
  for (std::size_t k = 1; k < size / 2; ++k) spectrum_[size - k] = std::conj(spectrum_[k]);
  spectrum_[0].imag(0.0);
  spectrum_[size / 2].imag(0.0);
  inverse_.execute(spectrum_, windowed_);
  for (std::size_t i = 0; i < size; ++i) {
    out_sum_[i] += windowed_[i].real() / static_cast<double>(size) * window_[i];
    weight_sum_[i] += window_[i] * window_[i];
  }
  for (std::size_t i = 0; i < hop; ++i) out_queue_[i] = weight_sum_[i] > 1e-12 ? out_sum_[i] / weight_sum_[i] : 0.0;
  out_pos_ = 0;
  std::copy(out_sum_.begin() + hop, out_sum_.end(), out_sum_.begin());
  std::copy(weight_sum_.begin() + hop, weight_sum_.end(), weight_sum_.begin());
  std::fill(out_sum_.end() - hop, out_sum_.end(), 0.0);
  std::fill(weight_sum_.end() - hop, weight_sum_.end(), 0.0);
}

}  // namespace corvat::dsp
