// What each client command does to an RTL-SDR radio: one receiver, no transmitter. Commands
// for a transmitter, a keyer or a second receiver are consumed without effect.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "corvat/base/log.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/radio/filters.hpp"
#include "common/mode_rules.hpp"
#include "rtl/rtl_radio_task.hpp"

namespace corvat::radio {

namespace cmd = radio_messages::cmd;

// ---- operations the commands go through -------------------------------------------------------

void RtlTask::send_event(RadioEvent event) { (void)radio_.event_sender.try_send(std::move(event)); }

void RtlTask::emit_rx_state() { send_event(event::RxState{rx0()}); }

void RtlTask::emit_vfo_state() { send_event(event::VfoState{radio_.state.vfo}); }

// Returns a reference, so SetActiveVfo can read the active VFO through it and retune can write it.
std::uint64_t& RtlTask::active_vfo_hz() {
  auto& vfo = radio_.state.vfo;
  return vfo.active_vfo == Vfo::B ? vfo.vfo_b_hz : vfo.vfo_a_hz;
}

// Takes its frequency from rx0(), so callers store the new frequency or offset before calling.
// Without a capture control there is no tuner to ask, and the stored state stands alone.
void RtlTask::retune_capture() {
  if (!radio_.capture_control) return;
  // The dongle's tuner takes a 32-bit frequency; an offset past either end parks it there.
  const auto wanted = static_cast<long double>(rx0().frequency) + radio_.state.qrg_offset_hz;
  // The clamp comes before the cast because converting an out-of-range floating value to an
  // integer is undefined. A frequency of 100 Hz with an offset of -300 Hz gives -200, which is
  // sent as 0.
  const auto hz = static_cast<std::uint32_t>(
      std::clamp(wanted, 0.0L, static_cast<long double>(std::numeric_limits<std::uint32_t>::max())));
  (void)radio_.capture_control->try_send(CaptureCommand{CaptureCommand::Retune{hz}});
}

// The common path for a frequency change: it keeps the receiver, the active VFO and the spectrum
// centre on one value. The receiver's field is written first because retune_capture reads it back
// from there.
void RtlTask::retune(std::uint64_t hz) {
  rx0().frequency = hz;
  active_vfo_hz() = hz;
  spectrum_.center_hz = hz;
  retune_capture();
  reset_pipeline();
  send_event(event::RxFrequency{0, hz});
  emit_vfo_state();
}

void RtlTask::set_filter_edges(std::int32_t low, std::int32_t high) {
  rx0().filter_low = low;
  rx0().filter_high = high;
  rx_.set_filter(low, high);
  send_event(event::RxFilter{0, low, high});
}

// ---- the command table ----------------------------------------------------------------------

namespace {

// Gain is in tenths of a dB and attenuation in whole dB, hence the factor of 10: 12 dB takes 120
// tenths off the maximum. The floor at 0 keeps a large attenuation from wrapping round in the
// unsigned result.
std::uint32_t gain_tenths_for_attenuation(std::uint8_t db) { return std::max(0, rtl_max_gain_tenths - 10 * db); }

// Visitor for RtlTask::handle. What an overload returns becomes handle's result, and Stop alone
// returns false. For a command that has its own overload, that overload wins over the catch-all
// template at the end.
struct RtlCommands {
  RtlTask& t;
  RtlSdrRadio& radio;

  // A receiver field and the backend setter it goes to, with no event.
  template <class Field>
  bool set_field(Field RxState::*field, std::type_identity_t<Field> value, void (RxBackend::*setter)(Field)) {
    // Field is deduced from the member and the setter; type_identity_t keeps the value out of
    // deduction, so it simply converts to the field's type.
    t.rx0().*field = value;
    (t.backend().*setter)(value);
    return true;
  }

  bool operator()(const cmd::Stop&) { return false; }

