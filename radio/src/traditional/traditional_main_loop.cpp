// The CAT radio's main loop: client commands, the radio's reports, poll results, the poll
// timers, the 10 ms audio pump and the link's loss, one select over them all.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/interval.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/radio/ends.hpp"
#include "traditional/command_queue.hpp"
#include "traditional/radio_silence.hpp"
#include "traditional/traditional_task.hpp"

namespace corvat::radio::traditional {

namespace {

using namespace std::chrono_literals;

// The main loop's select sources, by position in its `base::select` (named outside the
// coroutine: g++ 12 declares no type inside a coroutine body).
struct LoopSources {
  static constexpr std::size_t release = 0;
  static constexpr std::size_t command = 1;
  static constexpr std::size_t report = 2;
  static constexpr std::size_t frequency_read = 3;
  static constexpr std::size_t squelch_read = 4;
  static constexpr std::size_t rf_gain_read = 5;
  static constexpr std::size_t filter_read = 6;
  static constexpr std::size_t meter_due = 7;
  static constexpr std::size_t iq_mode_due = 8;
  static constexpr std::size_t frequency_due = 9;
  static constexpr std::size_t rf_gain_due = 10;
  static constexpr std::size_t squelch_due = 11;
  static constexpr std::size_t filter_due = 12;
  static constexpr std::size_t pump_tick = 13;
  static constexpr std::size_t link_lost = 14;
  static constexpr std::size_t taken_over = 15;
  static constexpr std::size_t ptt_read = 16;
  static constexpr std::size_t ptt_due = 17;
  static constexpr std::size_t heard = 18;
  static constexpr std::size_t ptt_answered = 19;
  static constexpr std::size_t setting_done = 20;
  static constexpr std::size_t unknown_read_due = 21;
  static constexpr std::size_t unknown_read = 22;
};

// While the main loop runs, PTT exchanges run beside it; before and after it (connect,
// teardown) the keying awaits them.
struct KeyingBesideLoop {
  KeyingBesideLoop(RadioCore& r, Polls& polls) : r(r) {
    r.keying_beside_loop = true;
    r.polls = &polls;
  }
  ~KeyingBesideLoop() {
    r.keying_beside_loop = false;
    r.polls = nullptr;
  }
  KeyingBesideLoop(const KeyingBesideLoop&) = delete;
  KeyingBesideLoop& operator=(const KeyingBesideLoop&) = delete;
  RadioCore& r;
};

// The loop's setting step and unknown settings end with it: the step and the read under way
// are given up (a lost link, a takeover or the end of the session leaves nothing they could
// still tell), and what was unknown is read anew when the radio is met again.
struct SettingStepEnds {
  explicit SettingStepEnds(RadioCore& r) : r(r) {}
  ~SettingStepEnds() {
    if (r.setting_step) r.setting_step->abort();
    r.setting_step.reset();
    if (r.unknown_read) r.unknown_read->abort();
    r.unknown_read.reset();
    r.unknown.forget();
  }
  SettingStepEnds(const SettingStepEnds&) = delete;
  SettingStepEnds& operator=(const SettingStepEnds&) = delete;
  RadioCore& r;
};

// One 10 ms tick of the pump; true when an on-air loop playback ended in it (the caller then
// unkeys). Not a coroutine: it runs a hundred times a second.
bool pump_tick(RadioCore& r) {
  auto& d = *r.dsp;
  traditional::PumpContext context{r.state,          *r.audio,     d.tx,          d.tx_block,     r.tx_loop,
                                   r.mic.get(),      r.rx_audio_out ? &*r.rx_audio_out : nullptr,
                                   r.frame_pool.get(), r.spectrum, r.events,      r.rx_source,    r.client_tx_dsp,
                                   r.scope_active,   r.rx_audio_gain, r.volume,   r.tx_audio_gain, r.tx_peak};
  return traditional::pump_audio(*r.pump, context);
}

// An unplugged sound card: the operator hears and sends nothing until it is back, so the
// client is told at once rather than left with silence.
void check_audio_device(RadioCore& r) {
  const auto& loss = *r.audio->loss;
  const bool input = loss.input.load();
  const bool output = loss.output.load();
  const bool lost = input || output;
  if (lost == r.audio_lost) return;
  r.audio_lost = lost;
  if (lost) {
    CORVAT_WARN(radio_log_target, "TraditionalRadio: audio device lost ({})",
                input && output ? "capture and playback" : input ? "capture" : "playback");
    r.send(event::Error{"audio device lost"});
  } else {
    CORVAT_INFO(radio_log_target, "TraditionalRadio: audio device back");
  }
}

// A voice key whose client sends no microphone audio for a second is released: a closed or
// crashed tab cannot unkey the radio itself. The time is the clock's, not a count of ticks,
// so a loop held up by a slow CAT exchange still releases on time; but one tick counts at
// most a quarter of a second: a tick that comes much later than that found the process
// stopped by its host, and that time is not the client's silence (its frames wait in our
// socket). Not a coroutine: it runs a hundred times a second.
bool client_mic_went_quiet(RadioCore& r) {
  constexpr base::Clock::duration longest_tick = std::chrono::milliseconds(250);
  const auto now = r.clock->now();
  auto since = r.mic_watched_at ? now - *r.mic_watched_at : base::Clock::duration::zero();
  since = std::min(since, longest_tick);
  r.mic_watched_at = now;
  // A key-down the radio has not answered yet is not watched: the client is shown it keyed only
  // once the radio says so, and may send its microphone only from then on.
  const bool watched = r.mic && !r.ptt_exchange && detail::MicSilenceWatch::watches(r.keying.keyed_by() == CatKeyedBy::Ptt,
                                                                 r.state.tx.mode, r.keying.tuning(),
                                                                 r.tx_loop.playing_on_air());
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  const auto elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 0)) * audio_rate / 1'000'000;
  return r.mic_watch.observe(watched, elapsed, r.pump->mic_heard, r.mic ? r.mic->delay() : audio::MicDelay{});
}

