#include "corvat/dsp-lite/rx.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "corvat/radio-messages/passband.hpp"
#include "interpolate.hpp"
#include "sanitize.hpp"

namespace corvat::dsp_lite {
namespace {

constexpr float rx_rate = 24000.0f;
constexpr float rx_pi = std::numbers::pi_v<float>;
// Feedback of the DC blockers, 1 - 2 pi 20 / 24000, for a corner near 20 Hz.
constexpr float dc_coefficient = 0.99476403f;
// Gain change per sample for a full squelch ramp in 6 ms, which is 144 samples.
constexpr float rx_squelch_step = 1000.0f / (24000.0f * 6.0f);
constexpr float sam_alpha = 0.0370184f;
constexpr float sam_beta = 0.000685389f;
// Bound on the SAM loop's frequency in radians per sample: 1000 Hz at 24000 Hz.
constexpr float sam_limit = 0.2617994f;

// The band a chain starts with, before its first mode: USB's.
std::vector<float> lite_rx_start_band(std::size_t taps) {
  const auto [low, high] = radio_messages::default_filter_edges(Mode::USB);
  return fir::design_bandpass(taps, static_cast<float>(low), static_cast<float>(high), rx_rate);
}

// Brings a phase back to within half a turn of zero: 3.5 becomes about -2.78.
float wrap_pi(float p) {
  if (p > rx_pi || p < -rx_pi) p = std::remainder(p, 2.0f * rx_pi);
  return p;
}

struct AgcTiming {
  double hang_ms, decay_ms, attack_ms;
};
AgcTiming agc_timing(AgcMode mode) {
  switch (mode) {
    case AgcMode::Fixed: return {0, 1, 1};
    case AgcMode::Long: return {750, 5000, 200};
    case AgcMode::Slow: return {500, 2000, 50};
    case AgcMode::Medium: return {250, 500, 10};
    case AgcMode::Fast: break;
  }
  return {100, 100, 2};
}

// Share of the remaining distance covered per sample, with decay_ms as the time constant: 500 ms
// is 12000 samples and gives 1 - exp(-1/12000).
float release_for(double decay_ms) { return static_cast<float>(1.0 - std::exp(-1000.0 / (decay_ms * 24000.0))); }
float peak_decay_for(double decay_ms) { return static_cast<float>(std::exp(-1.0 / std::max(decay_ms * 24000.0 / 1000.0, 1.0))); }

// A client-set level in dB as a gain: not-a-number is 0 dB, and +-120 dB bounds it.
float gain_of_db(double db) {
  if (std::isnan(db)) db = 0.0;
  return static_cast<float>(std::pow(10.0, std::clamp(db, -120.0, 120.0) / 20.0));
}

}  // namespace

// The band filters read taps_, so it must be declared before them. The AGC rates are those of
// AgcMode::Medium: 240 samples are 10 ms and 12000 are 500 ms. Both output gains are about 0.707,
// so their squares add up to one.
LiteRx::LiteRx(std::uint64_t filter_taps)
    : taps_(usable_taps(filter_taps)),
      dec_i_(48000.0, 24000.0),
      dec_q_(48000.0, 24000.0),
      bp_i_(lite_rx_start_band(taps_)),
      bp_q_(lite_rx_start_band(taps_)),
      fm_lp_(fir::design_lowpass(63, 3600, rx_rate)),
      agc_attack_(static_cast<float>(1.0 - std::exp(-1.0 / 240.0))),
      agc_release_(static_cast<float>(1.0 - std::exp(-1.0 / 12000.0))),
      agc_peak_decay_(static_cast<float>(std::exp(-1.0 / 12000.0))),
      eq_(rx_rate),
      gain_left_(std::cos(rx_pi / 4.0f)),
      gain_right_(std::sin(rx_pi / 4.0f)) {
  buf_i_.reserve(256);
  buf_q_.reserve(256);
  // Butterworth high-pass at 4500 Hz: the FM squelch's noise detector.
  const float w = 3.0f * rx_pi / 8.0f;
  // This is sin(w) / 2Q for a Q of 1/sqrt(2). The coefficients below are already divided by 1 +
  // alpha, so the filter step needs no division.
  const float alpha = std::sin(w) / std::numbers::sqrt2_v<float>;
  const float cw = std::cos(w);
  noise_hp_.b0 = (1.0f + cw) / 2.0f / (1.0f + alpha);
  noise_hp_.b1 = -(1.0f + cw) / (1.0f + alpha);
  noise_hp_.b2 = noise_hp_.b0;
  noise_hp_.a1 = -2.0f * cw / (1.0f + alpha);
  noise_hp_.a2 = (1.0f - alpha) / (1.0f + alpha);
}

void LiteRx::set_mode(Mode mode) {
  const auto [low, high] = radio_messages::default_filter_edges(mode);
  const auto a = static_cast<float>(low);
  const auto b = static_cast<float>(high);
  // The tap count stays the same, so both filters keep their histories and the signal runs on
  // through the change.
  bp_i_.set_taps(fir::design_bandpass(taps_, a, b, rx_rate));
  bp_q_.set_taps(fir::design_bandpass(taps_, a, b, rx_rate));
  mode_ = mode;
  // The states zeroed below are primed from the first sample of the next demodulate call.
  fresh_demod_ = true;
  fm_last_phase_ = fm_dc_in_ = fm_dc_out_ = 0.0f;
  noise_hp_.z1 = noise_hp_.z2 = 0.0f;
  noise_level_ = audio_level_ = 0.0f;
  sam_phase_ = sam_freq_ = sam_dc_in_ = sam_dc_out_ = 0.0f;
  am_dc_in_ = am_dc_out_ = 0.0f;
  fm_lp_ = FirFilter(fir::design_lowpass(63, 3600, rx_rate));
  deemph_state_ = 0.0f;
  // Moves a signal at 0 Hz to a 600 Hz tone. The sign sets which way the pitch rises: with higher
  // frequencies in CWU, with lower ones in CWL.
  const float beat = 2.0f * rx_pi * 600.0f / rx_rate;
  if (mode == Mode::CWU) beat_ = {0.0f, beat};
  if (mode == Mode::CWL) beat_ = {0.0f, -beat};
  // Holds a transformer for the four sideband modes only. demodulate uses it unchecked in those
  // modes, so it must change together with mode_.
  hilbert_ = Hilbert::for_mode(mode, taps_);
  set_deemphasis(deemphasis_);
  if (gate_.set_mode(mode)) open_squelch();
}

// Changes the band alone; the demodulator's state runs on.
void LiteRx::set_filter(float low_hz, float high_hz) {
  const float a = clean_hz(low_hz);
  const float b = clean_hz(high_hz);
  bp_i_.set_taps(fir::design_bandpass(taps_, a, b, rx_rate));
  bp_q_.set_taps(fir::design_bandpass(taps_, a, b, rx_rate));
}

// Sets the gain along with the gate, so the audio is at full level at once instead of ramping up.
void LiteRx::open_squelch() noexcept {
  gate_.force_open();
  sq_gain_ = 1.0f;
}

void LiteRx::set_squelch(bool enabled, float level) noexcept {
  if (gate_.set(enabled, level)) open_squelch();
}

void LiteRx::set_agc_mode(AgcMode mode) noexcept {
  // Entering the fixed mode takes over the gain the AGC had reached, but at least 1. This
  // overwrites an earlier fixed gain, so a caller's own value has to be set after the switch.
  if (mode == AgcMode::Fixed && agc_mode_ != AgcMode::Fixed) agc_fixed_gain_ = std::max(agc_gain_, 1.0f);
  agc_mode_ = mode;
  const AgcTiming t = agc_timing(mode);
  agc_attack_ = static_cast<float>(1.0 - std::exp(-1000.0 / (t.attack_ms * 24000.0)));
  agc_release_ = release_for(t.decay_ms);
  // In samples: 250 ms is 6000.
  agc_hang_length_ = static_cast<std::uint32_t>(t.hang_ms * 24000.0 / 1000.0);
  agc_peak_decay_ = peak_decay_for(t.decay_ms);
}

void LiteRx::set_agc_decay_ms(double ms) noexcept {
  // Below 1 ms the release would overshoot; a minute is slower than any AGC setting.
  if (std::isnan(ms)) return;
  ms = std::clamp(ms, 1.0, 60000.0);
  // Replaces the mode's decay until the next set_agc_mode; attack and hang stay as they are.
  agc_release_ = release_for(ms);
  agc_peak_decay_ = peak_decay_for(ms);
}

void LiteRx::set_agc_target_db(double db) noexcept {
  agc_target_ = gain_of_db(db);
}

void LiteRx::set_agc_fixed_gain_db(double db) noexcept {
  agc_fixed_gain_ = gain_of_db(db);
}

void LiteRx::set_deemphasis(Deemphasis value) noexcept {
  deemphasis_ = value;
  deemph_state_ = 0.0f;
  deemph_on_ = value != Deemphasis::Off;
  const double tau = value == Deemphasis::Us75 ? 75e-6 : 50e-6;
  // About 0.43 for 75 microseconds and 0.57 for 50.
  deemph_coef_ = deemph_on_ ? static_cast<float>(1.0 - std::exp(-1.0 / (24000.0 * tau))) : 0.0f;
}

void LiteRx::set_eq_enabled(bool on) noexcept {
  eq_.enabled = on;
  // Old state would otherwise sound when the equaliser is turned on again.
  if (!on) eq_.clear_state();
}

double LiteRx::level_db() const noexcept {
  // Near-silence reads as -200 dB, which avoids the logarithm of 0.
  return level_ < 1e-20f ? -200.0 : 20.0 * std::log10(static_cast<double>(level_));
}

void LiteRx::process(std::span<std::complex<float>> block) noexcept {
  in_i_.resize(block.size());
  in_q_.resize(block.size());
  // No operation sets a frequency shift yet: with a zero step the rotation is constant
  // and its cosine and sine are taken once per block rather than once per sample.
  const bool fixed_shift = shift_.step == 0.0f;
  const std::pair<float, float> fixed{std::cos(shift_.phase), std::sin(shift_.phase)};
  float* in_i = in_i_.data();
  float* in_q = in_q_.data();
  if (fixed_shift && !blanker_.enabled()) {
    // The common case as one branch-free loop.
    const auto [c, sn] = fixed;
    for (std::size_t k = 0; k < block.size(); ++k) {
      const float i = clean_sample(block[k].real());
      const float q = clean_sample(block[k].imag());
      in_i[k] = c * i - sn * q;
      in_q[k] = c * q + sn * i;
    }
  } else {
    for (std::size_t k = 0; k < block.size(); ++k) {
      float i = clean_sample(block[k].real());
      float q = clean_sample(block[k].imag());
      const auto [c, sn] = fixed_shift ? fixed : shift_.next();
      const float ri = c * i - sn * q;
      const float rq = c * q + sn * i;
      i = ri;
      q = rq;
      if (blanker_.enabled()) blanker_.process(i, q);
      in_i[k] = i;
      in_q[k] = q;
    }
  }
  // push writes through a bare pointer, so the room must exist beforehand: the block's share and
  // one place more.
  buf_i_.resize(block.size() / dec_i_.factor() + 1);
  buf_q_.resize(buf_i_.size());
  const std::size_t m = std::min(dec_i_.push(in_i_, buf_i_.data()), dec_q_.push(in_q_, buf_q_.data()));
  // A block too short to yield an output becomes silence, and the later stages keep their state.
  // Past this point m is at least 1, as the divisions by m and the stretch require.
  if (m == 0) {
    std::fill(block.begin(), block.end(), std::complex<float>{});
    return;
  }

  bp_i_.process(std::span(buf_i_.data(), m));
  bp_q_.process(std::span(buf_q_.data(), m));
  float power = 0.0f;
  for (std::size_t k = 0; k < m; ++k) power += buf_i_[k] * buf_i_[k] + buf_q_[k] * buf_q_[k];
  // RMS of the band before any gain, smoothed by 30 % per block whatever its length, so shorter
  // blocks make it react faster.
  level_ = 0.7f * level_ + 0.3f * std::sqrt(power / static_cast<float>(m));

  demodulate(m);
  // Needs the levels demodulate has just updated, and squelch reads it next. The floor avoids a
  // division by zero.
  ratio_ = noise_level_ / std::max(audio_level_, 1e-12f);
  // Runs ahead of the AGC, which would even out the very level differences the squelch measures.
  squelch(m);
  if (mode_ != Mode::SPEC) agc(m);
  const std::span<float> audio(buf_i_.data(), m);
  anf_.process(audio);
  eq_.process(audio);

  stretch_to_block(std::span<const float>(audio), block, gain_left_, gain_right_, [](float v) { return v; });
}

// A demodulator taking over a running signal starts settled on its first sample: the
// discriminator's phase and the DC blockers' inputs, instead of stepping from zero.
void LiteRx::prime_demod(float i, float q) noexcept {
  fm_last_phase_ = std::atan2(q, i);
  am_dc_in_ = std::sqrt(i * i + q * q);
  sam_dc_in_ = i;
}

// Leaves the audio in buf_i_ and zeros buf_q_, except in SPEC, which passes both through as
// filtered.
void LiteRx::demodulate(std::size_t m) noexcept {
  float* bi = buf_i_.data();
  float* bq = buf_q_.data();
  if (fresh_demod_ && m > 0) prime_demod(bi[0], bq[0]);
  fresh_demod_ = false;
  switch (mode_) {
    case Mode::CWL:
    case Mode::CWU:
      for (std::size_t k = 0; k < m; ++k) {
        const auto [c, s] = beat_.next();
        bi[k] = c * bi[k] - s * bq[k];
        bq[k] = 0.0f;
      }
      break;
    case Mode::FM:
    case Mode::WFM: {
      float noise_sum = 0.0f;
      float audio_sum = 0.0f;
      for (std::size_t k = 0; k < m; ++k) {
        const float phase = std::atan2(bq[k], bi[k]);
        // The phase step from one sample to the next is the frequency. Wrapping it handles the
        // jump at half a turn: from 3.1 to -3.1 is 0.08 forward, not 6.2 back.
        const float d = wrap_pi(phase - fm_last_phase_);
        fm_last_phase_ = phase;
        const float x = d * rx_rate / 31415.928f;  // 5 kHz deviation reads 1.0
        // DC blocker: a constant offset, as from mistuning, cancels in x minus the previous x and
        // fades from the feedback.
        const float y = dc_coefficient * fm_dc_out_ + x - fm_dc_in_;
        fm_dc_in_ = x;
        fm_dc_out_ = y;
        Biquad& hp = noise_hp_;
        const float n = hp.b0 * y + hp.z1;
        hp.z1 = hp.b1 * y - hp.a1 * n + hp.z2;
        hp.z2 = hp.b2 * y - hp.a2 * n;
        // Stops a decaying state from reaching denormal numbers, which are slow on many
        // processors.
        if (std::abs(hp.z1) < 1e-20f) hp.z1 = 0.0f;
        if (std::abs(hp.z2) < 1e-20f) hp.z2 = 0.0f;
        // Both sums are taken ahead of fm_lp_, whose 3600 Hz cutoff would remove the noise the
        // detector looks for.
        noise_sum += n * n;
        audio_sum += y * y;
        bi[k] = y;
        bq[k] = 0.0f;
      }
      fm_lp_.process(std::span(bi, m));
      if (deemph_on_) {
        for (std::size_t k = 0; k < m; ++k) {
          deemph_state_ += deemph_coef_ * (bi[k] - deemph_state_);
          bi[k] = deemph_state_;
        }
      }
      const float mf = static_cast<float>(m);
      noise_level_ += 0.3f * (std::sqrt(noise_sum / mf) - noise_level_);
      audio_level_ += 0.3f * (std::sqrt(audio_sum / mf) - audio_level_);
      break;
    }
    case Mode::AM:
    case Mode::DRM:
      // The envelope carries the carrier as DC: the SAM path's 20 Hz blocker takes it out.
      for (std::size_t k = 0; k < m; ++k) {
        const float a = std::sqrt(bi[k] * bi[k] + bq[k] * bq[k]);
        const float y = dc_coefficient * am_dc_out_ + a - am_dc_in_;
        am_dc_in_ = a;
        am_dc_out_ = y;
        bi[k] = y;
        bq[k] = 0.0f;
      }
      break;
    case Mode::SAM:
      for (std::size_t k = 0; k < m; ++k) {
        const float c = std::cos(sam_phase_);
        const float s = std::sin(sam_phase_);
        const float v = bi[k] * c + bq[k] * s;
        // Phase error against the carrier. The absolute value keeps it within a quarter turn, so a
        // carrier half a turn off also counts as locked, with the audio inverted.
        const float e = std::atan2(bq[k] * c - bi[k] * s, std::abs(v));
        // The integral part learns the carrier's offset; the next line adds the proportional part
        // and advances the phase by both.
        sam_freq_ = std::clamp(sam_freq_ + sam_beta * e, -sam_limit, sam_limit);
        sam_phase_ = wrap_pi(sam_phase_ + sam_alpha * e + sam_freq_);
        const float y = dc_coefficient * sam_dc_out_ + v - sam_dc_in_;
        sam_dc_in_ = v;
        sam_dc_out_ = y;
        bi[k] = y;
        bq[k] = 0.0f;
      }
      break;
    case Mode::SPEC:
      break;
    case Mode::TUNE:
      std::fill(bi, bi + m, 0.0f);
      std::fill(bq, bq + m, 0.0f);
      break;
    case Mode::LSB:
    case Mode::USB:
    case Mode::DIGL:
    case Mode::DIGU: {
      const bool lower = mode_ == Mode::LSB || mode_ == Mode::DIGL;
      hilbert_->process(std::span(bq, m));
      hilbert_->delay(std::span(bi, m));
      for (std::size_t k = 0; k < m; ++k) {
        bi[k] = lower ? bi[k] + bq[k] : bi[k] - bq[k];
        bq[k] = 0.0f;
      }
      break;
    }
    case Mode::DSB:
      std::fill(bq, bq + m, 0.0f);
      break;
  }
}

void LiteRx::squelch(std::size_t m) noexcept {
  if (!gate_.active()) return;
  float* bi = buf_i_.data();
  float sum = 0.0f;
  for (std::size_t k = 0; k < m; ++k) sum += bi[k] * bi[k];
  sq_rms_ += 0.3f * (std::sqrt(sum / static_cast<float>(m)) - sq_rms_);

  bool pass;
  if (gate_.fm_noise) {
    // A higher level demands less noise: 0.5 opens below a ratio of 0.54 and, once open, holds up
    // to 0.621, so the gate does not flutter at the threshold.
    const float t = 1.0f - 0.92f * gate_.level;
    pass = gate_.open ? ratio_ < 1.15f * t : ratio_ < t;
  } else {
    const float r = sq_rms_ <= 1e-30f ? -200.0f : 20.0f * std::log10(sq_rms_);
    // The level spans -100 to -20 dB: 0.5 opens above -60 dB and holds down to -63.
    const float t = 80.0f * gate_.level - 100.0f;
    pass = gate_.open ? r > t - 3.0f : r > t;
  }
  gate_.update(pass, m);
  const float target = gate_.open ? 1.0f : 0.0f;

  if (sq_gain_ != target) {
    for (std::size_t k = 0; k < m; ++k) {
      // Clamping to the target makes the ramp end on it exactly, which the equality test above
      // relies on.
      sq_gain_ = sq_gain_ < target ? std::min(sq_gain_ + rx_squelch_step, target) : std::max(sq_gain_ - rx_squelch_step, target);
      bi[k] *= sq_gain_;
    }
  } else if (!gate_.open && sq_gain_ == 0.0f) {
    std::fill(bi, bi + m, 0.0f);
  }
}

void LiteRx::agc(std::size_t m) noexcept {
  float* bi = buf_i_.data();
  if (agc_mode_ == AgcMode::Fixed) {
    for (std::size_t k = 0; k < m; ++k) bi[k] *= agc_fixed_gain_;
    return;
  }
  for (std::size_t k = 0; k < m; ++k) {
    const float x = bi[k];
    // The peak rises at once and falls by the decay factor. In silence the test below freezes gain
    // and hang, which also avoids a division by almost zero.
    agc_peak_ = std::max(agc_peak_ * agc_peak_decay_, std::abs(x));
    if (agc_peak_ > 1e-20f) {
      const float desired = std::min(agc_target_ / agc_peak_, agc_max_gain_);
      // Too much gain is lowered at the attack rate and restarts the hang; the gain may rise
      // again, at the release rate, only after the hang has counted down.
      if (agc_gain_ > desired) {
        agc_gain_ += (desired - agc_gain_) * agc_attack_;
        agc_hang_ = agc_hang_length_;
      } else if (agc_hang_ > 0) {
        --agc_hang_;
      } else {
        agc_gain_ += (desired - agc_gain_) * agc_release_;
      }
    }
    bi[k] = x * agc_gain_;
  }
}

}  // namespace corvat::dsp_lite
