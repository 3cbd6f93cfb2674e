// The process's one asynchronous runtime and its pool for blocking work.
//
//   auto runtime = Runtime::build();               // one thread per hardware thread
//   if (!runtime) fail("Failed building the Runtime", runtime.error().message);
//   auto ended = (*runtime)->block_on(serve(...));  // from main, a plain thread
//
//   auto ports = co_await run_blocking([] { return list_serial_ports(); });
//
// The runtime is one io_context run by N threads. A task is never tied to a thread: it
// may resume on any of them (each spawned task has its own strand, see task_set.hpp).
// Work that blocks (file system, enumeration, child processes) goes through run_blocking
// so the runtime's threads stay free.
#pragma once

#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "corvat/base/task_set.hpp"
#include "corvat/base/wait.hpp"

namespace boost::asio {
class io_context;
}

namespace corvat::base {

struct RuntimeError {
  std::string message;
};

class Runtime {
 public:
  // Starts `threads` runtime threads, named "corvat-rt"; 0 means one per hardware thread.
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> build(std::size_t threads = 0);

  // Stops the runtime and joins its threads; tasks still waiting are destroyed unfinished.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const;
  boost::asio::io_context& context() noexcept;
  std::size_t thread_count() const noexcept;

  // Runs `main` on the runtime and waits for its end on the calling thread, which must
  // not be a runtime thread.
  template <class T>
  std::expected<T, JoinError> block_on(boost::asio::awaitable<T> main) {
    if (on_runtime_thread()) detail::fatal("Runtime::block_on called on a runtime thread");
    return spawn(executor(), std::move(main)).join_blocking();
  }

  // Ends run() on every runtime thread; pending tasks stay suspended.
  void stop();

  // Whether the calling thread is one of a runtime's threads.
  static bool on_runtime_thread() noexcept;
  // The executor of the runtime whose thread calls, for synchronous code that starts a
  // task (a settings change from a handler); none on any other thread.
  static std::optional<boost::asio::any_io_executor> current_executor() noexcept;

 private:
  struct Impl;
  explicit Runtime(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

namespace detail {
// Runs `job` on the blocking pool of the calling task's execution context and resumes the
// task afterwards. Not cancellable: the job always runs to its end.
boost::asio::awaitable<void> run_blocking_erased(std::move_only_function<void()> job);
}  // namespace detail

// Runs `fn` on the blocking pool (threads "corvat-blocking", started as needed, at most 64)
// and returns its result to the calling task. An exception from `fn` is rethrown in the
// task. `fn` cannot be interrupted: a task cancelled meanwhile unwinds (with
// operation_aborted) once `fn` has returned, and the result is dropped.
template <class F>
auto run_blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_blocking_erased([&] {
      try {
        fn();
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> result;
    co_await detail::run_blocking_erased([&] {
      try {
        result.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
    co_return std::move(*result);
  }
}

}  // namespace corvat::base
