// Commands while the link is up: whole-state commands with their rate limit, the transmit
// phase commands, pipeline rebuilds, the keyer, the TX loop and the settings that reach the
// hardware. Settings that only store a value and call a backend setter share the handler
// used while the link is down.
#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "corvat/base/log.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/dsp/tx.hpp"
#include "corvat/radio/filters.hpp"
#include "corvat/radio/run_support.hpp"
#include "mode_rules.hpp"
#include "run_loop.hpp"

namespace corvat::radio::detail {

namespace {

namespace cmd = radio_messages::cmd;
using namespace std::chrono_literals;

// Formats rates for the log, e.g. "[48000, 96000]"; an empty list gives "[]".
std::string rates_text(std::span<const std::uint32_t> rates) {
  std::string out = "[";
  for (std::size_t i = 0; i < rates.size(); ++i) out += (i ? ", " : "") + std::to_string(rates[i]);
  return out + "]";
}

// Whole seconds since `then` (0 inside the first second, and when the clock went back).
bool within_window(base::Clock::time_point now, const std::optional<base::Clock::time_point>& then) {
  // True while less than one second has passed: after an apply at 10.0 s, 10.9 s is inside and
  // 11.0 s is not. Without an earlier apply there is no window. A time before `then` counts as
  // inside, so a change is held back rather than let through.
  return then && (now < *then || now - *then < 1s);
}

// Epilogue: the state echo follows; Table: the command is one of the shared table's.
enum class After { Epilogue, NoEpilogue, Table };

}  // namespace

// Puts the stored transmit state onto the transmit backend, then the settings that state has no
// field for. Every code path that emplaces a new tx_ has to call this afterwards, since a new
// chain knows none of the client's values.
void RunLoop::reapply_tx() {
  tx_->apply_tx_state(st().tx, radio_messages::taps(st().tx_filter_size), cw_pitch());
  reapply_loop_settings();
}

// What a client set that the state records do not hold, onto freshly built backends.
void RunLoop::reapply_loop_settings() {
  // An unset optional means no value was recorded, so the backend keeps what it was built with.
  const auto& s = loop_settings_;
  if (s.fm_deviation_hz) tx_->set_fm_deviation(*s.fm_deviation_hz);
  if (s.carrier_level) tx_->set_carrier_level(*s.carrier_level);
  rx_path_.reapply_settings();
}

// Echoes only the halves the command marked dirty. The origin travels with the echo, and the
// dual-watch chain gets the receive state here, which is why handlers that return Epilogue do not
// push to it themselves.
void RunLoop::epilogue(DirtyFlags dirty, std::optional<ChangeOrigin> origin) {
  if (dirty.rx) {
    radio_.emit_rx_state(origin);
    rx_path_.push_state_to_dual();
  }
  if (dirty.tx) radio_.emit_tx_state(origin);
}

// Applies whole-state changes that arrived inside the rate-limit window, once that window has
// passed. Each slot holds just the latest candidate, so a burst of changes ends in one apply of
// the last one. The steps match the direct path in the ApplyRxState and ApplyTxState handlers and
// must stay in step with them.
void RunLoop::flush_deferred() {
  const auto now = clock_.now();
  // The receiver list is checked because the next line indexes element 0; with no receivers the
  // change stays pending.
  if (pending_rx_ && !within_window(now, last_rx_apply_) && !st().receivers.empty()) {
    st().receivers[0] = std::move(*pending_rx_);
    pending_rx_.reset();
    rx_path_.push_state();
    rx_path_.push_state_to_dual();
    last_rx_apply_ = now;
    // The exchange hands over the origin and clears it in one step, so a later deferred change
    // cannot be echoed with an old origin.
    radio_.emit_rx_state(std::exchange(pending_rx_origin_, std::nullopt));
    CORVAT_DEBUG(loop_log_target, "ApplyRxState[0]: applied (deferred)");
  }
  // The transmit slot has its own window and is independent of the receive one; both can be
  // applied in the same call.
  if (pending_tx_ && !within_window(now, last_tx_apply_)) {
    st().tx = std::move(*pending_tx_);
    pending_tx_.reset();
    reapply_tx();
    last_tx_apply_ = now;
    radio_.emit_tx_state(std::exchange(pending_tx_origin_, std::nullopt));
    CORVAT_DEBUG(loop_log_target, "ApplyTxState: applied (deferred)");
  }
}

// ---- transmit phase commands ------------------------------------------------------------

void RunLoop::restart_tx_chain() {
  // A new accumulator discards a partly filled block, so samples of the previous source do not run
  // into the next transmission.
  tx_acc_ = protocol::IqAccumulator(audio_block_);
  tx_->reset_for_tx();
}

// Ends TX-loop playback before a PTT request is carried out. When there was nothing to stop it
// returns early and leaves the chain alone. Otherwise the chain is restarted and the sequencer
// released at once, so the PTT request starts from an unkeyed state.
void RunLoop::stop_playback_for_ptt() {
  if (!mic_.stop_for_ptt()) return;
  restart_tx_chain();
  mic_.send_status(false);
  // The PTT request that follows tells the session its own state.
  apply(seq_.release_now({}, false));
}

void RunLoop::set_ptt(bool on) {
  // Read before the sequencer acts, since ptt() may change the keyed state. It keeps the counters
  // from being logged for a release that ended nothing.
  const bool was = seq_.keyed();
  apply(seq_.ptt(on, tx_is_cw()));
  if (!on && was)
    CORVAT_DEBUG(loop_log_target, "[TX] PTT OFF — mic_samples={}, iq_blocks_sent={}", mic_samples_total_, iq_blocks_sent_);
}

// Switches the tune carrier. Starting saves mode and drive in the transmit state and replaces them
// with TUNE and the tune power; stopping puts them back and releases the keying.
void RunLoop::set_tune(bool on) {
  auto& tx = st().tx;
  // A repeated request must end here: a second start would save TUNE and the tune drive as the
  // originals, and the operator's mode and drive would be lost.
  if (on == tx.tune_enabled) return;
  if (on) {
    tx.tune_enabled = true;
    tx.original_mode = tx.mode;
    tx.original_drive = tx.drive;
    // Converts percent to the 0 to 255 drive scale: 50 % gives 127.5, rounded to 128, and 100 %
    // gives 255. The clamp keeps values above 100 % from wrapping in the 8-bit cast.
    tx.drive = static_cast<std::uint8_t>(std::clamp(std::round(tx.tune_power / 100.0 * 255.0), 0.0, 255.0));
    tx.mode = Mode::TUNE;
    tx_->set_mode(Mode::TUNE);
    tx_->set_drive(tx.drive / 255.0);
    // Keying comes after mode and drive are set, so the chain is already in TUNE at the tune level
    // when the sequencer starts.
    apply(seq_.tune(true));
    radio_.send_event(event::Tune{true});
    CORVAT_DEBUG(loop_log_target, "[TUNE] Started (power={}%)", tx.tune_power);
    return;
  }
  tx.tune_enabled = false;
  // The saved values are optional and are cleared once used, so a stop without a saved mode leaves
  // the current one in place.
  if (tx.original_mode) {
    tx.mode = *tx.original_mode;
    tx_->set_mode(tx.mode);
    reapply_tx();
    tx.original_mode.reset();
  }
  if (tx.original_drive) {
    tx.drive = *tx.original_drive;
    // Needed after the reapply_tx() above, which ran while the state still held the tune drive;
    // this line brings the backend to the restored level.
    tx_->set_drive(tx.drive / 255.0);
    tx.original_drive.reset();
  }
  apply(seq_.tune(false));
  radio_.send_event(event::Tune{false});
  CORVAT_DEBUG(loop_log_target, "[TUNE] Stopped");
}

// ---- pipeline rebuilds ------------------------------------------------------------------

void RunLoop::rebuild_for_block(Mode rx_mode, Mode tx_mode, std::size_t block) {
  // Everything that works in audio blocks has to change size together: the member, the output
  // frame, the transmit block and accumulator, and both chains. If one kept the old size, the
  // chains and the buffers they fill would disagree on how many samples make a block.
  audio_block_ = block;
  output_.set_block(block);
  tx_block_.assign(block, {});
  tx_acc_ = protocol::IqAccumulator(block);
  rx_path_.rebuild(rx_mode, block);
  tx_.emplace(st().dsp_profile, tx_mode, block);
  // The chain emplaced above starts without the stored transmit state, so it is loaded here before
  // any samples pass.
  reapply_tx();
  CORVAT_INFO(loop_log_target, "[DSP] Block size → {} ({})", block, tx_mode);
}

// A CW release in progress ends at once when the mode leaves CW: no trail follows a voice mode.
void RunLoop::leave_cw_release() {
  if (seq_.releasing()) apply(seq_.release_now("[TX] Mode switch out of CW — clearing pending PTT-off"));
}

// Lets the radio work out both frequencies from the VFO state and set up backends and spectra,
// then tunes the hardware. Each frequency goes through hardware_frequency with the QRG offset, and
// when that yields no value no command is sent for it.
void RunLoop::vfo_retune() {
  const auto [rx, tx] = radio_.apply_vfo(rx_path_.backend(), *tx_, rx_path_.spectrum(), tx_spectrum_);
  if (const auto hz = hardware_frequency(rx, st().qrg_offset_hz)) link(protocol::command::SetRxFrequency{0, *hz});
  if (const auto hz = hardware_frequency(tx, st().qrg_offset_hz)) link(protocol::command::SetTxFrequency{*hz});
}

// ---- dispatch -----------------------------------------------------------------------------

struct RunLoop::Online {
  RunLoop& l;
  RadioState& s() { return l.st(); }
  // Gives null for an index past the list, so callers must check before use.
  RxState* receiver(std::uint64_t rx) { return rx < s().receivers.size() ? &s().receivers[rx] : nullptr; }
  void tx_to_mode(Mode mode) { set_tx_mode(s().tx, mode); }
  Capabilities caps() const { return l.capabilities(); }

