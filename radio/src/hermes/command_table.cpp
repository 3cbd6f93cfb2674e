// The radio's command table: settings, VFOs, hardware registers and the transmit chain's
// processing, one handler for each whether the link is up (its commands are queued for the
// hardware) or down (the stored state is what the next connect programs).
#include <algorithm>
#include <array>
#include <cmath>
#include <span>
#include <string>
#include <variant>

#include "corvat/base/log.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/dsp/tx.hpp"
#include "corvat/radio/filters.hpp"
#include "corvat/radio/radio.hpp"
#include "hermes/command_table.hpp"
#include "common/mode_rules.hpp"
#include "common/tuning.hpp"

namespace corvat::radio {

namespace {

namespace cmd = radio_messages::cmd;

constexpr std::string_view table_log_target = "corvat_radio::radio";

// The separator goes in front of every element but the first, so {48000, 96000} gives "[48000,
// 96000]" and an empty span gives "[]".
std::string rates_text(std::span<const std::uint32_t> rates) {
  std::string out = "[";
  for (std::size_t i = 0; i < rates.size(); ++i) out += (i ? ", " : "") + std::to_string(rates[i]);
  return out + "]";
}

// Hands over receiver 0's whole stored state at once, with the filter size converted to taps.
// Besides ApplyRxState and mode changes, replace_rx uses it to load the settings into a newly
// built backend.
void push_rx0(const RadioState& s, RxBackend& rx) {
  rx.apply_rx_state(s.receivers[0], radio_messages::taps(s.rx_filter_size));
}

// The CW pitch is passed separately and worked out from the whole radio state, because SetCwPitch
// stores it with the receivers and not with the transmitter.
void push_tx(const RadioState& s, TxBackend& tx) {
  tx.apply_tx_state(s.tx, radio_messages::taps(s.tx_filter_size), detail::tx_cw_pitch(s));
}


using detail::enabled_text;
using detail::tune_power_percent;
using detail::vox_threshold_linear;
using detail::is_cw;
using detail::is_full;
using detail::standard_rates;

// Every handled command; the rest store nothing. A run loop handles PTT, the keyer, the
// TX loop and the sound cards itself; everything else is here, link up or down, with a run
// loop or without one (`Radio::handle_command_offline`).
struct Table {
  Radio& radio;
  RxBackend& rx_backend;
  TxBackend& tx_backend;
  SpectrumProcessor& rx_spectrum;
  SpectrumProcessor& tx_spectrum;
  detail::Pipeline& pipeline;
  // May be null, so each use checks it first. SetDualWatch takes a non-null pointer to mean that a
  // second receiver is already running.
  RxBackend* dual;
  // Null means the link is down, and send() then drops the command.
  std::vector<protocol::Protocol1Command>* link;
  audio::Sidetone* sidetone;
  // Takes settings that these handlers write nowhere in RadioState: FM deviation, carrier level,
  // receive EQ and frequency shift. May be null, in which case they reach the backend only.
  detail::LoopSettings* extras;
  // Cleared by a command that changed nothing or waits: no state echo follows.
  bool echo = true;

  RadioState& s() { return radio.state; }
  // To the hardware when the link is up; while it is down the next connect programs the
  // radio from the stored state.
  void send(protocol::Protocol1Command command) {
    if (link) link->push_back(std::move(command));
  }
  // The VFO rules applied, then receiver 0's and the transmit frequency to the hardware.
  void retune() {
    // apply_vfo works from the stored VfoState, so a handler must finish changing that state
    // before it calls retune.
    const auto [rx, tx] = radio.apply_vfo(rx_backend, tx_backend, rx_spectrum, tx_spectrum);
    // The QRG offset is added only on the way to the hardware; stored frequencies stay without it.
    // When no hardware value results, nothing is sent and the register keeps what it had.
    if (const auto hz = hardware_frequency(rx, s().qrg_offset_hz)) send(protocol::command::SetRxFrequency{0, *hz});
    if (const auto hz = hardware_frequency(tx, s().qrg_offset_hz)) send(protocol::command::SetTxFrequency{*hz});
  }
  // Null for an index beyond the radio's receivers. Indexes come straight from commands, so a
  // caller must test the result before using it.
  RxState* receiver(std::uint64_t rx) { return rx < s().receivers.size() ? &s().receivers[rx] : nullptr; }
  void apply_vfo() { radio.apply_vfo(rx_backend, tx_backend, rx_spectrum, tx_spectrum); }
  void apply_rx0() { push_rx0(s(), rx_backend); }
  void reapply_tx() { push_tx(s(), tx_backend); }
  // Changes only the stored transmit state. The caller must still switch the backend's mode or
  // have the chain rebuilt, or the two disagree.
  void tx_to_mode(Mode mode) { detail::set_tx_mode(s().tx, mode); }
  bool accepts(std::string_view what, std::uint64_t hz) { return radio.accepts_frequency(what, hz); }

  // Per-receiver settings: stored for the receiver, passed on for receiver 0. False (and
  // nothing changed) for a receiver the radio does not have.
  template <class Value, class Arg, class Setter>
  bool per_rx(std::uint64_t rx, Value RxState::*field, Arg value, Setter setter) {
    RxState* r = receiver(rx);
    if (!r) return false;
    // Field and argument types are deduced separately, so this assignment may convert, while the
    // setter below gets the argument as it was passed.
    r->*field = value;
    if (rx == 0) (rx_backend.*setter)(value);
    return true;
  }

