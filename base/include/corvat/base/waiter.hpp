// The waiter interface: how a type outside base/ becomes a source that `select` and
// `wait_branch` can wait on beside base's own channels, clocks and flags.
//
// A source keeps the waiters parked on it in a WaitList behind its own mutex and wakes them
// when its state changes; the woken side then looks again, so a wake-up carries no value and
// a spurious one costs only a second look. This is what lets `select` wait on several
// sources at once without ever taking a value it does not return.
//
// A select branch is any type with:
//   using result_type = R;
//   std::optional<R> try_take();          // takes the value when ready, never waits
//   void subscribe(const WaiterPtr&);     // parks; wakes at once when already ready
//   void unsubscribe(const Waiter*);
//
// A latch that is ready once set, as a branch:
//
//   struct State { std::mutex mutex; std::optional<std::string> cause; base::WaitList waiters; };
//
//   void set(State& s, std::string cause) {
//     base::WaiterBatch woken;
//     {
//       std::lock_guard lock(s.mutex);
//       s.cause = std::move(cause);
//       s.waiters.take_into(woken);
//     }
//     base::wake_all(woken);                // after unlocking: a woken waiter may look at once
//   }
//
//   class Branch {
//    public:
//     using result_type = std::string;
//     std::optional<std::string> try_take() { std::lock_guard l(s_->mutex); return s_->cause; }
//     void subscribe(const base::WaiterPtr& w) {
//       std::lock_guard l(s_->mutex);
//       if (s_->cause) w->wake(); else s_->waiters.add(w);
//     }
//     void unsubscribe(const base::Waiter* w) { std::lock_guard l(s_->mutex); s_->waiters.remove(w); }
//     State* s_;
//   };
//
//   co_await base::wait_branch(Branch{&state});              // alone (wait.hpp)
//   co_await base::select(commands, Branch{&state});         // or beside other sources (select.hpp)
//
// A type whose `select_branch()` returns such a branch can be passed to select itself.
#pragma once

#include <algorithm>
#include <concepts>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/container/small_vector.hpp>

namespace corvat::base {

// A parked coroutine or thread, woken by the sources it is subscribed to.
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

// Wakes the waiters taken from a source; call it with the source's mutex released.
inline void wake_all(const WaiterBatch& waiters) noexcept {
  for (const auto& w : waiters) w->wake();
}

template <class B>
concept SelectBranch = std::move_constructible<B> && requires(B& b, const WaiterPtr& w) {
  typename B::result_type;
  { b.try_take() } -> std::same_as<std::optional<typename B::result_type>>;
  b.subscribe(w);
  b.unsubscribe(w.get());
};

}  // namespace corvat::base