  After operator()(const cmd::ApplyRxState& c) {
    RxState* stored = receiver(c.rx);
    // Nothing is changed for an unknown receiver, but the epilogue still runs, so the client sees
    // the state that really holds.
    if (!stored) {
      CORVAT_WARN(loop_log_target, "ApplyRxState: rx {} out of range", c.rx);
      return After::Epilogue;
    }
    if (c.state.mode != stored->mode)
      CORVAT_WARN(loop_log_target,
                  "ApplyRxState[{}]: mode change ({} → {}) ignored — mode is a structural pipeline transition; send "
                  "SetRxMode. The new mode field is dropped here to keep state.mode in sync with the actual pipeline "
                  "mode.",
                  c.rx, stored->mode, c.state.mode);
    // The merge takes the stored state as well as the client's, and the result is compared as a
    // whole. An identical result does no work, sends no echo and does not start a new rate-limit
    // window.
    RxState candidate = merge_client_rx_state(c.state, *stored);
    if (candidate == *stored) return After::NoEpilogue;
    // Receivers other than 0 are only stored here: no backend push, no rate limit and no echo.
    if (c.rx != 0) {
      *stored = std::move(candidate);
      return After::NoEpilogue;
    }
    const auto now = l.clock_.now();
    if (within_window(now, l.last_rx_apply_)) {
      CORVAT_DEBUG(loop_log_target, "ApplyRxState[0]: within rate-limit window, deferring");
      // Replaces an earlier deferred change, and the origin with it. The stored state stays as it
      // is until flush_deferred() applies the candidate.
      l.pending_rx_ = std::move(candidate);
      l.pending_rx_origin_ = c.state.origin;
      return After::NoEpilogue;
    }
    *stored = std::move(candidate);
    l.rx_path_.push_state();
    l.last_rx_apply_ = now;
    // An older deferred change may still be waiting if its window has just run out. It has to go,
    // or flush_deferred() would later put it over this newer state.
    l.pending_rx_.reset();
    l.pending_rx_origin_.reset();
    CORVAT_DEBUG(loop_log_target, "ApplyRxState[0]: applied");
    return After::Epilogue;
  }

