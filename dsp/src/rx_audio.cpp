/*
 * Gates, filters, colours and scales received audio in place, one block at a time. The squelch and
 * the final gain scale both components of a sample, whereas the notch and the superhet effect
 * rewrite the real part alone and stand aside while wfm_ is set. The equaliser then runs a second
 * set of sections over the imaginary part. Filter memory, fades and counters carry over between
 * blocks, so blocks have to arrive in stream order.
 */
#include "corvat/dsp/rx_audio.hpp"

#include <algorithm>
#include <cmath>

namespace corvat::dsp {

// Squelch -----------------------------------------------------------------------------

void Squelch::set_level(double level) {
  if (std::isnan(level)) return;
  level_ = std::clamp(level, 0.0, 1.0);
}

// Goes straight to full gain without a fade. The hang is left at zero, so a first block below the
// threshold starts closing the squelch at once instead of after 250 ms.
void Squelch::reopen() {
  open_ = true;
  gain_ = 1.0;
  hang_count_ = 0;
}

void Squelch::reset() {
  rms_ = 0;
  fm_noise_ratio_ = 0;
  reopen();
}

void Squelch::process(std::span<Sample> block) {
  const std::size_t n = block.size();
  if (!active() || n == 0) return;
  double sum = 0;
  for (const auto& x : block) sum += x.real() * x.real();
  // Smooths once per block, not per sample: from 0, a steady level of 1 reads 0.3, 0.51, then
  // 0.657. Shorter blocks therefore make it react faster.
  rms_ += (std::sqrt(sum / static_cast<double>(n)) - rms_) * 0.3;

  bool stay;  // open and staying so, or opening
  if (fm_) {
    // Here a low ratio opens: level 0.5 needs a ratio below 0.54, and once open the squelch holds
    // up to 0.621.
    const double thr = 1.0 - 0.92 * level_;
    stay = open_ ? fm_noise_ratio_ < 1.15 * thr : fm_noise_ratio_ < thr;
  } else {
    const double db = rms_ > 1e-30 ? 20.0 * std::log10(rms_) : -200.0;
    // Levels 0, 0.5 and 1 give -100, -60 and -20 dB. The -200 dB used for silence lies below them
    // all, so silence cannot hold the squelch open.
    const double thr = 80.0 * level_ - 100.0;
    // 3 dB of hysteresis once open.
    stay = open_ ? db > thr - 3.0 : db > thr;
  }
  double target;
  if (stay) {
    open_ = true;
    // Each block that passes re-arms the full hang, 12000 samples at 48000 Hz. With blocks of 1024
    // below the threshold, eleven leave 736 and the twelfth closes.
    hang_count_ = static_cast<std::uint32_t>(std::floor(static_cast<double>(rate_) * 250.0 / 1000.0));
    target = 1.0;
  } else if (!open_) {
    target = 0.0;
  } else {
    // Open but below the threshold: the hang counts down before the squelch closes.
    if (n >= hang_count_) {
      open_ = false;
      target = 0.0;
    } else {
      target = 1.0;
    }
    hang_count_ = n >= hang_count_ ? 0 : hang_count_ - static_cast<std::uint32_t>(n);
  }

  if (gain_ == target) {
    if (target == 0.0) std::fill(block.begin(), block.end(), Sample{});
    return;
  }
  // A full swing takes 6 ms, so opening and closing do not click.
  const double step = rate_ > 0 ? 1.0 / (0.006 * rate_) : 1.0;
  double g = gain_;
  for (auto& x : block) {
    // min and max land exactly on the target, which the equality test above relies on to end the
    // fade.
    g = g < target ? std::min(target, g + step) : std::max(target, g - step);
    x = Sample(x.real() * g, x.imag() * g);
  }
  gain_ = g;
}

// Anf ---------------------------------------------------------------------------------

void Anf::clear() {
  weights_.fill(0);
  line_.fill(0);
  pos_ = 0;
}

void Anf::set_enabled(bool on) {
  enabled_ = on;
  if (!on) clear();
}

void Anf::set_wfm(bool on) {
  if (on == wfm_) return;
  wfm_ = on;
  clear();
}

void Anf::process(std::span<Sample> block) {
  if (!enabled_ || wfm_) return;
  std::array<double, taps> r;
  for (auto& s : block) {
    const double x = s.real();
    line_[pos_] = x;
    double energy = 0, prediction = 0;
    // The reference is the signal 48 samples ago: what stays predictable across that
    // delay (a steady carrier) is what the notch removes.
    std::size_t idx = (pos_ + line_len - delay) % line_len;
    for (std::size_t i = 0; i < taps; ++i) {
      r[i] = line_[idx];
      energy += r[i] * r[i];
      prediction += weights_[i] * r[i];
      idx = idx == 0 ? line_len - 1 : idx - 1;
    }
    const double e = x - prediction;
    // Dividing by the reference energy keeps the adaptation speed independent of signal level; the
    // tiny constant avoids 0 / 0 on a silent line.
    const double g = mu_ / (energy + 1e-20) * e;
    for (std::size_t i = 0; i < taps; ++i) weights_[i] = weights_[i] * leak_ + r[i] * g;
    pos_ = pos_ + 1 == line_len ? 0 : pos_ + 1;
    s.real(e);
  }
}

// RxEq --------------------------------------------------------------------------------

RxEq::RxEq(std::uint32_t rate) : rate_(rate) { design(); }

void RxEq::design() {
  const Biquad low = design_peaking(300, low_db_, rate_);
  const Biquad mid = design_peaking(1000, mid_db_, rate_);
  const Biquad high = design_peaking(2500, high_db_, rate_);
  sections_[0].set_coefficients(low);
  sections_[1].set_coefficients(mid);
  sections_[2].set_coefficients(high);
  if (second_) {
    for (std::size_t i = 0; i < 3; ++i) (*second_)[i].set_coefficients(sections_[i]);
  }
}

void RxEq::set_gains(double low_db, double mid_db, double high_db) {
  // One non-finite gain rejects all three, so the bands change together or not at all.
  if (!std::isfinite(low_db) || !std::isfinite(mid_db) || !std::isfinite(high_db)) return;
  low_db_ = std::clamp(low_db, -max_gain_db, max_gain_db);
  mid_db_ = std::clamp(mid_db, -max_gain_db, max_gain_db);
  high_db_ = std::clamp(high_db, -max_gain_db, max_gain_db);
  design();
}

void RxEq::set_sample_rate(std::uint32_t rate) {
  rate_ = rate;
  design();
}

void RxEq::set_wfm(bool on) {
  if (on == wfm_) return;
  wfm_ = on;
  if (on) {
    second_.emplace();
    for (std::size_t i = 0; i < 3; ++i) (*second_)[i].set_coefficients(sections_[i]);
  } else {
    second_.reset();
  }
}

void RxEq::process(std::span<Sample> block) {
  if (!enabled_ || block.empty()) return;
  for (auto& s : sections_) s.process_re(block);
  if (second_) {
    for (auto& s : *second_) s.process_im(block);
  }
}

// SuperhetEmulator --------------------------------------------------------------------

SuperhetEmulator::SuperhetEmulator(std::uint32_t rate) : rate_(rate) { set_sample_rate(rate); }

void SuperhetEmulator::set_sample_rate(std::uint32_t rate) {
  rate_ = rate;
  // Order matters: process() runs the first four in series before the limiter, then picks the
  // lowpass and the shelf by index 4 and 5.
  sections_ = {design_allpass(500, rate),  design_allpass(1100, rate), design_allpass(1800, rate),
               design_allpass(2400, rate), design_lowpass(2500, rate), design_low_shelf(500, rate)};
}

void SuperhetEmulator::set_wfm(bool on) {
  if (on == wfm_) return;
  wfm_ = on;
  mix_ = 0;
}

void SuperhetEmulator::reset() {
  for (auto& s : sections_) s.clear();
}

void SuperhetEmulator::set_strength(double s) {
  if (std::isnan(s)) return;
  strength_ = std::clamp(s, 0.0, 1.0);
}

// Switching off only moves the target to 0, so processing goes on until the mix has faded out.
void SuperhetEmulator::process(std::span<Sample> block) {
  if (wfm_) return;
  const double target = enabled_ ? strength_ : 0.0;
  if (mix_ <= 0 && target <= 0) return;  // off and faded out: free
  const double step = rate_ > 0 ? 1.0 / (0.005 * rate_) : 1.0;
  // The loop works on a copy that is stored back afterwards; without that, filter memory would be
  // lost between blocks.
  auto sec = sections_;
  double mix = mix_;
  for (auto& s : block) {
    const double x = s.real();
    double y = x;
    for (std::size_t i = 0; i < 4; ++i) y = sec[i].process(y);
    // Unity small-signal gain (2.5 x 0.4), limiting at +-0.4: the IF's soft clipping.
    const double sat = std::tanh(2.5 * y) * 0.4;
    mix = std::clamp(mix < target ? mix + step : mix - step, 0.0, 1.0);
    const double z = sec[5].process(sec[4].process(sat));
    s.real(x + (z - x) * mix);
  }
  sections_ = sec;
  mix_ = mix <= 0 ? 0.0 : mix;
}

// OutputGain --------------------------------------------------------------------------

void OutputGain::process(std::span<Sample> block) {
  for (auto& x : block) x = Sample(x.real() * gain_, x.imag() * gain_);
}

}  // namespace corvat::dsp
