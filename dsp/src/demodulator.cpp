#include "corvat/dsp/demodulator.hpp"

#include <algorithm>
#include <cmath>

#include "dsp_math.hpp"

namespace corvat::dsp {

namespace {

using detail::pi;
using detail::two_pi;

// Time constant of a de-emphasis choice; 0 when off.
double deemphasis_tau(Deemphasis d) {
  switch (d) {
    case Deemphasis::Us50:
      return 50e-6;
    case Deemphasis::Us75:
      return 75e-6;
    case Deemphasis::Off:
      break;
  }
  return 0;
}

// One-pole DC blocker y = x - x' + c y', its state (x', y') carried in and out.
struct DcBlock {
  double x, y;
  double operator()(double in, double c) {
    const double out = in - x + c * y;
    x = in;
    y = out;
    return out;
  }
};

// Coefficient of a DC blocker with a corner near `hz`.
double dc_coefficient(double hz, std::uint32_t rate) {
  if (rate == 0) return 0.999;
  return std::clamp(1.0 - two_pi * hz / rate, 0.9, 0.999999);
}

double bfo_for(Mode mode, double pitch) {
  if (mode == Mode::CWU) return pitch;
  if (mode == Mode::CWL) return -pitch;
  return 0;
}

}  // namespace

Demodulator::Demodulator(Mode mode, std::uint32_t rate) : mode_(mode), rate_(rate) {
  bfo_hz_ = bfo_for(mode, cw_pitch_hz_);
  const double corner = std::max(std::min(0.45 * rate, 4500.0), 1.0);
  noise_hp_ = design_highpass(corner, rate);
  compute_coefficients();
}

void Demodulator::compute_coefficients() {
  const double r = rate_;
  const double rr = std::max(r, 1.0);
  bfo_step_ = detail::phase_step(bfo_hz_, r);
  bfo_phase_ = 0;

  // WFM.
  mpx_scale_ = r / (two_pi * 75000.0);
  mpx_dc_coef_ = dc_coefficient(5, rate_);
  const double wn_pilot = two_pi * 20.0 / rr;
  pilot_alpha_ = 1.414 * wn_pilot;
  pilot_beta_ = wn_pilot * wn_pilot;
  pilot_limit_ = two_pi * 100.0 / rr;
  pilot_step_ = two_pi * 19000.0 / rr;
  k150_ = 1.0 - std::exp(-two_pi * 150.0 / rr);
  k15_ = 1.0 - std::exp(-two_pi * 15.0 / rr);
  attack_ = detail::one_pole(0.05, r);
  release_ = detail::one_pole(0.2, r);
  k200ms_ = detail::one_pole(0.2, r);
  const double wfm_tau = deemphasis_tau(wfm_deemphasis_);
  wfm_deemph_coef_ = detail::one_pole(wfm_tau, r);
  const auto stereo_taps = design_real_lowpass(181, 15000, r);
  sum_lowpass_ = std::make_unique<RealFir>(stereo_taps);
  diff_lowpass_ = std::make_unique<RealFir>(stereo_taps);

  // SAM.
  const double wn = two_pi * 100.0 / rr;
  pll_alpha_ = 1.414 * wn;
  pll_beta_ = wn * wn;
  pll_max_ = two_pi * 1000.0 / rr;

  dc_coef_ = dc_coefficient(20, rate_);
  sam_dc_coef_ = dc_coefficient(20, rate_);
  fm_lowpass_ = std::make_unique<RealFir>(design_real_lowpass(63, 3600, r));
  deemph_coef_ = detail::one_pole(deemphasis_tau(fm_deemphasis_), r);
  deemph_state_ = 0;
}

void Demodulator::set_sample_rate(std::uint32_t rate) {
  rate_ = rate;
  compute_coefficients();
}

void Demodulator::set_cw_pitch(double hz) {
  if (!std::isfinite(hz)) return;
  cw_pitch_hz_ = std::abs(hz);
  bfo_hz_ = bfo_for(mode_, cw_pitch_hz_);
  bfo_step_ = detail::phase_step(bfo_hz_, rate_);
}

void Demodulator::set_fm_deemphasis(Deemphasis d) {
  fm_deemphasis_ = d;
  const double tau = deemphasis_tau(d);
  deemph_on_ = tau > 0;
  deemph_coef_ = detail::one_pole(tau, rate_);
  deemph_state_ = 0;
}

void Demodulator::set_wfm_deemphasis(Deemphasis d) {
  wfm_deemphasis_ = d;
  const double tau = deemphasis_tau(d);
  wfm_deemph_on_ = tau > 0;
  wfm_deemph_coef_ = detail::one_pole(tau, rate_);
}

void Demodulator::process(std::span<Sample> block) {
  if (block.empty()) return;
  if (fresh_) prime(block.front());
  fresh_ = false;
  switch (mode_) {
    case Mode::LSB:
    case Mode::USB:
    case Mode::DSB:
    case Mode::DIGL:
    case Mode::DIGU:
      // The band-pass already selected the sideband; the real part is the audio.
      for (auto& x : block) x.imag(0);
      break;
    case Mode::CWL:
    case Mode::CWU:
      process_cw(block);
      break;
    case Mode::FM:
      process_fm(block);
      break;
    case Mode::AM:
    case Mode::DRM:
      process_am(block);
      break;
    case Mode::SAM:
      process_sam(block);
      break;
    case Mode::SPEC:
      break;
    case Mode::TUNE:
      std::fill(block.begin(), block.end(), Sample{});
      break;
    case Mode::WFM:
      process_wfm(block);
      break;
  }
}

// A demodulator taking over a running signal starts from it: its discriminators and DC
// blockers begin settled on the first sample instead of stepping from zero.
void Demodulator::prime(Sample x) {
  const double phi = std::atan2(x.imag(), x.real());
  prev_phase_ = phi;
  am_x_ = std::sqrt(x.real() * x.real() + x.imag() * x.imag());
  sam_x_ = x.real();
  fm_dc_priming_ = 2;
}

// The envelope carries the carrier as DC: a one-pole high-pass at 20 Hz takes it out,
// far below the audio band.
void Demodulator::process_am(std::span<Sample> block) {
  DcBlock dc{am_x_, am_y_};
  for (auto& x : block) x = Sample(dc(std::sqrt(x.real() * x.real() + x.imag() * x.imag()), sam_dc_coef_), 0);
  am_x_ = dc.x;
  am_y_ = dc.y;
}

void Demodulator::process_cw(std::span<Sample> block) {
  double phase = bfo_phase_;
  const double step = bfo_step_;
  for (auto& x : block) {
    const double out = std::cos(phase) * x.real() - std::sin(phase) * x.imag();
    x = Sample(out, 0);
    phase = detail::wrap_phase(phase + step);
  }
  bfo_phase_ = phase;
}

void Demodulator::process_fm(std::span<Sample> block) {
  if (block.empty()) return;
  const double scale = static_cast<double>(rate_) / (two_pi * 5000.0);
  double prev = prev_phase_;
  double xp = dc_x_, yp = dc_y_;
  double noise_sum = 0, audio_sum = 0;
  double deemph = deemph_state_;
  for (auto& x : block) {
    const double phi = std::atan2(x.imag(), x.real());
    const double d = detail::wrap_phase(phi - prev);
    prev = phi;
    const double u = d * scale;
    // A carrier off the tuned frequency is a DC the blocker starts on, not a step it meets:
    // the step would pull the AGC down for a second.
    if (fm_dc_priming_ > 0 && --fm_dc_priming_ == 0) xp = u;
    const double v = u - xp + dc_coef_ * yp;
    xp = u;
    yp = v;
    const double h = noise_hp_.process(v);
    noise_sum += h * h;
    audio_sum += v * v;
    double out = fm_lowpass_->filter(v);
    if (deemph_on_) {
      deemph += (out - deemph) * deemph_coef_;
      out = deemph;
    }
    x = Sample(out, 0);
  }
  prev_phase_ = prev;
  dc_x_ = xp;
  dc_y_ = yp;
  deemph_state_ = deemph;
  const double n = static_cast<double>(block.size());
  noise_rms_ += (std::sqrt(noise_sum / n) - noise_rms_) * 0.3;
  audio_rms_ += (std::sqrt(audio_sum / n) - audio_rms_) * 0.3;
}

void Demodulator::process_sam(std::span<Sample> block) {
  double theta = pll_phase_;
  double freq = pll_freq_;
  DcBlock dc{sam_x_, sam_y_};
  for (auto& x : block) {
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    const double a = x.real() * c + x.imag() * s;
    const double b = x.imag() * c - x.real() * s;
    // |a| makes the loop indifferent to the carrier's sign.
    const double e = std::atan2(b, std::abs(a));
    freq = std::clamp(freq + pll_beta_ * e, -pll_max_, pll_max_);
    theta = detail::wrap_phase(theta + pll_alpha_ * e + freq);
    x = Sample(dc(a, sam_dc_coef_), 0);
  }
  pll_phase_ = theta;
  pll_freq_ = freq;
  sam_x_ = dc.x;
  sam_y_ = dc.y;
}

void Demodulator::process_wfm(std::span<Sample> block) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const Sample x = block[i];
    const double phi = std::atan2(x.imag(), x.real());
    const double d = detail::wrap_phase(phi - prev_phase_);
    prev_phase_ = phi;
    const double mpx = d * mpx_scale_;
    const double y = mpx - mpx_x_ + mpx_dc_coef_ * mpx_y_;
    mpx_x_ = mpx;
    mpx_y_ = y;