  After operator()(const cmd::ApplyTxState& c) {
    TxState& stored = s().tx;
    if (c.value.mode != stored.mode)
      CORVAT_WARN(loop_log_target,
                  "ApplyTxState: mode change ({} → {}) ignored — mode is a structural pipeline transition; send "
                  "SetTxMode. The new mode field is dropped to keep state.mode in sync with the actual pipeline mode "
                  "(especially during tune).",
                  stored.mode, c.value.mode);
    // Follows the same path as the receive command: merge, drop if equal, defer inside the window,
    // else apply. The transmit side has a single state, so there is no index to check.
    TxState candidate = merge_client_tx_state(c.value, stored);
    if (candidate == stored) return After::NoEpilogue;
    const auto now = l.clock_.now();
    if (within_window(now, l.last_tx_apply_)) {
      CORVAT_DEBUG(loop_log_target, "ApplyTxState: within rate-limit window, deferring");
      l.pending_tx_ = std::move(candidate);
      l.pending_tx_origin_ = c.value.origin;
      return After::NoEpilogue;
    }
    stored = std::move(candidate);
    // Reloads the loop settings together with the state, so values such as the FM deviation
    // survive a whole-state command.
    l.reapply_tx();
    l.last_tx_apply_ = now;
    // As on the receive side, a change still waiting is older than this one and must not be
    // applied after it.
    l.pending_tx_.reset();
    l.pending_tx_origin_.reset();
    CORVAT_DEBUG(loop_log_target, "ApplyTxState: applied");
    return After::Epilogue;
  }

