// The radio task: start, connection and reconnection, the main select, each received block
// handed to the receive and transmit paths, the sequencer's decisions carried out, link
// status and the ticks.
#include "hermes/run_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <variant>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/dsp/tx.hpp"
#include "corvat/dsp/tx_envelope.hpp"
#include "corvat/keyer/handle.hpp"
#include "corvat/protocol/streams_stop.hpp"

namespace corvat::radio {

namespace detail {

namespace {

using namespace std::chrono_literals;

// The connected loop's select sources, in the order given.
struct LoopSource {
  enum : std::size_t { iq, status, debug_tick, state_tick, keyer_tick, command, stream_taken };
};

// reconnect_wait's select sources, in order.
struct WaitOrCommand {
  enum : std::size_t { waited, command };
};

std::int32_t to_i32_saturating(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

}  // namespace

RunLoop::RunLoop(Radio& radio, RunOptions options)
    : radio_(radio),
      clock_(options.clock != nullptr ? *options.clock : radio.clock()),
      options_(std::move(options)),
      audio_block_(block_for(radio.state.tx.mode)),
      output_(radio, options_.audio_host),
      rx_path_(radio, output_, loop_settings_, radio.state.sample_rate, audio_block_),
      keyer_(radio),
      mic_(radio, options_.audio_host, seq_),
      tx_path_(radio, seq_, mic_, output_, rx_path_, loop_settings_, audio_block_) {}

// Also when the task is aborted: the offered queue must not keep a stream that nobody drives
// any more from seeing its end.
RunLoop::~RunLoop() {
  if (stream_release_) stream_release_->withdraw();
}

bool RunLoop::tx_is_cw() const { return is_cw(radio_.state.tx.mode); }

// ---- start and end ----------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, RadioError>> RunLoop::run() {
  const DspProfile profile = st().dsp_profile;
  rx_path_.build();
  tx_path_.build([this](const TxActions& actions) { apply(actions); },
                 [this](const KeyChange& change) { on_key_change(change); });
  rx_path_.reapply_settings();
  CORVAT_DEBUG(loop_log_target, "TX DSP channel created (mode={}, drive={} ({:.1f}%), profile={})", st().tx.mode,
               st().tx.drive, st().tx.drive / 255.0 * 100.0, radio_messages::log_text(profile));

  mic_.start(radio_.audio_sink.has_value());

  co_await output_.start(keyer_.sidetone());
  keyer_.resume(tx_is_cw());

  if (!radio_.task_ends.commands)
    co_return std::unexpected(RadioError::other("command_receiver already taken — run() can only be called once"));
  commands_ = std::move(*radio_.task_ends.commands);
  radio_.task_ends.commands.reset();

  output_.set_block(audio_block_);

  base::Interval debug_tick(clock_, clock_.now(), 2s, base::MissedTick::burst);
  base::Interval state_tick(clock_, clock_.now(), 100ms, base::MissedTick::skip);
  base::Interval tx_tick(clock_, clock_.now(), 1ms, base::MissedTick::skip);
  // The 1 ms tick only drains the keyer's events: while no keyer runs the loop waits on this
  // slow one in its place, sparing a thousand wakeups a second (most of the idle loop's CPU).
  base::Interval keyer_idle_tick(clock_, clock_.now(), 1s, base::MissedTick::skip);
  radio_.resolve_vfo();
  // Never connected in this run: the task ends with the connect error.
  const auto connected = co_await connect_once();
  if (!connected) co_return std::unexpected(RadioError::other(reconnection_.last_error()));

