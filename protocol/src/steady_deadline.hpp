// A deadline for a loop that selects thousands of times a second on mostly the same instant:
// the alarm stays armed across selects and is re-armed only when the instant changes, so a
// datagram that wakes the loop costs no timer update. (A fresh alarm per select re-programs
// the kernel timer twice per datagram, which at 10,000 datagrams a second is most of the
// streaming task's time.)
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "corvat/base/clock.hpp"
#include "corvat/base/waiter.hpp"

namespace corvat::protocol::detail {

class SteadyDeadline {
 public:
  explicit SteadyDeadline(base::Clock& clock) : clock_(&clock), relay_(std::make_shared<Relay>()) {}

  // The instant the next select waits for.
  void set(base::Clock::time_point at) noexcept { at_ = at; }

  class Branch {
   public:
    using result_type = base::TimedOut;
    explicit Branch(SteadyDeadline& owner) : owner_(&owner) {}
    std::optional<base::TimedOut> try_take() {
      if (owner_->clock_->now() >= owner_->at_) return base::TimedOut{};
      return std::nullopt;
    }
    void subscribe(const base::WaiterPtr& waiter) { owner_->subscribe(waiter); }
    void unsubscribe(const base::Waiter*) { owner_->relay_->target(nullptr); }

   private:
    SteadyDeadline* owner_;
  };
  Branch select_branch() { return Branch(*this); }

 private:
  // The armed alarm wakes whichever select is waiting at that moment.
  class Relay final : public base::Waiter {
   public:
    void wake() noexcept override {
      base::WaiterPtr target;
      {
        std::lock_guard lock(mutex_);
        target = target_;
      }
      if (target) target->wake();
    }
    const boost::asio::any_io_executor* executor() const noexcept override {
      std::lock_guard lock(mutex_);
      return target_ ? target_->executor() : executor_;
    }
    void target(base::WaiterPtr waiter) {
      std::lock_guard lock(mutex_);
      if (waiter && waiter->executor() != nullptr) {
        executor_storage_ = *waiter->executor();
        executor_ = &executor_storage_;
      }
      target_ = std::move(waiter);
    }

   private:
    mutable std::mutex mutex_;
    base::WaiterPtr target_;
    boost::asio::any_io_executor executor_storage_;
    const boost::asio::any_io_executor* executor_ = nullptr;
  };

  void subscribe(const base::WaiterPtr& waiter) {
    relay_->target(waiter);
    if (armed_at_ != at_ || !alarm_) {
      alarm_ = clock_->arm(at_, relay_);
      armed_at_ = at_;
      if (!alarm_) armed_at_.reset();  // already due: woken at once, nothing stays armed
    }
  }

  base::Clock* clock_;
  std::shared_ptr<Relay> relay_;
  base::Clock::time_point at_{};
  std::optional<base::Clock::time_point> armed_at_;
  base::Alarm alarm_;
};

}  // namespace corvat::protocol::detail
