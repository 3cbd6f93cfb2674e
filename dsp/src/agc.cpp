#include "corvat/dsp/agc.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace corvat::dsp {

namespace {

constexpr double epsilon = 2.220446049250313e-16;
constexpr double full_scale = 1.0;
constexpr double min_decay_ms = 1.0;

struct Timing {
  double hang, decay, attack;
};

// Seconds, by AgcMode: Fixed, Long, Slow, Medium, Fast.
constexpr std::array<Timing, 5> voice_timing{{
    {0, 0, 0}, {0.75, 2.0, 2.0}, {0.5, 0.5, 0.5}, {0.25, 0.25, 0.25}, {0.1, 0.05, 0.05}}};
// CW keeps a fast attack in every mode so the first dit is not blasted.
constexpr std::array<Timing, 5> cw_timing{{
    {0, 0, 0}, {1.0, 1.0, 0.002}, {0.75, 0.75, 0.002}, {0.5, 0.5, 0.002}, {0.25, 0.25, 0.002}}};

double coef_for(double samples) { return samples <= 0 ? 1.0 : 1.0 - std::exp(-1.0 / samples); }

std::uint64_t hang_for(double seconds, double rate) {
  const double v = std::floor(seconds * rate);
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

std::size_t line_length(double seconds, double rate) {
  const double v = std::round(seconds * rate);
  return v > 0 ? static_cast<std::size_t>(v) : 0;
}

}  // namespace

Agc::Agc(std::uint32_t rate)
    : line_(line_length(0.02, rate)),
      rate_(rate),
      attack_samples_(0.25 * rate),
      decay_samples_(0.25 * rate),
      hang_samples_(hang_for(0.25, rate)),
      attack_coef_(coef_for(attack_samples_)),
      decay_coef_(coef_for(decay_samples_)),
      env_release_(std::exp(-1.0 / std::max(decay_samples_, 1.0))) {
  la_ramp_ = line_.empty() ? 0.0 : std::pow(10.0, -5.0 / static_cast<double>(line_.size()));
}

void Agc::load_tables() {
  const Timing t = (cw_ ? cw_timing : voice_timing)[static_cast<std::size_t>(mode_)];
  attack_samples_ = t.attack * rate_;
  attack_coef_ = coef_for(attack_samples_);
  hang_samples_ = hang_for(t.hang, rate_);
  set_decay_samples(t.decay * rate_);
}

void Agc::set_decay_samples(double samples) {
  decay_samples_ = samples;
  decay_coef_ = coef_for(samples);
  env_release_ = std::exp(-1.0 / std::max(samples, 1.0));
}

void Agc::rebuild_lookahead() {
  line_.assign(line_length(lookahead_s_, rate_), Sample{});
  la_index_ = 0;
  la_ramp_ = line_.empty() ? 0.0 : std::pow(10.0, -5.0 / static_cast<double>(line_.size()));
}

void Agc::set_cw_mode(bool cw) {
  if (cw == cw_) return;
  cw_ = cw;
  load_tables();
  if (cw) {
    lookahead_saved_s_ = lookahead_s_;
    if (std::abs(lookahead_s_) > epsilon) {
      lookahead_s_ = 0;
      rebuild_lookahead();
    }
  } else {
    const double h = std::clamp(lookahead_saved_s_, 0.0, 0.25);
    if (std::abs(h - lookahead_s_) > epsilon) {
      lookahead_s_ = lookahead_saved_s_ = h;
      rebuild_lookahead();
    }
  }
}

void Agc::set_sample_rate(std::uint32_t rate) {
  if (std::abs(rate - rate_) <= epsilon) return;
  rate_ = rate;
  load_tables();
  rebuild_lookahead();
}

void Agc::set_mode(AgcMode mode) {
  if (static_cast<std::size_t>(mode) >= voice_timing.size()) return;
  if (mode == AgcMode::Fixed && mode_ != AgcMode::Fixed) fixed_gain_ = std::max(gain_, 1.0);
  mode_ = mode;
  load_tables();
}

void Agc::set_decay_ms(double ms) {
  if (!std::isfinite(ms)) return;
  // With a release of 0 ms the envelope falls between two audio samples and the gain
  // follows the waveform itself; 1 ms is the shortest release that still holds a peak.
  set_decay_samples(std::max(ms, min_decay_ms) / 1000.0 * rate_);
}

void Agc::set_target_db(double db) {
  if (std::isnan(db)) return;
  target_ = std::pow(10.0, db / 20.0);
}

void Agc::set_fixed_gain_db(double db) {
  if (std::isnan(db)) return;
  fixed_gain_ = std::pow(10.0, std::clamp(db, -max_fixed_gain_db, max_fixed_gain_db) / 20.0);
}

void Agc::set_lookahead_ms(double ms) {
  if (std::isnan(ms)) return;
  const double s = std::clamp(ms / 1000.0, 0.0, 0.25);
  if (std::abs(s - lookahead_s_) <= epsilon) return;
  lookahead_s_ = s;
  if (!cw_) lookahead_saved_s_ = s;
  rebuild_lookahead();
}

double Agc::meet_level(double peak) {
  if (mode_ == AgcMode::Fixed || !std::isfinite(peak)) return 1.0;
  const double wanted = peak > 1e-30 ? std::clamp(target_ / peak, 1e-10, max_gain_) : max_gain_;
  const double ratio = gain_ / wanted;
  for (auto& x : line_) x *= ratio;
  gain_ = wanted;
  envelope_ = peak;
  hang_count_ = hang_samples_;
  return ratio;
}

void Agc::continue_from(const Agc& other) {
  gain_ = other.gain_;
  envelope_ = other.envelope_;
  hang_count_ = other.hang_count_;
}

// Passes a sample through the look-ahead line (len samples; none when 0).
inline Sample Agc::delay(Sample x, std::size_t& idx, std::size_t len) {
  if (len == 0) return x;
  const Sample out = line_[idx];
  line_[idx] = x;
  idx = idx + 1 == len ? 0 : idx + 1;
  return out;
}

void Agc::process(std::span<Sample> block) {
  const std::size_t len = line_.size();
  std::size_t idx = la_index_;
  if (mode_ == AgcMode::Fixed) {
    const double g = fixed_gain_;
    for (auto& x : block) {
      const Sample out = delay(x, idx, len);
      x = Sample(out.real() * g, out.imag() * g);
    }
    la_index_ = idx;
    return;
  }
  double gain = gain_;
  double envelope = envelope_;
  std::uint64_t hang = hang_count_;
  // The gain each sample asks for, a chunk at a time ahead of the gain's own loop: its
  // square roots and divisions then run on vector lanes instead of one by one in the
  // serial gain chain.
  //
  // The envelope falls by r per sample and jumps to any larger magnitude:
  // e[i] = max(m[i], r e[i-1]). Unrolled four steps,
  // e[i] = max(m[i], r m[i-1], r^2 m[i-2], r^3 m[i-3], r^4 e[i-4]), four independent
  // chains instead of one that waits a multiply and a compare per sample; the powers of r
  // round differently from repeated products, by parts in 1e16.
  constexpr std::size_t chunk = 128, lag = 4;
  const double r = env_release_, r2 = r * r, r3 = r2 * r, r4 = r2 * r2;
  std::array<double, lag + chunk> mag{};  // the chunk's magnitudes after the last lag of the one before
  std::array<double, lag + chunk> env{};  // likewise, the envelope
  std::array<double, chunk> desired;
  for (std::size_t first = 0; first < block.size(); first += chunk) {
    const auto part = block.subspan(first, std::min(chunk, block.size() - first));
    for (std::size_t i = 0; i < part.size(); ++i) {
      mag[lag + i] = std::sqrt(part[i].real() * part[i].real() + part[i].imag() * part[i].imag());
    }
    std::size_t i = 0;
    if (first == 0) {
      // The carried envelope is a single value: the first steps go one by one.
      for (; i < std::min(lag, part.size()); ++i) env[lag + i] = envelope = std::max(envelope * r, mag[lag + i]);
    }
    for (; i < part.size(); ++i) {
      const double* m = mag.data() + lag + i;
      const double recent = std::max(std::max(m[0], r * m[-1]), std::max(r2 * m[-2], r3 * m[-3]));
      env[lag + i] = std::max(recent, r4 * env[i]);
    }
    envelope = env[lag + part.size() - 1];
    for (std::size_t j = 0; j < part.size(); ++j) {
      // Divided unconditionally (by a floor that is never chosen) so that the choice is a
      // select the vector loop can make.
      const double e = env[lag + j];
      const double wanted = std::min(max_gain_, target_ / std::max(e, 1e-30));
      desired[j] = e > 1e-30 ? wanted : max_gain_;
    }
    if (part.size() == chunk) {
      std::copy_n(mag.begin() + chunk, lag, mag.begin());
      std::copy_n(env.begin() + chunk, lag, env.begin());
    }
    // The samples leaving the look-ahead line, moved in runs rather than one by one; a run
    // never reaches past the line's end nor longer than the line, so it reads only samples
    // that entered before it.
    std::array<Sample, chunk> leaving;
    if (len == 0) {
      std::copy(part.begin(), part.end(), leaving.begin());
    } else {
      for (std::size_t at = 0; at < part.size();) {
        const std::size_t run = std::min(part.size() - at, len - idx);
        std::copy_n(line_.begin() + static_cast<std::ptrdiff_t>(idx), run, leaving.begin() + static_cast<std::ptrdiff_t>(at));
        std::copy_n(part.begin() + static_cast<std::ptrdiff_t>(at), run, line_.begin() + static_cast<std::ptrdiff_t>(idx));
        idx = idx + run == len ? 0 : idx + run;
        at += run;
      }
    }
    std::array<double, chunk> leaving_power;
    for (std::size_t i = 0; i < part.size(); ++i) {
      leaving_power[i] = leaving[i].real() * leaving[i].real() + leaving[i].imag() * leaving[i].imag();
    }
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (gain > desired[i]) {
        // Attack: with look-ahead the gain may fall 100 dB over the line's length, which
        // the delayed peak has not yet reached.
        gain = la_ramp_ > 0 ? std::max(desired[i], gain * la_ramp_) : gain + (desired[i] - gain) * attack_coef_;
        hang = hang_samples_;
      } else if (hang > 0) {
        --hang;
      } else {
        gain += (desired[i] - gain) * decay_coef_;
      }
      gain = std::clamp(gain, 1e-10, max_gain_);
      // The timed attack (and a look-ahead too short for the gain's fall) can leave the
      // gain far above what the sample leaving now allows: a click after weak noise would
      // come out tens of dB over full scale. The gain drops at once to bring that sample
      // to full scale and holds as after any attack.
      const double power = leaving_power[i] * gain * gain;
      if (power > full_scale * full_scale) {
        gain *= full_scale / std::sqrt(power);
        hang = hang_samples_;
      }
      part[i] = Sample(leaving[i].real() * gain, leaving[i].imag() * gain);
    }
  }
  gain_ = gain;
  envelope_ = envelope;
  hang_count_ = hang;
  la_index_ = idx;
}

}  // namespace corvat::dsp