boost::asio::awaitable<void> release_quiet_key(RadioCore& r) {
  const auto waited = r.mic_watch.waited();
  CORVAT_WARN(radio_log_target, "TraditionalRadio: {}", detail::MicSilenceWatch::log_text(waited));
  const auto released = r.keying.ptt(false);
  co_await r.apply_keying(released);
  r.send(event::Error{detail::MicSilenceWatch::client_text(waited)});
}

// What a radio held silent is still sent: a release. Silent, it may still hear (its answers may
// be what is lost) and be keyed by a key-down it read before; a PTT off acts rightly whenever
// it reads it. Anything else would act whenever it reads it, unseen, and is answered instead. (A CW
// key on a line went up with the silence already.)
bool releases_only(const RadioCommand& command) {
  return command.ends_transmission() && !command.holds<radio_messages::cmd::SetCwKey>();
}

// A client's command that goes to the radio now: beside the loop as its setting step, or in the
// loop itself (what keys or releases, and what asks the radio nothing). A radio held silent is
// sent only a release.
boost::asio::awaitable<void> run_command(RadioCore& r, RadioCommand command, const RadioSilence& silence,
                                         const boost::asio::any_io_executor& executor) {
  if (silence.silent() && asks_the_radio(command) && !releases_only(command)) {
    // Sent now, it would act whenever the radio reads it, unseen; the client is answered.
    tell_not_sent(r, command);
    co_return;
  }
  if (runs_beside_loop(command)) {
    r.start_setting_step(std::move(command), executor);
    co_return;
  }
  co_await r.apply_command_effects(command);
}

// A serial radio whose reads went unanswered for the silence limit is told like a network
// radio whose link fell silent: the loss and its cause, the session's key released (and PTT
// off written, as the radio may still hear: nothing else is, as bytes written now would wait
// in the radio's buffer and act whenever it reads them), and every 2 s that it is asked again.
// Its polls go on asking.
boost::asio::awaitable<void> report_silence(RadioCore& r, std::uint32_t attempt) {
  if (attempt == 1) {
    const auto cause = fmt::format("radio silent for {} s",
                                   std::chrono::duration_cast<std::chrono::seconds>(RadioSilence::limit).count());
    CORVAT_ERROR(radio_log_target, "TraditionalRadio: CAT link lost ({}); asked again until it answers", cause);
    r.send(event::Error{fmt::format("CAT link lost: {}", cause)});
    // A CW key on a control line needs no answer: it goes up now, as its key-up sent later
    // would be refused while the radio is silent.
    if (auto* port = std::get_if<cat::KeyLine>(&r.cw_keying)) {
      port->set(false);
    } else if (auto* on_cat = std::get_if<CwOnCat>(&r.cw_keying)) {
      auto k = co_await r.cat->set_cw_key(on_cat->line, false);
      if (!k)
        CORVAT_DEBUG(radio_log_target, "TraditionalRadio: CW key release for a silent radio: {}", k.error());
    }
    co_await release_key_for_lost_link(r, true);
    // Read anew when it answers again: not asked meanwhile.
    give_up_unknown_settings(r);
  }
  r.send(event::Reconnecting{std::chrono::duration<double>(RadioSilence::retell).count(), attempt});
}

