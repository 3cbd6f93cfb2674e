/*
 * Turns microphone audio into transmit IQ samples, in place, through one of four chains held in a
 * variant: the full DSP chain, the float and fixed-point lite chains, or the minimal sideband
 * generator. A profile picks the chain once, at construction; after that each setter visits the
 * variant and hands its value to the chain in use. In the full chain the setters look up a stage
 * by its type and skip it when the chain has none. `apply_tx_state` pushes a whole radio state
 * through these same setters. For CW, the two lite records keep their own key flag and a count of
 * frames still sounding, which `set_cw_key`, `set_mode` and `process` must keep in step.
 */
#include <algorithm>
#include <atomic>
#include <cmath>

#include "backend/backend_common.hpp"
#include "corvat/dsp/rx_front.hpp"
#include "corvat/dsp/stft_compressor.hpp"
#include "corvat/dsp/tx_envelope.hpp"
#include "corvat/dsp/tx_level.hpp"
#include "corvat/radio/backend.hpp"
#include "common/mode_rules.hpp"

namespace corvat::radio {

using detail::backend_log_target;
using detail::lite_sample;
using detail::lite_unsupported;
using detail::Overloaded;

namespace {

// The lite chains take their drive as 0..255, as the radio's state carries it.
constexpr double drive_scale = 255.0;
// Turns the key's falling edge from milliseconds into a count of frames in `set_cw_key`.
constexpr double tx_lite_rate = 48000.0;
// These bounds apply to the record's own `rise_ms`, from which the tail length is worked out; the
// chain itself is handed the unbounded value.
constexpr double min_rise_ms = 1.0;
constexpr double max_rise_ms = 15.0;

// One flag for the whole process, so a second backend does not repeat the warning. The atomic
// exchange lets a single caller see false, even when two threads arrive together.
std::atomic<bool> spectral_warned{false};

void warn_spectral_once() {
  if (!spectral_warned.exchange(true)) {
    CORVAT_WARN(backend_log_target,
                "Lite DSP backend: spectral compressor is not available; falling back to the time-domain compressor.");
  }
}

// The lite chains bound their envelope only while their ALC is on, and the minimal
// sideband generator not at all: full-scale speech leaves it up to 20 % over. Beyond full
// scale the radio's converter clips each component and splatters; scaling the envelope
// back keeps the phase.
IqSample bounded(std::complex<float> x) noexcept {
  // The power is taken over both components, so a sample can be scaled although neither part is
  // over full scale: (0.9, 0.9) has p = 1.62 and m = 1.273, and leaves as (0.707, 0.707).
  const double i = x.real();
  const double q = x.imag();
  const double p = i * i + q * q;
  if (!(p > 1.0)) return {i, q};
  const double m = std::sqrt(p);
  return {i / m, q / m};
}

using detail::is_cw;

// Null when the chain holds no stage of this type, so callers test the pointer. It is looked up
// for each call and not kept, because a mode change may alter the chain.
template <class T>
T* tx_stage(dsp::TxDsp& tx) {
  return dsp::find_stage<T>(tx.chain());
}
template <class T>
const T* tx_stage(const dsp::TxDsp& tx) {
  return dsp::find_stage<T>(tx.chain());
}

// The level is a power, hence 10 and not 20 times the logarithm: 0.01 gives -20 dB. At or below
// the floor the answer is a flat -200 dB, which also keeps zero away from the logarithm.
double power_db(double level, double floor) { return level > floor ? 10.0 * std::log10(level) : -200.0; }

// The fixed-point meters count in 32767ths of full-scale power.
template <class Chain>
double lite_level_db(const Chain&, double level) {
  // Chosen at compile time from the chain's type. A fixed-point reading of 327.67 becomes 0.01 of
  // full-scale power, so -20 dB. With the float floor of 1e-20 the curve meets -200 dB exactly;
  // the fixed-point one drops to it from -100 dB.
  if constexpr (std::is_same_v<Chain, dsp_lite::LiteTxQ15>) return power_db(level / 32767.0, 1e-10);
  return power_db(level, 1e-20);
}

}  // namespace

// With `with_usdx` false the minimal generator is passed over in silence, and `on_lite` is not
// even instantiated for its chain. A setter can therefore call methods that this chain does not
// have; one that passes true must compile for all three lite chains.
template <bool with_usdx, class OnFull, class OnLite>
void TxBackend::dispatch(OnFull&& on_full, OnLite&& on_lite) {
  std::visit(Overloaded{
                 [&](dsp::TxDsp& tx) { on_full(tx); },
                 [&](Usdx& r) {
                   if constexpr (with_usdx) on_lite(r.chain);
                 },
                 [&](auto& r) { on_lite(r.chain); },
             },
             backend_);
}

TxBackend::TxBackend(const DspProfile& profile, Mode mode, std::size_t block_size)
    : backend_(build(profile, mode, block_size)) {}

TxBackend::Variant TxBackend::build(const DspProfile& profile, Mode mode, std::size_t block_size) {
  // Common finish for the lite records: the mode is set before the first block, and the buffer
  // gets room for one block. The record is moved into the variant, and the reserved memory goes
  // with it.
  const auto lite = [&]<class Record>(Record record) -> Variant {
    record.chain.set_mode(mode);
    record.buffer.reserve(block_size);
    return record;
  };
  return std::visit(Overloaded{
                        [&](const radio_messages::dsp_profile::Full&) -> Variant {
                          // The full chain is constructed directly inside the variant and keeps
                          // the block size itself; `set_mode` asks it for that size later.
                          return Variant(std::in_place_type<dsp::TxDsp>, mode, block_size);
                        },
                        [&](const radio_messages::dsp_profile::LiteF32& p) {
                          return lite(LiteF32{dsp_lite::LiteTx(p.filter_taps), {}, mode});
                        },
                        [&](const radio_messages::dsp_profile::LiteQ15& p) {
                          return lite(LiteQ15{dsp_lite::LiteTxQ15(p.filter_taps), {}, mode});
                        },
                        [&](const radio_messages::dsp_profile::LiteUsdx&) { return lite(Usdx{}); },
                    },
                    static_cast<const DspProfile::variant&>(profile));
}

// The output has as many samples as the input, so the block is overwritten in place. The full
// chain works on the block directly; the lite ones go through a float buffer and `bounded`.
void TxBackend::process(std::span<IqSample> block) {
  const auto run = [&](auto& chain, std::vector<std::complex<float>>& buffer) {
    // Up to the block size given at construction this stays within the reserved memory; a longer
    // block makes the buffer grow.
    buffer.resize(block.size());
    // The audio is in the real part; whatever the imaginary part held is dropped.
    for (std::size_t k = 0; k < block.size(); ++k) buffer[k] = {lite_sample(block[k].real()), 0.0f};
    chain.process(buffer);
    for (std::size_t k = 0; k < block.size(); ++k) block[k] = bounded(buffer[k]);
  };
  std::visit(Overloaded{
                 [&](dsp::TxDsp& tx) { tx.process(block); },
                 [&](Usdx& r) { run(r.chain, r.buffer); },
                 [&](auto& r) {
                   run(r.chain, r.buffer);
                   // The count is unsigned, so it is lowered by no more than what is left. A tail
                   // of 241 frames with blocks of 192 goes 241, 49, 0.
                   r.tail_left -= std::min(r.tail_left, block.size());
                 },
             },
             backend_);
}

void TxBackend::set_mode(Mode mode) {
  std::visit(Overloaded{
                 [&](dsp::TxDsp& tx) { tx.set_mode(mode, tx.block_size()); },
                 [&](Usdx& r) { r.chain.set_mode(mode); },
                 [&](LiteQ15& r) {
                   // The fixed-point key lives in the CW modulator, which a mode change
                   // rebuilds: the key is released with it.
                   r.chain.set_mode(mode);
                   // Must follow the chain's mode change, so that the release reaches the
                   // modulator now in use.
                   r.chain.set_key(false);
                   // The record has to agree with the chain: outside CW, `set_cw_key` returns
                   // early for this chain, so a flag left true here could not be cleared by a
                   // key-up and `cw_keying_active` would go on answering true.
                   r.key = false;
                   r.mode = mode;
                   r.tail_left = 0;
                 },
                 [&](LiteF32& r) {
                   r.chain.set_mode(mode);
                   // Unlike the fixed-point case, the key flag is left as it was: a key held
                   // through the change still counts as down. Only the tail of an earlier release
                   // is dropped.
                   r.mode = mode;
                   r.tail_left = 0;
                 },
             },
             backend_);
}

void TxBackend::set_cw_pitch(double hz) {
  dispatch<true>(
      [&](dsp::TxDsp& tx) {
        if (!std::isfinite(hz)) return;
        // The chain's own field is written even when no modulator stage is present to take the
        // pitch.
        tx.cw_pitch_hz = hz;
        if (auto* m = tx_stage<dsp::Modulator>(tx)) m->set_cw_pitch_hz(hz);
      },
      [](auto&) { lite_unsupported("CW pitch"); });
}

void TxBackend::set_drive(double drive) {
  // Callers give the drive as 0..1 for every chain. The full chain takes that as its gain, the
  // lite ones get it scaled, so 0.5 becomes 127.5.
  dispatch<true>([&](dsp::TxDsp& tx) { tx.set_output_gain(std::clamp(drive, 0.0, 1.0)); },
                 [&](auto& chain) { chain.set_drive(static_cast<float>(std::clamp(drive, 0.0, 1.0) * drive_scale)); });
}

void TxBackend::set_leveler(bool enabled, double target_db, double max_gain_db) {
  dispatch(
      [&](dsp::TxDsp& tx) {
        auto* lev = tx_stage<dsp::Leveler>(tx);
        if (lev == nullptr) return;
        lev->set_enabled(enabled);
        // Reset comes before the two setters below, so it cannot disturb the values they put in.
        // Both are set even while the leveler is off and are in place when it is switched on.
        if (!enabled) lev->reset();
        lev->set_target_db(target_db);
        lev->set_max_gain_db(max_gain_db);
      },
      [&](auto& chain) { chain.set_leveler(enabled, lite_sample(target_db), lite_sample(max_gain_db)); });
}

void TxBackend::set_tx_filter(double low_hz, double high_hz) {
  dispatch(
      [&](dsp::TxDsp& tx) {
        // The full chain filters the one-sided baseband: the edges as magnitudes.
        const double lo = std::min(std::abs(low_hz), std::abs(high_hz));
        // For a lower-sideband band of -2700..-300 Hz this gives lo = 300 and hi = 2700. The lite
        // chains below get the signed edges instead.
        const double hi = std::max(std::abs(low_hz), std::abs(high_hz));
        // The band-pass and the CESSB stage each take a band of their own; changing one without
        // the other would leave them working on different edges.
        if (auto* bpf = tx_stage<dsp::Bpf>(tx)) bpf->set_band(lo, hi);
        if (auto* cessb = tx_stage<dsp::Cessb>(tx)) cessb->set_band(lo, hi);
      },
      [&](auto& chain) { chain.set_filter(lite_sample(low_hz), lite_sample(high_hz)); });
}

void TxBackend::set_tx_filter_size(std::size_t taps) {
  dispatch<true>(
      [&](dsp::TxDsp& tx) {
        if (auto* bpf = tx_stage<dsp::Bpf>(tx)) bpf->set_filter_size(taps);
      },
      [](auto&) { lite_unsupported("set_tx_filter_size"); });
}

void TxBackend::set_cessb(bool on) {
  dispatch(
      [&](dsp::TxDsp& tx) {
        if (auto* c = tx_stage<dsp::Cessb>(tx)) c->set_enabled(on);
      },
      [&](auto& chain) { chain.set_cessb_enabled(on); });
}

// A lite chain ignores the settings without a word; its user is told when the compressor is
// switched on, in `set_spectral_compressor_enabled`.
void TxBackend::set_spectral_compressor(const radio_messages::SpectralCompressorSettings& settings) {
  if (auto* tx = full()) {
    // Takes the first 8 anchors, sorted by frequency (equal ones in their order), the
    // gains and the EQ switch, and recomputes the bin gains.
    if (auto* sc = tx_stage<dsp::StftCompressor>(*tx)) sc->configure(settings);
  }
}

void TxBackend::set_spectral_compressor_enabled(bool on) {
  dispatch<true>(
      [&](dsp::TxDsp& tx) {
        if (auto* sc = tx_stage<dsp::StftCompressor>(tx)) sc->set_enabled(on);
      },
      [&](auto&) {
        // Switching off is routine, as `apply_tx_state` does it for each state without spectral
        // compression, so it does not use up the single warning.
        if (on) warn_spectral_once();
      });
}

void TxBackend::set_compressor_enabled(bool on) {
  dispatch(
      [&](dsp::TxDsp& tx) {
        if (auto* c = tx_stage<dsp::Compressor>(tx)) c->set_enabled(on);
      },
      [&](auto& chain) { chain.set_compressor_enabled(on); });
}

void TxBackend::set_tx_eq_enabled(bool on) {
  dispatch(
      [&](dsp::TxDsp& tx) {
        if (auto* eq = tx_stage<dsp::Eq>(tx)) eq->set_enabled(on);
      },
      [&](auto& chain) { chain.set_eq_enabled(on); });
}

void TxBackend::set_tx_eq_gains(double low_db, double mid_db, double high_db) {
  dispatch(
      [&](dsp::TxDsp& tx) {
        if (auto* eq = tx_stage<dsp::Eq>(tx)) eq->set_gains(low_db, mid_db, high_db);
      },
      [&](auto& chain) { chain.set_eq_gains(lite_sample(low_db), lite_sample(mid_db), lite_sample(high_db)); });
}

void TxBackend::set_vox_enabled(bool on) {
  dispatch(
      [&](dsp::TxDsp& tx) {
        if (auto* vox = tx_stage<dsp::Vox>(tx)) vox->set_enabled(on);
      },
      [&](auto& chain) { chain.set_vox_enabled(on); });
}

void TxBackend::set_vox_threshold_db(double db) {
  dispatch(
      [&](dsp::TxDsp& tx) {
        if (auto* vox = tx_stage<dsp::Vox>(tx)) vox->set_threshold_db(db);
      },
      [&](auto& chain) { chain.set_vox_threshold_db(lite_sample(db)); });
}

void TxBackend::set_vox_hang_ms(double ms) {
  dispatch(
      [&](dsp::TxDsp& tx) {
        if (auto* vox = tx_stage<dsp::Vox>(tx)) vox->set_hang_ms(ms);
      },
      [&](auto& chain) { chain.set_vox_hang_ms(lite_sample(ms)); });
}

void TxBackend::set_cw_rise_time_ms(double ms) {
  std::visit(Overloaded{
                 [&](dsp::TxDsp& tx) {
                   if (std::isnan(ms)) return;
                   tx.cw_rise_ms = ms;
                   if (auto* m = tx_stage<dsp::Modulator>(tx)) m->set_rise_ms(ms);
                 },
                 [](Usdx&) {},
                 [&](auto& r) {
                   // std::clamp lets a NaN through. It would end up in `rise_ms`, and `set_cw_key`
                   // would then convert it to an integer, which is undefined.
                   if (std::isnan(ms)) return;
                   r.chain.set_cw_rise_time_ms(lite_sample(ms));
                   r.rise_ms = std::clamp(ms, min_rise_ms, max_rise_ms);
                 },
             },
             backend_);
}

void TxBackend::set_alc_enabled(bool on) {
  dispatch(
      [&](dsp::TxDsp& tx) {
        if (auto* alc = tx_stage<dsp::Alc>(tx)) alc->set_enabled(on);
      },
      [&](auto& chain) { chain.set_alc_enabled(on); });
}

// Applies every field through the public setters, so their bounds and their handling of missing
// stages hold here too. Fields that have no lite counterpart are guarded by `tx`, which is null
// for all the lite chains.
void TxBackend::apply_tx_state(const radio_messages::TxState& s, std::size_t filter_size, double cw_pitch_hz) {
  auto* tx = full();
  if (tx != nullptr) tx->frequency_hz = s.frequency;
  set_cw_pitch(cw_pitch_hz);
  // The state's 0..255 becomes the 0..1 that `set_drive` expects: 128 gives about 0.502, which a
  // lite chain gets back as 128.
  set_drive(static_cast<double>(s.drive) / 255.0);
  if (tx != nullptr) tx->active = true;
  set_leveler(s.leveler_enabled, s.leveler_target_db, s.leveler_max_gain_db);
  set_tx_filter(s.filter_low, s.filter_high);
  set_tx_filter_size(filter_size);
  set_cessb(s.cessb_enabled);
  if (tx != nullptr) {
    // The lite compressors keep their built-in threshold and ratio.
    tx->set_compressor_threshold_db(s.compressor_threshold_db);
    tx->set_compressor_ratio(s.compressor_ratio);
  }
  set_spectral_compressor(s.spectral_compressor);
  const bool spectral = s.compressor_mode == radio_messages::CompressorMode::Spectral;
  // With compression on in spectral mode, the full chain ends with the spectral stage on and the
  // time-domain one off, while a lite chain logs its warning and runs the time-domain one. In
  // another mode the time-domain one runs on both, and with compression off neither does.
  set_spectral_compressor_enabled(s.compressor_enabled && spectral);
  // A lite chain asked for the spectral compressor runs its time-domain one instead.
  set_compressor_enabled(s.compressor_enabled && (tx == nullptr || !spectral));
  set_tx_eq_enabled(s.eq_enabled);
  set_tx_eq_gains(s.eq_low_db, s.eq_mid_db, s.eq_high_db);
  if (tx != nullptr) tx->set_mic_auto_gain(s.mic_auto_gain);
  set_vox_enabled(s.vox_enabled);
  // The state holds a linear amplitude, so 0.01 becomes -40 dB. The lower bound turns a threshold
  // of zero into -200 dB instead of minus infinity.
  set_vox_threshold_db(20.0 * std::log10(std::max(s.vox_threshold, 1e-10)));
  set_vox_hang_ms(static_cast<double>(s.vox_delay_ms));
  set_cw_rise_time_ms(static_cast<double>(s.cw_rise_time_ms));
  set_alc_enabled(s.alc_enabled);
  if (tx != nullptr) tx->set_alc_max_level_db(s.alc_max_level_db);
}

void TxBackend::set_cw_key(bool down) {
  std::visit(Overloaded{
                 [&](dsp::TxDsp& tx) {
                   if (auto* m = tx_stage<dsp::Modulator>(tx)) m->set_key_down(down);
                 },
                 [](Usdx&) {},
                 [&](auto& r) {
                   // The fixed-point chain keys only its CW modulator.
                   if (std::is_same_v<std::decay_t<decltype(r)>, LiteQ15> && !is_cw(r.mode)) return;
                   // A released key sounds on for its falling edge, at most one rise time.
                   if (r.key && !down && is_cw(r.mode)) {
                     // Counted only on the change from down to up, so a repeated key-up does not
                     // restart a tail already running. A rise time of 5 ms gives 240 frames plus
                     // one, 241; the bounds on `rise_ms` keep the count within 49..721.
                     r.tail_left = static_cast<std::size_t>(std::ceil(r.rise_ms / 1000.0 * tx_lite_rate)) + 1;
                   }
                   // A new press within the tail ends it; from here the key flag alone reports the
                   // keying.
                   if (down) r.tail_left = 0;
                   // Stored after the test above, which needs the previous position of the key to
                   // see the release.
                   r.key = down;
                   r.chain.set_key(down);
                 },
             },
             backend_);
}

// Answers for the full chain only: a lite chain gives false even with its key held.
// `cw_keying_active` covers the lite records as well.
bool TxBackend::cw_key_down() const {
  const auto* tx = std::get_if<dsp::TxDsp>(&backend_);
  const auto* m = tx != nullptr ? tx_stage<dsp::Modulator>(*tx) : nullptr;
  return m != nullptr && m->key_down();
}

double TxBackend::cw_envelope() const {
  const auto* tx = std::get_if<dsp::TxDsp>(&backend_);
  const auto* m = tx != nullptr ? tx_stage<dsp::Modulator>(*tx) : nullptr;
  return m != nullptr ? m->env_out() : 0.0;
}

// Stays true after the key is released until the falling edge is out. For the lite records that
// depends on `process`, which counts the tail down; without further blocks the answer does not
// change.
bool TxBackend::cw_keying_active() const {
  return std::visit(Overloaded{
                        [](const dsp::TxDsp& tx) {
                          const auto* m = tx_stage<dsp::Modulator>(tx);
                          return m != nullptr && m->sounding();
                        },
                        [](const Usdx&) { return false; },
                        [](const auto& r) { return r.key || r.tail_left > 0; },
                    },
                    backend_);
}

double TxBackend::mic_level_db() const {
  return std::visit(Overloaded{
                        [](const dsp::TxDsp& tx) { return tx.mic_level_db(); },
                        [](const Usdx&) { return -400.0; },
                        [](const auto& r) { return lite_level_db(r.chain, r.chain.mic_average()); },
                    },
                    backend_);
}

double TxBackend::out_level_db() const {
  return std::visit(Overloaded{
                        [](const dsp::TxDsp& tx) { return tx.output_peak_db(); },
                        [](const Usdx&) { return -400.0; },
                        [](const auto& r) { return lite_level_db(r.chain, r.chain.tx_average()); },
                    },
                    backend_);
}

// The lite chains have no such setting here, so the value is dropped without a trace line.
void TxBackend::set_fm_deviation(double hz) {
  if (auto* tx = full()) {
    if (auto* m = tx_stage<dsp::Modulator>(*tx)) m->set_fm_deviation_hz(hz);
  }
}

void TxBackend::set_carrier_level(double level) {
  if (auto* tx = full()) {
    if (auto* m = tx_stage<dsp::Modulator>(*tx)) m->set_carrier(level);
  }
}

// For the lite chains this does nothing: their filters, key flag and tail carry on from the last
// transmission.
void TxBackend::reset_for_tx() {
  if (auto* tx = full()) tx->reset();
}

TxBackend::Kind TxBackend::kind() const noexcept {
  if (std::holds_alternative<LiteF32>(backend_)) return Kind::LiteF32;
  if (std::holds_alternative<LiteQ15>(backend_)) return Kind::LiteQ15;
  if (std::holds_alternative<Usdx>(backend_)) return Kind::LiteUsdx;
  return Kind::Full;
}

// A null result is how the other methods tell a lite backend from a full one. The pointer leads
// into the variant itself, so it must not outlive this backend or be kept across a move of it.
dsp::TxDsp* TxBackend::full() noexcept { return std::get_if<dsp::TxDsp>(&backend_); }

// Null for the minimal generator too, although that is also a lite profile; `kind` is what tells
// it apart.
dsp_lite::LiteTx* TxBackend::lite_f32() noexcept {
  auto* r = std::get_if<LiteF32>(&backend_);
  return r != nullptr ? &r->chain : nullptr;
}

dsp_lite::LiteTxQ15* TxBackend::lite_q15() noexcept {
  auto* r = std::get_if<LiteQ15>(&backend_);
  return r != nullptr ? &r->chain : nullptr;
}

}  // namespace corvat::radio