  // ---- transmit phase ----
  After operator()(const cmd::SetCwKey& c) {
    // The transmit chain and the sidetone get the same key state, so the operator hears what the
    // chain is told to key. PTT is not touched here.
    l.tx_->set_cw_key(c.value);
    l.keyer_.key_sidetone(c.value);
    CORVAT_DEBUG(loop_log_target, "[CW] Key {}", c.value ? "DOWN" : "UP");
    return After::Epilogue;
  }
  After operator()(const cmd::SetTune& c) {
    l.set_tune(c.value);
    return After::Epilogue;
  }
  After operator()(const cmd::SetVoxEnabled& c) {
    s().tx.vox_enabled = c.value;
    l.tx_->set_vox_enabled(c.value);
    // Only switching off concerns the sequencer, which may have to end a transmission VOX began.
    // Switching on keys nothing by itself; transmit_after_block() does that when VOX triggers.
    if (!c.value) l.apply(l.seq_.vox_disabled());
    CORVAT_DEBUG(loop_log_target, "[TX] VOX {}", enabled_text(c.value));
    return After::Epilogue;
  }
  // Kept in the transmit state (as the linear level and the hang time) so a rebuilt
  // transmit chain starts from them.

  // ---- transmit processing with a log line or a full-only setter ----


  // ---- receive settings that reach only receiver 0's backend ----

  // ---- settings applied to every receiver ----


  // ---- frequencies and VFOs ----


  // ---- hardware registers ----