  // Replaces a receiver's settings in one go. The client's state is merged with the stored one
  // into a candidate, and only a candidate that differs and need not wait is stored and pushed to
  // the backend.
  void operator()(const cmd::ApplyRxState& c) {
    RxState* stored = receiver(c.rx);
    if (!stored) {
      CORVAT_WARN(table_log_target, "ApplyRxState: rx {} out of range", c.rx);
      return;
    }
    // This only warns. The new mode is dropped in the merge below, and the command's other fields
    // are still applied.
    if (c.state.mode != stored->mode)
      CORVAT_WARN(table_log_target,
                  "ApplyRxState[{}]: mode change ({} → {}) ignored — mode is a structural pipeline transition; send "
                  "SetRxMode. The new mode field is dropped here to keep state.mode in sync with the actual pipeline "
                  "mode.",
                  c.rx, stored->mode, c.state.mode);
    // The merge works on a separate candidate, so the returns for an unchanged or deferred state
    // leave the stored state exactly as it was.
    RxState candidate = merge_client_rx_state(c.state, *stored);
    // Switched off ahead of the returns below; only the path that stores the state and reaches the
    // backend switches it on again.
    echo = false;
    if (candidate == *stored) return;
    // Other receivers have no part in the rate limit or in rx_backend: their state is stored at
    // once, and no echo follows.
    if (c.rx != 0) {
      *stored = std::move(candidate);
      return;
    }
    // A true result means the change waits in the rate-limit window. The stored state must not be
    // touched then, or it would run ahead of the backend.
    if (pipeline.defer(candidate, c.state.origin)) {
      CORVAT_DEBUG(table_log_target, "ApplyRxState[0]: within rate-limit window, deferring");
      return;
    }
    *stored = std::move(candidate);
    apply_rx0();
    echo = true;
    CORVAT_DEBUG(table_log_target, "ApplyRxState[0]: applied");
  }
  // Follows the same steps as ApplyRxState for the transmitter: warn about a mode change, merge,
  // drop an unchanged state, let the pipeline defer, then store, push and echo.
  void operator()(const cmd::ApplyTxState& c) {
    TxState& stored = s().tx;
    if (c.value.mode != stored.mode)
      CORVAT_WARN(table_log_target,
                  "ApplyTxState: mode change ({} → {}) ignored — mode is a structural pipeline transition; send "
                  "SetTxMode. The new mode field is dropped to keep state.mode in sync with the actual pipeline mode "
                  "(especially during tune).",
                  stored.mode, c.value.mode);
    // The merge needs the stored state as it still is, since that supplies the mode the client may
    // not change here.
    TxState candidate = merge_client_tx_state(c.value, stored);
    echo = false;
    if (candidate == stored) return;
    if (pipeline.defer(candidate, c.value.origin)) {
      CORVAT_DEBUG(table_log_target, "ApplyTxState: within rate-limit window, deferring");
      return;
    }
    stored = std::move(candidate);
    reapply_tx();
    echo = true;
    CORVAT_DEBUG(table_log_target, "ApplyTxState: applied");
  }

  // ---- modes, filters ----
  // The transmitter follows receiver 0's mode; a block-size change rebuilds both chains.
  void operator()(const cmd::SetRxMode& c) {
    // The requested mode may be replaced by one that the current profile and sample rate can run.
    // Everything below uses this result and not c.mode, so state, backends and hooks agree.
    const Mode e = effective_rx_mode(c.mode, s().dsp_profile, pipeline.rate());
    // Must come before the stored mode changes, so the pipeline is told of the new mode while the
    // old one is still in force.
    if (c.rx == 0) pipeline.tx_mode_changing(e);
    radio.set_rx_mode(c.rx, e);
    // Only receiver 0 leads the transmitter and the shared block size; for the others the stored
    // mode is all that changes.
    if (c.rx != 0) return;
    tx_to_mode(e);
    // The stored modes are already updated here, which the rebuild relies on: it creates new
    // backends and then fills them from the stored state.
    if (detail::block_for(e) != pipeline.block()) {
      pipeline.rebuild_for_block(e, e, detail::block_for(e));
    } else {
      rx_backend.set_mode(e);
      // The full state is pushed after set_mode so that whatever set_rx_mode stored along with the
      // new mode reaches the backend too.
      apply_rx0();
      tx_backend.set_mode(e);
      reapply_tx();
    }
    if (const auto hz = hardware_frequency(s().tx.frequency, s().qrg_offset_hz))
      send(protocol::command::SetTxFrequency{*hz});
    // The closing hooks run only once both chains are in the new mode, whichever of the two
    // branches got them there.
    pipeline.rx_mode_changed(e);
    pipeline.tx_mode_changed(e);
    (void)pipeline.rebuild_dual_watch();
  }
  void operator()(const cmd::SetRxFilterPreset& c) {
    RxState* r = receiver(c.rx);
    if (!r) return;
    const auto presets = filter_presets_for_mode(r->mode, r->click_tune_offset);
    // A mode without presets leaves the receiver untouched, and no event is sent.
    if (!presets) return;
    const auto& entry = (*presets)[radio_messages::index_of(c.filter)];
    r->filter_low = entry.low;
    r->filter_high = entry.high;
    // The preset is remembered as well as its edges, so that preset_edges can look the edges up
    // again after a pitch or click-tune change.
    r->filter = c.filter;
    if (c.rx == 0) rx_backend.set_filter(entry.low, entry.high);
    // Sent for any valid receiver, although only receiver 0's edges go to the backend.
    radio.send_event(event::RxFilter{c.rx, entry.low, entry.high});
    CORVAT_DEBUG(table_log_target, "[RX{}] Filter preset {} ({} to {} Hz)", c.rx, c.filter, entry.low, entry.high);
  }
  void operator()(const cmd::SetRxFilterCustom& c) {
    RxState* r = receiver(c.rx);
    if (!r) return;
    r->filter_low = c.low;
    r->filter_high = c.high;
    if (c.rx == 0) rx_backend.set_filter(c.low, c.high);
    radio.send_event(event::RxFilter{c.rx, c.low, c.high});
    CORVAT_DEBUG(table_log_target, "[RX{}] Custom filter {} to {} Hz", c.rx, c.low, c.high);
  }
  // Changes the transmitter alone and leaves receiver 0's mode as it is. The receive chain is
  // affected only when the new mode needs another block size.
  void operator()(const cmd::SetTxMode& c) {
    pipeline.tx_mode_changing(c.value);
    tx_to_mode(c.value);
    if (detail::block_for(c.value) != pipeline.block()) {
      // Both chains share one block size, so the receiver is rebuilt as well, in its own unchanged
      // mode. Dual watch follows because its receiver has to match the new block.
      pipeline.rebuild_for_block(s().receivers[0].mode, c.value, detail::block_for(c.value));
      (void)pipeline.rebuild_dual_watch();
    } else {
      tx_backend.set_mode(c.value);
      reapply_tx();
    }
    pipeline.tx_mode_changed(c.value);
    CORVAT_DEBUG(table_log_target, "[TX] Mode set to {}", c.value);
  }

