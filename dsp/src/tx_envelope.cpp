/*
 * Sets the level and shape of the transmit signal at the end of the chain. Alc scales by a gain
 * that drops at once and recovers gradually, Cessb clips sideband signals and filters them twice,
 * and Modulator reshapes or replaces the samples by mode. Gain, filter history, keying envelope
 * and FM phase carry over between blocks, so blocks must arrive in order.
 */
#include "corvat/dsp/tx_envelope.hpp"

#include <algorithm>
#include <cmath>

#include "dsp_math.hpp"

namespace corvat::dsp {

bool is_ssb_mode(Mode mode) {
  return mode == Mode::LSB || mode == Mode::USB || mode == Mode::DIGL || mode == Mode::DIGU;
}

// Alc ----------------------------------------------------------------------------------

Alc::Alc(Mode mode, std::uint32_t rate) : mode_(mode) { set_sample_rate(rate); }

void Alc::set_sample_rate(std::uint32_t rate) { release_ = detail::one_pole(0.02, rate); }

void Alc::set_enabled(bool on) {
  enabled_ = on;
  // Unity makes the gain reading 0 dB while disabled and lets a later enable start without old
  // reduction.
  if (!on) gain_ = 1.0;
}

void Alc::set_ceiling_db(double db) {
  if (std::isnan(db)) return;
  ceiling_ = std::pow(10.0, std::clamp(db, min_ceiling_db, max_ceiling_db) / 20.0);
}

void Alc::process(std::span<Sample> block) {
  if (!enabled_ || radio_messages::is_cw(mode_)) return;
  double gain = gain_;
  for (auto& x : block) {
    const double m = detail::magnitude(x);
    // Recover first, then limit: testing the old gain would let every sample after a
    // limited one through at the recovered gain, a little above the ceiling.
    gain += (1.0 - gain) * release_;
    // The drop is immediate: with a ceiling of 1 and a gain of 1, a magnitude of 2 sets the gain
    // to 0.5 and leaves at 1.
    if (m > 1e-30 && m * gain > ceiling_) gain = ceiling_ / m;
    gain = std::clamp(gain, 0.001, 1.0);
    x *= gain;
  }
  gain_ = gain;
}

// Cessb --------------------------------------------------------------------------------

Cessb::Cessb(Mode mode, std::uint32_t rate, std::size_t block_size)
    : filter_a_(rate, block_size, low_hz, high_hz), filter_b_(rate, block_size, low_hz, high_hz), mode_(mode) {}

void Cessb::set_sample_rate(std::uint32_t rate) {
  filter_a_.set_sample_rate(rate);
  filter_b_.set_sample_rate(rate);
}

bool Cessb::set_band(double low_hz, double high_hz) {
  // Both calls run before the results are joined; chaining them with && would leave the second
  // filter on its old band when the first refuses.
  const bool a = filter_a_.set_band(low_hz, high_hz);
  const bool b = filter_b_.set_band(low_hz, high_hz);
  return a && b;
}

void Cessb::reset() {
  filter_a_.reset();
  filter_b_.reset();
}

void Cessb::control_overshoot(std::span<Sample> block) {
  for (auto& x : block) {
    // The square root only for the few samples above full scale.
    const double p = x.real() * x.real() + x.imag() * x.imag();
    // With overshoot at 1 this would land exactly on full scale; a larger factor goes below it. At
    // 2, a magnitude of 1.1 is divided by 1.2 and becomes about 0.92.
    if (p > 1.0) x *= 1.0 / ((std::sqrt(p) - 1.0) * overshoot + 1.0);
  }
}

void Cessb::process(std::span<Sample> block) {
  if (!enabled_ || !is_ssb_mode(mode_)) return;
  for (auto& x : block) {
    const double p = x.real() * x.real() + x.imag() * x.imag();
    // Dividing by the magnitude puts the sample on the unit circle and keeps its phase. Filter A
    // removes what clipping spreads outside the band, but that lets peaks grow back, hence the
    // correction and filter B.
    if (p > 1.0) x *= 1.0 / std::sqrt(p);
  }
  filter_a_.process(block);
  control_overshoot(block);
  filter_b_.process(block);
}

// Modulator ----------------------------------------------------------------------------

Modulator::Modulator(Mode mode, std::uint32_t rate) : rate_(rate), mode_(mode) { update_steps(); }

void Modulator::update_steps() {
  // A 5 ms rise at 48000 samples per second gives 1/240 per sample; a rate of 0 switches the
  // envelope in a single step.
  env_step_ = rate_ > 0 ? 1.0 / (rise_s_ * rate_) : 1.0;
  cw_step_ = detail::phase_step(mode_ == Mode::CWL ? -cw_pitch_hz_ : cw_pitch_hz_, rate_);
}

void Modulator::set_sample_rate(std::uint32_t rate) {
  rate_ = rate;
  update_steps();
}

void Modulator::reset() {
  fm_phase_ = 0;
  key_down_ = false;
  env_out_ = 0;
  env_pos_ = 0;
}

void Modulator::set_rise_ms(double ms) {
  if (std::isnan(ms)) return;
  rise_s_ = std::clamp(ms, min_rise_ms, max_rise_ms) / 1000.0;
  update_steps();
}

void Modulator::set_cw_pitch_hz(double hz) {
  if (!std::isfinite(hz)) return;
  cw_pitch_hz_ = std::min(std::abs(hz), rate_ / 2.0);
  update_steps();
}

void Modulator::set_fm_deviation_hz(double hz) {
  if (std::isnan(hz)) return;
  fm_deviation_hz_ = std::clamp(hz, 0.0, rate_ / 2.0);
}

void Modulator::set_carrier(double c) {
  if (std::isnan(c)) return;
  carrier_ = std::clamp(c, 0.0, 1.0);
}

void Modulator::process(std::span<Sample> block) {
  switch (mode_) {
    case Mode::LSB:
    case Mode::DIGL:
      // Conjugation mirrors the spectrum: a tone at +1000 Hz moves to -1000 Hz.
      for (auto& x : block) x = std::conj(x);
      return;
    case Mode::USB:
    case Mode::DIGU:
      return;
    case Mode::DSB:
      for (auto& x : block) x = Sample(x.real(), 0);
      return;
    case Mode::CWL:
    case Mode::CWU: {
      for (auto& x : block) {
        // A key change in mid-ramp turns round from the present position, so the envelope does not
        // jump.
        env_pos_ = key_down_ ? std::min(env_pos_ + env_step_, 1.0) : std::max(env_pos_ - env_step_, 0.0);
        // Raised-cosine edges keep the keying clicks out of the neighbours' channels.
        x = Sample((1.0 - std::cos(detail::pi * env_pos_)) / 2.0, 0);
      }
      if (!block.empty()) env_out_ = block.back().real();
      return;
    }
    case Mode::AM:
    case Mode::SAM:
    case Mode::DRM:
      // With a carrier of 0.5, audio between -0.5 and 0.5 gives an envelope between 0 and 1.
      for (auto& x : block) x = Sample(x.real() + carrier_, 0);
      return;
    case Mode::FM:
    case Mode::WFM: {
      const double k = detail::phase_step(fm_deviation_hz_, rate_);
      for (auto& x : block) {
        fm_phase_ = std::fmod(x.real() * k + fm_phase_, detail::two_pi);
        // fmod() keeps the sign of its input, so a phase of -0.2 is moved up to about 6.08; the
        // result stays within one turn and carries into the next block.
        if (fm_phase_ < 0) fm_phase_ += detail::two_pi;
        if (!std::isfinite(fm_phase_)) fm_phase_ = 0;  // one bad sample must not stop the carrier
        x = Sample(std::cos(fm_phase_), std::sin(fm_phase_));
      }
      return;
    }
    case Mode::SPEC:
      std::fill(block.begin(), block.end(), Sample{});
      return;
    case Mode::TUNE:
      std::fill(block.begin(), block.end(), Sample(1.0, 0));
      return;
  }
}

}  // namespace corvat::dsp
