// Wakes the tasks waiting right now; stores nothing.
//
//   Notify stop_notify;                     // copies share one notify
//   co_await select(stop_notify, audio_rx); // armed when the select begins
//   stop_notify.notify_waiters();           // elsewhere
//
// A notification reaches exactly the waits that were armed before it: a task that was
// busy at that moment does not see it later. Use StopFlag for a state that must stick.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvat/base/wait.hpp"

namespace corvat::base {

struct Notified {};

namespace detail {
struct NotifyState {
  std::mutex mutex;
  std::uint64_t generation = 0;
  WaitList waiters;
};
}  // namespace detail

class Notify {
 public:
  Notify() : state_(std::make_shared<detail::NotifyState>()) {}

  void notify_waiters() const {
    WaiterBatch woken;
    {
      std::lock_guard lock(state_->mutex);
      ++state_->generation;
      state_->waiters.take_into(woken);
    }
    wake_all(woken);
  }

  // A select source armed on construction: ready once notify_waiters is called after it.
  class Branch {
   public:
    using result_type = Notified;
    explicit Branch(std::shared_ptr<detail::NotifyState> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      armed_ = state_->generation;
    }
    std::optional<Notified> try_take() {
      std::lock_guard lock(state_->mutex);
      if (state_->generation != armed_) return Notified{};
      return std::nullopt;
    }
    void subscribe(const WaiterPtr& waiter) {
      std::lock_guard lock(state_->mutex);
      if (state_->generation != armed_)
        waiter->wake();
      else
        state_->waiters.add(waiter);
    }
    void unsubscribe(const Waiter* waiter) {
      std::lock_guard lock(state_->mutex);
      state_->waiters.remove(waiter);
    }

   private:
    std::shared_ptr<detail::NotifyState> state_;
    std::uint64_t armed_ = 0;
  };

  Branch select_branch() const { return Branch(state_); }

  // Armed when awaited.
  boost::asio::awaitable<void> notified() const { co_await wait_branch(select_branch()); }

  // For plain threads; armed on the call.
  void wait_blocking() const { detail::block_on_branch(select_branch()); }

 private:
  std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace corvat::base