  // ---- per-receiver DSP settings ----
  void operator()(const cmd::SetNrMode& c) {
    // A false result means the receiver does not exist and nothing was stored, so the log line is
    // skipped too. The handlers below follow the same pattern.
    if (per_rx(c.rx, &RxState::nr_mode, c.mode, &RxBackend::set_nr_mode))
      CORVAT_DEBUG(table_log_target, "[RX{}] NR mode set to {}", c.rx, c.mode);
  }
  void operator()(const cmd::SetNrReduction& c) {
    if (per_rx(c.rx, &RxState::nr_reduction, c.factor, &RxBackend::set_nr_reduction))
      CORVAT_DEBUG(table_log_target, "[RX{}] NR reduction set to {:.1f}", c.rx, c.factor);
  }
  void operator()(const cmd::SetNrStrength& c) {
    if (per_rx(c.rx, &RxState::nr_strength, c.strength, &RxBackend::set_nr_strength))
      CORVAT_DEBUG(table_log_target, "[RX{}] NR strength set to {:.2f}", c.rx, c.strength);
  }
  void operator()(const cmd::SetNrReleaseMs& c) {
    if (per_rx(c.rx, &RxState::nr_release_ms, c.ms, &RxBackend::set_nr_release_ms))
      CORVAT_DEBUG(table_log_target, "[RX{}] NR release set to {:.0f} ms", c.rx, c.ms);
  }
  void operator()(const cmd::SetNrThresholdDb& c) {
    if (per_rx(c.rx, &RxState::nr_threshold_db, c.db, &RxBackend::set_nr_threshold_db))
      CORVAT_DEBUG(table_log_target, "[RX{}] NR threshold set to {:.1f} dB", c.rx, c.db);
  }
  void operator()(const cmd::SetNrKneeDb& c) {
    if (per_rx(c.rx, &RxState::nr_knee_db, c.db, &RxBackend::set_nr_knee_db))
      CORVAT_DEBUG(table_log_target, "[RX{}] NR knee set to {:.1f} dB", c.rx, c.db);
  }
  void operator()(const cmd::SetNbEnabled& c) {
    if (per_rx(c.rx, &RxState::nb_enabled, c.enabled, &RxBackend::set_nb_enabled))
      CORVAT_DEBUG(table_log_target, "[RX{}] NB {}", c.rx, enabled_text(c.enabled));
  }
  void operator()(const cmd::SetNbThreshold& c) {
    if (per_rx(c.rx, &RxState::nb_threshold, c.threshold, &RxBackend::set_nb_threshold))
      CORVAT_DEBUG(table_log_target, "[RX{}] NB threshold set to {:.2f}", c.rx, c.threshold);
  }
  void operator()(const cmd::SetAnfEnabled& c) {
    if (per_rx(c.rx, &RxState::anf_enabled, c.enabled, &RxBackend::set_anf_enabled))
      CORVAT_DEBUG(table_log_target, "[RX{}] ANF {}", c.rx, enabled_text(c.enabled));
  }
  void operator()(const cmd::SetAgc& c) {
    if (per_rx(c.rx, &RxState::agc_mode, c.mode, &RxBackend::set_agc_mode))
      CORVAT_DEBUG(table_log_target, "[RX{}] AGC mode set to {}", c.rx, c.mode);
  }
  void operator()(const cmd::SetAgcDecay& c) {
    if (per_rx(c.rx, &RxState::agc_decay_ms, c.decay_ms, &RxBackend::set_agc_decay_ms))
      CORVAT_DEBUG(table_log_target, "[RX{}] AGC decay set to {} ms", c.rx, c.decay_ms);
  }
  void operator()(const cmd::SetAgcTarget& c) {
    if (per_rx(c.rx, &RxState::agc_target_db, c.target_db, &RxBackend::set_agc_target_db))
      CORVAT_DEBUG(table_log_target, "[RX{}] AGC target set to {} dBFS", c.rx, c.target_db);
  }
  void operator()(const cmd::SetAgcFixedGain& c) {
    if (per_rx(c.rx, &RxState::gain_db, c.gain_db, &RxBackend::set_agc_fixed_gain_db))
      CORVAT_DEBUG(table_log_target, "[RX{}] AGC fixed gain set to {:.1f} dB", c.rx, c.gain_db);
  }
  void operator()(const cmd::SetSuperhetEnabled& c) {
    if (per_rx(c.rx, &RxState::superhet_enabled, c.enabled, &RxBackend::set_superhet_enabled))
      CORVAT_DEBUG(table_log_target, "[RX{}] Superhet emulator {}", c.rx, enabled_text(c.enabled));
  }
  void operator()(const cmd::SetSuperhetStrength& c) {
    // NaN has to be caught first: every comparison with it is false, so std::clamp would pass it
    // through to the state and the backend.
    if (std::isnan(c.strength)) return;
    // Out-of-range values are pulled to the nearest end: 1.7 becomes 1.0 and -0.2 becomes 0.0. The
    // clamped value is what is stored, forwarded and logged.
    const float strength = std::clamp(c.strength, 0.0f, 1.0f);
    if (per_rx(c.rx, &RxState::superhet_strength, strength, &RxBackend::set_superhet_strength))
      CORVAT_DEBUG(table_log_target, "[RX{}] Superhet strength set to {:.2f}", c.rx, strength);
  }

