// The parking machinery under every async primitive of base/: a coroutine parks with
// `park`, a plain thread with `ThreadWaiter`, and `wait_branch` waits on one branch alone.
// The interface a source implements (Waiter, WaitList, SelectBranch) is waiter.hpp.
//
//   auto armed = flag.select_branch();   // armed before looking: no change slips by
//   if (!ready()) co_await base::wait_branch(std::move(armed));
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvat/base/waiter.hpp"

namespace corvat::base {

namespace detail {

// Stops the process: a broken internal invariant, never bad input.
[[noreturn]] void fatal(std::string_view message);

// A plain thread's waiter (keyer thread, audio callback side, blocking callers).
class ThreadWaiter final : public Waiter {
 public:
  void wake() noexcept override {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    cv_.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return woken_; });
    woken_ = false;
  }
  // False when the deadline passed without a wake.
  bool wait_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    bool woken = cv_.wait_until(lock, deadline, [this] { return woken_; });
    woken_ = false;
    return woken;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool woken_ = false;
};

// A coroutine's waiter bound to `executor` (the coroutine resumes on its own executor).
WaiterPtr make_async_waiter(const boost::asio::any_io_executor& executor);

// Suspends until `waiter` (from make_async_waiter) is woken; returns at once when it was
// woken since the last park. Cancellation of the calling task ends the wait with
// boost::asio::error::operation_aborted, like any Asio operation.
boost::asio::awaitable<void> park(WaiterPtr waiter);

// Subscribes a branch for one park and unsubscribes it on every way out.
template <class B>
class Subscription {
 public:
  Subscription(B& branch, const WaiterPtr& waiter) : branch_(branch), waiter_(waiter) {
    branch_.subscribe(waiter_);
  }
  ~Subscription() { branch_.unsubscribe(waiter_.get()); }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  B& branch_;
  const WaiterPtr& waiter_;
};

// Waits on one branch from a plain thread.
template <SelectBranch B>
typename B::result_type block_on_branch(B branch) {
  if (auto ready = branch.try_take()) return std::move(*ready);
  auto waiter = std::make_shared<ThreadWaiter>();
  WaiterPtr erased = waiter;
  for (;;) {
    {
      Subscription<B> subscription(branch, erased);
      waiter->wait();
    }
    if (auto ready = branch.try_take()) return std::move(*ready);
  }
}

// As block_on_branch, giving up (nullopt) at a real-time deadline.
template <SelectBranch B>
std::optional<typename B::result_type> block_on_branch_until(
    B branch, std::chrono::steady_clock::time_point deadline) {
  if (auto ready = branch.try_take()) return ready;
  auto waiter = std::make_shared<ThreadWaiter>();
  WaiterPtr erased = waiter;
  for (;;) {
    bool woken;
    {
      Subscription<B> subscription(branch, erased);
      woken = waiter->wait_until(deadline);
    }
    if (auto ready = branch.try_take()) return ready;
    if (!woken) return std::nullopt;
  }
}

}  // namespace detail

// Waits on one branch (a source alone) from a coroutine.
template <SelectBranch B>
boost::asio::awaitable<typename B::result_type> wait_branch(B branch) {
  if (auto ready = branch.try_take()) co_return std::move(*ready);
  auto executor = co_await boost::asio::this_coro::executor;
  auto waiter = detail::make_async_waiter(executor);
  for (;;) {
    {
      detail::Subscription<B> subscription(branch, waiter);
      co_await detail::park(waiter);
    }
    if (auto ready = branch.try_take()) co_return std::move(*ready);
  }
}

}  // namespace corvat::base
