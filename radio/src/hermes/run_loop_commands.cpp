// The run loop's commands: PTT and TUNE through the sequencer, the microphone, the TX loop and
// the keyer here; everything else through the command table, to which the loop is the
// pipeline (its rebuilds, its keying, the once-a-second limit of whole states).
#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "corvat/base/log.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/dsp/tx.hpp"
#include "corvat/radio/filters.hpp"
#include "hermes/run_support.hpp"
#include "common/band_rules.hpp"
#include "common/mode_rules.hpp"
#include "hermes/run_loop.hpp"

namespace corvat::radio::detail {

namespace {

namespace cmd = radio_messages::cmd;



}  // namespace

void RunLoop::reapply_tx() {
  tx_path_.reapply();
  rx_path_.reapply_settings();
}

void RunLoop::flush_deferred() {
  const auto now = clock_.now();
  if (auto due = rx_limit_.due(now)) {
    st().receivers[0] = std::move(due->first);
    rx_path_.push_state();
    rx_path_.push_state_to_dual();
    radio_.emit_rx_state(due->second);
    CORVAT_DEBUG(loop_log_target, "ApplyRxState[0]: applied (deferred)");
  }
  if (auto due = tx_limit_.due(now)) {
    st().tx = std::move(due->first);
    reapply_tx();
    radio_.emit_tx_state(due->second);
    CORVAT_DEBUG(loop_log_target, "ApplyTxState: applied (deferred)");
  }
}

// ---- transmit phase commands ------------------------------------------------------------

void RunLoop::stop_playback_for_ptt() {
  if (!mic_.stop_for_ptt()) return;
  tx_path_.restart();
  mic_.send_status(false);
  // The PTT request that follows tells the session its own state.
  apply(seq_.release_now({}, false));
}

void RunLoop::set_ptt(bool on, bool cut) {
  const bool was = seq_.keyed();
  if (!on && !cut) tx_path_.finish_over();
  apply(seq_.ptt(on, tx_is_cw(), cut));
  if (!on && was)
    CORVAT_DEBUG(loop_log_target, "[TX] PTT OFF — mic_samples={}, iq_blocks_sent={}", tx_path_.mic_samples(),
                 tx_path_.blocks_sent());
}

void RunLoop::client_ptt(bool on) {
  stop_playback_for_ptt();
  // A PTT release (an SWR cut arrives as one) also ends TUNE, whose carrier is PTT too: on its
  // ramp, unless the trip cuts it.
  if (!on) end_tune(radio_.swr_tripped);
  // The SWR cut is told by the trip still standing: it must not wait for the over's last words.
  set_ptt(on, !on && radio_.swr_tripped);
}

void RunLoop::set_tune(bool on) {
  if (!on) {
    end_tune(false);
    return;
  }
  auto& tx = st().tx;
  if (tx.tune_enabled) return;
  // What sounds in the mode TUNE replaces goes down first; TUNE keys afresh.
  tx_mode_changing(Mode::TUNE);
  tx.tune_enabled = true;
  tx.original_mode = tx.mode;
  tx.original_drive = tx.drive;
  tx.drive = static_cast<std::uint8_t>(std::clamp(std::round(tx.tune_power / 100.0 * 255.0), 0.0, 255.0));
  tx.mode = Mode::TUNE;
  tx_path_.chain().set_mode(Mode::TUNE);
  tx_path_.chain().set_drive(tx.drive / 255.0);
  apply(seq_.tune(true));
  radio_.send_event(event::Tune{true});
  CORVAT_DEBUG(loop_log_target, "[TUNE] Started (power={}%)", tx.tune_power);
}

void RunLoop::cut_tune() { end_tune(true); }

void RunLoop::end_tune(bool cut) {
  auto& tx = st().tx;
  if (!tx.tune_enabled) return;
  // The carrier falls over the rise time before the chain leaves TUNE; the link plays it out.
  tx_path_.finish_tune(tx_ring(), cut);
  tx.tune_enabled = false;
  if (tx.original_mode) {
    tx.mode = *tx.original_mode;
    tx_path_.chain().set_mode(tx.mode);
    reapply_tx();
    tx.original_mode.reset();
  }
  if (tx.original_drive) {
    tx.drive = *tx.original_drive;
    tx_path_.chain().set_drive(tx.drive / 255.0);
    tx.original_drive.reset();
  }
  apply(seq_.tune(false, cut));
  radio_.send_event(event::Tune{false});
  CORVAT_DEBUG(loop_log_target, "[TUNE] Stopped");
}

// ---- pipeline rebuilds ------------------------------------------------------------------

void RunLoop::rebuild_for_block(Mode rx_mode, Mode tx_mode, std::size_t block) {
  audio_block_ = block;
  output_.set_block(block);
  rx_path_.rebuild(rx_mode, block);
  tx_path_.rebuild(tx_mode, block);
  rx_path_.reapply_settings();
  CORVAT_INFO(loop_log_target, "[DSP] Block size → {} ({})", block, tx_mode);
}

// Before the transmit mode changes, what sounds goes down on a ramp: TUNE's carrier falls and
// TUNE ends; a CW element ramps down (and, for a voice mode, the trail runs and the transmission
// ends; between CW modes it goes on); a voice over hands over
// to the new voice mode's chain, or, for CW or TUNE, fades out and ends (the new mode keys
// afresh: a voice over has nothing to send in CW).
void RunLoop::tx_mode_changing(Mode to) {
  if (to == st().tx.mode) return;
  if (st().tx.tune_enabled) {
    set_tune(false);
    return;
  }
  if (!seq_.keyed()) return;
  if (tx_is_cw() && is_cw(to)) {
    tx_path_.ramp_down_cw(tx_ring());
    return;
  }
  if (tx_is_cw()) {
    if (!seq_.releasing()) apply(seq_.ptt(false, true));
    tx_path_.finish_cw_release(tx_ring());
    return;
  }
  if (!is_cw(to) && to != Mode::TUNE) {
    tx_path_.hand_over(to);
    return;
  }
  tx_path_.fade_out();
  if (mic_.playing()) {
    (void)mic_.stop_playing();
    tx_path_.restart();
    mic_.send_status(false);
  }
  CORVAT_DEBUG(loop_log_target, "[TX] Mode switch to {} — the voice over ends", to);
  apply(seq_.ptt(false, false));
}

// A CW release in progress ends at once when the mode leaves CW: no trail follows a voice mode.
void RunLoop::tx_mode_changed(Mode mode) {
  if (!is_cw(mode) && seq_.releasing())
    apply(seq_.release_now("[TX] Mode switch out of CW — clearing pending PTT-off"));
}

void RunLoop::rx_mode_changed(Mode mode) { keyer_.mode_changed(is_cw(mode)); }

// A client's key change goes on the transmit stream with the keyer's: one the scheduler timed
// keeps its spacing from the change before it however late this loop reads it (the first of an
// over goes as far ahead as it was sent ahead of its instant), and one without a time waits
// behind those placed before it.
bool RunLoop::place_cw_key(const cmd::SetCwKey& c) {
  tx_path_.place_key(StraightKey{c.value}, c.at, clock_.now());
  tx_path_.apply_keys(!streams_);
  return true;
}

void RunLoop::vox_switched(bool on) {
  if (!on) apply(seq_.vox_disabled());
}

void RunLoop::rebuild_for_profile() {
  rx_path_.rebuild(st().receivers[0].mode, audio_block_);
  tx_path_.rebuild_for_profile();
  rx_path_.reapply_settings();
}

void RunLoop::rebuild_for_rate(std::uint32_t rate) { rx_path_.rebuild_for_rate(rate); }

bool RunLoop::rebuild_dual_watch() {
  rx_path_.rebuild_dual_watch();
  return rx_path_.dual() != nullptr;
}

bool RunLoop::defer(const RxState& state, std::optional<ChangeOrigin> origin) {
  return rx_limit_.defer(clock_.now(), state, origin);
}

bool RunLoop::defer(const TxState& state, std::optional<ChangeOrigin> origin) {
  return tx_limit_.defer(clock_.now(), state, origin);
}

// ---- receive-only bands --------------------------------------------------------------------

bool RunLoop::dropped_for_bands(const RadioCommand& command) {
  // On the air from the key-down until the link lets go (a CW ramp and the trail hold MOX).
  const detail::RadioAtTheGate at{.gate = radio_.task_ends.band_gate.get(),
                                  .vfo = st().vfo,
                                  .on_the_air = seq_.keyed() || seq_.releasing(),
                                  .keyed = seq_.keyed()};
  const detail::BandTelling telling{.log_target = loop_log_target,
                                    .log_prefix = "",
                                    .send = [this](RadioEvent e) { radio_.send_event(std::move(e)); },
                                    .show_kept = [this] {
                                      radio_.send_event(event::RxFrequency{0, st().receivers[0].frequency});
                                      radio_.emit_vfo_state();
                                    },
                                    .retune_told = retune_refusal_told_};
  return detail::dropped_for_bands(at, command, telling);
}

bool RunLoop::key_down_refused(std::string_view what) const {
  const auto refusal = detail::key_down_refused(radio_.task_ends.band_gate.get(), radio_.state.vfo, what);
  if (refusal) CORVAT_INFO(loop_log_target, "{}", *refusal);
  return refusal.has_value();
}

// ---- dispatch -----------------------------------------------------------------------------

// The TX loop's commands: the clip and its playback, which the sequencer keys.
struct RunLoop::TxLoopCommands {
  RunLoop& l;