  // ---- transmitter settings ----
  void operator()(const cmd::SetTxAudioGain& c) { s().tx.tx_audio_gain_db = std::clamp(c.value, -40.0, 40.0); }
  void operator()(const cmd::SetTune& c) { pipeline.set_tune(c.value); }
  void operator()(const cmd::SetCwKey& c) {
    // A pipeline that places the key edge itself returns true. Only otherwise is the key worked
    // directly here, so one command never keys twice.
    if (!pipeline.place_cw_key(c)) detail::key_straight(tx_backend, sidetone, c.value);
  }
  void operator()(const cmd::SetCessb& c) {
    s().tx.cessb_enabled = c.value;
    tx_backend.set_cessb(c.value);
    CORVAT_DEBUG(table_log_target, "[TX] CESSB {}", enabled_text(c.value));
  }
  void operator()(const cmd::SetCwRiseTimeMs& c) {
    s().tx.cw_rise_time_ms = c.value;
    tx_backend.set_cw_rise_time_ms(static_cast<double>(c.value));
    CORVAT_DEBUG(table_log_target, "CW rise time set to {} ms", c.value);
  }
  void operator()(const cmd::SetVoxEnabled& c) {
    s().tx.vox_enabled = c.value;
    tx_backend.set_vox_enabled(c.value);
    // The pipeline is told last, when the stored state and the backend both hold the new setting.
    pipeline.vox_switched(c.value);
    CORVAT_DEBUG(table_log_target, "[TX] VOX {}", enabled_text(c.value));
  }
  void operator()(const cmd::SetMonitorVolume& c) { s().tx.monitor_volume_pct = std::clamp(c.value, 0.0f, 100.0f); }

  // ---- VFOs ----
  void operator()(const cmd::SetDualWatch& c) {
    // Nothing to do when dual watch is off and stays off, or is on with its second receiver
    // running. If it is stored as on but no second receiver exists, the command goes through and
    // tries to build one.
    if (c.value == s().vfo.dual_watch && (!c.value || dual)) return;
    // Stored before the rebuild, which takes no argument and so has to learn the wanted setting
    // from the state.
    detail::apply_tuning(s().vfo, c);
    // If no second receiver can be had, the setting is taken back, so the state does not claim a
    // dual watch that is not there.
    if (!pipeline.rebuild_dual_watch()) s().vfo.dual_watch = false;
    retune();
  }

  // ---- rate and profile ----
  Capabilities capabilities() const { return detail::capabilities_of(radio.state, pipeline.rate()); }
  // Receiver 0 and the transmitter from a mode the chain cannot run (wide FM) to one it can.
  void fall_back(Mode to) {
    // No backend is touched here. SetSampleRate switches the transmit backend itself afterwards,
    // while SetDspProfile leaves that to its rebuild.
    radio.set_rx_mode(0, to);
    tx_to_mode(to);
  }
  // A rate must pass two tests, the table of standard rates and then the list the connected radio
  // offers. A refused rate changes nothing: no state, no hardware command, no rebuild.
  void operator()(const cmd::SetSampleRate& c) {
    const auto offered = radio.link->supported_sample_rates();
    if (std::ranges::find(standard_rates, c.value) == standard_rates.end()) {
      CORVAT_WARN(table_log_target, "[DSP] Ignoring unsupported sample rate {} Hz (supported: {})", c.value,
                  rates_text(standard_rates));
      return;
    }
    // An empty list means the link names no rates of its own, so the standard table alone decides.
    if (!offered.empty() && std::ranges::find(offered, c.value) == offered.end()) {
      CORVAT_WARN(table_log_target, "[DSP] Radio cannot run at {} Hz (offers: {})", c.value, rates_text(offered));
      return;
    }
    // Compares with the rate the pipeline runs at. This must stay ahead of the store below,
    // because InPlacePipeline reports the stored rate as its own and would then see every request
    // as already met.
    if (c.value == pipeline.rate()) return;
    s().sample_rate = c.value;
    send(protocol::command::SetSampleRate{c.value});
    const Mode m = s().receivers[0].mode;
    // Judged at the requested rate and not at pipeline.rate(), since the rebuild for the new rate
    // has not happened yet.
    const Mode e = effective_rx_mode(m, s().dsp_profile, c.value);
    if (e != m) {
      CORVAT_INFO(table_log_target, "[DSP] {} needs more bandwidth than {} Hz — falling back to {}", m, c.value, e);
      fall_back(e);
      // Switched by hand because a rate change need not rebuild the transmitter; InPlacePipeline's
      // rebuild_for_rate replaces the receiver only.
      tx_backend.set_mode(e);
      reapply_tx();
      radio.emit_receiver_status();
    }
    // Comes after the fallback, since the rebuild takes receiver 0's mode from the state and would
    // otherwise build a receiver for a mode this rate cannot carry.
    pipeline.rebuild_for_rate(c.value);
    // Sent after the rebuild, because the capabilities are worked out from the pipeline's current
    // rate.
    radio.send_event(event::Capabilities{capabilities()});
    radio.send_event(event::SampleRate{c.value});
    CORVAT_INFO(table_log_target, "[DSP] Sample rate → {} Hz (DDC ratio {})", c.value,
                rx_backend.input_block_len() / pipeline.block());
  }
  void operator()(const cmd::SetDspProfile& c) {
    s().dsp_profile = c.value;
    const Mode m = s().receivers[0].mode;
    // Uses the new profile with the unchanged rate. Unlike a rate, a profile is never refused; it
    // is the mode that gives way.
    const Mode e = effective_rx_mode(m, c.value, pipeline.rate());
    if (e != m) {
      CORVAT_INFO(table_log_target, "[DSP] {} is not available on {} — falling back to {}", m,
                  radio_messages::log_text(c.value), e);
      fall_back(e);
    }
    // Both stored modes must be final by now: the rebuild creates the receiver and the transmitter
    // from them.
    pipeline.rebuild_for_profile();
    radio.send_event(event::Capabilities{capabilities()});
    radio.send_event(event::DspProfile{c.value});
    CORVAT_DEBUG(table_log_target, "DSP profile switched to {}", radio_messages::log_text(c.value));
  }

  // ---- the radio object's own settings ----
  void operator()(const cmd::SetVolume& c) { radio.volume = std::clamp(c.value, 0.0, 1.0); }
  void operator()(const cmd::SetOutOfPhase& c) { radio.out_of_phase = c.value; }
  void operator()(const cmd::SetAdcGainCalibration& c) { radio.adc_gain_calibration = c.value; }
  void operator()(const cmd::SetAudioOutputDevice& c) { radio.audio_output_device = c.value; }

