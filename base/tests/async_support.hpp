// Helpers for driving coroutines in the tests of base/.
#pragma once

#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvat/base/clock.hpp"

namespace corvat::base::testing {

// Spawns a task on `io` and keeps its result (or exception) for the test to check. Given
// a coroutine lambda rather than a coroutine, it keeps the lambda (and so its captures)
// alive while the task runs. The object must stay where it is while the task runs.
template <class T>
class Spawned {
 public:
  Spawned(boost::asio::io_context& io, boost::asio::awaitable<T> task) { start(io, std::move(task)); }

  template <std::invocable F>
  Spawned(boost::asio::io_context& io, F body) {
    auto kept = std::make_shared<F>(std::move(body));
    body_ = kept;
    start(io, (*kept)());
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  bool done() const { return done_; }
  std::exception_ptr error() const { return error_; }
  auto& get()
    requires(!std::is_void_v<T>)
  {
    return *result_;
  }

 private:
  void start(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
    if constexpr (std::is_void_v<T>) {
      boost::asio::co_spawn(io, std::move(task), [this](std::exception_ptr error) {
        error_ = error;
        done_ = true;
      });
    } else {
      boost::asio::co_spawn(io, std::move(task), [this](std::exception_ptr error, T value) {
        error_ = error;
        done_ = true;
        if (!error) result_.emplace(std::move(value));
      });
    }
  }

  std::shared_ptr<void> body_;
  bool done_ = false;
  std::exception_ptr error_;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> result_;
};

// Runs a task to its end on `io`, driven by `clock` (time jumps whenever every task
// waits), and returns its result.
template <class T, class Task>
T run_with(ManualClock& clock, boost::asio::io_context& io, Task task) {
  Spawned<T> spawned(io, std::move(task));
  clock.run();
  if (!spawned.done()) throw std::runtime_error("task did not finish");
  if (spawned.error()) std::rethrow_exception(spawned.error());
  if constexpr (!std::is_void_v<T>) return std::move(spawned.get());
}

// Counts live instances, to see that a task's state was destroyed.
struct LiveCounter {
  explicit LiveCounter(int& count) : count(&count) { ++*this->count; }
  LiveCounter(const LiveCounter& other) : count(other.count) { ++*count; }
  ~LiveCounter() { --*count; }
  int* count;
};

}  // namespace corvat::base::testing