    // Pilot: products with the current 19 kHz phase, smoothed, then the loop update.
    const double c = std::cos(pilot_theta_);
    const double s = std::sin(pilot_theta_);
    const double p_i = y * c;
    const double p_q = -y * s;
    i_s_ += (p_i - i_s_) * k150_;
    q_s_ += (p_q - q_s_) * k150_;
    const double e = std::atan2(q_s_, i_s_);
    pilot_freq_ = std::clamp(pilot_freq_ + pilot_beta_ * e, -pilot_limit_, pilot_limit_);
    pilot_theta_ = detail::wrap_phase(pilot_theta_ + pilot_alpha_ * e + pilot_step_ + pilot_freq_);

    pilot_level_ += (p_i - pilot_level_) * k15_;
    // Hysteresis: stereo needs 0.0175 to come and is dropped only below 0.011.
    const bool present = stereo_detected_ ? pilot_level_ > 0.011 : pilot_level_ > 0.0175;
    stereo_detect_ += ((present ? 1.0 : 0.0) - stereo_detect_) * (present ? attack_ : release_);
    stereo_detected_ = stereo_detect_ > 0.5;
    const double target = stereo_detected_ ? std::clamp((pilot_level_ - 0.011) / 0.024, 0.0, 1.0) : 0.0;
    blend_ += (target - blend_) * k200ms_;

    // The 38 kHz subcarrier product with the pilot phase of this sample: -2 sin(2 theta) y.
    double sum = y;
    double diff = -4.0 * s * c * y;
    if (wfm_deemph_on_) {
      sum_s_ += (sum - sum_s_) * wfm_deemph_coef_;
      diff_s_ += (diff - diff_s_) * wfm_deemph_coef_;
      sum = sum_s_;
      diff = diff_s_;
    }
    // The 15 kHz low-passes see every sample; their outputs are computed only for the
    // samples the decimation keeps.
    sum_lowpass_->push(sum);
    diff_lowpass_->push(diff);
    if (++decim_counter_ > 3) {
      block[out++] = Sample(sum_lowpass_->output(), diff_lowpass_->output() * blend_);
      decim_counter_ = 0;
    }
  }
}

}  // namespace corvat::dsp