  // ---- settings: the same whether the link is up or down ----
  void compressors() {
    // At most one of the two compressors runs. Enabled in Spectral mode gives spectral on and the
    // other off; any other mode gives the reverse; disabled gives both off.
    const bool spectral = s().tx.compressor_mode == radio_messages::CompressorMode::Spectral;
    tx_backend.set_spectral_compressor_enabled(s().tx.compressor_enabled && spectral);
    tx_backend.set_compressor_enabled(s().tx.compressor_enabled && !spectral);
  }
  // Looks up the edges of the remembered preset again for the receiver's present mode and
  // click-tune offset. Does nothing if no preset was chosen or the mode has none. The index must
  // be valid; both callers loop over the existing receivers.
  void preset_edges(std::size_t i) {
    auto& r = s().receivers[i];
    if (!r.filter) return;
    const auto table = filter_presets_for_mode(r.mode, r.click_tune_offset);
    if (!table) return;
    const auto& entry = (*table)[radio_messages::index_of(*r.filter)];
    r.filter_low = entry.low;
    r.filter_high = entry.high;
    if (i == 0) rx_backend.set_filter(entry.low, entry.high);
  }
  void operator()(const cmd::SetTunePower& c) {
    const std::uint8_t p = tune_power_percent(c.value);
    s().tx.tune_power = p;
    // Outside of tuning the new power is only stored. While tuning it also replaces the drive at
    // once, so the carrier follows.
    if (s().tx.tune_enabled) {
      // Percent becomes a drive step from 0 to 255: 50% gives 127.5, rounded to 128, which the
      // next line turns into about 0.502 of full scale.
      s().tx.drive = static_cast<std::uint8_t>(std::clamp(std::round(p / 100.0 * 255.0), 0.0, 255.0));
      tx_backend.set_drive(s().tx.drive / 255.0);
    }
    radio.send_event(event::TunePower{p});
    CORVAT_DEBUG(table_log_target, "[TUNE] Power level set to {}%", p);
  }
  void operator()(const cmd::SetVoxThreshold& c) {
    // The state keeps a linear level while the backend takes dB. If the conversion yields nothing,
    // the stored level stays as it was.
    if (const auto level = vox_threshold_linear(c.value)) s().tx.vox_threshold = *level;
    tx_backend.set_vox_threshold_db(c.value);
    CORVAT_DEBUG(table_log_target, "[TX] VOX threshold set to {:.1f} dB", c.value);
  }
  void operator()(const cmd::SetVoxHangMs& c) {
    s().tx.vox_delay_ms = c.value;
    tx_backend.set_vox_hang_ms(c.value);
    CORVAT_DEBUG(table_log_target, "[TX] VOX hang time set to {} ms", c.value);
  }
  void operator()(const cmd::SetAlcEnabled& c) {
    s().tx.alc_enabled = c.value;
    tx_backend.set_alc_enabled(c.value);
  }
  void operator()(const cmd::SetAlcMaxLevel& c) {
    s().tx.alc_max_level_db = c.value;
    // full() is null when the running transmit chain lacks this control. The value is still in the
    // stored state, which push_tx hands over whenever it runs.
    if (auto* full = tx_backend.full()) full->set_alc_max_level_db(c.value);
  }
  void operator()(const cmd::SetFmDeviation& c) {
    // The deviation has no place in the stored transmit state here, so without extras the backend
    // is the only one to hold it.
    if (extras) extras->fm_deviation_hz = c.value;
    tx_backend.set_fm_deviation(c.value);
  }
  void operator()(const cmd::SetCarrierLevel& c) {
    if (extras) extras->carrier_level = c.value;
    tx_backend.set_carrier_level(c.value);
  }
  void operator()(const cmd::SetMicGain& c) {
    // NaN keeps the previous gain, as std::clamp would let it through. Other values are held to
    // -10 to 40 dB, so 55 becomes 40.
    s().tx.mic_gain_db = std::isnan(c.value) ? s().tx.mic_gain_db : std::clamp(c.value, -10.0, 40.0);
    CORVAT_DEBUG(table_log_target, "[TX] Mic gain set to {:.0f} dB", s().tx.mic_gain_db);
  }
  void operator()(const cmd::SetMicAutoGain& c) {
    s().tx.mic_auto_gain = c.value;
    if (auto* full = tx_backend.full()) full->set_mic_auto_gain(c.value);
    CORVAT_DEBUG(table_log_target, "[TX] Mic auto gain {}", enabled_text(c.value));
  }
  void operator()(const cmd::SetCompressorThreshold& c) {
    s().tx.compressor_threshold_db = c.value;
    if (auto* full = tx_backend.full()) full->set_compressor_threshold_db(c.value);
  }
  void operator()(const cmd::SetCompressorRatio& c) {
    s().tx.compressor_ratio = c.value;
    if (auto* full = tx_backend.full()) full->set_compressor_ratio(c.value);
  }
  void operator()(const cmd::SetCompressorEnabled& c) {
    s().tx.compressor_enabled = c.value;
    // compressors() reads both the switch and the mode from the state, so the new value has to be
    // stored first.
    compressors();
    CORVAT_DEBUG(table_log_target, "[TX] Compressor {} (mode={})", enabled_text(c.value), s().tx.compressor_mode);
  }
  void operator()(const cmd::SetCompressorMode& c) {
    s().tx.compressor_mode = c.value;
    compressors();
    CORVAT_DEBUG(table_log_target, "[TX] Compressor mode = {}", c.value);
  }
  void operator()(const cmd::SetSpectralCompressorSettings& c) {
    s().tx.spectral_compressor = c.value;
    tx_backend.set_spectral_compressor(c.value);
    CORVAT_DEBUG(table_log_target,
                 "[TX] Spectral compressor settings updated (preset={}, anchors={}, pre={:.1f} dB, post={:.1f} dB, eq={})",
                 c.value.preset, c.value.anchor_count, c.value.pre_gain_db, c.value.post_gain_db, c.value.eq_enabled);
  }
  void operator()(const cmd::SetLevelerEnabled& c) {
    s().tx.leveler_enabled = c.value;
    // The backend takes switch, target and maximum gain together, so enabling also delivers any
    // target or gain that was changed while the leveler was off.
    tx_backend.set_leveler(c.value, s().tx.leveler_target_db, s().tx.leveler_max_gain_db);
    CORVAT_DEBUG(table_log_target, "[TX] Leveler {}", enabled_text(c.value));
  }
  void operator()(const cmd::SetLevelerTarget& c) {
    s().tx.leveler_target_db = c.value;
    // While the leveler is off the target is only stored; passing it on here with true would
    // switch the leveler on.
    if (s().tx.leveler_enabled) tx_backend.set_leveler(true, c.value, s().tx.leveler_max_gain_db);
    CORVAT_DEBUG(table_log_target, "[TX] Leveler target set to {:.1f} dBFS", c.value);
  }
  void operator()(const cmd::SetLevelerMaxGain& c) {
    s().tx.leveler_max_gain_db = c.value;
    if (s().tx.leveler_enabled) tx_backend.set_leveler(true, s().tx.leveler_target_db, c.value);
    CORVAT_DEBUG(table_log_target, "[TX] Leveler max gain set to {:.1f} dB", c.value);
  }
  void operator()(const cmd::SetEqEnabled& c) {
    s().tx.eq_enabled = c.value;
    tx_backend.set_tx_eq_enabled(c.value);
    CORVAT_DEBUG(table_log_target, "[TX] EQ {}", enabled_text(c.value));
  }
  void operator()(const cmd::SetEqGains& c) {
    s().tx.eq_low_db = c.low_db;
    s().tx.eq_mid_db = c.mid_db;
    s().tx.eq_high_db = c.high_db;
    tx_backend.set_tx_eq_gains(c.low_db, c.mid_db, c.high_db);
    CORVAT_DEBUG(table_log_target, "[TX] EQ gains: low={:.1f} mid={:.1f} high={:.1f} dB", c.low_db, c.mid_db, c.high_db);
  }
  void operator()(const cmd::SetSwrProtectionEnabled& c) {
    s().tx.swr_protect_enabled = c.value;
    // Switching protection off also clears the trip and its start time, so that an old trip is not
    // still standing when protection is enabled again.
    if (!c.value) {
      radio.swr_trip_since_ms.reset();
      radio.swr_tripped = false;
    }
    CORVAT_INFO(table_log_target, "[TX] SWR protection {}", enabled_text(c.value));
  }
  void operator()(const cmd::SetSwrProtectionThreshold& c) {
    // NaN keeps the old threshold, and the rest is held to 1.5 to 99, so a request for 1.0 is
    // stored as 1.5. The log shows the stored value, not the requested one.
    s().tx.swr_protect_threshold = std::isnan(c.value) ? s().tx.swr_protect_threshold : std::clamp(c.value, 1.5, 99.0);
    CORVAT_INFO(table_log_target, "[TX] SWR protection threshold = {:.2f}", s().tx.swr_protect_threshold);
  }
  void operator()(const cmd::SetSwrProtectionDwellMs& c) {
    // Held to 10 to 5000 ms, so 0 becomes 10. The template argument is needed because the int
    // literals would not deduce to the same type as the command's value.
    s().tx.swr_protect_dwell_ms = std::clamp<std::uint32_t>(c.value, 10, 5000);
    CORVAT_INFO(table_log_target, "[TX] SWR protection dwell = {} ms", s().tx.swr_protect_dwell_ms);
  }
  void operator()(const cmd::SetMonitorEnabled& c) {
    s().tx.monitor_enabled = c.value;
    CORVAT_DEBUG(table_log_target, "[TX] monitor {}", enabled_text(c.value));
  }
  void operator()(const cmd::SetRxEqEnabled& c) {
    // Only receiver 0 has a receive EQ here; for any other receiver the command is logged and has
    // no further effect.
    if (c.rx == 0) {
      if (extras) extras->rx_eq_enabled = c.enabled;
      rx_backend.set_rx_eq_enabled(c.enabled);
    }
    CORVAT_DEBUG(table_log_target, "[RX{}] RX EQ {}", c.rx, enabled_text(c.enabled));
  }
  void operator()(const cmd::SetRxEqGains& c) {
    if (c.rx == 0) {
      if (extras) extras->rx_eq_gains = std::array<double, 3>{c.low_db, c.mid_db, c.high_db};
      rx_backend.set_rx_eq_gains(c.low_db, c.mid_db, c.high_db);
    }
  }
  void operator()(const cmd::SetRxFreqShift& c) {
    // The shift exists only in the full receive chain. With any other chain it is not even kept in
    // extras, so it does not appear later by itself.
    if (c.rx == 0 && rx_backend.full()) {
      if (extras) extras->freq_shift_hz = c.offset_hz;
      rx_backend.full()->set_freq_shift(c.offset_hz);
    }
  }
  void operator()(const cmd::SetCwPitch& c) {
    // One pitch serves all receivers, though each stores its own copy. Preset edges are looked up
    // again per receiver, and transmitter and sidetone get the same pitch so that they match what
    // is heard.
    for (std::size_t i = 0; i < s().receivers.size(); ++i) {
      s().receivers[i].cw_pitch = c.value;
      if (i == 0) rx_backend.set_cw_pitch(c.value);
      preset_edges(i);
    }
    tx_backend.set_cw_pitch(static_cast<double>(c.value));
    if (sidetone) sidetone->frequency_hz = static_cast<double>(c.value);
    CORVAT_DEBUG(table_log_target, "CW pitch set to {} Hz", c.value);
  }
  void operator()(const cmd::SetClickTuneOffset& c) {
    for (std::size_t i = 0; i < s().receivers.size(); ++i) {
      s().receivers[i].click_tune_offset = c.value;
      // The offset must be stored first, because preset_edges reads it from the receiver to pick
      // the table.
      preset_edges(i);
    }
    CORVAT_DEBUG(table_log_target, "Click tune offset set to {} Hz", c.value);
  }
  void operator()(const cmd::SetSquelch& c) {
    // Values above 100 count as 100, and 0 switches the squelch off. So 30 gives level 0.3
    // enabled, 150 gives 1.0 enabled, and 0 gives 0.0 disabled.
    const std::uint8_t p = std::min<std::uint8_t>(c.value, 100);
    for (auto& r : s().receivers) {
      r.squelch_level = p / 100.0;
      r.squelch_enabled = c.value != 0;
    }
    rx_backend.set_squelch(c.value != 0, p / 100.0);
    // The squelch is common to all receivers, so a running second receiver has to get it as well.
    if (dual) dual->set_squelch(c.value != 0, p / 100.0);
    radio.send_event(event::Squelch{p});
    CORVAT_DEBUG(table_log_target, "[RX] squelch set to {}%", p);
  }
  void operator()(const cmd::SetRxFilter& c) {
    radio.set_rx_filter(c.rx, c.low, c.high);
    if (c.rx == 0) {
      rx_backend.set_filter(c.low, c.high);
      // The second receiver takes over receiver 0's edges, so the two stay equally wide.
      if (dual) dual->set_filter(c.low, c.high);
    }
  }
  void operator()(const cmd::SetRxFilterSize& c) {
    s().rx_filter_size = c.value;
    rx_backend.set_filter_size(radio_messages::taps(c.value));
    CORVAT_DEBUG(table_log_target, "[RX] Filter size set to {} taps", radio_messages::taps(c.value));
  }
  void operator()(const cmd::SetTxFilter& c) {
    s().tx.filter_low = c.low;
    s().tx.filter_high = c.high;
    tx_backend.set_tx_filter(c.low, c.high);
    CORVAT_DEBUG(table_log_target, "[TX] Filter {} to {} Hz", c.low, c.high);
  }
  void operator()(const cmd::SetTxFilterSize& c) {
    s().tx_filter_size = c.value;
    tx_backend.set_tx_filter_size(radio_messages::taps(c.value));
    CORVAT_DEBUG(table_log_target, "[TX] Filter size set to {} taps", radio_messages::taps(c.value));
  }
  void operator()(const cmd::SetRxFrequency& c) {
    if (!accepts("SetRxFrequency", c.freq)) return;
    // Receivers other than 0 are outside the VFO rules: their frequency is stored and sent
    // directly, while receiver 0 goes through tune().
    if (c.rx != 0) {
      radio.set_rx_frequency(c.rx, c.freq);  // warns for a receiver the radio does not have
      // set_rx_frequency does not report failure to this handler, so the index is checked again to
      // keep a command for a missing receiver off the link.
      if (!receiver(c.rx)) return;
      if (const auto hz = hardware_frequency(c.freq, s().qrg_offset_hz))
        send(protocol::command::SetRxFrequency{static_cast<std::size_t>(c.rx), *hz});
      return;
    }
    tune(c);
  }
  // The VFO commands, as every radio's tuning takes them (common/tuning.hpp).
  template <class C>
    requires requires(VfoState& v, const C& c) { detail::apply_tuning(v, c); }
  void tune(const C& c) {
    // Changes only the VFO state; retune then carries the outcome to the backends, the spectra and
    // the hardware.
    detail::apply_tuning(s().vfo, c);
    retune();
  }
  void operator()(const cmd::SetActiveVfo& c) { tune(c); }
  void operator()(const cmd::ToggleSplit& c) { tune(c); }
  void operator()(const cmd::VfoEqualize& c) { tune(c); }
  void operator()(const cmd::VfoSwap& c) { tune(c); }
  void operator()(const cmd::VfoReverse& c) { tune(c); }
  void operator()(const cmd::SetRit& c) { tune(c); }
  void operator()(const cmd::SetXit& c) { tune(c); }
  void operator()(const cmd::SetVfoAFrequency& c) {
    // Checked before anything is stored, so a refused frequency leaves the VFO where it was.
    if (accepts("SetVfoAFrequency", c.value)) tune(c);
  }
  void operator()(const cmd::SetVfoBFrequency& c) {
    if (accepts("SetVfoBFrequency", c.value)) tune(c);
  }
  void operator()(const cmd::SetQrgOffset& c) {
    // The offset applies to every frequency the hardware is told: refused when one of the
    // stored ones would then no longer fit.
    const auto& v = s().vfo;
    // Both VFOs are included, even one not in use at the moment, since a later swap or split can
    // bring it to the hardware.
    std::vector<std::uint64_t> told{v.vfo_a_hz, v.vfo_b_hz, s().tx.frequency};
    for (const auto& r : s().receivers) told.push_back(r.frequency);
    for (const std::uint64_t hz : told) {
      // All frequencies are checked before the offset is stored, so a refusal never leaves some
      // registers moved and others not.
      if (!fits_hardware(hz, c.value)) {
        CORVAT_WARN(table_log_target, "SetQrgOffset: {} Hz would put {} Hz beyond the radio's frequency register — ignored",
                    c.value, hz);
        return;
      }
    }
    s().qrg_offset_hz = c.value;
    // The stored frequencies do not change, so the VFO rules need not run again; only the
    // registers are rewritten with the new offset.
    for (std::size_t i = 0; i < s().receivers.size(); ++i) {
      if (const auto hz = hardware_frequency(s().receivers[i].frequency, s().qrg_offset_hz))
        send(protocol::command::SetRxFrequency{i, *hz});
    }
    if (const auto hz = hardware_frequency(s().tx.frequency, s().qrg_offset_hz))
      send(protocol::command::SetTxFrequency{*hz});
    CORVAT_DEBUG(table_log_target, "QRG offset set to {} Hz", c.value);
  }
  void operator()(const cmd::SetRxAttenuation& c) {
    send(protocol::command::SetRxAttenuation{c.value});
    CORVAT_DEBUG(table_log_target, "[RX] Attenuation set to {} dB", c.value);
  }
  void operator()(const cmd::SetRfGain& c) {
    // Scales 0 to 100 percent to 0 to 60 gain steps in integer arithmetic, rounding down: 50 gives
    // 30, 33 gives 19, and 250 is first cut to 100 and gives 60.
    const auto step = static_cast<std::uint8_t>(std::min<unsigned>(c.value, 100) * 3 / 5);
    send(protocol::command::SetLnaGain{step});
    CORVAT_DEBUG(table_log_target, "[RX] RF gain set to {}% (HL2 LNA {}/60)", c.value, step);
  }
  void operator()(const cmd::SetTxDrive& c) {
    // The drive goes to three places: the raw step to the radio's state and to the hardware, and a
    // fraction of 255 to the backend, so 128 becomes about 0.502.
    radio.set_tx_drive(c.value);
    tx_backend.set_drive(c.value / 255.0);
    send(protocol::command::SetDrive{c.value});
    CORVAT_DEBUG(table_log_target, "[TX] Drive set to {} ({:.1f}%)", c.value, c.value * 100.0 / 255.0);
  }
  void operator()(const cmd::SetAudioInputDevice& c) {
    radio.audio_input_device = c.value;
    CORVAT_INFO(table_log_target, "Audio input device set to {} (effective on next PTT)",
                c.value ? fmt::format("Some(\"{}\")", *c.value) : std::string("None"));
  }

