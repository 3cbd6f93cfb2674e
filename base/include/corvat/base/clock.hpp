// Time, read through an interface so that tests can run 30 s limits in milliseconds.
//
// Every primitive with a time component (interval timers, receives and joins with a
// limit, deadlines in a select) takes a `Clock&`. Production code passes
// `default_clock()` (steady time); tests pass a `ManualClock` and move time by hand:
//
//   boost::asio::io_context io;
//   ManualClock clock{io};
//   co_spawn(io, session(clock), detached);
//   clock.advance(30s);   // fires due sleepers in time order, running io between steps
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "corvat/base/wait.hpp"

namespace boost::asio {
class io_context;
}

namespace corvat::base {

namespace detail {
// An armed wake-up; dropping it disarms.
class Armed {
 public:
  virtual ~Armed() = default;
  // Moves this wake-up to `deadline` for `waiter`, reusing what it holds; false when the
  // clock has to arm a fresh one instead.
  virtual bool rearm(std::chrono::steady_clock::time_point /*deadline*/, const WaiterPtr& /*waiter*/) {
    return false;
  }
  // Disarms, keeping what it holds for the next rearm; false when only dropping it disarms.
  virtual bool disarm() noexcept { return false; }
};
}  // namespace detail
using Alarm = std::unique_ptr<detail::Armed>;

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;

  // Monotonic: never goes back.
  virtual time_point now() const noexcept = 0;

  // Wakes `waiter` once `deadline` has come (at once when it already has). The real clock
  // needs a coroutine's waiter; the manual clock takes thread waiters too.
  virtual Alarm arm(time_point deadline, WaiterPtr waiter) = 0;

  virtual boost::asio::awaitable<void> sleep_until(time_point deadline);
  boost::asio::awaitable<void> sleep_for(duration d);
};

// steady_clock and Asio's steady_timer.
class RealClock final : public Clock {
 public:
  time_point now() const noexcept override { return std::chrono::steady_clock::now(); }
  Alarm arm(time_point deadline, WaiterPtr waiter) override;
  boost::asio::awaitable<void> sleep_until(time_point deadline) override;
};

// An alarm armed and disarmed wait after wait (an interval's), reusing what it holds so
// that a task which waits a hundred times a second allocates nothing to do so.
class ReusedAlarm {
 public:
  void arm(Clock& clock, Clock::time_point deadline, const WaiterPtr& waiter) {
    if (alarm_ && alarm_->rearm(deadline, waiter)) return;
    alarm_ = clock.arm(deadline, waiter);
  }
  void disarm() noexcept {
    if (alarm_ && !alarm_->disarm()) alarm_.reset();
  }

 private:
  Alarm alarm_;
};

// The process's real clock.
Clock& default_clock() noexcept;

// Time that moves only when told. Sleepers are woken in deadline order (ties in arming
// order). With an io_context to drive, every step lets the woken tasks run to their next
// wait before the next deadline is fired, so a loop that sleeps 1 s and is advanced by
// 30 s runs exactly 30 times and each pass sees now() at its own deadline. Drive only an
// io_context that is run from the calling thread (not from inside one of its handlers).
class ManualClock final : public Clock {
 public:
  ManualClock();
  explicit ManualClock(boost::asio::io_context& driven);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  time_point now() const noexcept override;
  Alarm arm(time_point deadline, WaiterPtr waiter) override;

  // Moves time forward by `d`, firing every deadline on the way.
  void advance(duration d);
  // Moves time forward by `d` at once, as a host that stopped the process does: the deadlines
  // on the way fire late, together, and each task sees the new time.
  void jump(duration d);
  // Jumps to the earliest armed deadline and fires it; false when nothing is armed.
  bool advance_to_next();
  // Runs the driven io_context until it has no work left, jumping time to the next
  // deadline whenever every task is waiting. Returns false when tasks still wait but
  // nothing is armed on this clock (they wait for something time cannot bring).
  bool run();
  // Runs the driven io_context's ready handlers, without moving time.
  void settle();

  std::size_t armed() const;

  struct State;  // shared with the alarms it hands out

 private:
  std::shared_ptr<State> state_;
  boost::asio::io_context* driven_ = nullptr;
};

// A select branch that is ready from `at` on.
struct TimedOut {};
class Deadline {
 public:
  using result_type = TimedOut;
  Deadline(Clock& clock, Clock::time_point at) : clock_(&clock), at_(at) {}

  Clock::time_point at() const noexcept { return at_; }

  std::optional<TimedOut> try_take() {
    if (clock_->now() >= at_) return TimedOut{};
    return std::nullopt;
  }
  void subscribe(const WaiterPtr& waiter) { alarm_ = clock_->arm(at_, waiter); }
  void unsubscribe(const Waiter*) { alarm_.reset(); }

 private:
  Clock* clock_;
  Clock::time_point at_;
  Alarm alarm_;
};

// A deadline a task sets again and again (one reply limit per request) and selects on
// between: its alarm is reused from wait to wait, so that, once warm, setting it and
// waiting on it allocate nothing where a fresh Deadline arms a fresh alarm every time.
//
//   RepeatedDeadline limit(clock);
//   limit.set(clock.now() + 500ms);
//   auto next = co_await select(replies, when(busy, limit));
class RepeatedDeadline {
 public:
  explicit RepeatedDeadline(Clock& clock) : clock_(&clock) {}

  void set(Clock::time_point at) noexcept { at_ = at; }
  Clock::time_point at() const noexcept { return at_; }

  class Branch {
   public:
    using result_type = TimedOut;
    explicit Branch(RepeatedDeadline& deadline) : deadline_(&deadline) {}
    std::optional<TimedOut> try_take() {
      if (deadline_->clock_->now() >= deadline_->at_) return TimedOut{};
      return std::nullopt;
    }
    void subscribe(const WaiterPtr& waiter) { deadline_->alarm_.arm(*deadline_->clock_, deadline_->at_, waiter); }
    void unsubscribe(const Waiter*) { deadline_->alarm_.disarm(); }

   private:
    RepeatedDeadline* deadline_;
  };

  // One select at a time waits on it: it belongs to one task.
  Branch select_branch() { return Branch(*this); }

 private:
  Clock* clock_;
  Clock::time_point at_{};
  ReusedAlarm alarm_;
};

inline Deadline deadline_after(Clock& clock, Clock::duration d) { return {clock, clock.now() + d}; }

}  // namespace corvat::base
