/*
 * Turns microphone audio, taken from the real part of each sample, into complex transmit samples
 * in place at 48000 a second. LiteTx::process runs whole-block stages: voice detection, equaliser,
 * leveller and compressor, low-pass, modulation, then limiting, metering and the drive gain. Its
 * setters rebuild filters or reset the state of a stage that is switched off, and share members
 * with process without a lock, so the calls must not overlap. UsdxTx is a separate, lighter
 * sideband modulator that computes at a fifth of the rate and interpolates.
 */
#include "corvat/dsp-lite/tx.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "corvat/dsp-lite/rx.hpp"
#include "final_stages.hpp"
#include "sanitize.hpp"

namespace corvat::dsp_lite {
namespace {

constexpr float tx_rate = 48000.0f;

// 1 - exp(-1 / (t x 48000)) in 32-bit floats.
float coefficient(float seconds) { return 1.0f - std::exp(-1.0f / (seconds * tx_rate)); }

// Shares per sample for one-pole smoothers: 0.1 s gives about 0.000208, so after 4800 samples a
// step is 63 % covered.
const float tx_meter_c = coefficient(0.1f);
const float alc_release = coefficient(0.1f);
const float env_attack = coefficient(0.005f);
const float env_release = coefficient(0.05f);
const float gain_down = coefficient(0.5f);
const float gain_up = coefficient(0.3f);
const float comp_attack = coefficient(0.002f);
const float comp_release = coefficient(0.05f);
constexpr float tx_lev_gate = 0.0003f;
constexpr float alc_max_level = 0.891f;
constexpr float comp_threshold_reciprocal = 3.1623f;
constexpr float tx_comp_threshold = 0.316f;
constexpr float comp_exponent = -0.5f;
// Lifts a sample at the threshold to full scale, 0.316 x 3.1623 = 1. An input of 1.0 gets a gain
// of about 0.56 and leaves at about 1.78, which the later stages must limit.
constexpr float tx_comp_makeup = 3.1623f;
constexpr float cessb_overshoot = 2.0f;
constexpr float fm_deviation = 5000.0f;
constexpr float am_carrier = 0.5f;

// The average follows the power slowly; the peak jumps up at once and decays at the same slow
// rate.
void tx_meter(float p, float& average, float& peak) {
  average = tx_meter_c * p + (1.0f - tx_meter_c) * average;
  const float decayed = peak * (1.0f - tx_meter_c);
  peak = p > decayed ? p : decayed;
}

// (|x| / threshold)^exponent from the float's bit pattern: cheap and close enough
// for a gain computer.
float power_approx(float r) {
  constexpr std::int64_t one = 1065353216;  // the bit pattern of 1.0f
  // A float's bits grow roughly with its logarithm, so scaling their distance from 1.0 raises to a
  // power. For r = 4 the distance 16777216 becomes -8388608, which gives exactly 0.5; for r = 2
  // the result is 0.75 instead of 0.707.
  const double scaled = static_cast<double>(static_cast<std::int64_t>(std::bit_cast<std::uint32_t>(r)) - one) * comp_exponent;
  const std::int64_t k = std::isnan(scaled) ? 0 : static_cast<std::int64_t>(scaled);
  const std::int64_t sum = k + one;
  if (sum < 0) return 0.0f;
  if (sum > std::bit_cast<std::int32_t>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::max();
  return std::bit_cast<float>(static_cast<std::uint32_t>(sum));
}

bool tx_sideband(Mode mode) { return mode == Mode::LSB || mode == Mode::USB || mode == Mode::DIGL || mode == Mode::DIGU; }

}  // namespace

LiteTx::LiteTx(std::uint64_t filter_taps)
    : taps_(usable_taps(filter_taps)),
      cessb_i1_(fir::design_tx_bandpass(100, 2900, tx_rate)),
      cessb_q1_(fir::design_tx_bandpass(100, 2900, tx_rate)),
      cessb_i2_(fir::design_tx_bandpass(100, 2900, tx_rate)),
      cessb_q2_(fir::design_tx_bandpass(100, 2900, tx_rate)),
      eq_(tx_rate, {300.0f, 1500.0f, 2800.0f}),
      lowpass_(fir::design_lowpass(taps_, tx_cutoff(Mode::USB), tx_rate)),  // USB until the first mode
      hilbert_(taps_ < 256 ? 255 : taps_),
      cw_step_(1.0f / (0.008f * tx_rate)) {
  work_.reserve(256);
  quadrature_.reserve(256);
  alc_magnitude_.reserve(256);
  mic_power_.reserve(256);
}

// Replaces the low-pass, so a cutoff from set_filter() is lost and has to be set again. The CESSB
// filters keep their band.
void LiteTx::set_mode(Mode mode) {
  mode_ = mode;
  fm_phase_ = 0.0f;
  cw_env_ = 0.0f;
  lowpass_ = FirFilter(fir::design_lowpass(taps_, tx_cutoff(mode), tx_rate));
}

void LiteTx::set_filter(float low_hz, float high_hz) {
  const float low = clean_hz(low_hz);
  const float high = clean_hz(high_hz);
  // The audio is still real at this stage, so only the edge farther from zero counts: -2900 and
  // -100 give a cutoff of 2900.
  lowpass_ = FirFilter(fir::design_lowpass(taps_, std::max(std::abs(low), std::abs(high)), tx_rate));
  // New filters start with empty delay lines, so the CESSB filters are rebuilt only when an edge
  // has changed.
  if (low != cessb_low_ || high != cessb_high_) {
    for (FirFilter* f : {&cessb_i1_, &cessb_q1_, &cessb_i2_, &cessb_q2_}) *f = FirFilter(fir::design_tx_bandpass(low, high, tx_rate));
    cessb_low_ = low;
    cessb_high_ = high;
  }
}

void LiteTx::set_cw_rise_time_ms(float ms) noexcept {
  if (std::isnan(ms)) return;
  const float seconds = std::clamp(ms, 1.0f, 15.0f) / 1000.0f;
  cw_step_ = 1.0f / (seconds * tx_rate);
}

void LiteTx::set_drive(float drive) noexcept {
  out_gain_ = std::isnan(drive) ? 0.0f : std::clamp(drive / 255.0f, 0.0f, 1.0f);
}

void LiteTx::set_leveler(bool enabled, float target_db, float max_db) noexcept {
  lev_on_ = enabled;
  if (enabled) {
    lev_target_ = std::pow(10.0f, finite_or(target_db, -18.0f, 60.0f) / 20.0f);
    lev_max_gain_ = std::pow(10.0f, std::clamp(finite_or(max_db, 12.0f, 60.0f), 0.0f, 60.0f) / 20.0f);
  } else {
    lev_gain_ = 1.0f;
    lev_env_ = 0.0f;
  }
}

void LiteTx::set_compressor_enabled(bool on) noexcept {
  comp_on_ = on;
  if (!on) comp_gain_ = 1.0f;
}

void LiteTx::set_eq_enabled(bool on) noexcept {
  eq_.enabled = on;
  if (!on) eq_.clear_state();
}

void LiteTx::set_eq_gains(float low_db, float mid_db, float high_db) noexcept {
  eq_.set_gains(low_db, mid_db, high_db);
  eq_.clear_state();
}

void LiteTx::set_vox_enabled(bool on) noexcept {
  vox_on_ = on;
  if (!on) {
    vox_.clear();
    vox_env_ = 0.0f;
  }
}

void LiteTx::set_vox_threshold_db(float db) noexcept {
  vox_threshold_ = std::pow(10.0f, finite_or(db, -30.0f, 120.0f) / 20.0f);
}

void LiteTx::set_vox_hang_ms(float ms) noexcept {
  // A minute of hang is already far beyond any operator's wish.
  if (std::isnan(ms)) return;
  // Counted in samples: 500 ms is 24000, and the longest hang, 2880000, fits easily in 32 bits.
  vox_.hang_length = static_cast<std::uint32_t>(std::clamp(ms, 0.0f, 60000.0f) / 1000.0f * tx_rate);
}

void LiteTx::set_alc_enabled(bool on) noexcept {
  alc_on_ = on;
  if (!on) alc_gain_ = 1.0f;
}

void LiteTx::process(std::span<std::complex<float>> block) noexcept {
  const std::size_t n = block.size();
  work_.resize(n);
  quadrature_.resize(n);
  alc_magnitude_.resize(n);
  mic_power_.resize(n);
  float* bi = work_.data();
  float* bq = quadrature_.data();
  float* mic = mic_power_.data();
  // Each stage over the whole block before the next (the stages keep separate state): the
  // loops that vectorise run alone, and the recurrences (meters, ALC) run side by side in
  // one loop, each waiting only on its own last step.
  for (std::size_t k = 0; k < n; ++k) {
    bi[k] = clean_sample(block[k].real());
    mic[k] = bi[k] * bi[k];
  }
  // Detection comes before the equaliser and the leveller, so their gain cannot lift room noise
  // over the threshold.
  if (vox_on_) {
    for (std::size_t k = 0; k < n; ++k) {
      const float a = std::abs(bi[k]);
      vox_env_ += (a > vox_env_ ? env_attack : env_release) * (a - vox_env_);
      vox_.update(vox_threshold_ < std::max(vox_env_ - vox_offset_, 0.0f));
    }
  }
  eq_.process(work_);

  if (lev_on_ || comp_on_) level_and_compress();
  lowpass_.process(work_);
  modulate(bi, bq, n);

  // CW reaches 1.0 by design; limiting it to 0.891 would flatten the top of the keying ramp.
  const bool alc = alc_on_ && !radio_messages::is_cw(mode_);
  float* m = alc_magnitude_.data();
  if (alc) {
    for (std::size_t k = 0; k < n; ++k) m[k] = finite_hypot(bi[k], bq[k]);
  }
  // Attack is immediate: a magnitude of 1.782 sets the gain to 0.5, so this very sample leaves at
  // 0.891. Afterwards the gain drifts back to 1 with a time constant of 0.1 s.
  const auto alc_step = [&](std::size_t k) {
    if (m[k] > 1e-20f && alc_max_level < alc_gain_ * m[k]) {
      alc_gain_ = alc_max_level / m[k];
    } else {
      alc_gain_ += (1.0f - alc_gain_) * alc_release;
    }
    bi[k] *= alc_gain_;
    bq[k] *= alc_gain_;
  };
  const auto meters = [&](std::size_t k) {
    tx_meter(mic[k], mic_avg_, mic_peak_);
    tx_meter(bi[k] * bi[k] + bq[k] * bq[k], tx_avg_, tx_peak_);
  };
  const auto cessb_step = [&](std::size_t k) {
    float i = bi[k], q = bq[k];
    float mag = std::hypot(i, q);
    if (mag > 1.0f) {
      i /= mag;
      q /= mag;
    }
    i = cessb_i1_.process(i);
    q = cessb_q1_.process(q);
    mag = std::hypot(i, q);
    if (mag > 1.0f) {
      const float d = (mag - 1.0f) * cessb_overshoot + 1.0f;
      i /= d;
      q /= d;
    }
    bi[k] = cessb_i2_.process(i);
    bq[k] = cessb_q2_.process(q);
  };
  run_final_stages(n, alc, cessb_on_ && tx_sideband(mode_), alc_step, cessb_step, meters);
  if (std::abs(out_gain_ - 1.0f) > 1e-6f) {
    const float g = out_gain_;
    for (std::size_t k = 0; k < n; ++k) block[k] = {bi[k] * g, bq[k] * g};
  } else {
    for (std::size_t k = 0; k < n; ++k) block[k] = {bi[k], bq[k]};
  }
}

// Expects audio in bi and writes both parts. Cases that compute bq themselves return; the others
// break to the fill at the end, which clears what the last block left there.
void LiteTx::modulate(float* bi, float* bq, std::size_t n) noexcept {
  switch (mode_) {
    case Mode::LSB:
    case Mode::DIGL:
    case Mode::USB:
    case Mode::DIGU: {
      std::copy(bi, bi + n, bq);
      hilbert_.process(std::span(bq, n));
      hilbert_.delay(std::span(bi, n));
      if (mode_ == Mode::LSB || mode_ == Mode::DIGL) {
        for (std::size_t k = 0; k < n; ++k) bq[k] = -bq[k];
      }
      return;
    }
    case Mode::DSB:
    case Mode::SPEC:
      break;
    case Mode::CWL:
    case Mode::CWU:
      for (std::size_t k = 0; k < n; ++k) {
        // The microphone is ignored here: the key alone drives a linear ramp, 384 samples long at
        // the initial 8 ms.
        cw_env_ = std::clamp(key_ ? cw_env_ + cw_step_ : cw_env_ - cw_step_, 0.0f, 1.0f);
        bi[k] = cw_env_;
      }
      break;
    case Mode::FM:
    case Mode::WFM: {
      constexpr float two_pi = 2.0f * std::numbers::pi_v<float>;
      for (std::size_t k = 0; k < n; ++k) {
        // Full-scale audio turns the phase by 5000 / 48000 of a circle, 37.5 degrees per sample.
        // The wrap keeps the sum small, as a growing float would lose precision.
        fm_phase_ = std::fmod(fm_phase_ + bi[k] * fm_deviation * two_pi / tx_rate, two_pi);
        bi[k] = std::cos(fm_phase_);
        bq[k] = std::sin(fm_phase_);
      }
      return;
    }
    case Mode::TUNE:
      std::fill(bi, bi + n, 1.0f);
      break;
    case Mode::AM:
    case Mode::SAM:
    case Mode::DRM:
      for (std::size_t k = 0; k < n; ++k) bi[k] += am_carrier;
      break;
  }
  std::fill(bq, bq + n, 0.0f);
}

void LiteTx::level_and_compress() noexcept {
  for (float& sample : work_) {
    float x = sample;
    if (lev_on_) {
      const float a = std::abs(x);
      lev_env_ += (lev_env_ < a ? env_attack : env_release) * (a - lev_env_);
      // Below the gate the gain holds, so pauses in speech do not pull the background up.
      if (tx_lev_gate < lev_env_) {
        const float t = std::min(lev_target_ / lev_env_, lev_max_gain_);
        lev_gain_ += (t < lev_gain_ ? gain_down : gain_up) * (t - lev_gain_);
        lev_gain_ = std::clamp(lev_gain_, 1e-10f, lev_max_gain_);
      }
      x *= lev_gain_;
    }
    if (comp_on_) {
      const float a = std::abs(x);
      const float target = a > tx_comp_threshold ? power_approx(a * comp_threshold_reciprocal) : 1.0f;
      comp_gain_ += (target < comp_gain_ ? comp_attack : comp_release) * (target - comp_gain_);
      comp_gain_ = std::clamp(comp_gain_, 0.001f, 1.0f);
      x = x * tx_comp_makeup * comp_gain_;
    }
    sample = x;
  }
}

// Cuts below 4800 Hz, half of the 9600 samples a second that process() keeps, so that little folds
// back.
UsdxTx::UsdxTx() : lowpass_(fir::design_lowpass(65, 4700, tx_rate)) {}

// The choice rests on the numeric value of the mode: those with the low three bits clear take the
// lower sideband. Renumbering Mode would change it.
void UsdxTx::set_mode(Mode mode) noexcept { lower_ = (static_cast<unsigned>(mode) & 7) == 0; }

void UsdxTx::set_drive(float drive) noexcept {
  gain_ = std::isnan(drive) ? 0.0f : std::clamp(drive / 255.0f, 0.0f, 1.0f);
}

void UsdxTx::process(std::span<std::complex<float>> block) noexcept {
  auto w = [&](std::size_t back) { return ring_[(ring_index_ + 16 - back) % 16]; };
  for (std::complex<float>& s : block) {
    const float a = lowpass_.process(clean_sample(s.real()));
    // Runs on every fifth sample. s1_ and s2_ are recursive, so their old values are used before
    // they are overwritten.
    if (counter_ == 0) {
      previous_ = newest_;
      const float old_s1 = s1_;
      s1_ = (a - 2.0f * s1_) / 3.0f;
      const float v = 2.0f * a + old_s1;
      s2_ = (2.0f * s2_ + v) / 3.0f;
      const float wn = v - s2_;  // a zero at 0 Hz
      ring_index_ = (ring_index_ + 1) % 16;
      ring_[ring_index_] = wn;
      const float d97 = w(9) - w(7);
      const float h = d97 + (16.0f * d97 + 21.0f * (w(11) - w(5)) + 8.0f * (w(13) - w(3)) + 2.0f * (w(15) - w(1))) / 64.0f;
      // The slot about to be overwritten is 8 steps old, the centre of the antisymmetric sum in h.
      // Doubling it roughly matches the gain of that sum.
      const float delayed = delay_[delay_index_];
      delay_[delay_index_] = wn;
      delay_index_ = (delay_index_ + 1) % 8;
      newest_ = {2.0f * delayed, lower_ ? -h : h};
    }
    // Interpolates from the previous point to the newest, so the output runs one slow step, five
    // samples, behind.
    s = previous_ + (newest_ - previous_) * (static_cast<float>(counter_) / 5.0f);
    counter_ = (counter_ + 1) % 5;
  }
  for (std::complex<float>& s : block) s *= gain_;
}

}  // namespace corvat::dsp_lite
