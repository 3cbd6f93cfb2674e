// A periodic tick on a Clock, with a chosen answer to ticks missed while the task was busy.
//
//   Interval meter(clock, 200ms, MissedTick::skip);   // first tick due at once
//   for (;;) { co_await meter.tick(); poll_meter(); }
//
// A tick is missed when it is taken after the following one was already due:
//   burst: the missed ticks come at once, back to back, until the schedule is caught up;
//   delay: one tick now, then the schedule restarts one period after it was taken;
//   skip:  one tick now, then the next point of the original schedule after now.
// tick() yields the instant the tick was due (not when it was taken).
#pragma once

#include <cstdint>
#include <optional>

#include "corvat/base/clock.hpp"
#include "corvat/base/wait.hpp"

namespace corvat::base {

enum class MissedTick : std::uint8_t { burst, delay, skip };

class Interval {
 public:
  Interval(Clock& clock, Clock::duration period, MissedTick missed);
  Interval(Clock& clock, Clock::time_point first, Clock::duration period, MissedTick missed);

  boost::asio::awaitable<Clock::time_point> tick();
  // The due tick, without waiting.
  std::optional<Clock::time_point> try_tick();
  // The next tick comes one period from now.
  void reset();

  Clock::time_point next() const noexcept { return next_; }
  Clock::duration period() const noexcept { return period_; }

  class Branch {
   public:
    using result_type = Clock::time_point;
    explicit Branch(Interval& interval) : interval_(&interval) {}
    std::optional<Clock::time_point> try_take() { return interval_->try_tick(); }
    void subscribe(const WaiterPtr& waiter) {
      interval_->alarm_.arm(*interval_->clock_, interval_->next_, waiter);
    }
    void unsubscribe(const Waiter*) { interval_->alarm_.disarm(); }

   private:
    Interval* interval_;
  };

  Branch select_branch() { return Branch(*this); }

 private:
  Clock* clock_;
  Clock::duration period_;
  MissedTick missed_;
  Clock::time_point next_;
  // One wait at a time uses it: an interval belongs to one task.
  ReusedAlarm alarm_;
};

}  // namespace corvat::base
