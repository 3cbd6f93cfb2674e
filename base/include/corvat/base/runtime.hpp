// The process's one asynchronous runtime and its pool for blocking work.
//
//   auto runtime = Runtime::build();               // one thread per hardware thread
//   if (!runtime) fail("Failed building the Runtime", runtime.error().message);
//   auto ended = (*runtime)->block_on(serve(...));  // from main, a plain thread
//
//   auto ports = co_await run_blocking([] { return list_serial_ports(); });
//
// The runtime is one io_context run by N threads. A task is never tied to a thread: it
// may resume on any of them (each spawned task runs on a strand, see task_set.hpp).
// Work that blocks (file system, enumeration, child processes) goes through run_blocking
// so the runtime's threads stay free.
//
// Beside it the runtime may keep lanes: io_contexts of one thread each ("corvat-lane").
// Tasks that hand work to each other hundreds of times a second (a radio's loop and the
// encoders and senders of its stream) go on one lane together: a hand-over is then a post
// into the queue of the thread that is already running, where on the shared context it
// wakes another runtime thread (two system calls and a context switch per hand-over).
//
//   auto lane = Runtime::lease_lane();              // the least loaded lane; none without lanes
//   spawn(lane ? lane->executor() : executor, radio_task(...));
//
// A lane is chosen by what its thread ran and waited to run lately (the kernel's per-thread
// run and run-queue times), not by how many sessions it holds: sessions differ tenfold in
// cost. A task that transmits marks its lane (LaneTransmitting) so that the lane's thread can
// rank above the others' receive work while it does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvat/base/task_set.hpp"
#include "corvat/base/wait.hpp"

namespace boost::asio {
class io_context;
}

namespace corvat::base {

struct RuntimeError {
  std::string message;
};

// One user's hold on a lane: the lane's executor, counted as in use until the lease is
// dropped. The lane itself belongs to the runtime; a lease outliving it only holds a count.
class LaneLease {
 public:
  LaneLease(boost::asio::any_io_executor executor, std::shared_ptr<std::atomic<std::size_t>> users)
      : executor_(std::move(executor)), users_(std::move(users)) {}
  LaneLease(LaneLease&&) noexcept = default;
  LaneLease& operator=(LaneLease&& other) noexcept {
    std::swap(executor_, other.executor_);
    std::swap(users_, other.users_);
    return *this;
  }
  ~LaneLease() {
    if (users_) users_->fetch_sub(1, std::memory_order_relaxed);
  }

  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<std::atomic<std::size_t>> users_;
};

// What each of the runtime's threads does first, and how a lane follows its tasks' keying: the
// seam where the proxy sets its threads' scheduling (and tests record it).
struct ThreadSetup {
  std::function<void()> runtime_thread;  // each "corvat-rt" thread
  std::function<void()> lane;            // each "corvat-lane" thread
  // On a lane's own thread: true when the first of its tasks starts transmitting, false when
  // the last one has stopped.
  std::function<void(bool)> lane_transmitting;
};

// One lane's thread over a stretch: the share of it the thread ran on a CPU and the share it
// was runnable but waited for one (behind the lane's neighbours or other programs).
struct LaneShare {
  double ran = 0.0;
  double waited = 0.0;
};

// How busy a runtime's lanes were: lately (the last stretch measured, at least 100 ms, measured
// once a second and again when asked) and over the last ten seconds or so, lane by lane, with
// what the process's threads beside the lanes that the sessions wait on ran over the same
// stretch (the data channels' network thread at real-time priority above all: on a host of one
// core it takes the CPU the lanes would run on).
struct LaneLoad {
  std::size_t lanes = 0;
  std::size_t leases = 0;  // leases held now, over every lane
  double cores = 1.0;      // the CPUs this process may run on
  double demand = 0.0;     // what the lanes ran plus what they waited to run lately, in cores
  std::vector<LaneShare> window;  // each lane over the longer stretch
  double beside = 0.0;            // the threads beside the lanes over it, in cores
  std::chrono::nanoseconds span{};  // that stretch, ending at the last measurement
};

struct LaneKeying;

// Held by a task on a lane while it transmits (a radio's run loop from key-down until its
// stream has played out). Set and cleared on the lane's own thread; dropping it clears it.
class LaneTransmitting {
 public:
  LaneTransmitting() = default;
  LaneTransmitting(const LaneTransmitting&) = delete;
  LaneTransmitting& operator=(const LaneTransmitting&) = delete;
  ~LaneTransmitting() { set(false); }
  // Off a lane, does nothing.
  void set(bool transmitting);

 private:
  std::shared_ptr<LaneKeying> lane_;
};

class Runtime {
 public:
  // Starts `threads` runtime threads, named "corvat-rt"; 0 means one per hardware thread.
  // `lanes` single-thread contexts are started beside them (none by default), each thread
  // running `lane_setup` first when given (the proxy asks there for real-time priority: a
  // radio's task and its transmit stream run on a lane).
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> build(std::size_t threads = 0, std::size_t lanes = 0,
                                                                     std::function<void()> lane_setup = {});
  static std::expected<std::unique_ptr<Runtime>, RuntimeError> build(std::size_t threads, std::size_t lanes,
                                                                     ThreadSetup setup);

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

  // Ends run() on every runtime thread and lane; pending tasks stay suspended.
  void stop();

  std::size_t lane_count() const noexcept;

  // The least loaded lane of the runtime whose thread (or lane) calls: the least demand
  // measured, each lease taken since the measurement counted at the average lease's share,
  // fewer leases on a tie. None on any other thread and on a runtime built without lanes,
  // where the caller keeps its own executor.
  static std::optional<LaneLease> lease_lane();
  // The load of the lanes of the runtime whose thread calls; none elsewhere or without lanes.
  static std::optional<LaneLoad> lane_load();

  // Whether the calling thread is one of a runtime's threads.
  static bool on_runtime_thread() noexcept;
  // The executor of the runtime whose thread calls, or whose task handed the calling
  // blocking job over (run_blocking), for synchronous code that starts a task (a settings
  // change from a handler); none on any other thread.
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
// How long a blocking-pool thread waits for work before it ends (30 s; tests shorten it).
void set_blocking_idle_limit(std::chrono::nanoseconds limit);
}  // namespace detail

// Runs `fn` on the blocking pool (threads "corvat-blocking", started as needed, at most 64,
// each ending after 30 s without work)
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
