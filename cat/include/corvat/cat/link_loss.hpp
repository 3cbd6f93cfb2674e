// The loss of a radio's control link, latched with its cause: the one signal by which a
// CAT transport (a serial port at its end, a network link that gave up) tells the radio
// task that nothing it sends will reach the radio any more.
//
//   LinkLoss link;                                   // copies share one latch
//   link.lose("CI-V serial closed (EOF)");          // the transport, once; the first cause stays
//   auto next = co_await select(commands, link.select_branch());
//   if (auto* cause = std::get_if<std::string>(&next)) stop_with(*cause);   // the cause text
//
// Unlike a closed event subscription it cannot be held open by a forgotten sender: a driver
// that keeps its own event broadcast still reports the loss. Every wait, before or after the
// loss, sees it.
//
// The same latch tells the radio task of answers that came after their request's limit: the
// request's caller was told it timed out, but the radio is there, only slow, which is not
// silence. (An answer later than any radio is waited for is not told: such a radio counts as
// silent.)
//
//   link.answered_late(now, 600ms);                  // the transport, as each late answer comes
//   if (auto late = link.last_late_answer()) ...;    // when, and how late
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "corvat/base/clock.hpp"
#include "corvat/base/waiter.hpp"

namespace corvat::cat {

class LinkLoss {
 public:
  struct LateAnswer {
    base::Clock::time_point at;       // when it came
    base::Clock::duration late_by{};  // from its request's write
  };

 private:
  struct State {
    std::mutex mutex;
    std::optional<std::string> cause;
    base::WaitList waiters;
    std::optional<LateAnswer> late;
  };

 public:
  LinkLoss() : state_(std::make_shared<State>()) {}

  // Marks the link lost; a later call keeps the first cause.
  void lose(std::string cause) const {
    base::WaiterBatch woken;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->cause) return;
      state_->cause = std::move(cause);
      state_->waiters.take_into(woken);
    }
    base::wake_all(woken);
  }

  std::optional<std::string> cause() const {
    std::lock_guard lock(state_->mutex);
    return state_->cause;
  }

  void answered_late(base::Clock::time_point at, base::Clock::duration late_by) const {
    std::lock_guard lock(state_->mutex);
    state_->late = LateAnswer{at, late_by};
  }
  std::optional<LateAnswer> last_late_answer() const {
    std::lock_guard lock(state_->mutex);
    return state_->late;
  }

  // A select source, ready with the cause once the link is lost.
  class Branch {
   public:
    using result_type = std::string;
    explicit Branch(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<std::string> try_take() {
      std::lock_guard lock(state_->mutex);
      return state_->cause;
    }
    void subscribe(const base::WaiterPtr& waiter) {
      std::lock_guard lock(state_->mutex);
      if (state_->cause)
        waiter->wake();
      else
        state_->waiters.add(waiter);
    }
    void unsubscribe(const base::Waiter* waiter) {
      std::lock_guard lock(state_->mutex);
      state_->waiters.remove(waiter);
    }

   private:
    std::shared_ptr<State> state_;
  };

  Branch select_branch() const { return Branch(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvat::cat
