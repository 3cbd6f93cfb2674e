#include "keyer_loop.hpp"

#include <algorithm>
#include <limits>

#include "corvat/base/log.hpp"

namespace corvat::keyer {

namespace {

constexpr std::string_view keyer_loop_log_target = "corvat_keyer::handle";
using std::chrono::milliseconds;

std::uint64_t whole_ms(Instant from, Instant to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

}  // namespace

KeyerLoop::KeyerLoop(KeyerConfig config, std::shared_ptr<audio::Sidetone> sidetone, base::Sender<TimedKeyerEvent> events,
                     Instant start)
    : scheduler_(std::move(config)),
      sidetone_(std::move(sidetone)),
      events_(std::move(events)),
      last_tick_(start) {}

KeyerLoop::~KeyerLoop() {
  if (auto left_out = starved_lines_.tail(Instant::max())) tell_starved(*left_out);
}

void KeyerLoop::tell_starved(std::size_t left_out) {
  const auto repeats = base::log::repeats_suffix(left_out);
  if (!realtime_) {
    CORVAT_WARN(keyer_loop_log_target,
                "[keyer] tick thread starved (worst {} ms late) — the ticks were caught up with their own times; "
                "thread-priority elevation is failing under load{}",
                starved_worst_ms_, repeats);
  } else if (starved_worst_ms_ <= max_catch_up) {
    // Its priority held, so nothing of the host's load ran before it: the whole process stood
    // still (stopped, or the host held it), and every element keeps its time.
    CORVAT_INFO(keyer_loop_log_target,
                "[keyer] tick thread woke late (worst {} ms) at real-time priority: the process was stopped or held "
                "up, not starved by load; the ticks were caught up with their own times{}",
                starved_worst_ms_, repeats);
  } else {
    CORVAT_WARN(keyer_loop_log_target,
                "[keyer] tick thread woke late (worst {} ms) at real-time priority: the process was stopped or held "
                "up, not starved by load; the time past {} ms was dropped and the CW stretched{}",
                starved_worst_ms_, max_catch_up, repeats);
  }
  starved_count_ = 0;
  starved_worst_ms_ = 0;
}

void KeyerLoop::starved(Instant now, std::uint64_t late_ms) {
  ++starved_count_;
  starved_worst_ms_ = std::max<std::uint32_t>(
      starved_worst_ms_, static_cast<std::uint32_t>(std::min<std::uint64_t>(late_ms, 0xFFFFFFFFu)));
  if (auto left_out = starved_lines_.note(now)) tell_starved(*left_out);
}

void KeyerLoop::emit(KeyerEvent event, Instant at, bool quiet) {
  if (event == KeyerEvent::KeyDown || event == KeyerEvent::KeyUp) {
    if (sidetone_) sidetone_->push_key_edge(edge_ticks_, event == KeyerEvent::KeyDown);
    edge_ticks_ = 0;
  }
  if (!events_.try_send(TimedKeyerEvent{event, at}) && !quiet)
    CORVAT_WARN(keyer_loop_log_target, "[Keyer] Output channel full, dropping event");
}

void KeyerLoop::release(bool quiet) {
  // Where the ticks have got to: the release follows the last element the owner was given.
  for (KeyerEvent event : scheduler_.release()) emit(event, last_tick_, quiet);
}

void KeyerLoop::handle(KeyerCommand& command, std::atomic<bool>& running) {
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, UpdateConfig>) {
          if (!c.config) return;
          const auto& s = scheduler_;
          // The rules of one mode do not finish the element of another (a straight key
          // acts only when idle): release first so the transmitter is never left keyed.
          if (c.config->mode != s.config().mode && (s.phase() != KeyerPhase::Idle || s.key_closed() || s.ptt()))
            release(false);
          scheduler_.set_config(std::move(*c.config));
        } else if constexpr (std::is_same_v<C, SendText>) {
          if (!scheduler_.enqueue_text(c.text))
            CORVAT_WARN(keyer_loop_log_target, "[Keyer] text refused: {} characters already wait to be sent (at most {})",
                        scheduler_.queued_characters(), KeyerState::text_queue_limit);
        } else if constexpr (std::is_same_v<C, AbortMacro>) {
          scheduler_.abort_text();
        } else {
          running.store(false, std::memory_order_relaxed);
        }
      },
      command);
}

void KeyerLoop::apply(const PaddleState& paddle) {
  scheduler_.paddle_update(paddle.dit, paddle.dash);
  prev_dit_ = paddle.dit;
  prev_dash_ = paddle.dash;
}

void KeyerLoop::run_ticks(std::uint32_t ticks, bool changed, std::uint32_t change_at, const PaddleState& paddle) {
  if (!scheduler_.active()) edge_ticks_ = 0;
  for (std::uint32_t i = 0; i < ticks; ++i) {
    if (changed && i == change_at) apply(paddle);
    if (edge_ticks_ != std::numeric_limits<std::uint32_t>::max()) ++edge_ticks_;
    if (auto event = scheduler_.tick()) emit(*event, last_tick_ + milliseconds(i + 1));
  }
  if (changed && change_at >= ticks) apply(paddle);
}

void KeyerLoop::advance(Instant now, const PaddleState& paddle, bool active) {
  bool changed = paddle.dit != prev_dit_ || paddle.dash != prev_dash_;
  std::uint64_t elapsed = whole_ms(last_tick_, now);
  if (elapsed == 0) {
    if (changed) apply(paddle);
    return;
  }
  // Every tick that is due runs, a late wake-up's too: each event is stamped with its own
  // tick, and the change goes in at the tick its own timestamp belongs to.
  const auto ticks = static_cast<std::uint32_t>(std::min<std::uint64_t>(elapsed, max_catch_up));
  const auto k = elapsed == 1
                     ? 0u
                     : static_cast<std::uint32_t>(std::min<std::uint64_t>(whole_ms(last_tick_, paddle.changed_at), ticks));
  run_ticks(ticks, changed, k, paddle);
  if (elapsed <= max_catch_up)
    last_tick_ += milliseconds(ticks);
  else
    last_tick_ = now;  // beyond the catch-up the time is dropped: the CW stretches
  if (elapsed >= starved_after_ms && active) {
    starved(now, elapsed);
    return;
  }
  // A starvation that stopped: what was left out of the log is told once its period is over.
  if (auto left_out = starved_lines_.tail(now)) tell_starved(*left_out);
}

}  // namespace corvat::keyer
