// CONFIG_WRITE_LOCK: an asynchronous mutual exclusion that parks waiting writers instead
// of blocking a runtime thread.

#include <mutex>

#include "corvat/base/wait.hpp"
#include "corvat/proxy/config_api.hpp"

namespace corvat::proxy::config_api {

struct ConfigWriteLock::State {
  std::mutex mutex;
  bool held = false;
  base::detail::WaitList waiters;
};

namespace {

// A branch of base's waiting machinery that is ready when the lock can be taken, and
// takes it in the same step.
class Acquire {
 public:
  using result_type = bool;
  explicit Acquire(std::shared_ptr<ConfigWriteLock::State> state) : state_(std::move(state)) {}

  std::optional<bool> try_take() {
    std::lock_guard lock(state_->mutex);
    if (state_->held) return std::nullopt;
    state_->held = true;
    return true;
  }
  void subscribe(const base::detail::WaiterPtr& waiter) {
    std::lock_guard lock(state_->mutex);
    if (!state_->held) return waiter->wake();
    state_->waiters.add(waiter);
  }
  void unsubscribe(const base::detail::Waiter* waiter) {
    std::lock_guard lock(state_->mutex);
    state_->waiters.remove(waiter);
  }

 private:
  std::shared_ptr<ConfigWriteLock::State> state_;
};

}  // namespace

ConfigWriteLock::ConfigWriteLock() : state_(std::make_shared<State>()) {}
ConfigWriteLock::~ConfigWriteLock() = default;

boost::asio::awaitable<ConfigWriteLock::Guard> ConfigWriteLock::lock() {
  co_await base::detail::wait_branch(Acquire(state_));
  co_return Guard(this);
}

std::optional<ConfigWriteLock::Guard> ConfigWriteLock::try_lock() {
  if (Acquire(state_).try_take()) return Guard(this);
  return std::nullopt;
}

void ConfigWriteLock::unlock() noexcept {
  std::vector<base::detail::WaiterPtr> woken;
  {
    std::lock_guard lock(state_->mutex);
    state_->held = false;
    woken = state_->waiters.take();
  }
  base::detail::wake_all(woken);
}

}  // namespace corvat::proxy::config_api