  // ---- pipeline ----
  After operator()(const cmd::SetRxMode& c) {
    // The requested mode may not be possible with the current profile and sample rate, so the
    // effective mode is used from here on, for the state and the chains alike.
    const Mode e = effective_rx_mode(c.mode, s().dsp_profile, l.rx_path_.rate());
    l.radio_.set_rx_mode(c.rx, e);
    // Receiver 0 alone drives the pipeline and the transmit mode; for the others the stored mode
    // is enough.
    if (c.rx != 0) return After::Epilogue;
    tx_to_mode(e);
    // A mode that needs another block size forces a rebuild of both chains. With the same size the
    // running chains are switched in place and given their settings again.
    if (block_for(e) != l.audio_block_) {
      l.rebuild_for_block(e, e, block_for(e));
    } else {
      l.rx_path_.backend().set_mode(e);
      l.rx_path_.push_state();
      l.tx_->set_mode(e);
      l.reapply_tx();
    }
    if (const auto hz = hardware_frequency(s().tx.frequency, s().qrg_offset_hz))
      l.link(protocol::command::SetTxFrequency{*hz});
    if (!is_cw(e)) l.leave_cw_release();
    l.keyer_.mode_changed(is_cw(e));
    // Comes last because the dual-watch chain has to be built for the mode and block size just
    // chosen.
    l.rx_path_.rebuild_dual_watch();
    return After::Epilogue;
  }
  After operator()(const cmd::SetTxMode& c) {
    tx_to_mode(c.value);
    if (block_for(c.value) != l.audio_block_) {
      // The block size is shared by both directions, so a transmit mode with another size rebuilds
      // the receive chain too, in the mode receiver 0 already has. Dual watch must then be rebuilt
      // as well; the in-place branch leaves it alone.
      l.rebuild_for_block(s().receivers[0].mode, c.value, block_for(c.value));
      l.rx_path_.rebuild_dual_watch();
    } else {
      l.tx_->set_mode(c.value);
      l.reapply_tx();
    }
    if (!is_cw(c.value)) l.leave_cw_release();
    CORVAT_DEBUG(loop_log_target, "[TX] Mode set to {}", c.value);
    return After::Epilogue;
  }
  After operator()(const cmd::SetDspProfile& c) {
    s().dsp_profile = c.value;
    const Mode m = s().receivers[0].mode;
    const Mode e = effective_rx_mode(m, c.value, l.rx_path_.rate());
    // If the new profile cannot run receiver 0's mode, the receive and transmit modes both fall
    // back before the chains are built, so neither chain is created in the unavailable mode.
    if (e != m) {
      CORVAT_INFO(loop_log_target, "[DSP] {} is not available on {} — falling back to {}", m,
                  radio_messages::log_text(c.value), e);
      l.radio_.set_rx_mode(0, e);
      tx_to_mode(e);
    }
    // Reads the mode from the state again because the fallback above may have changed it. The
    // block size stays as it was.
    l.rx_path_.rebuild(s().receivers[0].mode, l.audio_block_);
    l.tx_.emplace(c.value, s().tx.mode, l.audio_block_);
    l.reapply_tx();
    l.radio_.send_event(event::Capabilities{caps()});
    l.radio_.send_event(event::DspProfile{c.value});
    CORVAT_DEBUG(loop_log_target, "DSP profile switched to {}", radio_messages::log_text(c.value));
    return After::Epilogue;
  }
  After operator()(const cmd::SetSampleRate& c) {
    const auto offered = l.radio_.link->supported_sample_rates();
    if (std::ranges::find(standard_rates, c.value) == standard_rates.end()) {
      CORVAT_WARN(loop_log_target, "[DSP] Ignoring unsupported sample rate {} Hz (supported: {})", c.value,
                  rates_text(standard_rates));
      return After::Epilogue;
    }
    // An empty offer means the link names no limits, so just the standard list above applies. A
    // refused rate changes nothing and still runs the epilogue.
    if (!offered.empty() && std::ranges::find(offered, c.value) == offered.end()) {
      CORVAT_WARN(loop_log_target, "[DSP] Radio cannot run at {} Hz (offers: {})", c.value, rates_text(offered));
      return After::Epilogue;
    }
    if (c.value == l.rx_path_.rate()) return After::Epilogue;
    s().sample_rate = c.value;
    l.link(protocol::command::SetSampleRate{c.value});
    const Mode m = s().receivers[0].mode;
    // Checked against the new rate, not the running one: rx_path_ keeps the old rate until
    // rebuild_for_rate() below.
    const Mode e = effective_rx_mode(m, s().dsp_profile, c.value);
    if (e != m) {
      CORVAT_INFO(loop_log_target, "[DSP] {} needs more bandwidth than {} Hz — falling back to {}", m, c.value, e);
      l.radio_.set_rx_mode(0, e);
      tx_to_mode(e);
      // A rate change does not rebuild the transmit chain, so a fallback mode has to be set on the
      // existing one.
      l.tx_->set_mode(e);
      l.reapply_tx();
      l.radio_.emit_receiver_status();
    }
    l.rx_path_.rebuild_for_rate(c.value);
    l.radio_.send_event(event::Capabilities{caps()});
    l.radio_.send_event(event::SampleRate{c.value});
    CORVAT_INFO(loop_log_target, "[DSP] Sample rate → {} Hz (DDC ratio {})", c.value,
                l.rx_path_.input_block() / l.audio_block_);
    return After::Epilogue;
  }
  After operator()(const cmd::SetDualWatch& c) {
    // Switching on again is a no-op only if the second chain really exists; otherwise the request
    // goes through and tries to build it.
    if (c.value == s().vfo.dual_watch && (!c.value || l.rx_path_.dual())) return After::NoEpilogue;
    s().vfo.dual_watch = c.value;
    l.rx_path_.rebuild_dual_watch();
    // The flag is taken back when no second chain could be built, so the state does not report a
    // dual watch that is not running.
    if (c.value && !l.rx_path_.dual()) s().vfo.dual_watch = false;
    l.vfo_retune();
    return After::Epilogue;
  }