// When the radio last answered past a request's limit (its transport heard it, late).
std::optional<base::Clock::time_point> late_at(const cat::LinkLoss& link) {
  const auto late = link.last_late_answer();
  if (!late) return std::nullopt;
  return late->at;
}

// A radio whose answers come past their requests' limit is there, only slow: its reads time out
// (what they would say is not used), but it is not silent, and its key is left as it is.
void tell_answers_late(RadioCore& r, const cat::LinkLoss::LateAnswer& late) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(late.late_by).count();
  const auto text = fmt::format(
      "CAT radio answers late: about {} ms after each request, past the reply limit; what it reports is not shown "
      "until it answers in time",
      (ms + 5) / 10 * 10);
  CORVAT_WARN(radio_log_target, "TraditionalRadio: {}", text);
  r.send(event::Error{text});
}

// The radio answers again after a silence: met again, as after a lost link (its state read
// anew; PTT off whatever it says, as a key-down it held may have keyed it meanwhile).
boost::asio::awaitable<void> radio_answers_again(RadioCore& r) {
  CORVAT_INFO(radio_log_target, "TraditionalRadio: the radio answers again");
  r.unknown.forget();
  co_await read_initial_state(r, Meeting::Again);
  co_await choose_panadapter(r);
  r.send(event::Reconnected{});
}

// The key-downs a release dropped before they reached the radio: the operator's over never
// went out, and is told so; a CW element's key-down dropped by its own key-up leaves the element
// out, counted and told with the others once the radio is free again. Where CW keys nothing at
// all, no element was left out for the busy radio: the client hears the one true reason instead.
void tell_never_keyed(RadioCore& r, const std::vector<RadioCommand>& dropped, std::size_t& elements_left_out) {
  std::vector<std::string_view> told;
  for (const auto& command : dropped) {
    if (command.holds<radio_messages::cmd::SetCwKey>()) {
      if (std::holds_alternative<CwOff>(r.cw_keying))
        r.tell_cw_off();
      else
        ++elements_left_out;
      continue;
    }
    if (std::ranges::find(told, command.name()) != told.end()) continue;
    told.push_back(command.name());
    const auto text = never_keyed_text(command);
    CORVAT_INFO(radio_log_target, "TraditionalRadio: {}", text);
    r.send(event::Error{text});
  }
  // The client asked to key and hears it was not: its page (and its on-air watch) stop waiting
  // for the radio to say so.
  if (!told.empty() && !r.keying.keyed()) r.send(event::Ptt{false});
}

void tell_elements_left_out(RadioCore& r, std::size_t& elements_left_out) {
  if (elements_left_out == 0) return;
  const auto text = fmt::format("CW: elements left out: {} (keyed while the radio was busy with a setting)",
                                std::exchange(elements_left_out, 0));
  CORVAT_WARN(radio_log_target, "TraditionalRadio: {}", text);
  r.send(event::Error{text});
}

// Stop ends the loop (the stop path unkeys first).
bool stops(const RadioCommand& command) {
  if (!command.holds<radio_messages::cmd::Stop>()) return false;
  CORVAT_INFO(radio_log_target, "TraditionalRadio: Stop received, exiting");
  return true;
}

// The client's commands as the loop takes them: a release goes now, ahead of everything that
// waits; what asks the radio nothing goes now too; the rest go to the radio one setting at a
// time, in order, waiting in `waiting` while a setting is under way.
struct CommandIntake {
  CommandIntake(RadioCore& r, const RadioSilence& silence, boost::asio::any_io_executor executor)
      : r(r), silence(silence), executor(std::move(executor)) {}

  RadioCore& r;
  const RadioSilence& silence;
  boost::asio::any_io_executor executor;
  CommandQueue waiting;
  // CW elements keyed while the radio was busy, left out and not yet told.
  std::size_t elements_left_out = 0;

