// Drivers for coroutine tests: spawn a task and keep its result, run it to its end on a
// manual clock, or run it on a fresh io_context.
//
//   boost::asio::io_context io;
//   base::ManualClock clock(io);
//   auto value = testing::run_with<int>(clock, io, my_task(clock));
//   auto reply = testing::run_awaitable(exchange());  // real time, fresh io_context
#pragma once

#include <chrono>
#include <concepts>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "corvat/base/clock.hpp"

namespace corvat::testing {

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
T run_with(base::ManualClock& clock, boost::asio::io_context& io, Task task) {
  Spawned<T> spawned(io, std::move(task));
  clock.run();
  if (!spawned.done()) throw std::runtime_error("task did not finish");
  if (spawned.error()) std::rethrow_exception(spawned.error());
  if constexpr (!std::is_void_v<T>) return std::move(spawned.get());
}

// Runs a task to its end on `io` while `clock` moves in steps of `step`, pausing `pause` of
// real time after each, for tasks that wait on real sockets too (a simulated radio answers in
// real time between the steps). Returns the task's result.
template <class T>
T run_stepped(base::ManualClock& clock, boost::asio::io_context& io, boost::asio::awaitable<T> task,
              base::Clock::duration step = std::chrono::milliseconds(5),
              std::chrono::microseconds pause = std::chrono::microseconds(100)) {
  Spawned<T> spawned(io, std::move(task));
  while (!spawned.done()) {
    clock.advance(step);
    std::this_thread::sleep_for(pause);
  }
  if (spawned.error()) std::rethrow_exception(spawned.error());
  if constexpr (!std::is_void_v<T>) return std::move(spawned.get());
}

// Runs one coroutine to completion on a fresh io_context driven by `threads` threads, in
// real time, and returns its result.
template <class T>
T run_awaitable(boost::asio::awaitable<T> work, int threads = 1) {
  boost::asio::io_context io(threads);
  Spawned<T> spawned(io, std::move(work));
  std::vector<std::jthread> helpers;
  for (int i = 1; i < threads; ++i) helpers.emplace_back([&io] { io.run(); });
  io.run();
  helpers.clear();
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

}  // namespace corvat::testing
