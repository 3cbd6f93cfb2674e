#include "corvat/dsp-lite/rx_q15.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "corvat/dsp-lite/rx.hpp"
#include "corvat/radio-messages/passband.hpp"
#include "interpolate.hpp"
#include "sanitize.hpp"

namespace corvat::dsp_lite {
namespace {

constexpr float rx_q15_rate = 24000.0f;
constexpr std::int32_t rx_q15_squelch_step = 227;  // unity in 6 ms
constexpr std::int32_t dc_pole = 32440;     // 0.98999 in Q15
constexpr std::int32_t output_gain = 23170;  // cos(pi / 4)

// The band a chain starts with, before its first mode: USB's.
std::vector<std::int16_t> lite_rx_q15_start_band(std::size_t taps) {
  const auto [low, high] = radio_messages::default_filter_edges(Mode::USB);
  return fir::design_bandpass_q15(taps, static_cast<float>(low), static_cast<float>(high), rx_q15_rate);
}

std::int32_t rx_q15_abs32(std::int32_t v) { return v < 0 ? -v : v; }

// y = x - x' + y' x 0.99, the stored y' bounded to +-65535, the output to 16 bits.
// The feedback product is truncated toward zero: rounded to nearest, y' x 0.99 rounds
// back to y' for every |y'| below 50, and the blocker would hold such an offset for
// good (the AGC then lifts it to half scale and the squelch never closes).
std::int16_t dc_block(std::int32_t x, std::int32_t& last_in, std::int32_t& last_out) {
  // Fits 32 bits only because last_out is bounded: 65535 x 32440 = 2125955400, just under 2^31.
  const std::int32_t feedback = last_out * dc_pole;
  // A right shift of a negative number rounds down, so -1 would stay -1 for good; shifting the
  // magnitude turns it into 0.
  const std::int32_t decayed = feedback >= 0 ? feedback >> 15 : -((-feedback) >> 15);
  const std::int32_t y = x - last_in + decayed;
  last_in = x;
  last_out = std::clamp(y, -65535, 65535);
  return sat16(y);
}

}  // namespace

// Angle of (i, q), with 16384 for a quarter turn. A cubic in the ratio of the smaller to the
// larger magnitude covers the first octant; the comparison and the signs unfold it to the circle:
// (0, 5) goes from 0 to 16384, and (-5, 0) gives 0 ^ 32767 = 32767.
std::int16_t fm_angle_q15(std::int16_t i, std::int16_t q) noexcept {
  if (i == 0 && q == 0) return 0;
  const std::int32_t ai = rx_q15_abs32(i);
  const std::int32_t aq = rx_q15_abs32(q);
  const std::int32_t lo = std::min(ai, aq);
  const std::int32_t hi = std::max(ai, aq);
  // Equal magnitudes give 32768, one more than Q15 holds. hi is not 0 here, thanks to the early
  // return.
  const std::int32_t g = std::min<std::int32_t>(static_cast<std::int32_t>(std::int64_t{lo} * 32768 / hi), 32767);
  const std::int32_t t = static_cast<std::int32_t>((std::int64_t{g} * ((std::int64_t{g} * g + 16384) >> 15) + 16384) >> 15);
  auto n = static_cast<std::int16_t>(static_cast<std::uint16_t>((10430 * g - 1602 * t + 16384) >> 15));
  if (ai < aq) n = static_cast<std::int16_t>(16384 - n);
  if (i < 0) n = n < 0 ? std::int16_t{32767} : static_cast<std::int16_t>(n ^ 32767);
  if (q < 0) n = static_cast<std::int16_t>(-n);
  return n;
}

DemodQ15 DemodQ15::for_mode(Mode mode) {
  switch (mode) {
    case Mode::LSB:
    case Mode::DIGL:
    case Mode::USB:
    case Mode::DIGU:
      return DemodQ15(Sideband{HilbertQ15(to_q15(hilbert::design_taps(255))), {}, 0,
                               mode == Mode::LSB || mode == Mode::DIGL});
    case Mode::AM:
    case Mode::SAM:
    case Mode::DRM:
      return DemodQ15(Envelope{});
    case Mode::FM:
    case Mode::WFM:
      return DemodQ15(Fm{FirDecimatorQ15(fir::design_lowpass(63, 3600, rx_q15_rate), 1)});
    case Mode::DSB:
      return DemodQ15(InPhase{});
    case Mode::SPEC:
      return DemodQ15(Pass{});
    case Mode::TUNE:
      return DemodQ15(Silent{});
    case Mode::CWL:
    case Mode::CWU:
      break;
  }
  const std::uint32_t step = NcoQ15::step_for(600.0, rx_q15_rate);
  // The phase wraps at 2^32, so the two's complement of the step turns the oscillator backwards at
  // the same speed.
  return DemodQ15(Beat{NcoQ15{0, mode == Mode::CWL ? ~step + 1u : step}});
}

// Mean size of the second difference over mean size of the FM audio, both smoothed in process().
// Other demodulators give 0, and an audio average of 0 counts as 1 in the division.
float DemodQ15::noise_ratio() const noexcept {
  const Fm* fm = std::get_if<Fm>(&v_);
  if (!fm) return 0.0f;
  return static_cast<float>(fm->noise_average) / static_cast<float>(std::max<std::int64_t>(fm->audio_average, 1));
}

// Works in place and leaves the audio in bi; bq is zeroed except for Pass. m must not be 0, since
// the FM branch divides by it.
void DemodQ15::process(std::int16_t* bi, std::int16_t* bq, std::size_t m) noexcept {
  if (auto* s = std::get_if<Sideband>(&v_)) {
    s->hilbert.process(std::span<std::int16_t>(bq, m));
    for (std::size_t k = 0; k < m; ++k) {
      const std::int32_t h = bq[k];
      const std::int32_t d = std::exchange(s->delay[s->index], bi[k]);
      s->index = s->index + 1 == s->delay.size() ? 0 : s->index + 1;
      const std::int32_t r = s->lower ? d + h : d - h;
      bi[k] = static_cast<std::int16_t>(r > 32767 ? 32767 : r < -32767 ? -32768 : r);
      bq[k] = 0;
    }
  } else if (std::holds_alternative<Envelope>(v_)) {
    for (std::size_t k = 0; k < m; ++k) {
      const std::int32_t ai = rx_q15_abs32(bi[k]);
      const std::int32_t aq = rx_q15_abs32(bq[k]);
      // Stands in for the square root: 16000 and 12000 give 19000, where the exact length is
      // 20000. Two large parts would pass 32767, hence the limit.
      bi[k] = static_cast<std::int16_t>(std::min(std::max(ai, aq) + (std::min(ai, aq) >> 2), 32767));
      bq[k] = 0;
    }
  } else if (auto* f = std::get_if<Fm>(&v_)) {
    std::int64_t noise_sum = 0;
    std::int64_t audio_sum = 0;
    for (std::size_t k = 0; k < m; ++k) {
      const std::int16_t u = fm_angle_q15(bi[k], bq[k]);
      // The 16-bit wrap takes the short way round the circle: from 32000 to -32000 is -64000,
      // which wraps to 1536.
      const auto d = static_cast<std::int16_t>(static_cast<std::uint16_t>(u - f->last_angle));
      f->last_angle = u;
      // An offset of 5 kHz turns 13653 per sample, which becomes 32765, almost full scale; larger
      // steps saturate.
      const std::int32_t x = sat16((std::int32_t{d} * 9830) >> 12);  // 24000 / 10000 in Q12
      const std::int32_t y = dc_block(x, f->dc_in, f->dc_out);
      // The second difference grows with frequency, so hiss outweighs speech. It is taken ahead of
      // the low-pass, which would remove much of that hiss.
      noise_sum += rx_q15_abs32(y - 2 * f->y1 + f->y2);
      audio_sum += rx_q15_abs32(y);
      f->y2 = f->y1;
      f->y1 = y;
      bi[k] = static_cast<std::int16_t>(y);
      bq[k] = 0;
    }
    // A decimator by 1: one output per input, in place.
    f->lowpass.push(std::span<const std::int16_t>(bi, m), bi);
    const auto mm = static_cast<std::int64_t>(m);
    // Each call covers a quarter of the distance, so the speed depends on the block length. The
    // shift rounds down, so an average can rest up to 3 below the mean.
    f->noise_average += (noise_sum / mm - f->noise_average) >> 2;
    f->audio_average += (audio_sum / mm - f->audio_average) >> 2;
  } else if (std::holds_alternative<InPhase>(v_)) {
    std::fill(bq, bq + m, std::int16_t{0});
  } else if (std::holds_alternative<Silent>(v_)) {
    std::fill(bi, bi + m, std::int16_t{0});
    std::fill(bq, bq + m, std::int16_t{0});
  } else if (auto* b = std::get_if<Beat>(&v_)) {
    for (std::size_t k = 0; k < m; ++k) {
      const NcoQ15::SinCos sc = b->nco.next();
      bi[k] = round_q15(std::int64_t{bi[k]} * sc.cos - std::int64_t{bq[k]} * sc.sin);
      bq[k] = 0;
    }
  }
  // Pass (SPEC): I and Q unchanged.
}

LiteRxQ15::LiteRxQ15(std::uint64_t filter_taps)
    : taps_(usable_taps(filter_taps)),
      bp_i_(lite_rx_q15_start_band(taps_)),
      bp_q_(lite_rx_q15_start_band(taps_)),
      demod_(DemodQ15::for_mode(Mode::USB)),
      eq_(rx_q15_rate) {
  buf_i_.reserve(256);
  buf_q_.reserve(256);
  work_.reserve(256);
}

// Installs the mode's default band, so a band from set_filter() lasts only until the next call
// here. The flag makes process() seed the DC blocker from the new mode's first sample.
void LiteRxQ15::set_mode(Mode mode) {
  mode_ = mode;
  const auto [low, high] = radio_messages::default_filter_edges(mode);
  const auto a = static_cast<float>(low);
  const auto b = static_cast<float>(high);
  bp_i_.set_taps(fir::design_bandpass_q15(taps_, a, b, rx_q15_rate));
  bp_q_.set_taps(fir::design_bandpass_q15(taps_, a, b, rx_q15_rate));
  demod_ = DemodQ15::for_mode(mode);
  dc_in_ = dc_out_ = 0;
  fresh_demod_ = true;
  if (gate_.set_mode(mode)) open_squelch();
}

void LiteRxQ15::set_filter(float low_hz, float high_hz) {
  const float a = clean_hz(low_hz);
  const float b = clean_hz(high_hz);
  bp_i_.set_taps(fir::design_bandpass_q15(taps_, a, b, rx_q15_rate));
  bp_q_.set_taps(fir::design_bandpass_q15(taps_, a, b, rx_q15_rate));
}

void LiteRxQ15::open_squelch() noexcept {
  gate_.force_open();
  sq_gain_ = 32768;
}

void LiteRxQ15::set_squelch(bool enabled, float level) noexcept {
  const bool force_open = gate_.set(enabled, level);
  // Level 0.5 means -60 dB and is stored as 32, level 1 means -20 dB and is stored as 3276. The
  // level is read back from gate_, so gate_.set() comes first.
  sq_threshold_ = static_cast<std::int32_t>(std::pow(10.0, (80.0 * gate_.level - 100.0) / 20.0) * 32768.0);
  sq_fm_threshold_ = 2.4f - 1.95f * gate_.level;
  if (force_open) open_squelch();
}

// A smaller shift is a larger step per sample, so a faster AGC. Fixed keeps the shifts and the
// gain, but process() then skips agc() and applies neither.
void LiteRxQ15::set_agc_mode(AgcMode mode) noexcept {
  switch (mode) {
    case AgcMode::Fixed:
      agc_on_ = false;
      return;
    case AgcMode::Long:
    case AgcMode::Slow:
      agc_attack_shift_ = 8;
      agc_release_shift_ = 12;
      break;
    case AgcMode::Medium:
      agc_attack_shift_ = 6;
      agc_release_shift_ = 10;
      break;
    case AgcMode::Fast:
      agc_attack_shift_ = 4;
      agc_release_shift_ = 8;
      break;
  }
  agc_on_ = true;
}

// Picks one of the shift pairs of set_agc_mode(): 500 ms gives 6 and 10, as Medium does. It does
// not switch the AGC on, and not-a-number changes nothing.
void LiteRxQ15::set_agc_decay_ms(double ms) noexcept {
  if (std::isnan(ms)) return;
  const int b = ms < 200.0 ? 4 : ms < 1000.0 ? 6 : 8;
  agc_attack_shift_ = b;
  agc_release_shift_ = b + 4;
}

void LiteRxQ15::set_eq_enabled(bool on) noexcept {
  eq_.enabled = on;
  if (!on) eq_.clear_state();
}

double LiteRxQ15::level_db() const noexcept {
  const double p = static_cast<double>(power_) * std::pow(2.0, -30.0);
  return p > 1e-20 ? 10.0 * std::log10(p) : -200.0;
}

void LiteRxQ15::process(std::span<std::complex<float>> block) noexcept {
  in_i_.resize(block.size());
  in_q_.resize(block.size());
  const auto rotate = [&](std::size_t k, float fi, float fq, NcoQ15::SinCos sc) {
    const std::int32_t i = q15_from_float(fi);
    const std::int32_t q = q15_from_float(fq);
    in_i_[k] = round_q15(std::int64_t{i} * sc.cos - std::int64_t{q} * sc.sin);
    in_q_[k] = round_q15(std::int64_t{i} * sc.sin + std::int64_t{q} * sc.cos);
  };
  if (shift_.step == 0 && !blanker_.enabled()) {
    // No operation sets a frequency shift yet: with a zero step the rotation is the same
    // for every sample, so the common case runs without the oscillator, as two loops that
    // vectorise: the conversion, then the rotation in 32 bits (|i c - q s| + 0x4000 stays
    // below 2^31 for 16-bit samples and an oscillator within +-32767).
    const NcoQ15::SinCos sc = NcoQ15{shift_.phase, 0}.next();
    std::int16_t* in_i = in_i_.data();
    std::int16_t* in_q = in_q_.data();
    for (std::size_t k = 0; k < block.size(); ++k) {
      in_i[k] = q15_of_sample(block[k].real());
      in_q[k] = q15_of_sample(block[k].imag());
    }
    const auto c = static_cast<std::int16_t>(sc.cos);
    const auto sn = static_cast<std::int16_t>(sc.sin);
    for (std::size_t k = 0; k < block.size(); ++k) {
      const std::int32_t i = in_i[k];
      const std::int32_t q = in_q[k];
      in_i[k] = static_cast<std::int16_t>(std::clamp((i * c - q * sn + 0x4000) >> 15, -32768, 32767));
      // A rotation can lift one part beyond 16 bits: i = q = 30000 with both factors 23170 gives
      // 42426, held at 32767.
      in_q[k] = static_cast<std::int16_t>(std::clamp((i * sn + q * c + 0x4000) >> 15, -32768, 32767));
    }
  } else {
    for (std::size_t k = 0; k < block.size(); ++k) {
      float fi = clean_sample(block[k].real());
      float fq = clean_sample(block[k].imag());
      if (blanker_.enabled()) blanker_.process(fi, fq);
      rotate(k, fi, fq, shift_.next());
    }
  }
  buf_i_.resize(block.size() / 2 + 1);
  buf_q_.resize(buf_i_.size());
  const std::size_t m = std::min(dec_i_.push(in_i_, buf_i_.data()), dec_q_.push(in_q_, buf_q_.data()));
  // Too few samples for an output yet. The steps below divide by m and read the first sample, so
  // they must not run.
  if (m == 0) {
    std::fill(block.begin(), block.end(), std::complex<float>{});
    return;
  }

  bp_i_.process(std::span<std::int16_t>(buf_i_.data(), m));
  bp_q_.process(std::span<std::int16_t>(buf_q_.data(), m));
  std::int64_t sum = 0;
  for (std::size_t k = 0; k < m; ++k) {
    sum += std::int64_t{buf_i_[k]} * buf_i_[k] + std::int64_t{buf_q_[k]} * buf_q_[k];
  }
  power_ += ((sum / static_cast<std::int64_t>(m)) >> 2) - (power_ >> 2);

  demod_.process(buf_i_.data(), buf_q_.data(), m);
  // The DC blocker (it takes AM's carrier out) starts a new mode settled on its first
  // sample instead of stepping from zero.
  if (fresh_demod_) dc_in_ = buf_i_[0];
  fresh_demod_ = false;
  for (std::size_t k = 0; k < m; ++k) buf_i_[k] = dc_block(buf_i_[k], dc_in_, dc_out_);
  // squelch() reads ratio_, so it is refreshed first. The squelch runs ahead of the AGC, which
  // would pull noise and signal towards one level and leave the threshold little to tell apart.
  ratio_ = demod_.noise_ratio();
  squelch(m);
  if (agc_on_ && mode_ != Mode::SPEC) agc(m);

  std::span<std::int16_t> audio(buf_i_.data(), m);
  if (anf_.enabled() || eq_.enabled) {
    work_.resize(m);
    for (std::size_t k = 0; k < m; ++k) work_[k] = static_cast<float>(audio[k]) * (1.0f / 32768.0f);
    anf_.process(work_);
    eq_.process(work_);
    for (std::size_t k = 0; k < m; ++k) audio[k] = q15_from_float(work_[k]);
  }
  const float gain = static_cast<float>(output_gain) / 32768.0f;
  stretch_to_block(std::span<const std::int16_t>(audio), block, gain, gain,
                   [](std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); });
}

