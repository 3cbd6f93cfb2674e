#include "dsp_cw_scheduler.hpp"

#include <algorithm>
#include <limits>
#include <variant>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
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

boost::asio::awaitable<void> cw_scheduler(base::Receiver<CwEvent> events,
                                          base::Sender<radio_messages::RadioCommand> commands, base::Notify stop,
                                          base::Clock& clock) {
  CwTimeline timeline;
  for (;;) {
    const auto event = co_await next_unless_stopped(events, stop);
    if (!event) co_return;  // stopped, or every sender is gone

    timeline.expire_idle(clock.now());
    if (event->kind == CwEvent::Kind::Ptt) {
      // Its place in the queue is its place on the timeline: every key change queued before
      // it has been applied by now.
      radio_messages::RadioCommand ptt = radio_messages::cmd::SetPtt{event->down};
      (void)co_await commands.send(std::move(ptt));
      continue;
    }
    if (event->kind == CwEvent::Kind::Reset) {
      timeline.reset();
      radio_messages::RadioCommand release = radio_messages::cmd::SetCwKey{false};
      (void)co_await commands.send(std::move(release));
      continue;
    }
    const auto now = clock.now();
    const auto target = std::min(timeline.target(event->delta_ms, now), now + max_key_delay);
    if (target > now) {
      auto deadline = base::deadline_after(clock, target - now);
      auto slept = co_await base::select(stop, deadline);
      if (slept.index() == StopOr::stopped) co_return;
    }
    CORVAT_DEBUG(log_target, "[CW] scheduler dispatching SetCwKey({}) (delta={}ms)", event->down, event->delta_ms);
    // The change carries its target: a radio task that a busy host holds up reads this one and
    // the next together, and keys them as far apart as their targets (a dit stays a dit). A
    // change that came after its target carries it too: it keeps its spacing from the one
    // before wherever the radio still can, and goes at once where it cannot.
    radio_messages::RadioCommand key = radio_messages::cmd::SetCwKey{event->down, target};
    (void)co_await commands.send(std::move(key));
  }
}

}  // namespace corvat::proxy::dsp