  // Everything else (PTT, keying, calibration, loop buffer, display settings …) stores nothing.
  template <class Other>
  void operator()(const Other&) {}
};

// Without a run loop the caller's backends are rebuilt in place at the stored rate, and
// nothing keys.
class InPlacePipeline final : public detail::Pipeline {
 public:
  // Keeps references only, so the caller's objects must outlive the pipeline. A new block size is
  // written straight back to the caller's variable.
  InPlacePipeline(RadioState& state, RxBackend& rx, TxBackend& tx, std::size_t& block)
      : state_(state), rx_(rx), tx_(tx), block_(block) {}

  std::uint32_t rate() const override { return state_.sample_rate; }
  std::size_t block() const override { return block_; }
  void rebuild_for_block(Mode rx_mode, Mode tx_mode, std::size_t block) override {
    // Set first, because replace_rx builds the receiver with block_ and the transmitter below does
    // the same.
    block_ = block;
    replace_rx(rx_mode, rate());
    tx_ = TxBackend(state_.dsp_profile, tx_mode, block_);
    // The transmitter was just created from profile, mode and block size alone; this gives it the
    // remaining stored settings.
    push_tx(state_, tx_);
  }
  void rebuild_for_profile() override { rebuild_for_block(state_.receivers[0].mode, state_.tx.mode, block_); }
  // Only the receiver is replaced, as the transmitter is not constructed from the sample rate.
  void rebuild_for_rate(std::uint32_t rate) override { replace_rx(state_.receivers[0].mode, rate); }
  // No second receiver runs here; the setting is kept for the run loop where the profile has one.
  bool rebuild_dual_watch() override { return is_full(state_.dsp_profile); }

