/*
 * Answers whether a periodic tick is due and schedules the following one in next_, which every
 * path shares. A late tick still reports the time it was due; the missed-tick policy decides only
 * where the next one falls.
 */
#include "corvat/base/interval.hpp"

namespace corvat::base {

Interval::Interval(Clock& clock, Clock::duration period, MissedTick missed)
    : Interval(clock, clock.now(), period, missed) {}

Interval::Interval(Clock& clock, Clock::time_point first, Clock::duration period, MissedTick missed)
    : clock_(&clock), period_(period), missed_(missed), next_(first) {
  if (period <= Clock::duration::zero()) detail::fatal("interval period must be positive");
}

boost::asio::awaitable<Clock::time_point> Interval::tick() { return wait_branch(select_branch()); }

std::optional<Clock::time_point> Interval::try_tick() {
  const Clock::time_point now = clock_->now();
  if (now < next_) return std::nullopt;
  const Clock::time_point due = next_;
  if (missed_ == MissedTick::burst || now < due + period_) {
    next_ = due + period_;
  } else if (missed_ == MissedTick::delay) {
    next_ = now + period_;
  } else {
    // With period 10, due 100 and now 135, the quotient is 3, so next_ becomes 140.
    next_ = due + period_ * ((now - due) / period_ + 1);
  }
  return due;
}

void Interval::reset() { next_ = clock_->now() + period_; }

}  // namespace corvat::base