  while (!stop_requested_) {
    bool lost = false;
    while (!lost && !stop_requested_) {
      auto& keyer_tick = keyer_.running() ? tx_tick : keyer_idle_tick;
      auto next = co_await base::select_fair(streams_->rx_iq, base::skip_closed(streams_->status), debug_tick,
                                             state_tick, keyer_tick, base::skip_closed(*commands_),
                                             stream_taken_.select_branch());
      switch (next.index()) {
        case LoopSource::iq: {
          auto& block = std::get<LoopSource::iq>(next);
          if (!block) {
            CORVAT_DEBUG(loop_log_target, "IQ channel closed (connection lost)");
            lost = true;
            break;
          }
          on_iq_block(*block);
          break;
        }
        case LoopSource::status: on_status(std::get<LoopSource::status>(next)); break;
        case LoopSource::debug_tick: on_debug_tick(); break;
        case LoopSource::state_tick: flush_deferred(); break;
        case LoopSource::keyer_tick: on_tx_tick(); break;
        case LoopSource::command: {
          const auto handled = co_await handle(std::move(std::get<LoopSource::command>(next)));
          if (handled == Handled::Stop) stop_requested_ = true;
          break;
        }
        case LoopSource::stream_taken: stream_taken(); break;
      }
      co_await flush_link();
    }
    co_await shutdown_link();
    if (stop_requested_) break;
    // The process stopped the stream (it unkeyed the radio and stopped it): nothing to reconnect.
    if (protocol::streams_stopping().is_stopped()) {
      CORVAT_INFO(loop_log_target, "Radio stream stopped: the proxy is stopping");
      break;
    }
    // A stream that a newer session took ended for that reason, not as a lost connection.
    const bool taken = stream_taken_.is_stopped();
    connection_lost(taken);
    if (taken) {
      stream_taken();
      break;
    }
    radio_.resolve_vfo();
    const auto reconnected = co_await connect_once();
    if (reconnected) continue;
    reconnection_.outage_started();
    for (;;) {
      const auto given_up = co_await reconnect_wait();
      if (given_up) break;
      if (stream_taken_.is_stopped()) {
        stream_taken();
        break;
      }
      const auto found = co_await radio_.link->reconnect(radio_.device.addr, radio_.device.mac);
      if (!found) {
        CORVAT_WARN(loop_log_target, "Device not found during re-discovery");
        reconnection_.attempt_failed();
        continue;
      }
      radio_.device = *found;
      radio_.resolve_vfo();
      const auto back = co_await connect_once();
      if (back) break;
      CORVAT_WARN(loop_log_target, "Reconnect failed: {}", reconnection_.last_error());
      reconnection_.attempt_failed();
    }
  }

