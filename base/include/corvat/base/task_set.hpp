// Spawned tasks: a handle to one, and a set that owns several.
//
//   auto radio = spawn(executor, radio_task(...));          // JoinHandle<void>
//   auto end = co_await radio.join_for(3s, clock);           // value, failed, cancelled or timed out
//
//   TaskSet<Probe> probes(executor);
//   for (auto& host : hosts) probes.spawn(probe(host));
//   for (;;) {                                               // in completion order
//     auto done = co_await probes.join_next();
//     if (!done) break;
//     ...
//   }
//
// Each task runs one step at a time: on its own strand of the given executor, on the
// strand the given executor already is (a task started from a task shares its strand), or
// straight on a runtime lane, whose one thread serialises it already. Cancelling a task
// (abort, or dropping the TaskSet that owns it) unwinds it at its next co_await with
// boost::asio::error::operation_aborted, as Asio cancellation does. A task that throws
// ends as failed with the exception's text; nothing escapes it. Dropping a JoinHandle
// detaches the task (it runs on); a detached task that fails is logged at error level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvat/base/clock.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/wait.hpp"

namespace corvat::base {

struct JoinError {
  enum class Kind : std::uint8_t { cancelled, failed, timed_out };
  Kind kind;
  std::string message;  // failed: what the task threw

  static JoinError cancelled() { return {Kind::cancelled, {}}; }
  static JoinError failed(std::string message) { return {Kind::failed, std::move(message)}; }
  static JoinError timed_out() { return {Kind::timed_out, {}}; }
  bool operator==(const JoinError&) const = default;
};

// "task was cancelled", "task failed: {message}", "task did not finish in time".
std::string to_string(const JoinError& error);

namespace detail {

struct TaskSetCore;

struct TaskCore {
  virtual ~TaskCore() = default;
  std::mutex mutex;
  bool done = false;
  bool taken = false;     // the result was handed out
  bool detached = false;  // nobody will look at the result
  std::string failure;    // the text of a failure, until it is handed out
  WaitList waiters;
  std::weak_ptr<TaskSetCore> set;
  std::shared_ptr<void> control;  // strand and cancellation signal, owned by launch()

  // Requests cancellation; no effect once the task has ended.
  void abort();
};

template <class T>
struct TaskOf final : TaskCore {
  std::optional<std::expected<T, JoinError>> result;
};

struct TaskSetCore {
  std::mutex mutex;
  std::vector<std::shared_ptr<TaskCore>> running;
  std::deque<std::shared_ptr<TaskCore>> finished;
  WaitList waiters;
};

// Starts `body` on a serial executor made from `executor` (see above), bound to the task's
// cancellation signal.
void launch(const boost::asio::any_io_executor& executor, const std::shared_ptr<TaskCore>& task,
            boost::asio::awaitable<void> body);
// After the result is stored: wakes the owning set and logs a failure nobody will see.
void task_ended(TaskCore& task, std::string_view unseen_failure);
// Logs the failure of a task whose result nobody looks at.
void report_task_failure(std::string_view message);

template <class T>
void complete(TaskOf<T>& task, std::expected<T, JoinError> result) {
  WaiterBatch woken;
  std::string unseen;  // a failure that nobody will look at
  {
    std::lock_guard lock(task.mutex);
    if (task.done) return;
    if (!result && result.error().kind == JoinError::Kind::failed) {
      if (task.detached)
        unseen = result.error().message;
      else
        task.failure = result.error().message;
    }
    task.result.emplace(std::move(result));
    task.done = true;
    task.waiters.take_into(woken);
  }
  wake_all(woken);
  task_ended(task, unseen);
}

// Takes the result of a finished task (once).
template <class T>
std::expected<T, JoinError> take_result(TaskOf<T>& task) {
  std::lock_guard lock(task.mutex);
  if (task.taken) return std::unexpected(JoinError::failed("task result already taken"));
  task.taken = true;
  task.failure.clear();
  return std::move(*task.result);
}

// Completes the task as cancelled when its frame is destroyed without finishing (the
// runtime shut down under it).
template <class T>
struct CompleteOnDestroy {
  TaskOf<T>* task;
  ~CompleteOnDestroy() { complete<T>(*task, std::unexpected(JoinError::cancelled())); }
};

template <class T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> body, std::shared_ptr<TaskOf<T>> task) {
  CompleteOnDestroy<T> guard{task.get()};
  std::optional<std::expected<T, JoinError>> out;
  std::optional<std::string> failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      out.emplace();
    } else {
      auto value = co_await std::move(body);
      out.emplace(std::move(value));
    }
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (failure) {
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none)
      out.emplace(std::unexpect, JoinError::cancelled());
    else
      out.emplace(std::unexpect, JoinError::failed(std::move(*failure)));
  }
  complete(*task, std::move(*out));
}

