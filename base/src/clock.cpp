#include "corvat/base/clock.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace corvat::base {

asio::awaitable<void> Clock::sleep_until(time_point deadline) {
  co_await wait_branch(Deadline{*this, deadline});
}

asio::awaitable<void> Clock::sleep_for(duration d) { return sleep_until(now() + d); }

namespace {

// Memory for the timer waits of one reused alarm. A disarmed wait's cancellation is
// still queued when the task arms the next one, so a few blocks take turns; beyond them
// (or for a larger operation) the heap serves. The alarm's waits hold it, so that a wait
// cancelled by the alarm's end can still give its block back.
class TimerWaitMemory {
 public:
  void* allocate(std::size_t bytes) {
    if (bytes <= block_size) {
      for (Block& block : blocks_) {
        bool free = false;
        if (block.used.compare_exchange_strong(free, true, std::memory_order_acquire)) return block.bytes;
      }
    }
    return ::operator new(bytes);
  }
  void deallocate(void* at) noexcept {
    for (Block& block : blocks_) {
      if (at == block.bytes) {
        block.used.store(false, std::memory_order_release);
        return;
      }
    }
    ::operator delete(at);
  }

 private:
  static constexpr std::size_t block_size = 256;
  struct Block {
    alignas(std::max_align_t) unsigned char bytes[block_size];
    std::atomic<bool> used{false};
  };
  std::array<Block, 3> blocks_;
};

template <class T>
class TimerWaitAllocator {
 public:
  using value_type = T;
  explicit TimerWaitAllocator(TimerWaitMemory* memory) noexcept : memory_(memory) {}
  template <class U>
  TimerWaitAllocator(const TimerWaitAllocator<U>& other) noexcept : memory_(other.memory()) {}
  T* allocate(std::size_t n) { return static_cast<T*>(memory_->allocate(n * sizeof(T))); }
  void deallocate(T* at, std::size_t) noexcept { memory_->deallocate(at); }
  TimerWaitMemory* memory() const noexcept { return memory_; }
  template <class U>
  bool operator==(const TimerWaitAllocator<U>& other) const noexcept {
    return memory_ == other.memory();
  }

 private:
  TimerWaitMemory* memory_;
};

// Wakes its waiter when the timer expires (a cancelled wait wakes no one).
struct WakeOnExpiry {
  WaiterPtr waiter;
  void operator()(boost::system::error_code ec) const {
    if (!ec) waiter->wake();
  }
};

// A reused alarm's wait: its memory comes from the alarm's blocks.
struct WakeOnExpiryInPlace : WakeOnExpiry {
  using allocator_type = TimerWaitAllocator<void>;
  std::shared_ptr<TimerWaitMemory> memory;
  allocator_type get_allocator() const noexcept { return allocator_type(memory.get()); }
};

// A wait-long alarm. A reused one keeps its wait memory from wait to wait, but never its
// timer: a timer outliving its io_context (an interval a test or a session keeps past its
// runtime) would reach into the dead context's timer service when dropped.
class TimerAlarm final : public detail::Armed {
 public:
  TimerAlarm(const asio::any_io_executor& executor, Clock::time_point deadline, WaiterPtr waiter)
      : timer_(std::in_place, executor, deadline) {
    timer_->async_wait(WakeOnExpiry{std::move(waiter)});
  }

  // The first rearm gives the alarm its wait memory; every later one allocates nothing.
  bool rearm(Clock::time_point deadline, const WaiterPtr& waiter) override {
    const asio::any_io_executor* executor = waiter->executor();
    if (executor == nullptr) return false;
    if (!memory_) memory_ = std::make_shared<TimerWaitMemory>();
    timer_.emplace(*executor, deadline);  // dropping the old one cancels its wait
    timer_->async_wait(WakeOnExpiryInPlace{{waiter}, memory_});
    return true;
  }

  bool disarm() noexcept override {
    timer_.reset();
    return true;
  }

 private:
  std::optional<asio::steady_timer> timer_;  // destroying it cancels the wait
  std::shared_ptr<TimerWaitMemory> memory_;
};

}  // namespace

Alarm RealClock::arm(time_point deadline, WaiterPtr waiter) {
  const asio::any_io_executor* executor = waiter->executor();
  if (executor == nullptr) detail::fatal("the real clock arms alarms for coroutines only");
  return std::make_unique<TimerAlarm>(*executor, deadline, std::move(waiter));
}

asio::awaitable<void> RealClock::sleep_until(time_point deadline) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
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
  std::map<std::pair<Clock::time_point, std::uint64_t>, WaiterPtr> alarms;

  // Fires every alarm of the earliest deadline not after `limit`; false when there is none.
  bool fire_next(Clock::time_point limit) {
    WaiterBatch due;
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
    wake_all(due);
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
    WaiterPtr dropped;  // released after unlocking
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

Alarm ManualClock::arm(time_point deadline, WaiterPtr waiter) {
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

void ManualClock::jump(duration d) {
  const time_point target = now() + d;
  settle();
  {
    std::lock_guard lock(state_->mutex);
    state_->now.store(target.time_since_epoch().count());
  }
  while (state_->fire_next(target)) settle();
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