  radio_.send_event(event::Disconnected{});
  keyer_.stop();
  output_.stop();
  mic_.release();
  CORVAT_DEBUG(loop_log_target, "Radio run loop ended");
  co_return std::expected<void, RadioError>{};
}

// ---- connection ---------------------------------------------------------------------------

Capabilities RunLoop::capabilities() const {
  return capabilities_of(radio_.state, rx_path_.rate());
}

boost::asio::awaitable<bool> RunLoop::connect_once() {
  auto result = co_await radio_.connect_link();
  if (!result) {
    reconnection_.connect_failed(result.error().to_string());
    CORVAT_ERROR(loop_log_target, "Failed to connect: {}", reconnection_.last_error());
    co_return false;
  }
  streams_.emplace(std::move(*result));
  stream_release_ = radio_.task_ends.stream_release;
  if (stream_release_) stream_release_->offer(streams_->command);
  claim_ = streams_->claim;
  stream_taken_ = claim_ ? claim_->taken() : base::StopFlag();
  if (reconnection_.connected()) {
    radio_.send_event(event::Connected{radio_.device});
    Capabilities caps = capabilities();
    radio_.link->adjust_capabilities(caps);
    radio_.send_event(event::Capabilities{caps});
    radio_.send_event(event::SpectrumSpans{radio_.link->supported_sample_rates()});
    if (caps.flags[Capabilities::rf_gain]) radio_.send_event(event::RfGain{50});
    const double level = st().receivers.empty() ? 0.0 : st().receivers[0].squelch_level;
    const double pct = std::clamp(std::round(std::clamp(level, 0.0, 1.0) * 100.0), 0.0, 255.0);
    radio_.send_event(event::Squelch{static_cast<std::uint8_t>(pct)});
  } else {
    radio_.send_event(event::Reconnected{});
    CORVAT_DEBUG(loop_log_target, "Reconnected to {}", radio_.device);
    // The link programmed the radio from the stored state: the loop follows what was set
    // while it was down (the rate, and transmit settings the offline store only recorded).
    if (st().sample_rate != rx_path_.rate()) rx_path_.rebuild_for_rate(st().sample_rate);
    rx_path_.push_state();
    reapply_tx();
  }
  after_connect();
  co_return true;
}

void RunLoop::after_connect() {
  radio_.emit_receiver_status();
  rx_path_.streaming_started();
  CORVAT_DEBUG(loop_log_target, "Radio run loop started (sample_rate={}, nddc={})", rx_path_.rate(),
               st().receivers.size());
}

boost::asio::awaitable<void> RunLoop::flush_link() {
  if (pending_link_.empty()) co_return;
  auto commands = std::move(pending_link_);
  pending_link_.clear();
  if (!streams_) co_return;
  for (auto& command : commands) (void)co_await streams_->command.send(std::move(command));
}

boost::asio::awaitable<void> RunLoop::shutdown_link() {
  pending_link_.clear();
  const protocol::Protocol1Command stop = protocol::command::Stop{};
  (void)co_await streams_->command.send(stop);
  auto limit = base::deadline_after(clock_, 2s);
  (void)co_await base::select(streams_->task, limit);
  if (stream_release_) stream_release_->withdraw();
  streams_.reset();
}

boost::asio::awaitable<void> RunLoop::release_before_stop() {
  if (!streams_ || !seq_.keyed()) co_return;
  // What the session queued for the air does not go out after its end: the link drops it and
  // fades a CW carrier from where the radio stands, and the Stop follows once MOX is clear.
  release_transmitter();
  co_await flush_link();
}

void RunLoop::release_transmitter() {
  // A playback on the air ends with its status; TUNE ends with its mode and drive restored (its
  // carrier is voice-like: the link lets go at once).
  if (mic_.playing()) {
    (void)mic_.stop_playing();
    tx_path_.restart();
    mic_.send_status(false);
  }
  if (st().tx.tune_enabled) set_tune(false);
  // The keyer's text and paddles, and the client's straight key, key nothing more: neither do
  // their changes still waiting for their places in a stream that stalled.
  (void)keyer_.handle(radio_messages::cmd::AbortCwMacro{}, tx_is_cw());
  tx_path_.drop_waiting_keys();
  key_straight(tx_path_.chain(), keyer_.sidetone().get(), false);
  tx_path_.forget_vox();
  apply(seq_.release("[TX] Transmitter released for the session — PTT OFF"));
  // Lifts a hold the session's own release put on the stream (`StreamRelease`): what this task
  // queued before it let go has gone to the link ahead of this, refused.
  link(protocol::command::Released{});
}

void RunLoop::stream_taken() {
  CORVAT_WARN(loop_log_target, "{}: leaving its stream alone", protocol::stream_taken_text);
  radio_.send_event(event::Error{std::string(protocol::stream_taken_text)});
  stop_requested_ = true;
}

void RunLoop::connection_lost(bool taken) {
  cut_tune();
  // No stream carries the keyer's edges to their places any more.
  read_keyer();
  tx_path_.apply_keys(true);
  tx_path_.forget_vox();
  apply(seq_.link_lost());
  pending_link_.clear();
  // The session installs its microphone once: dropping it here would leave a remote
  // operator's PTT without audio after the reconnect. A sound-card capture is reopened.
  mic_.link_lost();
  if (!taken) CORVAT_WARN(loop_log_target, "Connection lost, will attempt to reconnect");
}

boost::asio::awaitable<bool> RunLoop::reconnect_wait() {
  const double wait = reconnection_.wait_s();
  radio_.send_event(event::Reconnecting{wait, reconnection_.attempt()});
  CORVAT_DEBUG(loop_log_target, "Reconnecting attempt {} (backoff {:.0f}s)", reconnection_.attempt(), wait);
  base::Deadline until(clock_, clock_.now() + std::chrono::duration_cast<base::Clock::duration>(
                                                  std::chrono::duration<double>(wait)));
  for (;;) {
    auto next = co_await base::select_fair(until, base::skip_closed(*commands_));
    if (next.index() == WaitOrCommand::waited) co_return false;
    RadioCommand command = std::move(std::get<WaitOrCommand::command>(next));
    if (command.get_if<radio_messages::cmd::Stop>()) {
      CORVAT_DEBUG(loop_log_target, "Stop command received");
      stop_requested_ = true;
      co_return true;
    }
    // The same handler as while the link is up; what it would tell the hardware is dropped,
    // and the next connect programs the radio from the stored state.
    (void)co_await handle(std::move(command));
    pending_link_.clear();
  }
}

// ---- each received block ----------------------------------------------------------------

void RunLoop::on_iq_block(std::span<const IqSample> block) {
  // The key edges made while this block was on its way go in at their places in its samples.
  read_keyer();
  mic_.flush_events();
  keyer_.forward_midi();
  rx_path_.on_block(block, {.keyed = seq_.keyed(), .loop_playing = mic_.playing(), .loop_recording = mic_.recording()});
  tx_path_.after_block(block.size(), rx_path_.rate(), streams_ ? &streams_->tx_iq : nullptr);
}

void RunLoop::apply(const TxActions& actions) {
  auto& chain = tx_path_.chain();
  if (actions.reset_chain) chain.reset_for_tx();
  if (actions.cw_key) chain.set_cw_key(*actions.cw_key);
  for (const auto& c : actions.link_commands()) {
    if (c.kind == KeyingCommand::Kind::CwMode)
      link(protocol::command::SetCwMode{c.on});
    else
      link(protocol::command::SetPtt{c.on, c.play_out, c.release, release_ramp()});
  }
  if (actions.started) tx_path_.transmission_started();
  if (actions.ptt_event) radio_.set_ptt_state(*actions.ptt_event);
  // While keyed, this task and the link's sender make the stream the radio plays: their lane
  // ranks above the other sessions' receive work.
  transmitting_.set(seq_.keyed());
}

std::size_t RunLoop::release_ramp() const {
  // The CW envelope's own rise and fall time, within the bounds the chain keys it with (the
  // client's setting is stored as it came).
  const double ms = std::clamp(static_cast<double>(radio_.state.tx.cw_rise_time_ms), dsp::Modulator::min_rise_ms,
                               dsp::Modulator::max_rise_ms);
  return static_cast<std::size_t>(ms * 48.0);
}

void RunLoop::read_keyer() {
  while (auto e = keyer_.next_event()) tx_path_.place_key(*e);
}

// The keyer's events, read on the 1 ms tick and before every block, are carried out where their
// times put them in the transmit stream; while the link is down, as they come.
void RunLoop::on_tx_tick() {
  read_keyer();
  tx_path_.apply_keys(!streams_);
}

// One key change at its place: a client's straight key keys in every mode, as it always has.
// Only the sequencer puts the radio on the air (PTT, TUNE, the keyer's QSK): a key-down while
// nothing keyed it sends nothing, and the client hears why once rather than nothing at all (in
// practice mode keying nothing is what the operator asked for).
void RunLoop::on_key_change(const KeyChange& change) {
  if (const auto* key = std::get_if<StraightKey>(&change)) {
    if (key->down && !seq_.keyed() && !keyer_.practice()) tell_cw_without_ptt();
    key_straight(tx_path_.chain(), keyer_.sidetone().get(), key->down);
  } else if (const auto* ptt = std::get_if<PttBehindKeys>(&change)) {
    // Judged again where it keys: a retune may have come while it waited behind the keys. The
    // client hears a refused key is not keyed, as where the command is taken.
    if (!ptt->on || !key_down_refused("PTT"))
      client_ptt(ptt->on);
    else if (!seq_.keyed())
      radio_.send_event(event::Ptt{false});
  }
  else
    on_keyer_event(std::get<keyer::KeyerEvent>(change));
}

void RunLoop::tell_cw_without_ptt() {
  auto text = cw_not_sent_.once(cw_without_ptt);
  if (!text) return;
  CORVAT_INFO(loop_log_target, "{}", *text);
  radio_.send_event(event::Error{std::move(*text)});
}

// One keyer event at its place: its key edges go to the chain (CW only), its PTT edges to the
// sequencer as QSK (never in practice).
void RunLoop::on_keyer_event(keyer::KeyerEvent e) {
  if (!tx_is_cw()) return;
  switch (e) {
    case keyer::KeyerEvent::KeyDown:
    case keyer::KeyerEvent::KeyUp: {
      const bool down = e == keyer::KeyerEvent::KeyDown;
      tx_path_.chain().set_cw_key(down);
      CORVAT_DEBUG(loop_log_target, "[CW KEYER] {} -> cw_key={}, env={:.4f}", down ? "KeyDown" : "KeyUp", down,
                   tx_path_.chain().cw_envelope());
      radio_.send_event(event::CwKey{down});
      break;
    }
    case keyer::KeyerEvent::PttOn:
      // The keyer's paddles and text key through QSK: refused in a band, its elements key
      // nothing on the air (the link is not keyed).
      if (!keyer_.practice() && !key_down_refused("CW keyer")) apply(seq_.qsk(true));
      break;
    case keyer::KeyerEvent::PttOff:
      if (!keyer_.practice()) apply(seq_.qsk(false));
      break;
  }
}

// ---- status and ticks ---------------------------------------------------------------------

void RunLoop::on_status(const protocol::LinkStatus& status) {
  auto& chain = tx_path_.chain();
  const double alc = chain.full() != nullptr ? chain.full()->alc_gain_db() : 0.0;
  if (radio_.process_link_status(status, chain.mic_level_db(), chain.out_level_db(), alc)) {
    // The ordinary PTT-off sequence runs when the loop takes the command; a full queue means
    // the cut cannot wait there, so PTT (and TUNE) drop here at once.
    if (!radio_.queue_swr_cut()) {
      cut_tune();
      tx_path_.drop_waiting_ptt();
      set_ptt(false, true);
    }
  }
}

void RunLoop::on_debug_tick() {
  if (!seq_.keyed()) return;
  const std::size_t avail = mic_.available();
  const double peak = tx_path_.take_peak();
  CORVAT_DEBUG(loop_log_target,
               "[TX DEBUG] mic_samples_total={}, iq_blocks_sent={}, mic_buf_avail={}, drive={}, iq_peak={:.6f} (16bit: {})",
               tx_path_.mic_samples(), tx_path_.blocks_sent(), avail, st().tx.drive, peak, to_i32_saturating(peak * 32767));
}

}  // namespace detail

boost::asio::awaitable<std::expected<void, RadioError>> Radio::run(Radio& radio, RunOptions options) {
  if (radio.device.protocol == protocol::ProtocolVersion::P2)
    co_return std::unexpected(RadioError::other("Protocol 2 streaming not yet implemented"));
  auto loop = std::make_unique<detail::RunLoop>(radio, std::move(options));
  co_return co_await loop->run();
}

}  // namespace corvat::radio
