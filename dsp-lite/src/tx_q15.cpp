/*
 * Turns blocks of microphone samples into modulated I/Q in Q15 integer arithmetic. The process
 * call takes the real parts of a block, feeds the VOX and the microphone meter from them, then
 * passes them through equaliser, leveler, compressor and low-pass to the modulator of the current
 * mode. ALC, CESSB and the output meter follow, and the drive gain scales the I/Q that overwrites
 * the block. Gains, envelopes and filter histories carry over from block to block, and the setters
 * change that same state without a lock, so a setter and process must not run at the same time.
 */
#include "corvat/dsp-lite/tx_q15.hpp"

#include <algorithm>
#include <cmath>

#include "corvat/dsp-lite/rx.hpp"
#include "final_stages.hpp"
#include "sanitize.hpp"

namespace corvat::dsp_lite {
namespace {

constexpr float tx_q15_rate = 48000.0f;
constexpr std::array<float, 3> eq_centres{300.0f, 1500.0f, 2800.0f};
// Time constants as Q15 coefficients at 48000 Hz.
constexpr std::int32_t c_100ms = 6, c_50ms = 13, c_5ms = 136, c_2ms = 339;
constexpr std::int32_t tx_q15_meter_c = 6;
// A leveler step is this many 32768ths of the distance to the wanted gain per sample: 1 gives a
// time constant of about 0.68 s (32768 / 48000), 2 about 0.34 s.
constexpr std::int32_t lev_gain_down = 1, lev_gain_up = 2, tx_q15_lev_gate = 9;
constexpr std::int32_t tx_q15_comp_threshold = 10362;  // -10 dB
constexpr std::int32_t comp_slope = 16384;      // ratio 2
// About 1.52, more than Q15 can hold. It makes up the compressor's loss at the top: the wanted
// level for a peak of 32767 is 21565, and 21565 x 49790 / 32768 is 32767 again.
constexpr std::int32_t tx_q15_comp_makeup = 49790;     // 32768ths

// -32768 gives 32768, one more than Q15 holds, so callers cap the result at 32767 or halve the
// value first.
std::int32_t tx_q15_abs32(std::int32_t v) { return v < 0 ? -v : v; }

// v x s / 32768 for a large v: its high part (v >> 15) times s, plus its low 15 bits
// times s, rounded.
std::int64_t scale_32768ths(std::int64_t v, std::int64_t s) { return (v >> 15) * s + (((v & 0x7FFF) * s + 16384) >> 15); }

// One step of a Q15 envelope follower: env += round(c x (target - env)). A rounded step
// of a small difference is 0, so the follower would stop 16384 / c short of its target
// (1260, -28 dB, for the 50 ms release) - above the VOX threshold, which would then
// hold the transmitter keyed for good. It always moves at least one unit instead.
std::int32_t follow(std::int32_t env, std::int32_t target, std::int32_t c) {
  const std::int32_t diff = target - env;
  std::int32_t step = static_cast<std::int32_t>((std::int64_t{c} * diff + 16384) >> 15);
  // With c = 13 and diff = -100 the rounded step is (-1300 + 16384) >> 15 = 0, so -1 is taken. One
  // unit cannot overshoot a target that differs.
  if (step == 0 && diff != 0) step = diff > 0 ? 1 : -1;
  return env + step;
}

// For a within 0 .. 32767 the average and the peak stay there too, so every step fits 32
// bits (average x 32761 + 6 a + 16384 < 2^30) and the rounded average needs no saturation.
void tx_q15_meter(std::int32_t a, std::int32_t& average, std::int32_t& peak) {
  average = (average * (32767 - tx_q15_meter_c) + tx_q15_meter_c * a + 16384) >> 15;
  // A louder value sets the peak at once; otherwise the peak shrinks by 32761 / 32768 per sample.
  peak = std::max(a, (peak * (32767 - tx_q15_meter_c) + 16384) >> 15);
}

// Amplitude decibels to 32768ths: -10 dB gives 10362 and 0 dB gives 32768, just above the Q15
// maximum. The cap keeps the cast defined, as 120 dB would be about 3.3e10.
std::int32_t q15_of_db(float db, float fallback, float limit) {
  const double v = std::pow(10.0, finite_or(db, fallback, limit) / 20.0) * 32768.0;
  return static_cast<std::int32_t>(std::min(v, 2147483647.0));
}

bool tx_q15_sideband(Mode mode) { return mode == Mode::LSB || mode == Mode::USB || mode == Mode::DIGL || mode == Mode::DIGU; }

// max + min / 4 of the halves' magnitudes, doubled: the CESSB envelope estimate.
std::int32_t half_magnitude2(std::int32_t i, std::int32_t q) {
  const std::int32_t hi = tx_q15_abs32(i / 2);
  const std::int32_t hq = tx_q15_abs32(q / 2);
  return 2 * (std::max(hi, hq) + std::min(hi, hq) / 4);
}
// Compares the exact squared magnitude of the halves with 16383 squared (0xFFF8001). So i = 32767,
// q = 0 sits on the limit and is not above it. A true result also means the estimate above is not
// 0 and can be divided by.
bool above_full_scale(std::int32_t i, std::int32_t q) {
  const std::int64_t hi = i / 2;
  const std::int64_t hq = q / 2;
  return hi * hi + hq * hq > 0xFFF8001;
}

}  // namespace

// The envelope change per sample that covers 0 .. 32767 in the rise time: 5 ms is 240 samples,
// 32767 / 240 = 136.5, cut to 136. The lower bound of 1 keeps a very long ramp moving; the upper
// one keys fully in a single sample.
std::int32_t ModQ15::ramp_step(float rise_time_s) noexcept {
  const double step = std::trunc(32767.0 / (static_cast<double>(rise_time_s) * 48000.0));
  return static_cast<std::int32_t>(std::clamp(step, 1.0, 32767.0));
}

// Builds a modulator with fresh state: a zeroed delay line, a CW envelope at 0. Carrier modes
// differ only in the level added to the audio, 0 for a suppressed carrier and half scale for AM,
// SAM and DRM. FM and WFM leave the switch for the return below it.
ModQ15 ModQ15::for_mode(Mode mode, float rise_time_s) {
  switch (mode) {
    case Mode::LSB:
    case Mode::DIGL:
    case Mode::USB:
    case Mode::DIGU:
      return ModQ15(Sideband{HilbertQ15(to_q15(hilbert::design_taps(255))), {}, 0, mode == Mode::LSB || mode == Mode::DIGL});
    case Mode::DSB:
    case Mode::SPEC:
      return ModQ15(Carrier{0});
    case Mode::AM:
    case Mode::SAM:
    case Mode::DRM:
      return ModQ15(Carrier{16383});
    case Mode::TUNE:
      return ModQ15(Tune{});
    case Mode::CWL:
    case Mode::CWU:
      return ModQ15(Keyed{0, ramp_step(rise_time_s)});
    case Mode::FM:
    case Mode::WFM:
      break;
  }
  return ModQ15(Fm{});
}

// Affects a CW modulator alone, and keeps its envelope where it is. In other modes the time
// reaches the next CW modulator through for_mode.
void ModQ15::set_rise_time(float rise_time_s) noexcept {
  if (auto* k = std::get_if<Keyed>(&v_)) k->step = ramp_step(rise_time_s);
}

// Writes x.size() samples to i and to q, which must not overlap x: the sideband path fills q
// before it has finished reading x. The key matters only to the CW envelope; the tune and CW paths
// ignore the audio.
void ModQ15::modulate(std::span<const std::int16_t> x, bool key, std::int16_t* i, std::int16_t* q) noexcept {
  const std::size_t n = x.size();
  if (auto* s = std::get_if<Sideband>(&v_)) {
    std::copy(x.begin(), x.end(), q);
    s->hilbert.process(std::span<std::int16_t>(q, n));
    for (std::size_t k = 0; k < n; ++k) {
      i[k] = std::exchange(s->delay[s->index], x[k]);
      s->index = s->index + 1 == s->delay.size() ? 0 : s->index + 1;
      const std::int16_t h = q[k];
      // Negating Q selects the lower sideband. -32768 has no positive counterpart in 16 bits, so
      // it becomes 32767.
      if (s->lower) q[k] = h == -32768 ? std::int16_t{32767} : static_cast<std::int16_t>(-h);
    }
  } else if (auto* c = std::get_if<Carrier>(&v_)) {
    for (std::size_t k = 0; k < n; ++k) i[k] = sat16(std::int32_t{x[k]} + c->level);
    std::fill(q, q + n, std::int16_t{0});
  } else if (std::holds_alternative<Tune>(v_)) {
    std::fill(i, i + n, std::int16_t{32767});
    std::fill(q, q + n, std::int16_t{0});
  } else if (auto* kd = std::get_if<Keyed>(&v_)) {
    for (std::size_t k = 0; k < n; ++k) {
      // A key change in mid-ramp turns the envelope round from its present value, without a jump.
      // The key is one value for the whole call, so it changes at block boundaries.
      kd->envelope = key ? std::min(kd->envelope + kd->step, 32767) : std::max(kd->envelope - kd->step, 0);
      i[k] = static_cast<std::int16_t>(kd->envelope);
    }
    std::fill(q, q + n, std::int16_t{0});
  } else if (auto* f = std::get_if<Fm>(&v_)) {
    for (std::size_t k = 0; k < n; ++k) {
      // The phase is the running sum of the samples, which makes the frequency follow the audio.
      // Unsigned arithmetic lets it wrap, and a negative sample turns it backwards.
      f->phase += static_cast<std::uint32_t>(f->step * std::int32_t{x[k]});
      // Serves only to look up sine and cosine at this phase; the running phase stays in f.
      NcoQ15 at{f->phase, 0};
      const NcoQ15::SinCos sc = at.next();
      i[k] = static_cast<std::int16_t>(sc.cos);
      q[k] = static_cast<std::int16_t>(sc.sin);
    }
  }
}

// Members initialise in the order of their declaration, so taps_ must be declared before lowpass_
// and rise_time_s_ before mod_. The buffers reserve 256 samples so that blocks up to that size
// allocate nothing in process.
LiteTxQ15::LiteTxQ15(std::uint64_t filter_taps)
    : taps_(usable_taps(filter_taps)),
      cessb_i1_(fir::design_tx_bandpass_q15(100, 2900, tx_q15_rate)),
      cessb_q1_(fir::design_tx_bandpass_q15(100, 2900, tx_q15_rate)),
      cessb_i2_(fir::design_tx_bandpass_q15(100, 2900, tx_q15_rate)),
      cessb_q2_(fir::design_tx_bandpass_q15(100, 2900, tx_q15_rate)),
      lowpass_(fir::design_lowpass_q15(taps_, tx_cutoff(Mode::USB), tx_q15_rate)),  // USB until the first mode
      mod_(ModQ15::for_mode(Mode::USB, rise_time_s_)) {
  set_eq_gains(0, 0, 0);
  work_.reserve(256);
  mod_i_.reserve(256);
  mod_q_.reserve(256);
  mic_power_.reserve(256);
}

// Replaces the low-pass with the mode's own cutoff, so a set_filter meant to last has to come
// after it. The CESSB band-passes are left as they were.
void LiteTxQ15::set_mode(Mode mode) {
  mode_ = mode;
  mod_ = ModQ15::for_mode(mode, rise_time_s_);
  lowpass_ = FirFilterQ15(fir::design_lowpass_q15(taps_, tx_cutoff(mode), tx_q15_rate));
}

void LiteTxQ15::set_filter(float low_hz, float high_hz) {
  const float low = clean_hz(low_hz);
  const float high = clean_hz(high_hz);
  // The low-pass works on audio before modulation, where only the distance from the carrier
  // counts: -2900 .. -100 gives a cutoff of 2900.
  lowpass_ = FirFilterQ15(fir::design_lowpass_q15(taps_, std::max(std::abs(low), std::abs(high)), tx_q15_rate));
  // New filters start without history, so the CESSB filters are rebuilt only when an edge has
  // really changed.
  if (low != cessb_low_ || high != cessb_high_) {
    for (FirFilterQ15* f : {&cessb_i1_, &cessb_q1_, &cessb_i2_, &cessb_q2_}) {
      *f = FirFilterQ15(fir::design_tx_bandpass_q15(low, high, tx_q15_rate));
    }
    cessb_low_ = low;
    cessb_high_ = high;
  }
}

void LiteTxQ15::set_cw_rise_time_ms(float ms) noexcept {
  if (std::isnan(ms)) return;
  rise_time_s_ = std::clamp(ms, 1.0f, 15.0f) / 1000.0f;
  mod_.set_rise_time(rise_time_s_);
}

void LiteTxQ15::set_drive(float drive) noexcept {
  // A drive of 128 gives 16448; 255 is held to 0.999, which gives 32735.
  const float g = std::isnan(drive) ? 0.0f : std::clamp(drive / 255.0f, 0.0f, 0.999f);
  out_gain_ = static_cast<std::int32_t>(g * 32768.0f);
}

void LiteTxQ15::set_leveler(bool enabled, float target_db, float max_db) noexcept {
  lev_on_ = enabled;
  if (enabled) {
    // The cap matters at 0 dB and above, where the conversion gives 32768 or more. The maximum
    // gain has no such cap: 60 dB is 32768000, which is why it is applied with scale_32768ths.
    lev_target_ = std::min(q15_of_db(target_db, -18.0f, 60.0f), 32767);
    lev_max_gain_ = q15_of_db(std::clamp(finite_or(max_db, 12.0f, 60.0f), 0.0f, 60.0f), 0.0f, 60.0f);
  } else {
    // Unity gain and an empty envelope, so that switching on again does not start from an old
    // gain. Target and maximum are taken over only when enabled is true.
    lev_gain_ = 32767;
    lev_env_ = 0;
  }
}

void LiteTxQ15::set_compressor_enabled(bool on) noexcept {
  comp_on_ = on;
  if (!on) comp_gain_ = 32767;
}

void LiteTxQ15::set_eq_enabled(bool on) noexcept { eq_on_ = on; }

void LiteTxQ15::set_eq_gains(float low_db, float mid_db, float high_db) noexcept {
  const float db[3] = {low_db, mid_db, high_db};
  // Q13 has 8192 for 1.0 and reaches almost +-4; a peaking filter at a low frequency has
  // coefficients near -2, which Q15 could not hold.
  const auto q13 = [](float v) { return static_cast<std::int32_t>(sat16(static_cast<std::int64_t>(std::trunc(v * 8192.0f)))); };
  for (std::size_t k = 0; k < 3; ++k) {
    const BiquadCoefficients c = peaking(eq_centres[k], tx_q15_rate, db[k]);
    eq_[k] = EqSection{q13(c.b0), q13(c.b1), q13(c.b2), q13(c.a1), q13(c.a2)};
  }
}

void LiteTxQ15::set_vox_enabled(bool on) noexcept {
  vox_on_ = on;
  if (!on) {
    vox_.clear();
    vox_env_ = 0;
  }
}

void LiteTxQ15::set_vox_threshold_db(float db) noexcept { vox_threshold_ = q15_of_db(db, -30.0f, 120.0f); }

void LiteTxQ15::set_vox_hang_ms(float ms) noexcept {
  if (std::isnan(ms)) return;
  // Counted in samples, as the VOX is updated once per sample: 500 ms is 24000.
  vox_.hang_length = static_cast<std::uint32_t>(std::clamp(ms, 0.0f, 60000.0f) / 1000.0f * tx_q15_rate);
}

void LiteTxQ15::set_alc_enabled(bool on) noexcept {
  alc_on_ = on;
  if (!on) alc_gain_ = 32767;
}

void LiteTxQ15::process(std::span<std::complex<float>> block) noexcept {
  const std::size_t n = block.size();
  work_.resize(n);
  // Each stage over the whole block before the next (they keep separate state): the
  // loops that vectorise run alone, and the recurrences (meters, ALC) run side by side in
  // one loop, each waiting only on its own last step.
  mic_power_.resize(n);
  std::int16_t* w = work_.data();
  std::int16_t* mic = mic_power_.data();
  for (std::size_t k = 0; k < n; ++k) {
    w[k] = q15_of_sample(block[k].real());
    const std::int32_t x2 = std::int32_t{w[k]} * w[k];  // at most 2^30
    // Only -32768 squared, 2^30, would round to 32768 and wrap in 16 bits. The power is taken here
    // so that the meter shows the input before any processing.
    mic[k] = static_cast<std::int16_t>(x2 > 0x3FFFBFFF ? 32767 : (x2 + 16384) >> 15);
  }
  if (vox_on_) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::int32_t a = std::min(tx_q15_abs32(w[k]), 32767);
      vox_env_ = follow(vox_env_, a, vox_env_ < a ? c_5ms : c_50ms);
      vox_.update(vox_threshold_ < std::max(vox_env_ - vox_offset_, 0));
    }
  }
  if (eq_on_) {
    for (EqSection& s : eq_) {
      for (std::int16_t& v : work_) {
        const std::int64_t acc = std::int64_t{s.b0} * v + std::int64_t{s.b1} * s.x1 + std::int64_t{s.b2} * s.x2 -
                                 std::int64_t{s.a1} * s.y1 - std::int64_t{s.a2} * s.y2;
        // Saturated before it is stored, so the feedback terms use the value that was really put
        // out. Adding 4096 rounds the Q13 shift.
        const std::int16_t y = sat16((acc + 4096) >> 13);
        s.x2 = s.x1;
        s.x1 = v;
        s.y2 = s.y1;
        s.y1 = y;
        v = y;
      }
    }
  }

  if (lev_on_ || comp_on_) level_and_compress();
  lowpass_.process(std::span<std::int16_t>(work_));
  mod_i_.resize(block.size());
  mod_q_.resize(block.size());
  mod_.modulate(work_, key_, mod_i_.data(), mod_q_.data());

  std::int16_t* bi = mod_i_.data();
  std::int16_t* bq = mod_q_.data();
  const auto alc_step = [&](std::size_t k) {
    const std::int32_t ai = tx_q15_abs32(bi[k]), aq = tx_q15_abs32(bq[k]);
    const std::int32_t m = std::min(std::max(ai, aq) + (std::min(ai, aq) >> 2), 32767);
    // A peak that would pass alc_max_ cuts the gain at once to the value that just meets it;
    // otherwise the gain creeps back towards unity. Testing m > 0 keeps zero out of the division.
    if (m > 0 && alc_max_ < ((std::int64_t{m} * alc_gain_ + 16384) >> 15)) {
      alc_gain_ = static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{alc_max_} * 32768 / m, 32767));
    } else {
      alc_gain_ += static_cast<std::int32_t>((std::int64_t{32767 - alc_gain_} * c_100ms + 16384) >> 15);
    }
    // Within +-32767 for a gain within 0 .. 32767.
    const auto apply = [&](std::int32_t v) {
      const std::int64_t p = std::int64_t{v} * alc_gain_;
      return static_cast<std::int16_t>(p >= 0x3FFF4000 ? 32767 : (p + 16384) >> 15);
    };
    bi[k] = apply(bi[k]);
    bq[k] = apply(bq[k]);
  };
  const auto meters = [&](std::size_t k) {
    tx_q15_meter(mic[k], mic_avg_, mic_peak_);
    // Each rounded square is at most 32768.
    const std::int32_t i2 = std::int32_t{bi[k]} * bi[k], q2 = std::int32_t{bq[k]} * bq[k];
    // Each square is rounded to Q15 before adding, because two raw squares of 2^30 would overflow
    // 32 bits. The cap keeps the sum in the range tx_q15_meter needs.
    tx_q15_meter(std::min(((i2 + 16384) >> 15) + ((q2 + 16384) >> 15), 32767), tx_avg_, tx_peak_);
  };
  const bool alc = alc_on_ && !radio_messages::is_cw(mode_);
  const auto cessb_step = [&](std::size_t k) {
    std::int32_t i = bi[k], q = bq[k];
    if (above_full_scale(i, q)) {
      const std::int32_t m2 = half_magnitude2(i, q);
      i = static_cast<std::int32_t>(std::int64_t{i} * 32767 / m2);
      q = static_cast<std::int32_t>(std::int64_t{q} * 32767 / m2);
    }
    i = cessb_i1_.process(static_cast<std::int16_t>(i));
    q = cessb_q1_.process(static_cast<std::int16_t>(q));
    if (above_full_scale(i, q)) {
      const std::int64_t over = half_magnitude2(i, q) - 32767;
      const std::int64_t o = (over * 2 * cessb_factor_ + 16384) >> 15;
      i = static_cast<std::int32_t>(std::int64_t{i} * 32768 / (32767 + o));
      q = static_cast<std::int32_t>(std::int64_t{q} * 32768 / (32767 + o));
    }
    bi[k] = cessb_i2_.process(sat16(i));
    bq[k] = cessb_q2_.process(sat16(q));
  };
  run_final_stages(n, alc, cessb_on_ && tx_q15_sideband(mode_), alc_step, cessb_step, meters);
  // The drive as a Q15 gain of 0 .. 32767: every product fits 32 bits.
  const std::int32_t g = out_gain_;
  const auto drive = [g](std::int32_t v) {
    // For g = 16448, a sample of 10000 becomes 5020, or 0.153 as a float.
    const std::int32_t prod = g * v;
    return static_cast<float>(prod > 0x3FFF3FFF ? 32767 : (prod + 16384) >> 15) * (1.0f / 32768.0f);
  };
  // 32767 stands for unity and skips the product, which would turn 32767 into 32766.
  if (g != 32767) {
    for (std::size_t k = 0; k < n; ++k) block[k] = {drive(bi[k]), drive(bq[k])};
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      block[k] = {static_cast<float>(bi[k]) * (1.0f / 32768.0f), static_cast<float>(bq[k]) * (1.0f / 32768.0f)};
    }
  }
}