template <class T>
class JoinBranch {
 public:
  using result_type = std::expected<T, JoinError>;
  explicit JoinBranch(std::shared_ptr<TaskOf<T>> task) : task_(std::move(task)) {}
  std::optional<result_type> try_take() {
    if (!task_) return std::unexpected(JoinError::failed("no task"));
    {
      std::lock_guard lock(task_->mutex);
      if (!task_->done) return std::nullopt;
    }
    return take_result(*task_);
  }
  void subscribe(const WaiterPtr& waiter) {
    if (!task_) return waiter->wake();
    std::lock_guard lock(task_->mutex);
    if (task_->done)
      waiter->wake();
    else
      task_->waiters.add(waiter);
  }
  void unsubscribe(const Waiter* waiter) {
    if (!task_) return;
    std::lock_guard lock(task_->mutex);
    task_->waiters.remove(waiter);
  }

 private:
  std::shared_ptr<TaskOf<T>> task_;
};

}  // namespace detail

template <class T>
class JoinHandle;

template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body);

template <class T>
class JoinHandle {
 public:
  using Result = std::expected<T, JoinError>;

  JoinHandle() = default;
  JoinHandle(JoinHandle&& other) noexcept = default;
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      detach();
      task_ = std::move(other.task_);
    }
    return *this;
  }
  ~JoinHandle() { detach(); }

  detail::JoinBranch<T> select_branch() const { return detail::JoinBranch<T>(task_); }

  // The task's result: its value, failed, or cancelled.
  boost::asio::awaitable<Result> join() { return wait_branch(select_branch()); }

  // As join, giving up after `limit` with timed_out; the task runs on and can be joined later.
  boost::asio::awaitable<Result> join_for(Clock::duration limit, Clock& clock = default_clock()) {
    auto next = co_await select(select_branch(), deadline_after(clock, limit));
    if (next.index() == detail::TakenOrTimedOut::timed_out) co_return std::unexpected(JoinError::timed_out());
    co_return std::move(std::get<detail::TakenOrTimedOut::taken>(next));
  }

  // For plain threads.
  Result join_blocking() { return detail::block_on_branch(select_branch()); }

  void abort() {
    if (task_) task_->abort();
  }

  bool is_finished() const {
    if (!task_) return true;
    std::lock_guard lock(task_->mutex);
    return task_->done;
  }

  explicit operator bool() const noexcept { return task_ != nullptr; }

 private:
  friend JoinHandle<T> spawn<T>(const boost::asio::any_io_executor&, boost::asio::awaitable<T>);
  explicit JoinHandle(std::shared_ptr<detail::TaskOf<T>> task) : task_(std::move(task)) {}

  void detach() noexcept {
    if (!task_) return;
    std::string unseen;
    {
      std::lock_guard lock(task_->mutex);
      task_->detached = true;
      if (task_->done && !task_->taken) unseen = std::move(task_->failure);
    }
    if (!unseen.empty()) detail::report_task_failure(unseen);
    task_.reset();
  }

  std::shared_ptr<detail::TaskOf<T>> task_;
};

template <class T>
JoinHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  auto task = std::make_shared<detail::TaskOf<T>>();
  detail::launch(executor, task, detail::run_task<T>(std::move(body), task));
  return JoinHandle<T>(std::move(task));
}

// Owns its tasks: dropping the set cancels those still running.
template <class T = void>
class TaskSet {
 public:
  using Result = std::expected<T, JoinError>;

