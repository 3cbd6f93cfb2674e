// The parking machinery under every async primitive of base/.
//
// A source (channel, broadcast, notify, clock, task …) keeps the waiters parked on it
// in a WaitList behind its own mutex. A waiter is either a coroutine (parked with
// `park`) or a plain thread (`ThreadWaiter`). A source wakes its waiters when its state
// changes; the woken side then looks again, so a wake-up carries no value and a
// spurious one costs only a second look. This is what lets `select` wait on several
// sources at once without ever taking a value it does not return.
//
// A select branch is any type with:
//   using result_type = R;
//   std::optional<R> try_take();          // takes the value when ready, never waits
//   void subscribe(const WaiterPtr&);     // parks; wakes at once when already ready
//   void unsubscribe(const Waiter*);
#pragma once

#include <algorithm>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>

namespace corvat::base {

namespace detail {

// Stops the process: a broken internal invariant, never bad input.
[[noreturn]] void fatal(std::string_view message);

class Waiter {
 public:
  virtual ~Waiter() = default;
  // Any thread may call this, any number of times; one park consumes all wakes so far.
  virtual void wake() noexcept = 0;
  // The executor of a parked coroutine; null for a thread.
  virtual const boost::asio::any_io_executor* executor() const noexcept { return nullptr; }
};
using WaiterPtr = std::shared_ptr<Waiter>;

// The waiters of one source, or those taken from it to be woken. A source rarely has more
// than a couple of waiters, and it is emptied on every wake: kept inline, parking and
// waking allocate nothing.
using WaiterBatch = boost::container::small_vector<WaiterPtr, 4>;

// Waiters parked on one source; guarded by that source's mutex.
class WaitList {
 public:
  void add(WaiterPtr waiter) { waiters_.push_back(std::move(waiter)); }
  void remove(const Waiter* waiter) {
    const auto is_it = [waiter](const WaiterPtr& w) { return w.get() == waiter; };
    waiters_.erase(std::remove_if(waiters_.begin(), waiters_.end(), is_it), waiters_.end());
  }
  // Moves every waiter into `out` (empty), so the caller can wake them after unlocking.
  // Nothing to move is the common case of every send and receive: it costs one test.
  void take_into(WaiterBatch& out) {
    if (waiters_.empty()) return;
    out.assign(std::make_move_iterator(waiters_.begin()), std::make_move_iterator(waiters_.end()));
    waiters_.clear();
  }
  bool empty() const noexcept { return waiters_.empty(); }

 private:
  WaiterBatch waiters_;
};

inline void wake_all(const WaiterBatch& waiters) noexcept {
  for (const auto& w : waiters) w->wake();
}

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

template <class B>
concept SelectBranch = std::move_constructible<B> && requires(B& b, const WaiterPtr& w) {
  typename B::result_type;
  { b.try_take() } -> std::same_as<std::optional<typename B::result_type>>;
  b.subscribe(w);
  b.unsubscribe(w.get());
};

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

// Waits on one branch from a coroutine.
template <SelectBranch B>
boost::asio::awaitable<typename B::result_type> wait_branch(B branch) {
  if (auto ready = branch.try_take()) co_return std::move(*ready);
  auto waiter = make_async_waiter(co_await boost::asio::this_coro::executor);
  for (;;) {
    {
      Subscription<B> subscription(branch, waiter);
      co_await park(waiter);
    }
    if (auto ready = branch.try_take()) co_return std::move(*ready);
  }
}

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
}  // namespace corvat::base