  // `passed`: the key-downs a release went ahead of in the session's queue, dropped there.
  boost::asio::awaitable<void> take(RadioCommand command, std::vector<RadioCommand> passed) {
    r.took(command);
    if (command.ends_transmission()) {
      // What it ends of the key-downs asked before it is never sent.
      auto dropped = waiting.release(command);
      dropped.insert(dropped.end(), std::make_move_iterator(passed.begin()), std::make_move_iterator(passed.end()));
      tell_never_keyed(r, dropped, elements_left_out);
      co_await run_command(r, std::move(command), silence, executor);
      co_return;
    }
    // What asks the radio nothing (a DSP slider, a volume) never waits, nor stands between a
    // knob's sets.
    if ((waiting.empty() && !held(command)) || !waits_its_turn(command)) {
      co_await run_command(r, std::move(command), silence, executor);
      co_return;
    }
    if (command.unkeys_with_settings()) {
      // A whole state that unkeys: the unkey goes now, as a release does, and the state's
      // settings wait for their turn (its keying is then already what it asks).
      tell_never_keyed(r, waiting.release(command), elements_left_out);
      const auto unkey = r.keying.whole_state(false, false);
      co_await r.apply_keying(unkey);
    }
    const bool keys = command.asks_key_down();
    waiting.push(std::move(command));
    // The key-down follows the settings before it and nothing else: the reads queued at the
    // radio ahead of them are given up.
    if (keys) r.withdraw_reads();
  }

  // The commands that waited go as the settings before them end, and as a release under way
  // ends.
  boost::asio::awaitable<void> run_waiting() {
    while (waiting.front() && !held(*waiting.front())) {
      auto command = waiting.pop();
      co_await run_command(r, std::move(*command), silence, executor);
    }
    if (!r.setting_step && waiting.empty()) {
      tell_elements_left_out(r, elements_left_out);
      r.tell_tuning_done();
    }
  }

  // A command is judged (its bands among the rest) for what the radio will be doing when it gets
  // there: none goes while a setting before it is under way, and no setting while a release is
  // (a retune right behind a PTT off goes to a radio that took the release, or is refused if it
  // did not). The keying is not held: it follows the exchange under way by itself.
  bool held(const RadioCommand& command) const {
    return r.setting_step || (r.release_under_way() && runs_beside_loop(command));
  }
};

}  // namespace

std::string not_sent_text(const RadioCommand& command) {
  return fmt::format("radio link down — {} not sent", command.name());
}

void tell_not_sent(RadioCore& r, const RadioCommand& command) {
  const auto text = not_sent_text(command);
  if (std::ranges::find(r.not_sent_told, command.name()) != r.not_sent_told.end()) {
    CORVAT_DEBUG(radio_log_target, "TraditionalRadio: {} (told already)", text);
    return;
  }
  r.not_sent_told.push_back(command.name());
  CORVAT_INFO(radio_log_target, "TraditionalRadio: {}", text);
  r.send(event::Error{text});
}

boost::asio::awaitable<void> release_key_for_lost_link(RadioCore& r, bool may_hear) {
  r.not_sent_told.clear();
  // Only a key the client made is told released: one made at the radio stays its operator's.
  const bool was_keyed = r.keying.keyed() && r.keying.keyed_by() != CatKeyedBy::Radio;
  const bool key_down_asked = r.key_down_asked();
  const auto released = r.keying.link_lost();
  co_await r.apply_keying(released);
  if (was_keyed) r.send(event::Error{"PTT released: the radio's link is lost; it is unkeyed when it answers again"});
  if (!may_hear) co_return;
  // The PTT off goes ahead of a key-down not yet answered (never written, or not sent again),
  // so no key-down follows the loss, and it is the last PTT the radio reads.
  auto off = r.keying.lost_link_release();
  if (key_down_asked) off.cat_ptt = false;
  if (off.cat_ptt) co_await r.apply_keying(off);
}