  // ---- TX loop ----
  After operator()(const cmd::TxLoopRecordStop&) {
    l.mic_.stop_recording();
    return After::NoEpilogue;
  }
  After operator()(const cmd::LoadTxLoopBuffer& c) {
    l.mic_.load(c.samples, c.sample_rate);
    return After::NoEpilogue;
  }
  After operator()(const cmd::TxLoopPlayStart& c) {
    // Playback can be refused, with the transmit mode being CW as one of the inputs; then neither
    // the chain nor the sequencer is touched.
    if (!l.mic_.start_playing(c.transmit, c.repeat, is_cw(s().tx.mode))) return After::NoEpilogue;
    l.restart_tx_chain();
    // Without transmit the clip is only played locally: it runs through the transmit chain, but
    // the sequencer is not asked to key.
    if (c.transmit) l.apply(l.seq_.loop_play());
    l.mic_.send_status(true);
    CORVAT_DEBUG(loop_log_target, "[TX-loop] play start (transmit={}, repeat={})", c.transmit, c.repeat);
    return After::NoEpilogue;
  }
  After operator()(const cmd::TxLoopPlayStop&) {
    if (!l.mic_.playing()) return After::NoEpilogue;
    // The return value tells whether this playback was also transmitting. Only then is there
    // keying to release.
    const bool transmit = l.mic_.stop_playing();
    l.restart_tx_chain();
    if (transmit) l.apply(l.seq_.release_now({}));
    l.mic_.send_status(false);
    CORVAT_DEBUG(loop_log_target, "[TX-loop] play stop");
    return After::NoEpilogue;
  }

  // ---- accepted and ignored while the link is up ----
  After operator()(const cmd::SetRxAudioSource&) { return After::NoEpilogue; }
  // Each overload here is an exact match and so wins over the template below. Without it the
  // command would go to the shared table instead of being dropped.
  After operator()(const cmd::SetClientTxDsp&) { return After::NoEpilogue; }
  After operator()(const cmd::StartIqCalibration&) { return After::NoEpilogue; }
  After operator()(const cmd::ResetIqCalibration&) { return After::NoEpilogue; }
  After operator()(const cmd::SetCompactIq&) { return After::NoEpilogue; }
  After operator()(const cmd::ResetSettings&) { return After::NoEpilogue; }
  After operator()(const cmd::SetWaterfallPalette&) { return After::NoEpilogue; }
  After operator()(const cmd::SetSpectrumSmoothing&) { return After::NoEpilogue; }
  After operator()(const cmd::SetSpectrumGamma&) { return After::NoEpilogue; }

