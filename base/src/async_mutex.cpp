/*
 * Implements a lock that coroutines wait for without blocking their thread. Both ways of locking
 * go through Acquire::try_take, which tests and sets `held` under the state's mutex. unlock clears
 * it and wakes the parked waiters, which then compete again.
 */
#include "corvat/base/async_mutex.hpp"

#include <mutex>

#include "corvat/base/wait.hpp"

namespace corvat::base {

struct AsyncMutex::State {
  std::mutex mutex;
  bool held = false;
  WaitList waiters;
};

namespace {

// A branch of the waiting machinery that is ready when the lock can be taken, and takes
// it in the same step.
class Acquire {
 public:
  using result_type = bool;
  explicit Acquire(std::shared_ptr<AsyncMutex::State> state) : state_(std::move(state)) {}

  std::optional<bool> try_take() {
    std::lock_guard lock(state_->mutex);
    if (state_->held) return std::nullopt;
    state_->held = true;
    return true;
  }
  void subscribe(const WaiterPtr& waiter) {
    std::lock_guard lock(state_->mutex);
    // Tested under the mutex that unlock takes, so a release between a failed try_take and this
    // call still wakes the waiter.
    if (!state_->held) return waiter->wake();
    state_->waiters.add(waiter);
  }
  void unsubscribe(const Waiter* waiter) {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(waiter);
  }

 private:
  std::shared_ptr<AsyncMutex::State> state_;
};

}  // namespace

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
AsyncMutex::~AsyncMutex() = default;

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await wait_branch(Acquire(state_));
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (Acquire(state_).try_take()) return Guard(this);
  return std::nullopt;
}

void AsyncMutex::unlock() noexcept {
  WaiterBatch woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->held = false;
    // Takes all of them, not one: the first to retry wins, and the others subscribe again in
    // wait_branch.
    state_->waiters.take_into(woken);
  }
  wake_all(woken);
}

}  // namespace corvat::base
