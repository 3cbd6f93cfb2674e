// Bounded multi-producer, single-consumer queue.
//
//   auto [tx, rx] = channel<RadioCommand>(256);
//   co_await tx.send(cmd);                 // waits while full
//   tx.try_send(cmd);                      // full or closed, without waiting
//   tx.try_send_many(burst);               // as many as fit, one wake-up
//   auto cmd = co_await rx.recv();         // nullopt: every sender is gone
//
// A channel made with an `Overtaking` rule lets the values the rule picks go ahead of those
// queued before them (a transmitter's release past a backlog of settings): such a value is
// taken in without waiting for room, up to the rule's reserve beyond the capacity, and the
// receiver may take it out of turn (`ahead_branch`), the rule saying of each value it passes
// whether that value still stands after it.
//
//   auto [tx, rx] = channel<Cmd>(256, Overtaking<Cmd>{.reserve = 16, .goes_ahead = &is_release,
//                                                     .passes = &still_stands});
//   auto release = co_await wait_branch(rx.ahead_branch());   // the first release, out of turn
//
// The channel closes for the receiver when the last Sender is dropped (after the values
// already queued have been received), and for the senders when the Receiver is dropped
// or closed. Senders are copied to add producers. Both ends may be used from any thread
// of the runtime; the *_blocking forms serve plain threads and must not be called on a
// runtime thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/circular_buffer.hpp>
#include <fmt/format.h>

#include "corvat/base/clock.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/wait.hpp"

namespace corvat::base {

enum class ChannelError : std::uint8_t { full, empty, closed, timed_out };

// "channel full", "channel empty", "channel closed", "timed out".
std::string_view to_string(ChannelError error) noexcept;

// The rule of a channel whose values may go ahead of one another (see the header's opening).
template <class T>
struct Overtaking {
  // Room beyond the capacity that only values going ahead may take: a sender of one never
  // waits behind a full queue of others.
  std::size_t reserve = 0;
  // Whether `value` goes ahead of the values queued before it.
  bool (*goes_ahead)(const T& value) = nullptr;
  // `earlier`, queued before `ahead`, is passed by it: whether it still stands (it may be
  // amended); one that does not is taken out of the queue and handed over with `ahead`.
  bool (*passes)(const T& ahead, T& earlier) = nullptr;
};

// A value taken out of turn, with the values it passed that no longer stand, oldest first.
template <class T>
struct WentAhead {
  T value;
  std::vector<T> dropped;
};

namespace detail {

// The values of a channel in a ring that keeps its room: a queue that fills and drains with
// every block allocates nothing once it has held its largest backlog (a deque frees and takes
// a block of its storage every few values).
template <class T>
class ChannelQueue {
 public:
  bool empty() const noexcept { return ring_.empty(); }
  std::size_t size() const noexcept { return ring_.size(); }
  T& front() { return ring_.front(); }
  void pop_front() { ring_.pop_front(); }
  void push_back(T value) {
    if (ring_.full()) ring_.set_capacity(std::max<std::size_t>(initial_room, 2 * ring_.capacity()));
    ring_.push_back(std::move(value));
  }
  void swap(ChannelQueue& other) noexcept { ring_.swap(other.ring_); }
  // Random access and removal, for a value taken out of turn.
  T& operator[](std::size_t i) { return ring_[i]; }
  void erase(std::size_t i) { ring_.erase(ring_.begin() + static_cast<std::ptrdiff_t>(i)); }

 private:
  static constexpr std::size_t initial_room = 4;
  boost::circular_buffer<T> ring_;
};

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t capacity, Overtaking<T> overtaking = {})
      : capacity(capacity), overtaking(overtaking) {}
  std::mutex mutex;
  ChannelQueue<T> queue;
  const std::size_t capacity;
  const Overtaking<T> overtaking;
  std::size_t ahead_queued = 0;  // values queued that go ahead
  std::size_t senders = 1;
  bool accepting = true;  // cleared when the receiver closes or goes away
  WaitList receiver_waiters;
  WaitList sender_waiters;