  // Settings, VFOs, hardware registers: the shared table, link up or down.
  template <class Other>
  After operator()(const Other&) {
    // A command type without its own overload lands here without a compile error, so a new command
    // that must act on the loop needs an overload above.
    return After::Table;
  }
};

// While the link is down nothing may key: the session would be told of a transmission the
// radio never makes. A capture gets its empty answer at once, as without a microphone.
bool RunLoop::refused_while_down(const RadioCommand& command) {
  // No streams means the link is down.
  if (streams_) return false;
  if (command.get_if<cmd::CaptureMicInput>()) {
    radio_.send_event(event::MicCaptured{{}, 48'000});
    return true;
  }
  const auto* ptt = command.get_if<cmd::SetPtt>();
  const auto* tune = command.get_if<cmd::SetTune>();
  const auto* play = command.get_if<cmd::TxLoopPlayStart>();
  // Only requests that start something are refused. PTT off, tune off and local playback still
  // pass, so a state left on can be ended while the link is down. Recording is refused whatever
  // its arguments.
  const bool keys = (ptt && ptt->value) || (tune && tune->value) || (play && play->transmit) ||
                    command.get_if<cmd::TxLoopRecordStart>() != nullptr;
  if (keys) CORVAT_WARN(loop_log_target, "{} ignored while the radio is not connected", command.name());
  return keys;
}

boost::asio::awaitable<Handled> RunLoop::handle(RadioCommand command) {
  // The dirty flags and the origin are taken first, because the command is moved away further
  // down.
  const DirtyFlags dirty = dirty_flags(command);
  std::optional<ChangeOrigin> origin;
  if (const auto* c = command.get_if<cmd::ApplyRxState>()) origin = c->state.origin;
  if (const auto* c = command.get_if<cmd::ApplyTxState>()) origin = c->value.origin;

  if (command.get_if<cmd::Stop>()) {
    CORVAT_DEBUG(loop_log_target, "Stop command received");
    link(protocol::command::Stop{});
    co_return Handled::Stop;
  }
  // Must come before the branches below, which key the sequencer or wait for the microphone.
  if (refused_while_down(command)) co_return Handled::Continue;
  if (const auto* c = command.get_if<cmd::SetPtt>()) {
    const bool on = c->value;
    stop_playback_for_ptt();
    // A PTT release (an SWR cut arrives as one) also ends TUNE, whose carrier is PTT too.
    if (!on && st().tx.tune_enabled) set_tune(false);
    // Read after playback and tune have been ended, since either may have released the keying. A
    // PTT press that cuts off a transmitted clip therefore counts as a new start and gets the
    // microphone.
    const bool was = seq_.keyed();
    set_ptt(on);
    // The keying is requested before this wait, so opening the microphone does not delay it. CW
    // needs no microphone, and a repeated press does not ask for it again.
    if (on && !was && !tx_is_cw()) co_await mic_.for_ptt();
    co_return Handled::Continue;
  }
  if (const auto* c = command.get_if<cmd::CaptureMicInput>()) {
    const std::uint32_t ms = c->duration_ms;
    co_await mic_.start_capture(ms);
    co_return Handled::Continue;
  }
  if (const auto* c = command.get_if<cmd::TxLoopRecordStart>()) {
    const double seconds = c->max_seconds;
    co_await mic_.start_recording(seconds);
    co_return Handled::Continue;
  }
  if (auto* c = command.get_if<cmd::SetAudioOutputDevice>()) {
    std::optional<std::string> name = std::move(c->value);
    co_await output_.set_device(std::move(name));
    co_return Handled::Continue;
  }

  // The keyer sees the command before the dispatch; what it takes does not reach the handlers or
  // the epilogue.
  if (keyer_.handle(command, tx_is_cw())) co_return Handled::Continue;
  const After after = command.visit(Online{*this});
  if (after == After::Table) {
    std::size_t block = audio_block_;
    CommandTargets to{rx_path_.backend(), *tx_, rx_path_.spectrum(), tx_spectrum_, rx_path_.rate(), block};
    to.dual = rx_path_.dual();
    // Null while the link is down, so the shared handler gets no queue for hardware commands then.
    to.link = streams_ ? &pending_link_ : nullptr;
    to.sidetone = keyer_.sidetone().get();
    // Lets the shared handler record values that the state has no field for;
    // reapply_loop_settings() reads them back after a rebuild.
    to.extras = &loop_settings_;
    handle_command(radio_, std::move(command), to);
    // The table path skips epilogue(), so the dual-watch chain has to be brought up to date here.
    if (dirty.rx) rx_path_.push_state_to_dual();
  } else if (after == After::Epilogue) {
    epilogue(dirty, origin);
  }
  co_return Handled::Continue;
}

}  // namespace corvat::radio::detail