  bool operator()(const cmd::TxLoopRecordStop&) {
    l.mic_.stop_recording();
    return true;
  }
  bool operator()(const cmd::LoadTxLoopBuffer& c) {
    l.mic_.load(c.samples, c.sample_rate);
    return true;
  }
  bool operator()(const cmd::TxLoopPlayStart& c) {
    if (!l.mic_.start_playing(c.transmit, c.repeat, l.tx_is_cw())) return true;
    l.tx_path_.restart();
    if (c.transmit) l.apply(l.seq_.loop_play());
    l.mic_.send_status(true);
    CORVAT_DEBUG(loop_log_target, "[TX-loop] play start (transmit={}, repeat={})", c.transmit, c.repeat);
    return true;
  }
  bool operator()(const cmd::TxLoopPlayStop&) {
    if (!l.mic_.playing()) return true;
    const bool transmit = l.mic_.stop_playing();
    l.tx_path_.restart();
    if (transmit) l.apply(l.seq_.release_now({}));
    l.mic_.send_status(false);
    CORVAT_DEBUG(loop_log_target, "[TX-loop] play stop");
    return true;
  }
  template <class Other>
  bool operator()(const Other&) {
    return false;
  }
};

boost::asio::awaitable<Handled> RunLoop::handle(RadioCommand command) {
  if (command.get_if<cmd::Stop>()) {
    CORVAT_DEBUG(loop_log_target, "Stop command received");
    // TUNE's carrier falls before the stream ends, as a CW element's does.
    set_tune(false);
    co_await release_before_stop();
    link(protocol::command::Stop{});
    co_return Handled::Stop;
  }
  if (refused_without_link(radio_, command, streams_.has_value())) co_return Handled::Continue;
  if (dropped_for_bands(command)) co_return Handled::Continue;
  if (command.holds<cmd::ReleaseTransmitter>()) {
    release_transmitter();
    co_return Handled::Continue;
  }
  if (const auto* c = command.get_if<cmd::SetPtt>()) {
    const bool on = c->value;
    // A client sends its `ptt:off` right behind its last key-up, which may still wait for its
    // place in the stream (the radio's blocks have not reached it): released now, the element
    // already on its way would be cut short. In CW the PTT change takes its place behind the
    // waiting key changes. An SWR cut (told by the trip still standing) never waits.
    if (tx_is_cw() && tx_path_.keys_waiting() && !radio_.swr_tripped) {
      tx_path_.place_key(PttBehindKeys{on}, std::nullopt);
      co_return Handled::Continue;
    }
    if (!on && radio_.swr_tripped) tx_path_.drop_waiting_ptt();
    const bool was = seq_.keyed();
    client_ptt(on);
    if (on && !was && seq_.keyed() && !tx_is_cw()) co_await mic_.for_ptt();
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

  if (keyer_.handle(command, tx_is_cw())) co_return Handled::Continue;
  if (command.visit(TxLoopCommands{*this})) co_return Handled::Continue;

  // Everything else: the command table, link up or down.
  const DirtyFlags dirty = command.dirty_flags();
  CommandTargets to{rx_path_.backend(), tx_path_.chain(), rx_path_.spectrum(), tx_path_.spectrum(), *this};
  to.dual = rx_path_.dual();
  to.link = streams_ ? &pending_link_ : nullptr;
  to.sidetone = keyer_.sidetone().get();
  to.extras = &loop_settings_;
  handle_command(radio_, std::move(command), to);
  if (dirty.rx) rx_path_.push_state_to_dual();
  co_return Handled::Continue;
}

}  // namespace corvat::radio::detail