  bool drained_locked() const { return queue.empty() && (senders == 0 || !accepting); }
  bool goes_ahead(const T& value) const { return overtaking.goes_ahead && overtaking.goes_ahead(value); }
  // Whether `value` finds room: below the capacity, or in the reserve when it goes ahead.
  bool has_room_locked(const T& value) const {
    if (queue.size() < capacity) return true;
    return queue.size() < capacity + overtaking.reserve && goes_ahead(value);
  }
  void push_locked(T value) {
    if (goes_ahead(value)) ++ahead_queued;
    queue.push_back(std::move(value));
  }
  T pop_front_locked() {
    T value = std::move(queue.front());
    queue.pop_front();
    if (ahead_queued > 0 && goes_ahead(value)) --ahead_queued;
    return value;
  }
  // The first value that goes ahead, out of turn, with the values before it that no longer
  // stand once it has passed them.
  std::optional<WentAhead<T>> take_ahead_locked() {
    if (ahead_queued == 0) return std::nullopt;
    std::size_t at = 0;
    while (!goes_ahead(queue[at])) ++at;
    WentAhead<T> out{std::move(queue[at]), {}};
    queue.erase(at);
    --ahead_queued;
    for (std::size_t i = 0; i < at;) {
      if (!overtaking.passes || overtaking.passes(out.value, queue[i])) {
        ++i;
        continue;
      }
      out.dropped.push_back(std::move(queue[i]));
      queue.erase(i);
      --at;
    }
    return out;
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, Overtaking<T> overtaking = {});

template <class T>
class Sender {
 public:
  // A sender of no channel: every send reports closed.
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // A select source that sends `value` once there is room; it yields the send's result.
  class SendBranch {
   public:
    using result_type = std::expected<void, ChannelError>;
    SendBranch(std::shared_ptr<detail::ChannelState<T>> state, T value)
        : state_(std::move(state)), value_(std::move(value)) {}

    std::optional<result_type> try_take() {
      if (!state_ || !value_) return std::unexpected(ChannelError::closed);
      WaiterBatch woken;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->accepting) {
          value_.reset();
          return std::unexpected(ChannelError::closed);
        }
        if (!state_->has_room_locked(*value_)) return std::nullopt;
        state_->push_locked(std::move(*value_));
        state_->receiver_waiters.take_into(woken);
      }
      value_.reset();
      wake_all(woken);
      return result_type{};
    }
    void subscribe(const WaiterPtr& waiter) {
      if (!state_) return waiter->wake();
      std::lock_guard lock(state_->mutex);
      if (!state_->accepting || !value_ || state_->has_room_locked(*value_))
        waiter->wake();
      else
        state_->sender_waiters.add(waiter);
    }
    void unsubscribe(const Waiter* waiter) {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->sender_waiters.remove(waiter);
    }

