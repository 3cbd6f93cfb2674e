// A latched stop request: once set it stays set, and every wait, past or future, sees it.
//
//   StopFlag stop;                       // copies share one flag
//   std::jthread worker([stop] { while (!stop.wait_blocking_for(10ms)) pump(); });
//   co_await select(stop, commands);
//   stop.stop();
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvat/base/wait.hpp"

namespace corvat::base {

struct Stopped {};

namespace detail {
struct StopState {
  std::atomic<bool> stopped{false};
  std::mutex mutex;
  WaitList waiters;
};
}  // namespace detail

class StopFlag {
 public:
  StopFlag() : state_(std::make_shared<detail::StopState>()) {}

  void stop() const {
    WaiterBatch woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->stopped.store(true, std::memory_order_release);
      state_->waiters.take_into(woken);
    }
    wake_all(woken);
  }

  bool is_stopped() const noexcept { return state_->stopped.load(std::memory_order_acquire); }

  class Branch {
   public:
    using result_type = Stopped;
    explicit Branch(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
    std::optional<Stopped> try_take() {
      if (state_->stopped.load(std::memory_order_acquire)) return Stopped{};
      return std::nullopt;
    }
    void subscribe(const WaiterPtr& waiter) {
      std::lock_guard lock(state_->mutex);
      if (state_->stopped.load(std::memory_order_relaxed))
        waiter->wake();
      else
        state_->waiters.add(waiter);
    }
    void unsubscribe(const Waiter* waiter) {
      std::lock_guard lock(state_->mutex);
      state_->waiters.remove(waiter);
    }

   private:
    std::shared_ptr<detail::StopState> state_;
  };

  Branch select_branch() const { return Branch(state_); }

  boost::asio::awaitable<void> wait() const { co_await wait_branch(select_branch()); }

  // For plain threads. The timed form returns whether the flag is set (real time).
  void wait_blocking() const { detail::block_on_branch(select_branch()); }
  bool wait_blocking_for(std::chrono::steady_clock::duration limit) const {
    return detail::block_on_branch_until(select_branch(), std::chrono::steady_clock::now() + limit)
        .has_value();
  }

 private:
  std::shared_ptr<detail::StopState> state_;
};

}  // namespace corvat::base
