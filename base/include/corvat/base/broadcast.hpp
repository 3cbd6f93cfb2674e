// Broadcast queue of N slots: every receiver sees every value sent after it subscribed.
//
//   auto [events_tx, events_rx] = broadcast<CatEvent>(64);
//   auto other = events_tx.subscribe();
//   events_tx.send(event);                  // never waits; 0 receivers: discarded
//   auto next = co_await events_rx.recv();  // value, lagged(n), or closed
//
// The queue keeps the newest N values. A receiver that falls more than N behind loses the
// oldest ones: its next receive reports lagged with the number lost, and the receives
// after that yield the oldest values still kept, in order. A send with no receiver is
// discarded without error. Receivers see closed once every sender is gone and they have
// read what was kept. A value is copied to each receiver (the last reader gets it moved).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvat/base/clock.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/wait.hpp"

namespace corvat::base {

struct BroadcastError {
  enum class Kind : std::uint8_t { lagged, closed, empty, timed_out };
  Kind kind;
  std::uint64_t skipped = 0;  // values lost, for lagged

  static BroadcastError lagged(std::uint64_t skipped) { return {Kind::lagged, skipped}; }
  static BroadcastError closed() { return {Kind::closed}; }
  static BroadcastError empty() { return {Kind::empty}; }
  static BroadcastError timed_out() { return {Kind::timed_out}; }
  bool operator==(const BroadcastError&) const = default;
};

// "lagged by {n} values", "channel closed", "channel empty", "timed out".
std::string to_string(const BroadcastError& error);

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : slots(capacity) {}

  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;  // receivers that have still to read it
  };

  std::mutex mutex;
  std::vector<Slot> slots;
  std::uint64_t tail = 0;  // position of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 1;
  WaitList waiters;

  Slot& at(std::uint64_t position) { return slots[position % slots.size()]; }
  std::uint64_t oldest() const { return tail > slots.size() ? tail - slots.size() : 0; }
};

}  // namespace detail

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

template <class T>
class BroadcastReceiver {
 public:
  using Result = std::expected<T, BroadcastError>;

  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      next_ = other.next_;
    }
    return *this;
  }
  ~BroadcastReceiver() { release(); }

  class RecvBranch {
   public:
    using result_type = Result;
    explicit RecvBranch(BroadcastReceiver& receiver) : receiver_(&receiver) {}
    std::optional<Result> try_take() { return receiver_->take(); }
    void subscribe(const WaiterPtr& waiter) {
      auto& state = receiver_->state_;
      if (!state) return waiter->wake();
      std::lock_guard lock(state->mutex);
      if (receiver_->next_ < state->tail || state->senders == 0)
        waiter->wake();
      else
        state->waiters.add(waiter);
    }
    void unsubscribe(const Waiter* waiter) {
      auto& state = receiver_->state_;
      if (!state) return;
      std::lock_guard lock(state->mutex);
      state->waiters.remove(waiter);
    }

   private:
    BroadcastReceiver* receiver_;
  };

  RecvBranch select_branch() { return RecvBranch(*this); }

  boost::asio::awaitable<Result> recv() { return wait_branch(select_branch()); }

  // Empty, lagged or closed.
  Result try_recv() {
    if (auto taken = take()) return std::move(*taken);
    return std::unexpected(BroadcastError::empty());
  }

  boost::asio::awaitable<Result> recv_for(Clock::duration limit, Clock& clock = default_clock()) {
    auto next = co_await select(select_branch(), deadline_after(clock, limit));
    if (next.index() == detail::TakenOrTimedOut::timed_out) co_return std::unexpected(BroadcastError::timed_out());
    co_return std::move(std::get<detail::TakenOrTimedOut::taken>(next));
  }

  // For plain threads.
  Result recv_blocking() { return detail::block_on_branch(select_branch()); }

  // A new receiver that sees the values sent from now on.
  BroadcastReceiver resubscribe() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver(state_, state_->tail);
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}

  std::optional<Result> take() {
    if (!state_) return std::unexpected(BroadcastError::closed());
    std::lock_guard lock(state_->mutex);
    auto& state = *state_;
    if (next_ < state.oldest()) {
      const std::uint64_t skipped = state.oldest() - next_;
      next_ = state.oldest();
      return std::unexpected(BroadcastError::lagged(skipped));
    }
    if (next_ < state.tail) {
      auto& slot = state.at(next_++);
      if (--slot.unread == 0) {
        // Built in place: a second move of the value trips GCC 12's may-be-uninitialised
        // check at -O3 for values holding a vector.
        std::optional<Result> out(std::in_place, std::move(*slot.value));
        slot.value.reset();
        return out;
      }
      return Result(*slot.value);
    }
    if (state.senders == 0) return std::unexpected(BroadcastError::closed());
    return std::nullopt;
  }

  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      auto& state = *state_;
      for (std::uint64_t p = std::max(next_, state.oldest()); p < state.tail; ++p) {
        auto& slot = state.at(p);
        if (--slot.unread == 0) slot.value.reset();
      }
      --state.receivers;
    }
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Never waits. Returns how many receivers will see the value; with none it is discarded.
  std::size_t send(T value) {
    if (!state_) return 0;
    WaiterBatch woken;
    std::optional<T> overwritten;  // destroyed after unlocking
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mutex);
      auto& state = *state_;
      receivers = state.receivers;
      if (receivers == 0) return 0;
      auto& slot = state.at(state.tail++);
      overwritten = std::exchange(slot.value, std::move(value));
      slot.unread = receivers;
      state.waiters.take_into(woken);
    }
    wake_all(woken);
    return receivers;
  }

  BroadcastReceiver<T> subscribe() const {
    if (!state_) return {};
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BroadcastReceiver<T>(state_, state_->tail);
  }

  std::size_t receiver_count() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    WaiterBatch woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->waiters.take_into(woken);
    }
    wake_all(woken);
    state_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  if (capacity == 0) detail::fatal("broadcast capacity must be at least 1");
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  return {BroadcastSender<T>(state), BroadcastReceiver<T>(state, 0)};
}

}  // namespace corvat::base

template <>
struct fmt::formatter<corvat::base::BroadcastError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const corvat::base::BroadcastError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(corvat::base::to_string(error), ctx);
  }
};