  bool operator()(const cmd::ApplyRxState& c) {
    auto& rx = t.rx0();
    if (c.state.mode != rx.mode)
      CORVAT_WARN(rtl_log_target,
                  "RTL-SDR ApplyRxState: mode change ({} → {}) ignored — mode is a structural pipeline transition; "
                  "send SetRxMode",
                  radio_messages::to_string(rx.mode), radio_messages::to_string(c.state.mode));
    detail::take_rx_state_keeping_tuning(rx, c.state);
    t.backend().apply_rx_state(rx, radio_messages::taps(radio.state.rx_filter_size));
    t.emit_rx_state();
    return true;
  }
  bool operator()(const cmd::SetRxFrequency& c) { return t.retune(c.freq), true; }
  bool operator()(const cmd::SetVfoAFrequency& c) { return t.retune(c.value), true; }
  bool operator()(const cmd::SetVfoBFrequency& c) {
    radio.state.vfo.vfo_b_hz = c.value;
    t.emit_vfo_state();
    return true;
  }
  // The selection changes first, so active_vfo_hz() yields the newly chosen VFO's stored frequency
  // and retune moves the receiver to it.
  bool operator()(const cmd::SetActiveVfo& c) {
    radio.state.vfo.active_vfo = c.value;
    t.retune(t.active_vfo_hz());
    t.emit_vfo_state();
    return true;
  }
  bool operator()(const cmd::VfoEqualize&) {
    auto& vfo = radio.state.vfo;
    (vfo.active_vfo == Vfo::B ? vfo.vfo_a_hz : vfo.vfo_b_hz) = t.active_vfo_hz();
    t.emit_vfo_state();
    return true;
  }
  // The active letter stays and its frequency changes, so the receiver must move. With A active on
  // 7.1 MHz and B on 14.2 MHz, the swap leaves A active on 14.2 MHz.
  bool operator()(const cmd::VfoSwap&) {
    std::swap(radio.state.vfo.vfo_a_hz, radio.state.vfo.vfo_b_hz);
    t.retune(t.active_vfo_hz());
    t.emit_vfo_state();
    return true;
  }
  // Moves the tuner alone: the receiver frequency, the VFOs and the spectrum centre keep the dial
  // value, which is why this calls retune_capture and not retune.
  bool operator()(const cmd::SetQrgOffset& c) {
    radio.state.qrg_offset_hz = c.value;
    t.retune_capture();
    t.reset_pipeline();
    return true;
  }
  bool operator()(const cmd::SetRxMode& c) {
    auto& rx = t.rx0();
    rx.mode = c.mode;
    std::tie(rx.filter_low, rx.filter_high) = default_filter_edges_hz(c.mode);
    t.backend().set_mode(c.mode);
    t.backend().apply_rx_state(rx, radio_messages::taps(radio.state.rx_filter_size));
    t.send_event(event::RxMode{0, c.mode});
    t.send_event(event::RxFilter{0, rx.filter_low, rx.filter_high});
    t.emit_rx_state();
    return true;
  }
  bool operator()(const cmd::SetRxFilter& c) { return t.set_filter_edges(c.low, c.high), true; }
  bool operator()(const cmd::SetRxFilterCustom& c) { return t.set_filter_edges(c.low, c.high), true; }
  // The choice is recorded even when the mode has no preset table; the edges then stay as they are
  // and no RxFilter event goes out.
  bool operator()(const cmd::SetRxFilterPreset& c) {
    auto& rx = t.rx0();
    rx.filter = c.filter;
    if (auto table = filter_presets_for_mode(rx.mode, rx.click_tune_offset)) {
      const auto& entry = (*table)[radio_messages::index_of(c.filter)];
      t.set_filter_edges(entry.low, entry.high);
    }
    return true;
  }
  bool operator()(const cmd::SetRxFilterSize& c) {
    radio.state.rx_filter_size = c.value;
    t.backend().set_filter_size(radio_messages::taps(c.value));
    return true;
  }
  bool operator()(const cmd::SetVolume& c) {
    radio.volume = static_cast<float>(std::clamp(c.value, 0.0, 1.0));
    return true;
  }
  bool operator()(const cmd::SetRxAttenuation& c) {
    if (c.value == 0) return true;
    const auto tenths = static_cast<std::int32_t>(gain_tenths_for_attenuation(c.value));
    set_gain(tenths);
    t.send_event(event::RfGain{static_cast<std::uint8_t>(tenths * 100 / rtl_max_gain_tenths)});
    return true;
  }
  // Percent to tenths of a dB, multiplying before dividing to keep integer precision. With a
  // maximum of 400 tenths, 50 would give 50 * 400 / 100 = 200. Values above 100 count as 100.
  bool operator()(const cmd::SetRfGain& c) {
    set_gain(std::min<std::int32_t>(c.value, 100) * rtl_max_gain_tenths / 100);
    return true;
  }
  // 0 switches the squelch off; other values are capped at 100 and scaled, so 30 becomes 0.3 and
  // 130 becomes 1.0.
  bool operator()(const cmd::SetSquelch& c) {
    const std::uint8_t percent = std::min<std::uint8_t>(c.value, 100);
    auto& rx = t.rx0();
    rx.squelch_level = percent / 100.0;
    rx.squelch_enabled = c.value != 0;
    t.backend().set_squelch(rx.squelch_enabled, rx.squelch_level);
    t.send_event(event::Squelch{percent});
    return true;
  }
  bool operator()(const cmd::SetCwPitch& c) {
    t.rx0().cw_pitch = c.value;
    t.backend().set_cw_pitch(c.value);
    return true;
  }
  // Takes effect at the next SetRxFilterPreset, which uses the offset to look up its table; the
  // present edges stay.
  bool operator()(const cmd::SetClickTuneOffset& c) {
    t.rx0().click_tune_offset = c.value;
    return true;
  }
  bool operator()(const cmd::SetAgc& c) {
    t.rx0().agc_mode = c.mode;
    t.backend().set_agc_mode(c.mode);
    t.emit_rx_state();
    return true;
  }
  bool operator()(const cmd::SetRxEqEnabled& c) { return t.backend().set_rx_eq_enabled(c.enabled), true; }
  bool operator()(const cmd::SetRxEqGains& c) {
    t.backend().set_rx_eq_gains(c.low_db, c.mid_db, c.high_db);
    return true;
  }
  // The shift goes to the full chain alone; with another backend the command changes nothing, and
  // the offset is not stored.
  bool operator()(const cmd::SetRxFreqShift& c) {
    if (auto* chain = t.backend().full()) chain->set_freq_shift(c.offset_hz);
    return true;
  }
  bool operator()(const cmd::SetSpectrumSmoothing& c) {
    t.spectrum().set_averaging(spectrum::SpectrumAveraging::exponential(std::clamp(double(c.value), 0.0, 1.0)));
    return true;
  }
  bool operator()(const cmd::SetAdcGainCalibration& c) {
    radio.settings.level_offset_db = c.value;
    return true;
  }
  // Restores the defaults but keeps the receiver where it is, in frequency and mode. The filter
  // edges are worked out from the kept mode, since the defaults' own edges need not suit it.
  bool operator()(const cmd::ResetSettings&) {
    auto& rx = t.rx0();
    RxState fresh = default_rx_state();
    fresh.frequency = rx.frequency;
    fresh.mode = rx.mode;
    std::tie(fresh.filter_low, fresh.filter_high) = default_filter_edges_hz(rx.mode);
    rx = fresh;
    t.backend().set_mode(rx.mode);
    t.backend().apply_rx_state(rx, radio_messages::taps(radio.state.rx_filter_size));
    t.reset_pipeline();
    t.emit_rx_state();
    t.send_event(event::RxFilter{0, rx.filter_low, rx.filter_high});
    return true;
  }

