// The radio task: start, connection and reconnection, the main select, the receive path and
// the transmit sequencing clocked by received I/Q blocks.
#include "run_loop.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <variant>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/dsp/tx.hpp"

namespace corvat::radio {

namespace detail {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// scratch_ holds this many samples. cw_transmit, voice_input, loop_playback and tx_blocks use its
// front part unchecked, so neither a block nor one microphone read may be longer.
constexpr std::size_t tx_scratch = TxSequencer::max_block;
constexpr std::size_t mic_read_max = 8192;
// Caps the doubling wait between reconnect attempts: 2, 4, 8, 16, then 30 seconds.
constexpr double max_backoff_s = 30.0;

// Drops of full headless sinks, counted over every radio of the process.
std::atomic<std::uint64_t> sink_drops{0};

bool full_profile(const DspProfile& p) { return std::holds_alternative<radio_messages::dsp_profile::Full>(p); }

double peak_of(std::span<const IqSample> s) {
  double peak = 0.0;
  for (const auto& x : s) peak = std::max({peak, std::abs(x.real()), std::abs(x.imag())});
  return peak;
}

// Receive level calibration by board, dB added to the chain's level.
double board_calibration_db(protocol::HwType board) {
  switch (board.kind()) {
    case protocol::HwType::OrionMkII: return -14.0;
    case protocol::HwType::HermesLite: return -19.0;
    default: return -20.0;
  }
}

// Handles NaN and clamps before the cast, since converting an out-of-range or NaN double to an
// integer is undefined.
std::int32_t to_i32_saturating(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

}  // namespace

// A clock given in the options replaces the radio's for the ticks, the waits and the sequencer;
// the load figures still use the steady clock. The accumulator sizes match the spectrum sizes
// above them, so each popped block is one analysis.
RunLoop::RunLoop(Radio& radio, RunOptions options)
    : radio_(radio),
      clock_(options.clock != nullptr ? *options.clock : radio.clock()),
      options_(std::move(options)),
      rate_(radio.state.sample_rate),
      audio_block_(block_for(radio.state.tx.mode)),
      spectrum_(4096, spectrum::SpectrumWindow{3}),
      tx_spectrum_(4096, spectrum::SpectrumWindow{3}),
      monitor_spectrum_(2048, spectrum::SpectrumWindow{3}),
      tx_acc_(audio_block_),
      tx_spec_acc_(4096),
      mon_acc_(2048),
      seq_(clock_) {}

RunLoop::~RunLoop() = default;

double RunLoop::cw_pitch() const {
  return radio_.state.receivers.empty() ? 600.0 : static_cast<double>(radio_.state.receivers[0].cw_pitch);
}

bool RunLoop::tx_is_cw() const { return radio_.state.tx.mode == Mode::CWL || radio_.state.tx.mode == Mode::CWU; }

// ---- start and end ----------------------------------------------------------------------

boost::asio::awaitable<std::expected<void, RadioError>> RunLoop::run() {
  // Chains, audio and buffers are set up before the link, so the first received block finds them
  // ready. A failed first connection ends the run; after a first success, the loop retries until
  // Stop.
  const DspProfile profile = st().dsp_profile;
  // at(0) throws when there is no receiver; the receivers[0] accesses further down rely on that.
  rx_.emplace(profile, st().receivers.at(0).mode, rate_, audio_block_);
  rx_->apply_rx_state(st().receivers[0], radio_messages::taps(st().rx_filter_size));
  dual_ = radio_.build_dual_watch_backend(profile, rate_, audio_block_);
  tx_.emplace(profile, st().tx.mode, audio_block_);
  reapply_tx();
  CORVAT_DEBUG(loop_log_target, "TX DSP channel created (mode={}, drive={} ({:.1f}%), profile={})", st().tx.mode,
               st().tx.drive, st().tx.drive / 255.0 * 100.0, radio_messages::log_text(profile));

  for (auto* p : {&spectrum_, &tx_spectrum_}) p->set_averaging(spectrum::SpectrumAveraging::exponential(0.8));
  monitor_spectrum_.set_averaging(spectrum::SpectrumAveraging::exponential(0.6));
  spectrum_.sample_rate = rate_;
  // The transmit and monitor rows analyse 48 kHz samples and say so.
  tx_spectrum_.sample_rate = 48'000;
  monitor_spectrum_.sample_rate = 48'000;
  spectrum_.center_hz = st().receivers[0].frequency;
  tx_spectrum_.center_hz = st().tx.frequency;

  sink_ = radio_.audio_sink;
  // A private pool stands in when none is given, so send_audio_frame can use pool_ without a null
  // check.
  pool_ = radio_.frame_pool ? radio_.frame_pool : std::make_shared<FramePool>();
  tap_a_ = radio_.iq_tap_a;
  tap_b_ = radio_.iq_tap_b;
  headless_ = sink_.has_value();
  if (auto source = radio_.take_mic_source()) {
    mic_ = std::move(source);
    mic_is_session_ = true;
    CORVAT_DEBUG(loop_log_target, "Headless mic source attached; sound-card input skipped");
  }

  keyer_config_ = radio_messages::KeyerConfig{};
  sidetone_ = audio::Sidetone::create(keyer_config_.sidetone_freq, static_cast<float>(keyer_config_.sidetone_volume));

  if (!headless_) {
    auto started = co_await start_output(radio_.audio_output_device);
    adopt_output(started, false);
  }

  if (!radio_.command_receiver)
    co_return std::unexpected(RadioError::other("command_receiver already taken — run() can only be called once"));
  commands_ = std::move(*radio_.command_receiver);
  // Moving the receiver out does not empty its holder; the reset does, and it makes a second run()
  // stop at the check above.
  radio_.command_receiver.reset();

  rx_block_.assign(rx_->input_block_len(), {});
  dual_block_.assign(rx_block_.size(), {});
  spec_block_.assign(4096, {});
  stereo_.assign(2 * audio_block_, 0.0f);
  stereo_inv_.assign(2 * audio_block_, 0.0f);
  tx_block_.assign(audio_block_, {});
  mon_block_.assign(2048, {});
  mic_buf_.assign(mic_read_max, 0.0f);
  scratch_.assign(tx_scratch, {});

  base::Interval debug_tick(clock_, clock_.now(), 2s, base::MissedTick::burst);
  base::Interval state_tick(clock_, clock_.now(), 100ms, base::MissedTick::skip);
  base::Interval tx_tick(clock_, clock_.now(), 1ms, base::MissedTick::skip);
  backoff_s_ = 2.0;

  radio_.resolve_vfo();
  // Never connected in this run: the task ends with the connect error.
  if (!co_await connect_once()) co_return std::unexpected(RadioError::other(last_connect_error_));

  // One pass per connection: the inner loop serves it until the link drops or Stop arrives, and
  // the rest of the pass shuts it down and gets the next one.
  while (!stop_requested_) {
    bool lost = false;
    while (!lost && !stop_requested_) {
      // The argument order fixes the case numbers below. rx_iq is not wrapped in skip_closed, so
      // its closing comes through as an empty item, which is how a lost link is noticed.
      auto next = co_await base::select_fair(streams_->rx_iq, base::skip_closed(streams_->status), debug_tick,
                                             state_tick, tx_tick, base::skip_closed(*commands_));
      switch (next.index()) {
        case 0: {
          auto& block = std::get<0>(next);
          if (!block) {
            CORVAT_DEBUG(loop_log_target, "IQ channel closed (connection lost)");
            lost = true;
            break;
          }
          on_iq_block(*block);
          break;
        }
        case 1: on_status(std::get<1>(next)); break;
        case 2: on_debug_tick(); break;
        case 3: flush_deferred(); break;
        case 4: on_tx_tick(); break;
        case 5: {
          if (co_await handle(std::move(std::get<5>(next))) == Handled::Stop) stop_requested_ = true;
          break;
        }
      }
      // The plain functions among the handlers cannot await a send, so commands for the hardware
      // queue up in pending_link_ and go out here after each event.
      co_await flush_link();
    }
    co_await shutdown_link();
    if (stop_requested_) break;
    connection_lost();
    radio_.resolve_vfo();
    // The first reconnect is tried at once, without a wait or a Reconnecting event; numbered
    // attempts begin if it fails.
    if (co_await connect_once()) continue;
    attempt_ = 1;
    for (;;) {
      if (co_await reconnect_wait()) break;
      const auto found = co_await radio_.link->reconnect(radio_.device.addr, radio_.device.mac);
      if (!found) {
        CORVAT_WARN(loop_log_target, "Device not found during re-discovery");
        backoff_s_ = std::min(2 * backoff_s_, max_backoff_s);
        ++attempt_;
        continue;
      }
      radio_.device = *found;
      radio_.resolve_vfo();
      if (co_await connect_once()) break;
      CORVAT_WARN(loop_log_target, "Reconnect failed: {}", last_connect_error_);
      backoff_s_ = std::min(2 * backoff_s_, max_backoff_s);
      ++attempt_;
    }
  }

  // Reached through Stop alone: a failed first connection has already returned, and a lost link
  // goes to the retry loop instead.
  radio_.send_event(event::Disconnected{});
  keyer_stop();
  outputs_.clear();
  playback_.reset();
  release_mic();
  CORVAT_DEBUG(loop_log_target, "Radio run loop ended");
  co_return std::expected<void, RadioError>{};
}

// ---- connection ---------------------------------------------------------------------------

Capabilities RunLoop::capabilities() const {
  return Capabilities::hermes(radio_.state.board, full_profile(radio_.state.dsp_profile), rate_);
}

// Serves the first connection and the later ones. False leaves the reason in last_connect_error_
// for the caller to report. The first success announces the device and its capabilities; a later
// one brings the DSP chains in line with the stored state.
boost::asio::awaitable<bool> RunLoop::connect_once() {
  auto result = co_await radio_.connect_link();
  if (!result) {
    last_connect_error_ = result.error().to_string();
    CORVAT_ERROR(loop_log_target, "Failed to connect: {}", last_connect_error_);
    co_return false;
  }
  streams_.emplace(std::move(*result));
  backoff_s_ = 2.0;
  if (!connected_once_) {
    connected_once_ = true;
    radio_.send_event(event::Connected{radio_.device});
    Capabilities caps = capabilities();
    radio_.link->adjust_capabilities(caps);
    radio_.send_event(event::Capabilities{caps});
    radio_.send_event(event::SpectrumSpans{radio_.link->supported_sample_rates()});
    if (caps.flags[6]) radio_.send_event(event::RfGain{50});
    const double level = st().receivers.empty() ? 0.0 : st().receivers[0].squelch_level;
    const double pct = std::clamp(std::round(std::clamp(level, 0.0, 1.0) * 100.0), 0.0, 255.0);
    radio_.send_event(event::Squelch{static_cast<std::uint8_t>(pct)});
  } else {
    radio_.send_event(event::Reconnected{});
    CORVAT_DEBUG(loop_log_target, "Reconnected to {}", radio_.device);
    // The link programmed the radio from the stored state: the loop follows what was set
    // while it was down (the rate, and transmit settings the offline store only recorded).
    if (st().sample_rate != rate_) rebuild_for_rate(st().sample_rate);
    push_rx0(*rx_);
    reapply_tx();
  }
  after_connect();
  co_return true;
}

// Fresh accumulators drop any part block left from before, so samples from two connections do not
// share a block.
void RunLoop::after_connect() {
  radio_.emit_receiver_status();
  rx_acc_.emplace(rx_->input_block_len());
  spec_acc_.emplace(4096);
  // At 192 kHz the ratio is 4, so one block in four is analysed and the spectrum rate stays that
  // of 48 kHz, about 12 per second. The lower limit of 1 covers rates under 48 kHz.
  ratio_ = std::max<std::size_t>(1, rate_ / 48'000);
  ratio_count_ = 0;
  CORVAT_DEBUG(loop_log_target, "Radio run loop started (sample_rate={}, nddc={})", rate_, st().receivers.size());
}

boost::asio::awaitable<void> RunLoop::flush_link() {
  if (pending_link_.empty()) co_return;
  // The list is taken out before the first await, so commands queued while a send is suspended go
  // into a new list and do not disturb this loop.
  auto commands = std::move(pending_link_);
  pending_link_.clear();
  if (!streams_) co_return;
  for (auto& command : commands) (void)co_await streams_->command.send(std::move(command));
}

// Needs streams_ to be set. Queued commands are dropped, so of this loop's commands Stop goes
// next; the link task then has 2 seconds to end before the streams go.
boost::asio::awaitable<void> RunLoop::shutdown_link() {
  pending_link_.clear();
  const protocol::Protocol1Command stop = protocol::command::Stop{};
  (void)co_await streams_->command.send(stop);
  auto limit = base::deadline_after(clock_, 2s);
  (void)co_await base::select(streams_->task, limit);
  streams_.reset();
}

void RunLoop::connection_lost() {
  if (st().tx.tune_enabled) set_tune(false);
  // The sequencer's actions may queue hardware commands for a link that is gone, so the queue is
  // cleared after this step and not before.
  apply(seq_.link_lost());
  pending_link_.clear();
  // The session installs its microphone once: dropping it here would leave a remote
  // operator's PTT without audio after the reconnect. A sound-card capture is reopened.
  if (!mic_is_session_) release_mic();
  CORVAT_WARN(loop_log_target, "Connection lost, will attempt to reconnect");
}

// True means Stop came, false that the backoff is over. The deadline is made once, outside the
// loop, so handling a command does not start the wait again.
boost::asio::awaitable<bool> RunLoop::reconnect_wait() {
  const double wait = std::min(backoff_s_, max_backoff_s);
  radio_.send_event(event::Reconnecting{wait, attempt_});
  CORVAT_DEBUG(loop_log_target, "Reconnecting attempt {} (backoff {:.0f}s)", attempt_, wait);
  base::Deadline until(clock_, clock_.now() + std::chrono::duration_cast<base::Clock::duration>(
                                                  std::chrono::duration<double>(wait)));
  for (;;) {
    auto next = co_await base::select_fair(until, base::skip_closed(*commands_));
    if (next.index() == 0) co_return false;
    RadioCommand command = std::move(std::get<1>(next));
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

// ---- receive path -------------------------------------------------------------------------

void RunLoop::flush_pending_events() {
  // Sends in order and stops at the first refusal, so a later event in the queue cannot overtake
  // an earlier one. A full channel is tried again at the next I/Q block; a closed one discards the
  // backlog.
  while (!pending_events_.empty()) {
    // A failed try_send drops what it was given: a copy goes, the original waits for room.
    auto sent = radio_.event_sender.try_send(pending_events_.front());
    if (!sent) {
      if (sent.error() == base::ChannelError::closed) pending_events_.clear();
      break;
    }
    pending_events_.pop_front();
  }
}

// Each received block drives the spectrum, MIDI, the taps, receive audio and then transmit. While
// a clip plays, the receive spectrum and audio are paused but transmit still runs, as received
// samples are its clock.
void RunLoop::on_iq_block(std::span<const IqSample> block) {
  flush_pending_events();
  if (!loop_playing_) {
    spec_acc_->push(block);
    while (spec_acc_->pop_block(spec_block_)) {
      if (++ratio_count_ < ratio_) continue;
      ratio_count_ = 0;
      (void)radio_.spectrum_sender.try_send(spectrum_.process(spec_block_));
    }
  }
  if (midi_) {
    while (auto message = midi_->try_recv()) {
      KeyerNotice notice;
      notice.kind = static_cast<std::uint8_t>(message->kind);
      notice.data = {static_cast<std::uint8_t>(message->on), message->channel, message->number, message->value};
      radio_.send_event(event::KeyerOutput{notice});
    }
  }
  // The taps get the raw I/Q at the radio's rate, and nothing while keyed. Each is given its own
  // copy because block is just a view.
  if (!seq_.keyed()) {
    for (auto* tap : {&tap_a_, &tap_b_}) {
      if (*tap && (*tap)->enabled && (*tap)->enabled->load(std::memory_order_relaxed))
        (void)(*tap)->sender.try_send(protocol::IqBlock(block.begin(), block.end()));
    }
  }
  if (!loop_playing_) {
    rx_acc_->push(block);
    while (rx_acc_->pop_block(rx_block_)) receive_block(std::span(rx_block_).first(rx_acc_->block_size()));
  }
  transmit_after_block(block.size());
}

// The chains work in place: after process, the front of block holds audio and no longer I/Q. The
// dual-watch copy therefore has to be taken before the main chain runs.
void RunLoop::receive_block(std::span<IqSample> block) {
  const auto started = SteadyClock::now();
  if (dual_) {
    const double offset =
        static_cast<double>(st().vfo.vfo_b_hz) - static_cast<double>(st().receivers[0].frequency);
    auto copy = std::span(dual_block_).first(block.size());
    // From 24 kHz away the second chain gets silence rather than no input, so it stays in step
    // with the main one. Nearer, the shift is the negated offset: with the receiver on 7.100 MHz
    // and B on 7.110 MHz the offset is 10 kHz and the shift -10 kHz.
    if (std::abs(offset) >= 24'000.0) {
      std::ranges::fill(copy, IqSample{});
    } else {
      std::ranges::copy(block, copy.begin());
      if (!dual_shift_hz_ || *dual_shift_hz_ != -offset) {
        if (auto* full = dual_->full()) full->set_freq_shift(-offset);
        dual_shift_hz_ = -offset;
      }
    }
    dual_->process(copy);
  }
  const std::size_t produced = rx_->process(block);
  if (produced != audio_block_)
    CORVAT_ERROR(loop_log_target, "[DSP] RX produced {} samples for a {}-sample block (IQ block {}); buffers are out of step",
                 produced, audio_block_, block.size());
  const std::size_t n = std::min(audio_block_, produced);
  const double block_s = static_cast<double>(audio_block_) / 48'000.0;
  // Processing time as a share of the block's playing time: 1 ms spent on a 10 ms block adds 0.1.
  // DspLoad reports the average over ten receive blocks.
  rx_load_sum_ += std::chrono::duration<double>(SteadyClock::now() - started).count() / block_s;
  ++rx_load_count_;

  if (++meter_blocks_ >= 10) {
    meter_blocks_ = 0;
    const double level =
        rx_->rx_level_db() + board_calibration_db(st().board) + radio_.adc_gain_calibration;
    // Maps -121 to -13 dB onto 0 to 1, so -67 gives 54 / 108 = 0.5.
    const double s_meter = std::clamp((level + 121.0) / 108.0, 0.0, 1.0);
    const double agc = rx_->full() != nullptr ? rx_->full()->agc_gain_db() : 0.0;
    radio_.send_event(event::RxMeter{level, s_meter, agc});
    const double rx_load = rx_load_count_ ? rx_load_sum_ / static_cast<double>(rx_load_count_) : 0.0;
    const double tx_load = tx_load_count_ ? tx_load_sum_ / static_cast<double>(tx_load_count_) : 0.0;
    radio_.send_event(event::DspLoad{rx_load, tx_load});
    rx_load_sum_ = tx_load_sum_ = 0.0;
    rx_load_count_ = tx_load_count_ = 0;
  }

  if (!playback_ && !sink_) return;
  if (loop_playing_) return;
  // During a monitored transmission tx_blocks supplies the frames; receive audio in between would
  // break them up.
  if (seq_.keyed() && st().tx.monitor_enabled) return;
  const Mode mode = st().receivers[0].mode;
  double gain = radio_.volume * ((mode == Mode::CWL || mode == Mode::CWU) ? 4.0 : 1.0);
  // Gain 0 rather than a return, so the outputs go on receiving frames, silent ones.
  if (seq_.keyed() || loop_recording_) gain = 0.0;
  // For stereo the real part carries the sum signal and the imaginary part the difference. With m
  // = 0.5 and s = 0.2 at gain 1, left is 0.7 and right 0.3.
  const bool wfm_stereo = mode == Mode::WFM && rx_->full() != nullptr;
  for (std::size_t k = 0; k < n; ++k) {
    const double m = block[k].real();
    float left, right;
    if (wfm_stereo) {
      const double s = block[k].imag();
      left = static_cast<float>(std::clamp(gain * (m + s), -1.0, 1.0));
      right = static_cast<float>(std::clamp(gain * (m - s), -1.0, 1.0));
    } else {
      left = static_cast<float>(std::clamp(gain * m, -1.0, 1.0));
      right = dual_ ? static_cast<float>(std::clamp(gain * dual_block_[k].real(), -1.0, 1.0)) : left;
    }
    stereo_[2 * k] = left;
    stereo_[2 * k + 1] = right;
  }
  send_audio_frame(false);
}

// Pushes the stereo frame to the local output and the headless sink. The receive frame
// (not the monitor) honours the out-of-phase setting and counts sink drops.
void RunLoop::send_audio_frame(bool transmit_monitor) {
  if (playback_) {
    // The right channel is replaced by the negated left, which would wipe out VFO B's audio, so
    // dual watch is exempt. The sink below gets the plain frame either way.
    if (!transmit_monitor && radio_.out_of_phase && !dual_) {
      for (std::size_t k = 0; k < audio_block_; ++k) {
        stereo_inv_[2 * k] = stereo_[2 * k];
        stereo_inv_[2 * k + 1] = -stereo_[2 * k];
      }
      playback_->push(stereo_inv_);
    } else {
      playback_->push(stereo_);
    }
  }
  if (sink_) {
    auto frame = pool_->take().value_or(std::vector<float>{});
    frame.assign(stereo_.begin(), stereo_.end());
    auto sent = sink_->try_send(std::move(frame));
    if (!sent) {
      if (!transmit_monitor) {
        // fetch_add returns the count before the addition, hence the + 1. Logging drops 1, 100,
        // 200 and so on keeps a stuck sink from flooding the log.
        const auto drops = sink_drops.fetch_add(1, std::memory_order_seq_cst) + 1;
        if (drops == 1 || drops % 100 == 0)
          CORVAT_WARN(loop_log_target, "headless audio sink full, dropping frame ({} drops so far)", drops);
      }
    }
  }
}

// ---- transmit path ------------------------------------------------------------------------

void RunLoop::apply(const TxActions& actions) {
  // Carries out what the sequencer decided, on the chain, the link and the PTT state. The reset
  // comes first, so it cannot undo a key state set by the same actions.
  if (actions.reset_chain) tx_->reset_for_tx();
  if (actions.cw_key) tx_->set_cw_key(*actions.cw_key);
  for (const auto& c : actions.link_commands()) {
    if (c.kind == KeyingCommand::Kind::CwMode)
      link(protocol::command::SetCwMode{c.on});
    else
      link(protocol::command::SetPtt{c.on});
  }
  if (actions.started) mic_samples_total_ = iq_blocks_sent_ = 0;
  if (actions.ptt_event) radio_.set_ptt_state(*actions.ptt_event);
}

void RunLoop::push_tx_spectrum(std::span<const IqSample> samples) {
  tx_spec_acc_.push(samples);
  while (tx_spec_acc_.pop_block(spec_block_)) (void)radio_.tx_spectrum_sender.try_send(tx_spectrum_.process(spec_block_));
}

// The chain shapes the carrier from its key state, so it is fed zeros. An n of 0 returns early, as
// the load figure divides by n.
void RunLoop::cw_transmit(std::size_t n) {
  if (n == 0) return;
  auto samples = std::span(scratch_).first(n);
  std::ranges::fill(samples, IqSample{});
  // The lead only times its log line: the envelope follows the key from the first sample.
  (void)seq_.take_lead(n);
  const bool key = tx_->cw_key_down();
  const double env_before = tx_->cw_envelope();
  const auto started = SteadyClock::now();
  tx_->process(samples);
  tx_load_sum_ += std::chrono::duration<double>(SteadyClock::now() - started).count() / (n / 48'000.0);
  ++tx_load_count_;
  push_tx_spectrum(samples);
  const double peak = peak_of(samples);
  iq_peak_ = std::max(iq_peak_, peak);
  const double gain = tx_->full() != nullptr ? st().tx.drive / 255.0 : 0.0;
  CORVAT_DEBUG(loop_log_target, "[CW DIAG] n={} key={} env={:.4f}->{:.4f} peak={:.6f} active={} drive={:.2f}", n, key,
               env_before, tx_->cw_envelope(), peak, tx_->cw_keying_active(), gain);
  const std::size_t written = streams_ ? streams_->tx_iq.push(samples) : 0;
  if (written == n)
    ++iq_blocks_sent_;
  else
    CORVAT_DEBUG(loop_log_target, "[CW DIAG] TX IQ ring buffer full, dropped {} samples", n - written);
}

// Reads the microphone on every block, keyed or not, so old speech does not pile up before a
// transmission. The same samples then serve capture, loop recording, VOX and transmit.
void RunLoop::voice_input(std::size_t n) {
  std::size_t count = 0;
  if (mic_) {
    const std::size_t want = std::min(mic_->available(), mic_buf_.size());
    if (want > 0) count = mic_->read(std::span(mic_buf_).first(want));
  }
  const auto read = std::span<const float>(mic_buf_).first(count);
  if (count > 0) {
    if (capture_) capture_consume(read);
    if (loop_recording_ && loop_) loop_record(read);
  }
  const bool cw = tx_is_cw();
  // Decibels to an amplitude factor: 20 dB is 10, 6 dB about 2.
  const double mic_gain = std::pow(10.0, st().tx.mic_gain_db / 20.0);
  if (!seq_.keyed() && st().tx.vox_enabled && !cw && count > 0) {
    auto samples = std::span(scratch_).first(count);
    for (std::size_t k = 0; k < count; ++k) samples[k] = {read[k] * mic_gain, 0.0};
    tx_->run_vox(samples);
  }
  if (st().tx.tune_enabled && seq_.keyed()) {
    // The TUNE carrier comes from the chain whatever its input: paced silence keeps it going
    // with or without a microphone.
    auto samples = std::span(scratch_).first(n);
    std::ranges::fill(samples, IqSample{});
    tx_acc_.push(samples);
    return;
  }
  // Paced by what the microphone delivered, not by n. No speech is added while releasing, so the
  // tail ends with what is already queued.
  if (seq_.keyed() && !loop_playing_ && !seq_.releasing() && !cw && count > 0) {
    mic_samples_total_ += count;
    auto samples = std::span(scratch_).first(count);
    for (std::size_t k = 0; k < count; ++k) samples[k] = {read[k] * mic_gain, 0.0};
    seq_.silence_lead(samples);
    tx_acc_.push(samples);
  }
  if (loop_playing_ && !cw) loop_playback(n);
}

void RunLoop::loop_playback(std::size_t n) {
  if (!loop_) {
    loop_playing_ = false;
    return;
  }
  const double mic_gain = std::pow(10.0, st().tx.mic_gain_db / 20.0);
  auto samples = std::span(scratch_).first(n);
  auto& buf = *loop_;
  const std::uint64_t len = buf.samples.size();
  // The radio's relays settle before the clip starts; the clip is not cut.
  const auto lead = static_cast<std::size_t>(seq_.take_lead(n));
  for (std::size_t k = 0; k < n; ++k) {
    double v = 0.0;
    if (k >= lead && !buf.ended && len > 0) {
      // position counts through the clip and then the gap: with 48000 samples and a gap of 24000,
      // values 48000 to 71999 are silence and 72000 becomes 0 again. A one-shot ends with its last
      // sample.
      if (buf.position < len) v = buf.samples[buf.position];
      ++buf.position;
      if (buf.one_shot && buf.position >= len) buf.ended = true;
      if (!buf.one_shot && buf.position >= len + buf.gap) buf.position = 0;
    }
    samples[k] = {v * mic_gain, 0.0};
  }
  tx_acc_.push(samples);
  // An empty clip would play silence without end, so it stops here too. The sequencer is told just
  // for clips meant for the air.
  if (buf.ended || len == 0) {
    loop_playing_ = false;
    if (buf.transmit) seq_.loop_played_out();
    send_loop_status(false);
  }
}

// Handles whole blocks; what is left over waits in tx_acc_ for a later call. Unkeyed, the loop
// still runs so that a clip can be heard locally, but nothing goes to the link.
void RunLoop::tx_blocks() {
  while (tx_acc_.pop_block(tx_block_)) {
    auto block = std::span(tx_block_).first(tx_acc_.block_size());
    // Measured before process overwrites the block. The real part is enough because the samples
    // pushed into tx_acc_ have no imaginary part.
    double pre = 0.0;
    for (const auto& x : block) pre = std::max(pre, std::abs(x.real()));
    const auto started = SteadyClock::now();
    tx_->process(block);
    if (st().tx.tune_enabled) {
      // The carrier is made by the chain whatever its input, so the lead has to be silenced on the
      // output.
      const auto quiet = static_cast<std::size_t>(seq_.take_lead(block.size()));
      std::fill_n(block.begin(), quiet, IqSample{});
    }
    tx_load_sum_ += std::chrono::duration<double>(SteadyClock::now() - started).count() /
                    (static_cast<double>(block.size()) / 48'000.0);
    ++tx_load_count_;
    push_tx_spectrum(block);
    if (loop_playing_ || (st().tx.monitor_enabled && seq_.keyed())) {
      const double g = std::clamp(st().tx.monitor_volume_pct / 100.0, 0.0, 1.5);
      for (std::size_t k = 0; k < block.size() && 2 * k + 1 < stereo_.size(); ++k) {
        const auto v = static_cast<float>(std::clamp(g * block[k].real(), -1.0, 1.0));
        stereo_[2 * k] = stereo_[2 * k + 1] = v;
      }
      if (playback_ || sink_) send_audio_frame(true);
      for (std::size_t k = 0; k < block.size(); ++k) scratch_[k] = {block[k].real(), 0.0};
      mon_acc_.push(std::span(scratch_).first(block.size()));
      while (mon_acc_.pop_block(mon_block_))
        (void)radio_.monitor_spectrum_sender.try_send(monitor_spectrum_.process(mon_block_));
    }
    const double post = peak_of(block);
    iq_peak_ = std::max(iq_peak_, post);
    if (seq_.keyed()) {
      const std::size_t written = streams_ ? streams_->tx_iq.push(block) : 0;
      if (written == block.size())
        ++iq_blocks_sent_;
      else
        CORVAT_TRACE(loop_log_target, "TX IQ ring buffer full, dropped {} samples", block.size() - written);
    }
    if (iq_blocks_sent_ <= 5) {
      const double gain = tx_->full() != nullptr ? st().tx.drive / 255.0 : 0.0;
      CORVAT_DEBUG(loop_log_target, "TX IQ block #{}: pre_peak={:.6f}, post_peak={:.6f}, drive={:.2f}, active={}",
                   iq_blocks_sent_, pre, post, gain, true);
    }
  }
}

// One received block's share of transmit work. advance turns its length at rate_ into the samples
// due at 48 kHz. The order matters: VOX is asked after voice_input has fed it, and finish_block
// comes last, when this block's samples have been handled.
void RunLoop::transmit_after_block(std::size_t block_len) {
  const std::size_t n = seq_.advance(block_len, rate_);
  const bool cw = tx_is_cw();
  if (cw && (seq_.keyed() || seq_.releasing())) cw_transmit(n);
  voice_input(n);
  if (st().tx.vox_enabled && !cw) apply(seq_.vox(tx_->vox_triggered()));
  tx_blocks();
  apply(seq_.finish_block(tx_->cw_keying_active()));
}

// ---- status and ticks ---------------------------------------------------------------------

void RunLoop::on_status(const protocol::LinkStatus& status) {
  const double alc = tx_->full() != nullptr ? tx_->full()->alc_gain_db() : 0.0;
  if (radio_.process_link_status(status, tx_->mic_level_db(), tx_->out_level_db(), alc)) {
    // The ordinary PTT-off sequence runs when the loop takes the command; a full queue means
    // the cut cannot wait there, so PTT (and TUNE) drop here at once.
    if (!radio_.queue_swr_cut()) {
      if (st().tx.tune_enabled) set_tune(false);
      set_ptt(false);
    }
  }
}

void RunLoop::on_debug_tick() {
  if (!seq_.keyed()) return;
  const std::size_t avail = mic_ ? mic_->available() : 0;
  CORVAT_DEBUG(loop_log_target,
               "[TX DEBUG] mic_samples_total={}, iq_blocks_sent={}, mic_buf_avail={}, drive={}, iq_peak={:.6f} (16bit: {})",
               mic_samples_total_, iq_blocks_sent_, avail, st().tx.drive, iq_peak_, to_i32_saturating(iq_peak_ * 32767));
  iq_peak_ = 0.0;
}

void RunLoop::on_tx_tick() {
  if (!keyer_events_) return;
  const bool cw = tx_is_cw();
  // Events are drained in other modes too and thrown away, so stale key strokes do not play when
  // CW is selected.
  while (auto ev = keyer_events_->try_recv()) {
    if (!cw) continue;
    switch (*ev) {
      case keyer::KeyerEvent::KeyDown:
      case keyer::KeyerEvent::KeyUp: {
        const bool down = *ev == keyer::KeyerEvent::KeyDown;
        tx_->set_cw_key(down);
        CORVAT_DEBUG(loop_log_target, "[CW KEYER] {} -> cw_key={}, env={:.4f}", down ? "KeyDown" : "KeyUp", down,
                     tx_->cw_envelope());
        radio_.send_event(event::CwKey{down});
        break;
      }
      case keyer::KeyerEvent::PttOn:
      case keyer::KeyerEvent::PttOff:
        // Practice holds back the PTT events from the sequencer; the key events above still reach
        // the chain and the client.
        if (!keyer_practice_) apply(seq_.qsk(*ev == keyer::KeyerEvent::PttOn));
        break;
    }
  }
}

}  // namespace detail

// Refuses protocol 2 before anything is built. The loop lives in this coroutine until run ends, so
// radio, held by reference, must outlive it.
boost::asio::awaitable<std::expected<void, RadioError>> run(Radio& radio, RunOptions options) {
  if (radio.device.protocol == protocol::ProtocolVersion::P2)
    co_return std::unexpected(RadioError::other("Protocol 2 streaming not yet implemented"));
  auto loop = std::make_unique<detail::RunLoop>(radio, std::move(options));
  co_return co_await loop->run();
}

}  // namespace corvat::radio
