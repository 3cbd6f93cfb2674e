/*
 * Float building blocks that work in place and carry state from block to block: a three-band
 * equaliser, an adaptive notch and a noise blanker. The equaliser and the notch return at once
 * when disabled, but the blanker's process does not look at its switch, so the caller has to.
 * Switching the notch or the blanker off clears what it has learned.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "corvat/dsp-lite/primitives.hpp"

namespace corvat::dsp_lite {
namespace {

// Equaliser gains beyond this are no longer an equaliser; the bound also keeps the
// coefficients finite whatever a client sends.
constexpr float max_eq_db = 40.0f;

void flush_tiny(float& v) {
  if (std::abs(v) < 1e-20f) v = 0.0f;
}

}  // namespace

ThreeBandEq::ThreeBandEq(float rate, std::array<float, 3> centres) : centres_(centres), rate_(rate) {
  set_gains(0.0f, 0.0f, 0.0f);
}

// Peaking biquad, already divided by its leading denominator term. The gain at the centre is a
// squared, hence 40 and not 20: 6 dB gives a = 1.41 and a centre gain of 2. At 0 dB numerator and
// denominator are equal, so the section passes its input unchanged.
BiquadCoefficients peaking(float centre_hz, float rate_hz, float db) noexcept {
  const float w = 2.0f * std::numbers::pi_v<float> * centre_hz / rate_hz;
  const float alpha = std::sin(w) / 2.0f;
  const float a = std::pow(10.0f, finite_or(db, 0.0f, max_eq_db) / 40.0f);
  const float g = 1.0f / (1.0f + alpha / a);
  const float b1 = -2.0f * std::cos(w) * g;
  return {(1.0f + alpha * a) * g, b1, (1.0f - alpha * a) * g, b1, (1.0f - alpha / a) * g};
}

void ThreeBandEq::set_gains(float low_db, float mid_db, float high_db) noexcept {
  const float db[3] = {low_db, mid_db, high_db};
  for (std::size_t k = 0; k < 3; ++k) {
    const BiquadCoefficients c = peaking(centres_[k], rate_, db[k]);
    Section& s = sections_[k];
    s.b0 = c.b0;
    s.b1 = c.b1;
    s.b2 = c.b2;
    s.a1 = c.a1;
    s.a2 = c.a2;
  }
}

void ThreeBandEq::clear_state() noexcept {
  for (Section& s : sections_) s.z1 = s.z2 = 0.0f;
}

// The sections run in series. z1 takes the old z2, so it must be updated before z2.
void ThreeBandEq::process(std::span<float> block) noexcept {
  if (!enabled) return;
  for (Section& s : sections_) {
    for (float& x : block) {
      const float in = x;
      const float y = s.b0 * in + s.z1;
      s.z1 = s.b1 * in - s.a1 * y + s.z2;
      s.z2 = s.b2 * in - s.a2 * y;
      x = y;
    }
    flush_tiny(s.z1);
    flush_tiny(s.z2);
  }
}

void LiteAnf::set_enabled(bool on) noexcept {
  enabled_ = on;
  if (!on) {
    coef_.fill(0.0f);
    ring_.fill(0.0f);
    index_ = 0;
  }
}

// Predicts each sample from samples at least delay old and outputs the error. Steady tones can be
// predicted and vanish, while speech mostly remains.
void LiteAnf::process(std::span<float> block) noexcept {
  if (!enabled_) return;
  constexpr float mu = 0.0005f;
  constexpr float leak = 0.99995f;
  for (float& x : block) {
    ring_[index_] = x;
    const std::size_t f = (index_ + ring_size - delay) % ring_size;
    float prediction = 0.0f;
    float power = 0.0f;
    for (std::size_t j = 0; j < taps; ++j) {
      const float r = ring_[(f + ring_size - j) % ring_size];
      prediction += coef_[j] * r;
      power += r * r;
    }
    const float error = x - prediction;
    // Dividing by the power makes the learning speed independent of loudness; near silence only
    // the leak acts on the weights.
    const float g = power > 1e-10f ? mu / power * error : 0.0f;
    for (std::size_t j = 0; j < taps; ++j) {
      coef_[j] = ring_[(f + ring_size - j) % ring_size] * g + coef_[j] * leak;
    }
    x = error;
    index_ = index_ + 1 == ring_size ? 0 : index_ + 1;
  }
}

// Switching off also puts the threshold back to 0.5, so a chosen one must be set again afterwards.
void LiteNoiseBlanker::set_enabled(bool on) noexcept {
  enabled_ = on;
  if (!on) {
    mean_ = 0.0f;
    hold_ = 0;
    threshold_ = 0.5f;
  }
}

void LiteNoiseBlanker::set_threshold(float threshold) noexcept {
  if (!std::isnan(threshold)) threshold_ = std::clamp(threshold, 0.0f, 1.0f);
  if (!enabled_) {
    mean_ = 0.0f;
    hold_ = 0;
  }
}

void LiteNoiseBlanker::process(float& i, float& q) noexcept {
  constexpr float coefficient = 0.001f;
  constexpr std::uint32_t hold_length = 7;
  const float m = std::sqrt(i * i + q * q);
  if (mean_ < 1e-20f) {
    if (m > 1e-20f && std::isfinite(m)) mean_ = m;
    return;
  }
  if (hold_ > 0) {
    --hold_;
    i = q = 0.0f;
    return;
  }
  if (m > (threshold_ * 95.0f + 5.0f) * mean_) {
    hold_ = hold_length;
    i = q = 0.0f;
    return;
  }
  // Not-a-number fails every test above: keep it out of the mean.
  if (std::isfinite(m)) mean_ = mean_ * (1.0f - coefficient) + m * coefficient;
}

}  // namespace corvat::dsp_lite
