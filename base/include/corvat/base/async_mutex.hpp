// A mutual exclusion for tasks: a waiting task parks instead of blocking its runtime
// thread, and a cancelled wait leaves the lock as it was.
//
//   base::AsyncMutex writers;
//   auto guard = co_await writers.lock();   // released when `guard` goes away
//   if (auto now = writers.try_lock()) { … }
//
// It guards no data of its own: whoever holds it is the only one doing some sequence of
// steps (the configuration writer, for one). It is not recursive, and a guard may be
// released on any thread.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace corvat::base {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_) mutex_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Waits until no one else holds the lock; waiters are woken together and race for it.
  boost::asio::awaitable<Guard> lock();
  // The guard when the lock is free right now.
  std::optional<Guard> try_lock();

  struct State;  // shared with the waiters parked on the lock

 private:
  void unlock() noexcept;
  std::shared_ptr<State> state_;
};

}  // namespace corvat::base