   private:
    std::shared_ptr<detail::ChannelState<T>> state_;
    std::optional<T> value_;
  };

  // Full or closed; the value is dropped on failure.
  std::expected<void, ChannelError> try_send(T value) {
    if (!state_) return std::unexpected(ChannelError::closed);
    WaiterBatch woken;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->accepting) return std::unexpected(ChannelError::closed);
      if (!state_->has_room_locked(value)) return std::unexpected(ChannelError::full);
      state_->push_locked(std::move(value));
      state_->receiver_waiters.take_into(woken);
    }
    wake_all(woken);
    return {};
  }

  // Moves values out, in order, while there is room, under one lock: a producer's burst
  // reaches a receiver on another thread with one wake-up, instead of the two sides taking
  // turns value by value. Returns how many it took (none once closed); the rest are left.
  std::size_t try_send_many(std::span<T> values) {
    if (!state_ || values.empty()) return 0;
    WaiterBatch woken;
    std::size_t taken = 0;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->accepting) return 0;
      while (taken < values.size() && state_->has_room_locked(values[taken]))
        state_->push_locked(std::move(values[taken++]));
      if (taken > 0) state_->receiver_waiters.take_into(woken);
    }
    wake_all(woken);
    return taken;
  }

  // Waits while the channel is full; fails with closed once the receiver is gone.
  boost::asio::awaitable<std::expected<void, ChannelError>> send(T value) {
    return wait_branch(send_branch(std::move(value)));
  }

  // For plain threads.
  std::expected<void, ChannelError> send_blocking(T value) {
    return detail::block_on_branch(send_branch(std::move(value)));
  }

  SendBranch send_branch(T value) const { return SendBranch(state_, std::move(value)); }

  // The receiver has gone or closed: nothing more will be accepted.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->accepting;
  }

  std::size_t capacity() const { return state_ ? state_->capacity : 0; }
  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t, Overtaking<T>);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    WaiterBatch woken;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->receiver_waiters.take_into(woken);
    }
    wake_all(woken);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  // A receiver of no channel: reports closed.
  Receiver() = default;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // A select source yielding the next value, or nullopt once the channel is closed and drained.
  class RecvBranch {
   public:
    using result_type = std::optional<T>;
    explicit RecvBranch(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::optional<result_type> try_take() {
      if (!state_) return std::make_optional<result_type>();
      WaiterBatch woken;
      std::optional<result_type> out;
      {
        std::lock_guard lock(state_->mutex);
        if (!state_->queue.empty()) {
          out.emplace(state_->pop_front_locked());
          state_->sender_waiters.take_into(woken);
        } else if (state_->drained_locked()) {
          out.emplace();
        }
      }
      wake_all(woken);
      return out;
    }
    void subscribe(const WaiterPtr& waiter) {
      if (!state_) return waiter->wake();
      std::lock_guard lock(state_->mutex);
      if (!state_->queue.empty() || state_->drained_locked())
        waiter->wake();
      else
        state_->receiver_waiters.add(waiter);
    }
    void unsubscribe(const Waiter* waiter) {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_waiters.remove(waiter);
    }

   private:
    std::shared_ptr<detail::ChannelState<T>> state_;
  };

  RecvBranch select_branch() const { return RecvBranch(state_); }

  // A select source yielding the first queued value that goes ahead (`Overtaking`), out of
  // turn, as soon as there is one; it never yields the channel's close. A channel without the
  // rule never yields.
  class AheadBranch {
   public:
    using result_type = WentAhead<T>;
    explicit AheadBranch(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::optional<result_type> try_take() {
      if (!state_) return std::nullopt;
      WaiterBatch woken;
      std::optional<result_type> out;
      {
        std::lock_guard lock(state_->mutex);
        out = state_->take_ahead_locked();
        if (out) state_->sender_waiters.take_into(woken);
      }
      wake_all(woken);
      return out;
    }
    void subscribe(const WaiterPtr& waiter) {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (state_->ahead_queued > 0)
        waiter->wake();
      else
        state_->receiver_waiters.add(waiter);
    }
    void unsubscribe(const Waiter* waiter) {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_waiters.remove(waiter);
    }

   private:
    std::shared_ptr<detail::ChannelState<T>> state_;
  };

  AheadBranch ahead_branch() const { return AheadBranch(state_); }

  // The next value; nullopt once every sender is gone (or the receiver closed) and the
  // queue is drained.
  boost::asio::awaitable<std::optional<T>> recv() { return wait_branch(select_branch()); }

  // Empty or closed.
  std::expected<T, ChannelError> try_recv() {
    auto taken = select_branch().try_take();
    if (!taken) return std::unexpected(ChannelError::empty);
    if (!*taken) return std::unexpected(ChannelError::closed);
    return std::move(**taken);
  }

  // Timed out or closed.
  boost::asio::awaitable<std::expected<T, ChannelError>> recv_for(Clock::duration limit,
                                                                  Clock& clock = default_clock()) {
    auto next = co_await select(select_branch(), deadline_after(clock, limit));
    if (next.index() == detail::TakenOrTimedOut::timed_out) co_return std::unexpected(ChannelError::timed_out);
    auto& value = std::get<detail::TakenOrTimedOut::taken>(next);
    if (!value) co_return std::unexpected(ChannelError::closed);
    co_return std::move(*value);
  }

  // For plain threads.
  std::optional<T> recv_blocking() { return detail::block_on_branch(select_branch()); }
  std::expected<T, ChannelError> recv_blocking_for(std::chrono::steady_clock::duration limit) {
    auto taken = detail::block_on_branch_until(select_branch(), std::chrono::steady_clock::now() + limit);
    if (!taken) return std::unexpected(ChannelError::timed_out);
    if (!*taken) return std::unexpected(ChannelError::closed);
    return std::move(**taken);
  }

  // Refuses further sends; values already queued can still be received.
  void close() {
    if (!state_) return;
    WaiterBatch woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->accepting = false;
      state_->sender_waiters.take_into(woken);
    }
    wake_all(woken);
  }

  // Nothing more will ever be received.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->drained_locked();
  }

  std::size_t size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t, Overtaking<T>);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    detail::ChannelQueue<T> dropped;  // destroyed after unlocking: values may own other channels' ends
    WaiterBatch woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->accepting = false;
      dropped.swap(state_->queue);
      state_->ahead_queued = 0;  // none of the values it counted is queued any more
      state_->sender_waiters.take_into(woken);
    }
    wake_all(woken);
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity, Overtaking<T> overtaking) {
  if (capacity == 0) detail::fatal("channel capacity must be at least 1");
  auto state = std::make_shared<detail::ChannelState<T>>(capacity, overtaking);
  return {Sender<T>(state), Receiver<T>(state)};
}

// For the few queues that must never refuse a value (keyboard paddle and MIDI events).
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

// A select source that yields the values of `receiver` and drops out of the select once
// the channel is closed, instead of yielding the close.
template <class T>
class SkipClosed {
 public:
  using result_type = T;
  explicit SkipClosed(const Receiver<T>& receiver) : inner_(receiver.select_branch()) {}

  std::optional<T> try_take() {
    if (closed_) return std::nullopt;
    auto taken = inner_.try_take();
    if (!taken) return std::nullopt;
    if (!*taken) {
      closed_ = true;
      return std::nullopt;
    }
    return std::move(*taken);
  }
  void subscribe(const WaiterPtr& waiter) {
    if (!closed_) inner_.subscribe(waiter);
  }
  void unsubscribe(const Waiter* waiter) {
    if (!closed_) inner_.unsubscribe(waiter);
  }

 private:
  typename Receiver<T>::RecvBranch inner_;
  bool closed_ = false;
};

template <class T>
SkipClosed<T> skip_closed(const Receiver<T>& receiver) {
  return SkipClosed<T>(receiver);
}

}  // namespace corvat::base

template <>
struct fmt::formatter<corvat::base::ChannelError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(corvat::base::ChannelError error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(corvat::base::to_string(error), ctx);
  }
};