  // These settings are stored as well as applied, so a later apply_rx_state hands the backend the
  // same values, for instance after a mode change.
  bool operator()(const cmd::SetNrMode& c) {
    return set_field(&RxState::nr_mode, c.mode, &RxBackend::set_nr_mode);
  }
  bool operator()(const cmd::SetNrReduction& c) {
    return set_field(&RxState::nr_reduction, c.factor, &RxBackend::set_nr_reduction);
  }
  bool operator()(const cmd::SetNrStrength& c) {
    return set_field(&RxState::nr_strength, c.strength, &RxBackend::set_nr_strength);
  }
  bool operator()(const cmd::SetNrReleaseMs& c) {
    return set_field(&RxState::nr_release_ms, c.ms, &RxBackend::set_nr_release_ms);
  }
  bool operator()(const cmd::SetNrThresholdDb& c) {
    return set_field(&RxState::nr_threshold_db, c.db, &RxBackend::set_nr_threshold_db);
  }
  bool operator()(const cmd::SetNrKneeDb& c) {
    return set_field(&RxState::nr_knee_db, c.db, &RxBackend::set_nr_knee_db);
  }
  bool operator()(const cmd::SetNbEnabled& c) {
    return set_field(&RxState::nb_enabled, c.enabled, &RxBackend::set_nb_enabled);
  }
  bool operator()(const cmd::SetNbThreshold& c) {
    return set_field(&RxState::nb_threshold, c.threshold, &RxBackend::set_nb_threshold);
  }
  bool operator()(const cmd::SetAnfEnabled& c) {
    return set_field(&RxState::anf_enabled, c.enabled, &RxBackend::set_anf_enabled);
  }
  bool operator()(const cmd::SetAgcDecay& c) {
    return set_field(&RxState::agc_decay_ms, c.decay_ms, &RxBackend::set_agc_decay_ms);
  }
  bool operator()(const cmd::SetAgcTarget& c) {
    return set_field(&RxState::agc_target_db, c.target_db, &RxBackend::set_agc_target_db);
  }
  bool operator()(const cmd::SetAgcFixedGain& c) {
    return set_field(&RxState::gain_db, c.gain_db, &RxBackend::set_agc_fixed_gain_db);
  }
  bool operator()(const cmd::SetSuperhetEnabled& c) {
    return set_field(&RxState::superhet_enabled, c.enabled, &RxBackend::set_superhet_enabled);
  }
  bool operator()(const cmd::SetSuperhetStrength& c) {
    return set_field(&RxState::superhet_strength, c.strength, &RxBackend::set_superhet_strength);
  }

  // Transmit, keyer, VFO modes this radio lacks, sound devices and display settings.
  template <class Other>
  bool operator()(const Other&) {
    // True keeps the task running. A command type without an overload of its own lands here and
    // compiles without complaint.
    return true;
  }

  // Attenuation and RF gain both end here, so the later of the two decides the tuner's gain. A
  // request the queue refuses is dropped.
  void set_gain(std::int32_t tenths) {
    if (radio.capture_control) (void)radio.capture_control->try_send(CaptureCommand{CaptureCommand::SetGain{tenths}});
  }
};

}  // namespace

bool RtlTask::handle(const radio_messages::RadioCommand& command) { return command.visit(RtlCommands{*this, radio_}); }

}  // namespace corvat::radio