void LiteRxQ15::squelch(std::size_t m) noexcept {
  if (!gate_.active()) return;
  std::int16_t* bi = buf_i_.data();
  std::int64_t sum = 0;
  for (std::size_t k = 0; k < m; ++k) sum += rx_q15_abs32(bi[k]);
  const std::int64_t mean = sum / static_cast<std::int64_t>(m);
  sq_smoothed_ += (mean - sq_smoothed_) >> 2;

  bool pass;
  if (gate_.fm_noise) {
    // An open gate tolerates 1.15 times the limit, so a ratio near it does not chatter: a limit of
    // 1.425 opens below 1.425 and holds to about 1.64.
    pass = gate_.open ? ratio_ < 1.15f * sq_fm_threshold_ : ratio_ < sq_fm_threshold_;
  } else {
    // 181 / 256 is about 0.707, so an open gate passes down to 3 dB below its opening level: 3276
    // to open, 2316 to hold.
    pass = gate_.open ? ((std::int64_t{sq_threshold_} * 181) >> 8) < sq_smoothed_ : sq_threshold_ < sq_smoothed_;
  }
  gate_.update(pass, m);
  const std::int32_t target = gate_.open ? 32768 : 0;
  if (!gate_.open && sq_gain_ == 0) {
    std::fill(bi, bi + m, std::int16_t{0});
    return;
  }
  for (std::size_t k = 0; k < m; ++k) {
    // From 0, 144 steps reach 32688 and the 145th is cut to 32768. Neither line can pass the
    // target, so the second does not undo the first.
    if (sq_gain_ < target) sq_gain_ = std::min(sq_gain_ + rx_q15_squelch_step, target);
    if (sq_gain_ > target) sq_gain_ = std::max(sq_gain_ - rx_q15_squelch_step, target);
    bi[k] = sat16((std::int64_t{bi[k]} * sq_gain_) >> 15);
  }
}

