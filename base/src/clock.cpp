#include "corvat/base/clock.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace corvat::base {

asio::awaitable<void> Clock::sleep_until(time_point deadline) {
  co_await detail::wait_branch(Deadline{*this, deadline});
}

asio::awaitable<void> Clock::sleep_for(duration d) { return sleep_until(now() + d); }

namespace {

class TimerAlarm final : public detail::Armed {
 public:
  TimerAlarm(const asio::any_io_executor& executor, Clock::time_point deadline, detail::WaiterPtr waiter)
      : timer_(executor, deadline) {
    timer_.async_wait([waiter = std::move(waiter)](boost::system::error_code ec) {
      if (!ec) waiter->wake();
    });
  }

 private:
  asio::steady_timer timer_;  // destroying it cancels the wait
};

}  // namespace

Alarm RealClock::arm(time_point deadline, detail::WaiterPtr waiter) {
  const asio::any_io_executor* executor = waiter->executor();
  if (executor == nullptr) detail::fatal("the real clock arms alarms for coroutines only");
  return std::make_unique<TimerAlarm>(*executor, deadline, std::move(waiter));
}

asio::awaitable<void> RealClock::sleep_until(time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Clock& default_clock() noexcept {
  static RealClock clock;
  return clock;
}

struct ManualClock::State {
  mutable std::mutex mutex;
  std::atomic<Clock::time_point::rep> now;
  std::uint64_t next_sequence = 0;
  // Ordered by deadline, then by arming order.
  std::map<std::pair<Clock::time_point, std::uint64_t>, detail::WaiterPtr> alarms;

  // Fires every alarm of the earliest deadline not after `limit`; false when there is none.
  bool fire_next(Clock::time_point limit) {
    detail::WaiterBatch due;
    {
      std::lock_guard lock(mutex);
      if (alarms.empty() || alarms.begin()->first.first > limit) return false;
      Clock::time_point at = alarms.begin()->first.first;
      if (at.time_since_epoch().count() > now.load()) now.store(at.time_since_epoch().count());
      while (!alarms.empty() && alarms.begin()->first.first == at) {
        due.push_back(std::move(alarms.begin()->second));
        alarms.erase(alarms.begin());
      }
    }
    detail::wake_all(due);
    return true;
  }
};

namespace {

class ManualAlarm final : public detail::Armed {
 public:
  ManualAlarm(std::weak_ptr<ManualClock::State> state, std::pair<Clock::time_point, std::uint64_t> key)
      : state_(std::move(state)), key_(key) {}
  ~ManualAlarm() override;

 private:
  std::weak_ptr<ManualClock::State> state_;
  std::pair<Clock::time_point, std::uint64_t> key_;
};

}  // namespace

ManualAlarm::~ManualAlarm() {
  if (auto state = state_.lock()) {
    detail::WaiterPtr dropped;  // released after unlocking
    std::lock_guard lock(state->mutex);
    if (auto it = state->alarms.find(key_); it != state->alarms.end()) {
      dropped = std::move(it->second);
      state->alarms.erase(it);
    }
  }
}

// An arbitrary start far from the epoch, so that tests may subtract from now().
ManualClock::ManualClock() : state_(std::make_shared<State>()) {
  state_->now.store(time_point(std::chrono::hours(1000)).time_since_epoch().count());
}

ManualClock::ManualClock(asio::io_context& driven) : ManualClock() { driven_ = &driven; }

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const noexcept {
  return time_point(duration(state_->now.load()));
}

Alarm ManualClock::arm(time_point deadline, detail::WaiterPtr waiter) {
  {
    std::lock_guard lock(state_->mutex);
    if (deadline.time_since_epoch().count() > state_->now.load()) {
      auto key = std::pair{deadline, state_->next_sequence++};
      state_->alarms.emplace(key, std::move(waiter));
      return std::make_unique<ManualAlarm>(state_, key);
    }
  }
  waiter->wake();
  return nullptr;
}

void ManualClock::settle() {
  if (driven_ == nullptr) return;
  driven_->restart();
  while (driven_->poll() > 0) driven_->restart();
}

void ManualClock::advance(duration d) {
  const time_point target = now() + d;
  settle();
  while (state_->fire_next(target)) settle();
  {
    std::lock_guard lock(state_->mutex);
    if (target.time_since_epoch().count() > state_->now.load())
      state_->now.store(target.time_since_epoch().count());
  }
  settle();
}

bool ManualClock::advance_to_next() {
  bool fired = state_->fire_next(time_point::max());
  settle();
  return fired;
}

bool ManualClock::run() {
  if (driven_ == nullptr) detail::fatal("ManualClock::run needs a driven io_context");
  for (;;) {
    settle();
    if (driven_->stopped()) return true;
    if (!state_->fire_next(time_point::max())) return false;
  }
}

std::size_t ManualClock::armed() const {
  std::lock_guard lock(state_->mutex);
  return state_->alarms.size();
}

}  // namespace corvat::base