 private:
  void replace_rx(Mode mode, std::uint32_t rate) {
    // Built beside the old receiver and not over it, because the old one must still exist for its
    // fixed gain to be carried across.
    RxBackend next(state_.dsp_profile, mode, rate, block_);
    next.keep_fixed_gain_of(rx_);
    rx_ = std::move(next);
    // Comes last, so the stored settings land in the receiver that stays in use.
    push_rx0(state_, rx_);
  }

  RadioState& state_;
  RxBackend& rx_;
  TxBackend& tx_;
  std::size_t& block_;
};

}  // namespace

namespace detail {

// Keys the transmitter at once, with no placement by a pipeline. The sidetone may be null; if
// present it gets both the new key state and a matching edge.
void key_straight(TxBackend& tx, audio::Sidetone* sidetone, bool down) {
  tx.set_cw_key(down);
  if (sidetone) {
    sidetone->key_down = down;
    sidetone->push_key_edge(0, down);
  }
  CORVAT_DEBUG(table_log_target, "[CW] Key {}", down ? "DOWN" : "UP");
}

void handle_command(Radio& radio, RadioCommand command, CommandTargets& to) {
  // Flags and origin are read before the command is handled, and decide afterwards which state
  // echoes go out and whose change they are marked with.
  const DirtyFlags dirty = command.dirty_flags();
  // Stays empty for everything but the two Apply commands, as only those carry an origin.
  std::optional<ChangeOrigin> origin;
  if (const auto* c = command.get_if<cmd::ApplyRxState>()) origin = c->state.origin;
  if (const auto* c = command.get_if<cmd::ApplyTxState>()) origin = c->value.origin;

  // Built anew for each command, so echo always starts out true and one command's silence cannot
  // carry over to the next.
  Table table{radio, to.rx, to.tx, to.rx_spectrum, to.tx_spectrum, to.pipeline, to.dual, to.link, to.sidetone, to.extras};
  command.visit(table);
  if (!table.echo) return;
  if (dirty.rx) radio.emit_rx_state(origin);
  if (dirty.tx) radio.emit_tx_state(origin);
}

Capabilities capabilities_of(const RadioState& state, std::uint32_t rate) {
  return Capabilities::hermes(state.board, is_full(state.dsp_profile), rate);
}

// Returns true when the command needs no further handling: either it was answered here or it was
// refused. With the link up it lets everything pass.
bool refused_without_link(Radio& radio, const RadioCommand& command, bool link_up) {
  if (link_up) return false;
  if (command.get_if<cmd::CaptureMicInput>()) {
    // Answers with an empty recording, so the requester still gets its event although nothing can
    // be captured.
    radio.send_event(event::MicCaptured{{}, 48'000});
    return true;
  }
  // A recording is clocked by the received blocks, which stop with the link.
  const bool refused = command.keys_transmitter() || command.holds<cmd::TxLoopRecordStart>();
  if (refused) CORVAT_WARN(table_log_target, "{} ignored while the radio is not connected", command.name());
  return refused;
}

}  // namespace detail

void Radio::handle_command_offline(RadioCommand command, RxBackend& rx_backend, TxBackend& tx_backend,
                                   SpectrumProcessor& rx_spectrum, SpectrumProcessor& tx_spectrum,
                                   std::size_t& block_size) {
  // Checked first, so a command that would key the transmitter never reaches the table without a
  // link.
  if (detail::refused_without_link(*this, command, false)) return;
  InPlacePipeline pipeline(state, rx_backend, tx_backend, block_size);
  // The targets after the pipeline are left out, since there is no command queue, second receiver
  // or run loop here to point to.
  detail::CommandTargets to{rx_backend, tx_backend, rx_spectrum, tx_spectrum, pipeline};
  detail::handle_command(*this, std::move(command), to);
}

}  // namespace corvat::radio