// The gain is agc_gain_ / 32768 x 2^agc_exp_, a mantissa and an exponent, for a wide range in fine
// steps. Output above the target shrinks it, output below half the target raises it, and in
// between it holds.
void LiteRxQ15::agc(std::size_t m) noexcept {
  std::int16_t* bi = buf_i_.data();
  for (std::size_t k = 0; k < m; ++k) {
    const std::int64_t x = bi[k];
    const std::int64_t ax = x < 0 ? -x : x;
    // Samples of 0 and +-1 leave the gain alone, so it does not climb while the squelch is closed.
    if (ax > 1) {
      const std::int64_t c = ((agc_gain_ * ax + 16384) >> 15) << agc_exp_;
      if (c > agc_target_) {
        const std::int32_t down = agc_gain_ - std::max(agc_gain_ >> agc_attack_shift_, 1);
        const std::int32_t g = std::max(down, 1);
        // A small mantissa makes coarse steps, so it is doubled and the exponent lowered, which
        // keeps the gain: 999 with exponent 3 becomes 1998 with exponent 2.
        if (agc_exp_ > 0 && down <= 999) {
          agc_gain_ = 2 * g;
          --agc_exp_;
        } else {
          agc_gain_ = g;
        }
      } else if (c < agc_target_ / 2) {
        const std::int32_t up = std::max(agc_gain_ >> agc_release_shift_, 1);
        if (agc_gain_ + up < 32768) {
          agc_gain_ += up;
        } else if (agc_exp_ < 14 && agc_gain_ > 1) {
          // The mantissa is full: 32760 with exponent 2 becomes 16380 with exponent 3, the same
          // gain with room to grow again.
          agc_gain_ >>= 1;
          ++agc_exp_;
        }
      }
    }
    // The sample gets the gain it has just changed. One attack step is too small for a sudden
    // peak, so saturation takes the rest.
    bi[k] = sat16(((x * agc_gain_ + 16384) >> 15) * (std::int64_t{1} << agc_exp_));
  }
}

}  // namespace corvat::dsp_lite
