// One-shot reply: one value, from one sender to one receiver.
//
//   auto [reply_tx, reply_rx] = oneshot<Frame>();
//   requests.try_send(Request{frame, std::move(reply_tx)});
//   auto reply = co_await reply_rx.recv_for(500ms, clock);  // value, closed or timed out
//
// The receiver sees closed when the sender is dropped without sending. The sender sees
// that the receiver was dropped (is_closed, closed(), or a failed send), so work whose
// requester gave up can be abandoned.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/wait.hpp"

namespace corvat::base {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList receiver_waiters;
  WaitList sender_waiters;
};

}  // namespace detail

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();
template <class T>
class OneshotPool;

// The result of waiting on a sender: its receiver is gone.
struct ReceiverGone {};

template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { release(); }

  // Delivers the value and uses the sender up. Fails with closed (dropping the value)
  // when the receiver is gone or the sender was used already.
  std::expected<void, ChannelError> send(T value) {
    if (!state_) return std::unexpected(ChannelError::closed);
    WaiterBatch woken;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive) {
        state_->value.emplace(std::move(value));
        delivered = true;
      }
      state_->sender_alive = false;
      state_->receiver_waiters.take_into(woken);
    }
    wake_all(woken);
    state_.reset();
    if (!delivered) return std::unexpected(ChannelError::closed);
    return {};
  }

  // The receiver has been dropped or closed.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

  class ClosedBranch {
   public:
    using result_type = ReceiverGone;
    explicit ClosedBranch(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    std::optional<ReceiverGone> try_take() {
      if (!state_) return ReceiverGone{};
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return ReceiverGone{};
      return std::nullopt;
    }
    void subscribe(const WaiterPtr& waiter) {
      if (!state_) return waiter->wake();
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive)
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
    std::shared_ptr<detail::OneshotState<T>> state_;
  };

  // A select source that becomes ready when the receiver goes away.
  ClosedBranch select_branch() const { return ClosedBranch(state_); }

  // Completes once the receiver is gone.
  boost::asio::awaitable<void> closed() { co_await wait_branch(select_branch()); }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  friend class OneshotPool<T>;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    WaiterBatch woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      state_->receiver_waiters.take_into(woken);
    }
    wake_all(woken);
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  using Result = std::expected<T, ChannelError>;

  OneshotReceiver() = default;
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { release(); }

  class RecvBranch {
   public:
    using result_type = Result;
    explicit RecvBranch(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
    std::optional<Result> try_take() {
      if (!state_) return std::unexpected(ChannelError::closed);
      std::lock_guard lock(state_->mutex);
      if (state_->value) {
        Result out(std::move(*state_->value));
        state_->value.reset();
        return out;
      }
      if (!state_->sender_alive) return std::unexpected(ChannelError::closed);
      return std::nullopt;
    }
    void subscribe(const WaiterPtr& waiter) {
      if (!state_) return waiter->wake();
      std::lock_guard lock(state_->mutex);
      if (state_->value || !state_->sender_alive)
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
    std::shared_ptr<detail::OneshotState<T>> state_;
  };

  RecvBranch select_branch() const { return RecvBranch(state_); }

  // The value, or closed when the sender was dropped without sending.
  boost::asio::awaitable<Result> recv() { return wait_branch(select_branch()); }

  // Empty or closed.
  Result try_recv() {
    if (auto taken = select_branch().try_take()) return std::move(*taken);
    return std::unexpected(ChannelError::empty);
  }

  // Timed out or closed.
  boost::asio::awaitable<Result> recv_for(Clock::duration limit, Clock& clock = default_clock()) {
    auto next = co_await select(select_branch(), deadline_after(clock, limit));
    if (next.index() == detail::TakenOrTimedOut::timed_out) co_return std::unexpected(ChannelError::timed_out);
    co_return std::move(std::get<detail::TakenOrTimedOut::taken>(next));
  }

  // For plain threads.
  Result recv_blocking() { return detail::block_on_branch(select_branch()); }
  Result recv_blocking_for(std::chrono::steady_clock::duration limit) {
    auto taken = detail::block_on_branch_until(select_branch(), std::chrono::steady_clock::now() + limit);
    if (!taken) return std::unexpected(ChannelError::timed_out);
    return std::move(*taken);
  }

  // Tells the sender that no reply is wanted; a value already sent can still be received.
  void close() {
    if (!state_) return;
    WaiterBatch woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->sender_waiters.take_into(woken);
    }
    wake_all(woken);
  }

  explicit operator bool() const noexcept { return state_ != nullptr; }

 private:
  friend std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot<T>();
  friend class OneshotPool<T>;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    std::optional<T> dropped;  // destroyed after unlocking
    WaiterBatch woken;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->value);
      state_->sender_waiters.take_into(woken);
    }
    wake_all(woken);
    state_.reset();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// One-shot pairs over states kept for reuse, for a request/reply exchange that runs many
// times a second (a CAT radio's polls): a state comes back to the pool once both its ends,
// and every select branch over them, are gone, so a steady exchange allocates nothing.
// Copies share one pool; any thread may use it.
//
//   OneshotPool<Frame> replies;
//   auto [reply_tx, reply_rx] = replies.make();   // as oneshot<Frame>()
template <class T>
class OneshotPool {
 public:
  // States beyond `kept` in use at once are made fresh and not kept.
  explicit OneshotPool(std::size_t kept = 16) : shared_(std::make_shared<Shared>()) {
    shared_->kept = kept;
    shared_->states.reserve(kept);
  }

  std::pair<OneshotSender<T>, OneshotReceiver<T>> make() {
    auto state = take();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
  }

 private:
  using State = detail::OneshotState<T>;
  struct Shared {
    std::mutex mutex;
    std::size_t kept = 0;
    std::vector<std::shared_ptr<State>> states;
  };

  std::shared_ptr<State> take() {
    std::lock_guard lock(shared_->mutex);
    for (auto& state : shared_->states) {
      // Only the pool holds it: no end or branch is left, and none can appear but through
      // the pool. The fence orders the last owner's release before the reuse.
      if (state.use_count() != 1) continue;
      std::atomic_thread_fence(std::memory_order_acquire);
      std::lock_guard state_lock(state->mutex);
      state->value.reset();
      state->sender_alive = true;
      state->receiver_alive = true;
      return state;
    }
    auto fresh = std::make_shared<State>();
    if (shared_->states.size() < shared_->kept) shared_->states.push_back(fresh);
    return fresh;
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace corvat::base