boost::asio::awaitable<std::optional<std::string>> main_loop(RadioCore& r, base::Receiver<RadioCommand>& commands,
                                                             base::BroadcastReceiver<cat::CatEvent>& reports) {
  using traditional::PollKind;
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto link = r.cat->link_loss();
  traditional::Polls polls(*r.clock, traditional::PollGates::at_connect(r.caps(), r.options.rf_gain_poll));
  base::Interval pump(*r.clock, 10ms, base::MissedTick::skip);
  auto& results = polls.results();
  RadioSilence silence(r.clock->now());
  CommandIntake intake(r, silence, executor);
  const CommandQueue& waiting = intake.waiting;
  auto start_poll = [&](PollKind kind) {
    // While a PTT is asked the radio is asked nothing new: a poll queued behind the key-down
    // would hold up its retry, and a release that follows it, by its reply limit. Nor while a
    // key-down waits for the settings before it: they go by their own exchanges and no more.
    if (r.ptt_exchange || waiting.key_down_waiting()) return;
    traditional::PollContext context{r.cat, r.events, r.state.tx.ptt, r.rx_source, std::nullopt};
    if (kind == PollKind::Meter) context.tx_level_db = traditional::take_tx_level(r.tx_peak, r.state.tx.ptt);
    (void)polls.start(kind, context, executor);
  };
  // A network radio's link has a silence rule of its own, which ends the link.
  const bool watch_silence = !r.audio_on_network;
  const KeyingBesideLoop beside(r, polls);
  const SettingStepEnds step_ends(r);
  const base::JoinHandle<traditional::PttOutcome> no_exchange;
  const base::JoinHandle<void> no_step;
  // When the next read of the settings left unknown may begin.
  const base::JoinHandle<SettingsRead> no_read;
  base::RepeatedDeadline unknown_read_pace(*r.clock);
  CORVAT_INFO(radio_log_target, "TraditionalRadio: running ({})", r.caps().name);
  for (;;) {
    // The commands that waited go as the settings before them end; a release among them (taken
    // as it came) went ahead of them already.
    co_await intake.run_waiting();
    // Looked at before the select: a loop kept busy (a pump tick always due on a loaded host,
    // a release waiting on a radio that stopped answering) would take the ready sources ahead
    // of it in the select's order for as long as it stays busy.
    if (r.taken().is_stopped()) {
      r.tell_taken_over();
      co_return std::nullopt;
    }
    const auto& exchange = r.ptt_exchange ? r.ptt_exchange->task : no_exchange;
    // While a setting waits on the radio, the commands after it wait too (in order: a key-down
    // never goes ahead of the frequency set before it), but nothing else does, and a release
    // does not: the loop keeps taking commands.
    const bool stepping = r.setting_step.has_value();
    const auto& step = stepping ? *r.setting_step : no_step;
    // An unknown setting is read again when its pace has passed and the radio is asked
    // nothing of the client's (a PTT or a setting goes first).
    const bool read_due =
        r.unknown.any() && !r.unknown_read && !stepping && !r.ptt_exchange && !waiting.key_down_waiting();
    unknown_read_pace.set(r.unknown.next_try);
    const auto& read = r.unknown_read ? *r.unknown_read : no_read;
    auto next = co_await base::select(
        commands.ahead_branch(), base::when(!waiting.full(), commands), reports, results.frequency, results.squelch,
        results.rf_gain,
        results.filter, polls.timer(PollKind::Meter), polls.timer(PollKind::IqMode),
        polls.timer(PollKind::Frequency), polls.timer(PollKind::RfGain), polls.timer(PollKind::Squelch),
        polls.timer(PollKind::Filter), pump, link, r.taken().select_branch(), results.ptt,
        polls.timer(PollKind::Ptt), results.heard, base::when(r.ptt_exchange.has_value(), exchange.select_branch()),
        base::when(stepping, step.select_branch()), base::when(read_due, unknown_read_pace.select_branch()),
        base::when(r.unknown_read.has_value() && !stepping, read.select_branch()));
    switch (next.index()) {
      case LoopSources::release: {
        // Taken as soon as it is sent, ahead of what the session sent before it (past a backlog
        // the loop takes no more of): what it ends of the key-downs it passed there is dropped.
        auto& ahead = std::get<LoopSources::release>(next);
        if (stops(ahead.value)) co_return std::nullopt;
        co_await intake.take(std::move(ahead.value), std::move(ahead.dropped));
        break;
      }
      case LoopSources::command: {
        auto& command = std::get<LoopSources::command>(next);
        if (!command) {
          // Every sender is gone: no one can send Stop any more, and a task left running
          // would hold the port (and perhaps the transmitter) until the process ends.
          CORVAT_INFO(radio_log_target, "TraditionalRadio: command queue closed, exiting");
          co_return std::nullopt;
        }
        if (stops(*command)) co_return std::nullopt;
        co_await intake.take(std::move(*command), {});
        break;
      }
      case LoopSources::setting_done:
        if (auto& done = std::get<LoopSources::setting_done>(next); !done)
          CORVAT_WARN(radio_log_target, "TraditionalRadio: setting step ended: {}", done.error());
        r.setting_step.reset();
        break;
      case LoopSources::unknown_read_due:
        r.unknown_read = base::spawn(executor, read_unknown_settings(r.cat, r.unknown, r.clock->now()));
        break;
      case LoopSources::unknown_read: {
        auto& got = std::get<LoopSources::unknown_read>(next);
        r.unknown_read.reset();
        if (!got) {
          CORVAT_DEBUG(radio_log_target, "TraditionalRadio: read of unknown settings: {}", got.error());
          r.unknown.next_try = r.clock->now() + UnknownSettings::pace;
          break;
        }
        // Shown beside the loop: a mode the radio has gets its pass band set.
        r.start_setting_step(conclude_settings_read(r, std::move(*got)), executor);
        break;
      }
      case LoopSources::report: {
        auto& report = std::get<LoopSources::report>(next);
        if (report) {
          co_await apply_report(r, *report);
        } else if (report.error().kind == base::BroadcastError::Kind::lagged) {
          CORVAT_WARN(radio_log_target, "TraditionalRadio: lagged {} CAT events", report.error().skipped);
        } else {
          co_return std::nullopt;
        }
        break;
      }
      case LoopSources::frequency_read:
        if (auto& hz = std::get<LoopSources::frequency_read>(next)) {
          const cat::CatEvent report{cat::CatEvent::Frequency{*hz}};
          co_await apply_report(r, report);
        }
        break;
      case LoopSources::squelch_read:
        if (auto& s = std::get<LoopSources::squelch_read>(next)) apply_level(r, *s, true);
        break;
      case LoopSources::rf_gain_read:
        if (auto& g = std::get<LoopSources::rf_gain_read>(next)) apply_level(r, *g, false);
        break;
      case LoopSources::filter_read:
        if (auto& f = std::get<LoopSources::filter_read>(next)) apply_filter(r, *f);
        break;
      case LoopSources::meter_due:
        start_poll(PollKind::Meter);
        check_audio_device(r);
        if (!watch_silence) break;
        if (auto attempt = silence.due(r.clock->now(), late_at(link))) co_await report_silence(r, *attempt);
        if (silence.late_due(r.clock->now(), late_at(link))) tell_answers_late(r, *link.last_late_answer());
        break;
      case LoopSources::heard:
        if (auto& heard = std::get<LoopSources::heard>(next); heard && silence.heard(*heard))
          co_await radio_answers_again(r);
        break;
      case LoopSources::iq_mode_due:
        start_poll(PollKind::IqMode);
        break;
      case LoopSources::frequency_due:
        start_poll(PollKind::Frequency);
        break;
      case LoopSources::rf_gain_due:
        start_poll(PollKind::RfGain);
        break;
      case LoopSources::squelch_due:
        start_poll(PollKind::Squelch);
        break;
      case LoopSources::filter_due:
        start_poll(PollKind::Filter);
        break;
      case LoopSources::pump_tick:
        if (pump_tick(r)) {
          auto loop = r.loop_context();
          co_await traditional::end_on_air_playback(loop);
        }
        if (client_mic_went_quiet(r)) co_await release_quiet_key(r);
        break;
      case LoopSources::ptt_read:
        if (auto& read = std::get<LoopSources::ptt_read>(next)) co_await apply_ptt_read(r, *read);
        break;
      case LoopSources::ptt_due:
        start_poll(PollKind::Ptt);
        break;
      case LoopSources::ptt_answered: {
        // Any answer shows the radio is there, a PTT's as much as a poll's: while PTTs are asked
        // back to back no poll starts, and a radio keyed fast would otherwise seem silent.
        auto& answered = std::get<LoopSources::ptt_answered>(next);
        const auto heard = answered ? answered->hearing.result(r.clock->now()) : std::nullopt;
        r.ptt_exchange_ended(std::move(answered), executor);
        if (heard && silence.heard(*heard)) co_await radio_answers_again(r);
        break;
      }
      case LoopSources::link_lost:
        // Nothing sent can reach the radio any more: the stop path unkeys what it still can. A
        // PTT under way gets no answer now; the keying counts the session's key as lost with
        // the link, so a key-down among it is released when the radio is back.
        r.abandon_ptt_exchange();
        co_return std::get<LoopSources::link_lost>(std::move(next));
      case LoopSources::taken_over:
      default:
        // A newer session claimed the port: the stop path unkeys the radio, then it is let go.
        r.tell_taken_over();
        co_return std::nullopt;
    }
  }
}

}  // namespace corvat::radio::traditional
