#include "dsp_cw_scheduler.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "dsp_cw_characters.hpp"
#include "dsp_media.hpp"

namespace corvat::proxy::dsp {
namespace {

using std::chrono::milliseconds;
using Duration = base::Clock::duration;

// `ms` as a clock duration, or none when it does not fit.
std::optional<Duration> as_duration(std::int64_t ms) {
  constexpr auto per_ms = std::chrono::duration_cast<Duration>(milliseconds(1)).count();
  if (ms > std::numeric_limits<Duration::rep>::max() / per_ms ||
      ms < std::numeric_limits<Duration::rep>::min() / per_ms)
    return std::nullopt;
  return Duration(ms * per_ms);
}

// `at + d`, or none when it leaves the clock's range (before its origin included).
std::optional<base::Clock::time_point> shifted(base::Clock::time_point at, Duration d) {
  const auto since = at.time_since_epoch().count();
  const auto by = d.count();
  if (by > 0 && since > std::numeric_limits<Duration::rep>::max() - by) return std::nullopt;
  if (since + by < 0) return std::nullopt;
  return at + d;
}

}  // namespace

// A held character's burst ends when the timeline's does.
static_assert(CwCharacters::burst_idle == cw_burst_idle);

void CwTimeline::expire_idle(time_point now) {
  if (anchor_ && last_arrival_ && now - *last_arrival_ > cw_burst_idle) anchor_.reset();
}

CwTimeline::time_point CwTimeline::anchor_for(std::int64_t delta_ms, time_point now) {
  // A negative first offset is taken as sent that much before the burst began.
  const auto credited = as_duration(std::max<std::int64_t>(delta_ms, 0));
  const auto at = shifted(now, cw_jitter_allowance);
  if (!credited || !at) return now;
  return shifted(*at, -*credited).value_or(now);
}

CwTimeline::time_point CwTimeline::target(std::int64_t delta_ms, time_point now) {
  const bool counted_afresh = last_offset_ && delta_ms < *last_offset_;
  last_arrival_ = now;
  last_offset_ = delta_ms;
  if (!anchor_ || counted_afresh) anchor_ = anchor_for(delta_ms, now);
  const auto offset = as_duration(delta_ms);
  const auto at = [&] { return (offset ? shifted(*anchor_, *offset) : std::nullopt).value_or(now); };
  // Far ahead of its arrival: the client's clock ran on through a pause (or jumped). Held to
  // the bound, the down would be followed by an up held as long: one element turned into a
  // carrier of seconds. Anchored afresh, the element keeps its length.
  if (at() - now > max_key_delay) anchor_ = anchor_for(delta_ms, now);
  return at();
}

namespace {

// The scheduler's select sources, in order.
struct SchedulerSource {
  enum : std::size_t { stopped, event, deadline };
};

// Changes waiting for their instants at most: beyond it the scheduler takes no more events, and
// a client keying faster than the air waits in its own sends, as it did when every change was
// slept for.
constexpr std::size_t max_waiting_changes = 512;

// A change on its way to a radio that keys each change as it comes: sent at its instant. A PTT
// change waits behind the key changes before it.
struct WaitingChange {
  bool ptt = false;
  bool down = false;
  base::Clock::time_point at{};
  std::int64_t stamp = 0;
};

boost::asio::awaitable<void> send_key(base::Sender<radio_messages::RadioCommand>& commands, const WaitingChange& change) {
  if (change.ptt) {
    radio_messages::RadioCommand ptt = radio_messages::cmd::SetPtt{change.down};
    (void)co_await commands.send(std::move(ptt));
    co_return;
  }
  CORVAT_DEBUG(log_target, "[CW] scheduler dispatching SetCwKey({}) (delta={}ms)", change.down, change.stamp);
  // The change carries its instant: the radio keys it as far from the one before as their
  // instants are, however late it reads them (a dit stays a dit).
  radio_messages::RadioCommand key = radio_messages::cmd::SetCwKey{change.down, change.at};
  (void)co_await commands.send(std::move(key));
}

// What `chars` has ready goes at once to a radio that places each change by its instant, and
// waits in `outgoing` for its instant otherwise.
boost::asio::awaitable<void> pass_on(CwCharacters& chars, std::deque<WaitingChange>& outgoing,
                                     base::Sender<radio_messages::RadioCommand>& commands, bool radio_places_keys) {
  const auto ready = chars.take_ready();
  for (const auto& change : ready) {
    const WaitingChange next{false, change.down, change.at, change.stamp};
    if (radio_places_keys)
      co_await send_key(commands, next);
    else
      outgoing.push_back(next);
  }
}

// Sends the changes whose instants have come.
boost::asio::awaitable<void> send_due(std::deque<WaitingChange>& outgoing,
                                      base::Sender<radio_messages::RadioCommand>& commands,
                                      base::Clock::time_point now) {
  while (!outgoing.empty() && outgoing.front().at <= now) {
    const WaitingChange next = outgoing.front();
    outgoing.pop_front();
    co_await send_key(commands, next);
  }
}

// Characters of one kind (left out, or changed on the air) not yet told. The lines of one stall come
// in together and each may hit a character: what is hit within `cw_tell_after` of the first is told
// as one sum.
struct Untold {
  std::size_t unsaid = 0;
  std::size_t told = 0;
  std::optional<base::Clock::time_point> tell_at;