void LiteTxQ15::level_and_compress() noexcept {
  for (std::int16_t& sample : work_) {
    std::int32_t x = sample;
    if (lev_on_) {
      const std::int32_t m = std::min(tx_q15_abs32(x), 32767);
      lev_env_ = follow(lev_env_, m, m > lev_env_ ? c_5ms : c_50ms);
      // At or below the gate the gain is held, so that pauses do not raise the background noise.
      if (lev_env_ > 0 && tx_q15_lev_gate < lev_env_) {
        // With a target of 4125 (-18 dB) and an envelope of 2000 the wanted gain is 67584, about
        // 2.06. From 32767 the first step up is then 2 units.
        const std::int64_t desired = std::min<std::int64_t>(std::int64_t{lev_target_} * 32768 / lev_env_, lev_max_gain_);
        const std::int32_t c2 = desired < lev_gain_ ? lev_gain_down : lev_gain_up;
        const std::int64_t g = lev_gain_ + scale_32768ths(desired - lev_gain_, c2);
        lev_gain_ = static_cast<std::int32_t>(std::clamp<std::int64_t>(g, 1, lev_max_gain_));
      }
      x = sat16(scale_32768ths(lev_gain_, x));
    }
    if (comp_on_) {
      const std::int32_t m = std::min(tx_q15_abs32(x), 32767);
      std::int32_t d = 32767;
      if (m > tx_q15_comp_threshold) {
        // Half of what exceeds the threshold is kept: 20000 should become 10362 + 4819 = 15181, a
        // gain of 24872 (about -2.4 dB).
        const std::int32_t wanted = sat16(tx_q15_comp_threshold + ((std::int64_t{comp_slope} * (m - tx_q15_comp_threshold) + 16384) >> 15));
        d = sat16(std::int64_t{wanted} * 32768 / m);
      }
      const std::int32_t c = d < comp_gain_ ? c_2ms : c_50ms;
      comp_gain_ = std::clamp(comp_gain_ + static_cast<std::int32_t>(((std::int64_t{d} - comp_gain_) * c + 16384) >> 15), 1, 32767);
      const std::int64_t y = (std::int64_t{x} * comp_gain_ * 2 + 32768) >> 16;
      // The make-up applies below the threshold too, so 10000 at unity gain leaves as about 15195.
      x = sat16(scale_32768ths(tx_q15_comp_makeup, y));
    }
    sample = static_cast<std::int16_t>(x);
  }
}

}  // namespace corvat::dsp_lite