  explicit TaskSet(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)), core_(std::make_shared<detail::TaskSetCore>()) {}
  ~TaskSet() {
    std::vector<std::shared_ptr<detail::TaskCore>> tasks;
    {
      std::lock_guard lock(core_->mutex);
      tasks = std::move(core_->running);
      tasks.insert(tasks.end(), core_->finished.begin(), core_->finished.end());
    }
    for (auto& task : tasks) {
      std::string unseen;
      {
        std::lock_guard lock(task->mutex);
        task->detached = true;
        if (task->done && !task->taken) unseen = std::move(task->failure);
      }
      if (!unseen.empty()) detail::report_task_failure(unseen);
      task->abort();
    }
  }
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  void spawn(boost::asio::awaitable<T> body) {
    auto task = std::make_shared<detail::TaskOf<T>>();
    task->set = core_;
    {
      std::lock_guard lock(core_->mutex);
      core_->running.push_back(task);
    }
    detail::launch(executor_, task, detail::run_task<T>(std::move(body), task));
  }

  // Tasks not yet joined (running, or ended with their result waiting).
  std::size_t size() const {
    std::lock_guard lock(core_->mutex);
    return core_->running.size() + core_->finished.size();
  }
  bool empty() const { return size() == 0; }

  // A select source yielding the next task to end, or nullopt when the set is empty.
  class NextBranch {
   public:
    using result_type = std::optional<Result>;
    explicit NextBranch(std::shared_ptr<detail::TaskSetCore> core) : core_(std::move(core)) {}
    std::optional<result_type> try_take() {
      std::shared_ptr<detail::TaskCore> task;
      {
        std::lock_guard lock(core_->mutex);
        if (core_->finished.empty()) {
          if (core_->running.empty()) return std::make_optional<result_type>();
          return std::nullopt;
        }
        task = std::move(core_->finished.front());
        core_->finished.pop_front();
      }
      return std::make_optional<result_type>(
          detail::take_result(static_cast<detail::TaskOf<T>&>(*task)));
    }
    void subscribe(const WaiterPtr& waiter) {
      std::lock_guard lock(core_->mutex);
      if (!core_->finished.empty() || core_->running.empty())
        waiter->wake();
      else
        core_->waiters.add(waiter);
    }
    void unsubscribe(const Waiter* waiter) {
      std::lock_guard lock(core_->mutex);
      core_->waiters.remove(waiter);
    }

   private:
    std::shared_ptr<detail::TaskSetCore> core_;
  };

  NextBranch next() const { return NextBranch(core_); }
  NextBranch select_branch() const { return next(); }

  // The result of the next task to end, in the order they end; nullopt when the set is empty.
  boost::asio::awaitable<std::optional<Result>> join_next() { return wait_branch(next()); }

  // Waits for every task; a failure among them is logged, since its result goes nowhere.
  boost::asio::awaitable<void> join_all() {
    for (;;) {
      auto result = co_await join_next();
      if (!result) break;
      report(*result);
    }
  }

  // As join_all, giving up after `limit` (the tasks left run on); false when it gave up.
  boost::asio::awaitable<bool> join_all_for(Clock::duration limit, Clock& clock = default_clock()) {
    Deadline deadline = deadline_after(clock, limit);
    for (;;) {
      auto next_end = co_await select(next(), deadline);
      if (next_end.index() == detail::TakenOrTimedOut::timed_out) co_return false;
      auto& result = std::get<detail::TakenOrTimedOut::taken>(next_end);
      if (!result) co_return true;
      report(*result);
    }
  }

  void abort_all() {
    std::vector<std::shared_ptr<detail::TaskCore>> tasks;
    {
      std::lock_guard lock(core_->mutex);
      tasks = core_->running;
    }
    for (auto& task : tasks) task->abort();
  }

 private:
  static void report(const Result& result) {
    if (!result && result.error().kind == JoinError::Kind::failed)
      detail::report_task_failure(result.error().message);
  }

  boost::asio::any_io_executor executor_;
  std::shared_ptr<detail::TaskSetCore> core_;
};

}  // namespace corvat::base

template <>
struct fmt::formatter<corvat::base::JoinError> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const corvat::base::JoinError& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(corvat::base::to_string(error), ctx);
  }
};