  void add(std::size_t n, base::Clock::time_point now) {
    unsaid += n;
    if (unsaid > 0 && !tell_at) tell_at = now + cw_tell_after;
  }
  // How many to tell now (none: nothing), counted as told.
  std::size_t take() {
    tell_at.reset();
    const std::size_t n = std::exchange(unsaid, 0);
    told += n;
    return n;
  }
};

struct Hits {
  Untold left_out;
  Untold changed;

  void count(CwCharacters& chars, base::Clock::time_point now) {
    left_out.add(chars.take_left_out(), now);
    changed.add(chars.take_changed(), now);
  }
  std::optional<base::Clock::time_point> tell_at() const {
    if (!left_out.tell_at) return changed.tell_at;
    if (!changed.tell_at) return left_out.tell_at;
    return std::min(*left_out.tell_at, *changed.tell_at);
  }
  // Tells what is due at `now` (everything, when none).
  void tell(CwSchedulerOptions& options, std::optional<base::Clock::time_point> now = std::nullopt) {
    for (const bool lost : {true, false}) {
      auto& untold = lost ? left_out : changed;
      if (!untold.tell_at || (now && *now < *untold.tell_at)) continue;
      if (const auto n = untold.take()) say(options, lost, n, untold.told);
    }
  }
  // `n` characters left out whole (`lost`), or changed on the air, and `told` in the session.
  static void say(CwSchedulerOptions& options, bool lost, std::size_t n, std::size_t told) {
    if (lost)
      CORVAT_WARN(log_target,
                  "[CW] whole characters left out: {} ({} in this session); the client's key changes came too late "
                  "to keep their timing",
                  n, told);
    else
      CORVAT_WARN(log_target,
                  "[CW] characters changed on the air: {} ({} in this session); the client's key changes came too "
                  "late to keep their timing",
                  n, told);
    notify(options, lost ? cw_left_out_text(n) : cw_changed_text(n));
  }
  // The operator hears the sidetone of what was keyed, not what went out: told, or never known.
  static void notify(CwSchedulerOptions& options, std::string text) {
    if (options.notices) (void)options.notices->try_send(std::move(text));
  }
};

// Says in the log when the lateness of the client's lines has grown the delay by a step worth
// saying: the operator's transmissions go out that much later behind the key.
void say_delay(const CwCharacters& chars, base::Clock::duration& said) {
  const auto delay = chars.delay();
  if (delay < said) said = delay;
  if (delay < said + cw_delay_step) return;
  said = delay;
  const auto behind = std::chrono::duration_cast<milliseconds>(cw_jitter_allowance + delay);
  if (chars.whole())
    CORVAT_INFO(log_target,
                "[CW] the client's key changes came late: its characters go on the air whole, {} ms behind the key",
                behind.count());
  else
    CORVAT_INFO(log_target, "[CW] the client's key changes came late: they go on the air {} ms behind the key",
                behind.count());
}

}  // namespace

std::string cw_left_out_text(std::size_t n) {
  return fmt::format("CW: characters left out: {} (the key changes came too late to keep their timing)", n);
}

std::string cw_changed_text(std::size_t n) {
  return fmt::format("CW: characters changed on the air: {} (the key changes came too late to keep their timing)", n);
}

boost::asio::awaitable<void> cw_scheduler(base::Receiver<CwEvent> events,
                                          base::Sender<radio_messages::RadioCommand> commands, base::Notify stop,
                                          base::Clock& clock, CwSchedulerOptions options) {
  CwTimeline timeline;
  CwCharacters chars;
  // Changes waiting for their instants (a radio that keys each as it comes). The task waits for
  // them in its one select, so a reset (a transmitter release) is heard meanwhile.
  std::deque<WaitingChange> outgoing;
  Hits hits;
  // After a late wake a held key-down waits this long for the lines still on their way in before
  // it is judged held: the lines of a stall come after the timers it delayed.
  std::optional<base::Clock::time_point> hold_until;
  // The delay behind the target last said in the log.
  base::Clock::duration said_delay{};
  for (;;) {
    auto due = chars.deadline();
    if (!due) hold_until.reset();
    if (due && hold_until) due = std::max(*due, *hold_until);
    auto wake = due;
    if (!outgoing.empty() && (!wake || outgoing.front().at < *wake)) wake = outgoing.front().at;
    if (const auto tell = hits.tell_at(); tell && (!wake || *tell < *wake)) wake = tell;
    base::Deadline deadline(clock, wake.value_or(clock.now()));
    const bool room = outgoing.size() < max_waiting_changes;
    auto next = co_await base::select(stop, base::when(room, events), base::when(wake.has_value(), deadline));
    // A session that ends within the wait for the rest of a stall's lines still says what was
    // left out: the operator's log keeps it, and a client still there hears it.
    if (next.index() == SchedulerSource::stopped) {
      hits.tell(options);
      co_return;
    }
    const auto now = clock.now();
    hits.tell(options, now);
    if (next.index() == SchedulerSource::deadline) {
      co_await send_due(outgoing, commands, now);
      if (!due || now < *due) continue;
      if (!hold_until && now - *due > cw_late_wake) {
        hold_until = now + CwCharacters::late_allowance;
        continue;
      }
      hold_until.reset();
      chars.due(now);
    } else {
      const auto& event = std::get<SchedulerSource::event>(next);
      if (!event) {  // every sender is gone
        hits.tell(options);
        co_return;
      }
      if (event->kind == CwEvent::Kind::Reset) {
        timeline.reset();
        chars.forget();
        // The key changes still waiting go nowhere, nor do the PTT presses among them: a reset
        // releases the transmitter, and a press queued before it would key the radio again after
        // that release, for nobody (a page gone right after pressing PTT). A PTT release the
        // client sent still goes, after the key-up: it must not be lost with them.
        std::erase_if(outgoing, [](const WaitingChange& o) { return !o.ptt || o.down; });
        radio_messages::RadioCommand release = radio_messages::cmd::SetCwKey{false};
        (void)co_await commands.send(std::move(release));
        co_await send_due(outgoing, commands, base::Clock::time_point::max());
        continue;
      }
      if (event->kind == CwEvent::Kind::Ptt) {
        // Its place in the queue is its place on the timeline: the character before it goes
        // first, whole.
        chars.end(now);
        co_await pass_on(chars, outgoing, commands, options.radio_places_keys);
        hits.count(chars, now);
        const WaitingChange ptt{true, event->down, outgoing.empty() ? now : outgoing.back().at, 0};
        if (outgoing.empty())
          co_await send_key(commands, ptt);
        else
          outgoing.push_back(ptt);
        continue;
      }
      timeline.expire_idle(now);
      const auto anchor = timeline.anchor();
      const auto target = std::min(timeline.target(event->delta_ms, now), now + max_key_delay);
      if (timeline.anchor() != anchor) chars.new_burst(now);
      chars.key(event->down, event->delta_ms, target, now);
      say_delay(chars, said_delay);
    }
    co_await pass_on(chars, outgoing, commands, options.radio_places_keys);
    co_await send_due(outgoing, commands, clock.now());
    hits.count(chars, clock.now());
  }
}

}  // namespace corvat::proxy::dsp
