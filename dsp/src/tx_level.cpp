/*
 * Measures and evens out transmit audio. The meter and the voice switch only read the block, while
 * the equalizer and the gain stages rewrite it in place. The automatic gain stages and the
 * compressor derive a desired gain from the signal level and move the actual gain toward it by a
 * fraction per sample. Envelopes and gains carry over from block to block, and the smoothing
 * coefficients depend on the sample rate, so a rate change must go through set_sample_rate().
 */
#include "corvat/dsp/tx_level.hpp"

#include <algorithm>
#include <cmath>

#include "dsp_math.hpp"

namespace corvat::dsp {

namespace {

// Envelope follower step: attack while rising, release while falling.
double follow(double envelope, double x, double attack, double release) {
  return envelope + (envelope < x ? attack : release) * (x - envelope);
}

}  // namespace

// PowerMeter ---------------------------------------------------------------------------

PowerMeter::PowerMeter(std::uint32_t rate) { set_sample_rate(rate); }

void PowerMeter::set_sample_rate(std::uint32_t rate) {
  mean_coef_ = detail::one_pole(0.1, rate);
  peak_coef_ = mean_coef_;
}

void PowerMeter::process(std::span<Sample> block) {
  if (block.empty()) return;
  double mean = mean_power_;
  double largest = 0;
  for (const auto& x : block) {
    const double p = x.real() * x.real() + x.imag() * x.imag();
    mean = mean * (1.0 - mean_coef_) + mean_coef_ * p;
    largest = std::max(largest, p);
  }
  mean_power_ = mean;
  // The old peak decays for the whole block in one step, while a new one counts in full. With a
  // coefficient of 0.001, a peak power of 1 falls to about 0.37 over 1000 silent samples.
  const double decayed = peak_power_ * std::pow(1.0 - peak_coef_, static_cast<double>(block.size()));
  peak_power_ = std::max(largest, decayed);
}

// GainRider ----------------------------------------------------------------------------

GainRider::GainRider(Times times, std::uint32_t rate) : times_(times) { set_sample_rate(rate); }

void GainRider::set_sample_rate(std::uint32_t rate) {
  env_attack_ = detail::one_pole(times_.env_attack, rate);
  env_release_ = detail::one_pole(times_.env_release, rate);
  gain_down_ = detail::one_pole(times_.gain_down, rate);
  gain_up_ = detail::one_pole(times_.gain_up, rate);
}

void GainRider::reset() {
  gain_ = 1.0;
  envelope_ = 0;
}

void GainRider::set_enabled(bool on) {
  enabled_ = on;
  if (on) return;
  // Cleared separately because Leveler's reset() leaves gain_ alone; relying on that call would
  // keep an old gain in the disabled stage.
  gain_ = 1.0;
  reset();
}

// MicAutoGain --------------------------------------------------------------------------

MicAutoGain::MicAutoGain(std::uint32_t rate) : GainRider({0.002, 0.1, 0.005, 1.0}, rate) {}

void MicAutoGain::process(std::span<Sample> block) {
  if (!enabled_) return;
  double envelope = envelope_;
  double gain = gain_;
  for (auto& x : block) {
    envelope = follow(envelope, std::abs(x.real()), env_attack_, env_release_);
    // At or below the gate the gain holds, so pauses do not raise background noise toward
    // max_gain.
    if (envelope > gate) {
      const double desired = std::min(std::max(target / envelope, min_gain), max_gain);
      gain += (desired - gain) * (gain > desired ? gain_down_ : gain_up_);
    }
    gain = std::clamp(gain, min_gain, max_gain);
    x *= gain;
  }
  envelope_ = envelope;
  gain_ = gain;
}

// Vox ----------------------------------------------------------------------------------

Vox::Vox(std::uint32_t rate) : hang_samples_(static_cast<std::uint64_t>(0.5 * hang_rate)) { set_sample_rate(rate); }

void Vox::set_sample_rate(std::uint32_t rate) {
  env_attack_ = detail::one_pole(0.005, rate);
  env_release_ = detail::one_pole(0.05, rate);
}

void Vox::reset() {
  active_ = false;
  hang_count_ = 0;
  envelope_ = 0;
}

void Vox::set_enabled(bool on) {
  enabled_ = on;
  if (!on) reset();
}

void Vox::set_threshold_db(double db) {
  if (std::isnan(db)) return;
  // Down to -200 dB (1e-10): a stored threshold of 0 means "any sound keys", and the radio
  // hands it over as 1e-10; a higher floor would quietly ignore the quietest microphones.
  threshold_ = detail::db_to_linear(std::clamp(db, min_threshold_db, 0.0));
}

void Vox::set_hang_ms(double ms) {
  if (std::isnan(ms)) return;
  hang_samples_ = static_cast<std::uint64_t>(std::floor(std::clamp(ms, 0.0, max_hang_ms) / 1000.0 * hang_rate));
}

void Vox::process(std::span<Sample> block) {
  if (!enabled_) return;
  for (const auto& x : block) {
    envelope_ = follow(envelope_, std::abs(x.real()), env_attack_, env_release_);
    if (envelope_ > threshold_) {
      active_ = true;
      // Each sample with the envelope above the threshold reloads the hang. With a count of 3,
      // three samples below it keep the flag set and the fourth clears it.
      hang_count_ = hang_samples_;
    } else if (hang_count_ > 0) {
      --hang_count_;
    } else {
      active_ = false;
    }
  }
}

// Eq -----------------------------------------------------------------------------------

Eq::Eq(std::uint32_t rate) : rate_(rate) { design(); }

void Eq::design() {
  sections_ = {design_peaking(300, low_db_, rate_), design_peaking(1500, mid_db_, rate_),
               design_peaking(2800, high_db_, rate_)};
}

void Eq::set_sample_rate(std::uint32_t rate) {
  rate_ = rate;
  design();
}

void Eq::reset() {
  for (auto& s : sections_) s.clear();
}

void Eq::set_gains(double low_db, double mid_db, double high_db) {
  // std::clamp would hand NaN on to the filter design; keeping the old value drops just that
  // band's change.
  auto keep_or_clamp = [](double v, double old) {
    return std::isnan(v) ? old : std::clamp(v, -max_gain_db, max_gain_db);
  };
  low_db_ = keep_or_clamp(low_db, low_db_);
  mid_db_ = keep_or_clamp(mid_db, mid_db_);
  high_db_ = keep_or_clamp(high_db, high_db_);
  design();
}

void Eq::process(std::span<Sample> block) {
  if (!enabled_) return;
  // The microphone signal is still real here.
  for (auto& s : sections_) s.process_re(block);
}

// RealGainComp -------------------------------------------------------------------------

void RealGainComp::process(std::span<Sample> block) {
  // A real tone of amplitude 0.5 consists of two complex halves of 0.25, at plus and minus its
  // frequency. When the bandpass keeps only one of them, doubling restores the 0.5.
  for (auto& x : block) x *= 2.0;
}

// Leveler ------------------------------------------------------------------------------

Leveler::Leveler(std::uint32_t rate) : GainRider({0.005, 0.05, 0.5, 0.3}, rate) {
  // While the base constructor runs, only GainRider's version is called, so this call is needed to
  // set opening_length_; reset() must follow because it copies that length into opening_left_.
  set_sample_rate(rate);
  reset();
}

void Leveler::set_sample_rate(std::uint32_t rate) {
  GainRider::set_sample_rate(rate);
  opening_length_ = static_cast<std::uint64_t>(std::ceil(opening_s * rate));
}

void Leveler::reset() {
  envelope_ = 0;
  opening_left_ = opening_length_;
}

void Leveler::set_target_db(double db) {
  if (std::isnan(db)) return;
  target_ = detail::db_to_linear(std::clamp(db, -100.0, 0.0));
}

bool Leveler::set_max_gain_db(double db) {
  // Below -200 dB the gain clamp would have its bounds crossed.
  if (!std::isfinite(db) || db < min_gain_db) return false;
  max_gain_ = std::max(min_gain, detail::db_to_linear(std::min(db, max_gain_db)));
  gain_ = std::min(gain_, max_gain_);
  return true;
}

double Leveler::desired(double envelope) const {
  const double d = target_ / envelope;
  // A zero envelope divides to infinity and ends at max_gain_. NaN needs its own test because
  // std::min would return it as its first argument.
  return std::isnan(d) ? max_gain_ : std::min(d, max_gain_);
}

bool Leveler::open(double m, double& envelope, double& gain) {
  // The opening waits at full length until the first sample above the gate, and from then on
  // counts down with every processed sample, loud or quiet.
  const bool begun = opening_left_ < opening_length_;
  if (opening_left_ == 0 || (!begun && !(m > gate_))) return false;
  --opening_left_;
  envelope = std::max(envelope, m);
  // The gain may drop at once but not rise: with a target of 0.25, an envelope of 0.5 takes it
  // from 1 to 0.5, and a later envelope of 0.1 leaves it there.
  gain = std::clamp(std::min(gain, desired(envelope)), min_gain, max_gain_);
  return true;
}

void Leveler::process(std::span<Sample> block) {
  if (!enabled_) return;
  double envelope = envelope_;
  double gain = gain_;
  for (auto& x : block) {
    const double m = detail::magnitude(x);
    envelope = follow(envelope, m, env_attack_, env_release_);
    // open() updates envelope and gain itself, so the gradual ride is skipped while it returns
    // true; at or below the gate the gain holds.
    if (!open(m, envelope, gain) && envelope > gate_) {
      const double d = desired(envelope);
      gain += (d - gain) * (d < gain ? gain_down_ : gain_up_);
      gain = std::clamp(gain, min_gain, max_gain_);
    }
    x *= gain;
  }
  envelope_ = envelope;
  gain_ = gain;
}

// Compressor ---------------------------------------------------------------------------

Compressor::Compressor(std::uint32_t rate) { set_sample_rate(rate); }

void Compressor::set_sample_rate(std::uint32_t rate) {
  attack_ = detail::one_pole(0.002, rate);
  release_ = detail::one_pole(0.05, rate);
}

void Compressor::set_enabled(bool on) {
  enabled_ = on;
  if (!on) gain_ = 1.0;
}

void Compressor::set_threshold_db(double db) {
  if (std::isnan(db)) return;
  threshold_db_ = std::clamp(db, min_threshold_db, max_threshold_db);
  threshold_ = detail::db_to_linear(threshold_db_);
  // The makeup is the inverse of the threshold, so an unreduced signal at the threshold comes out
  // at full scale: 0.1 times 10 is 1.
  makeup_ = detail::db_to_linear(-threshold_db_);
}

void Compressor::set_ratio(double ratio) {
  if (std::isnan(ratio)) return;
  ratio_ = std::max(ratio, 1.0);
}

void Compressor::process(std::span<Sample> block) {
  if (!enabled_) return;
  // Output level = threshold + (input - threshold) / ratio, in dB: the gain is
  // (v / threshold)^(1/ratio - 1).
  const double exponent = 1.0 / ratio_ - 1.0;
  double gain = gain_;
  for (auto& x : block) {
    const double v = detail::magnitude(x);
    // With a threshold of 0.1 and a ratio of 4, an input of 1 gives 10 to the power -0.75, about
    // 0.18. A ratio of 1 makes the exponent zero and the gain 1.
    const double desired = v > threshold_ ? std::pow(v / threshold_, exponent) : 1.0;
    gain += (desired - gain) * (desired < gain ? attack_ : release_);
    gain = std::clamp(gain, 0.001, 1.0);
    x *= gain * makeup_;
  }
  gain_ = gain;
}

}  // namespace corvat::dsp
