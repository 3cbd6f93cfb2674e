#include "corvat/base/task_set.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "corvat/base/log.hpp"

namespace asio = boost::asio;

namespace corvat::base {

namespace {
constexpr std::string_view task_set_log_target = "corvat_base::task";

// Cancellation signals are not thread-safe: the signal is emitted on the task's own
// strand, where the coroutine also installs and clears its slot handlers.
struct TaskControl {
  explicit TaskControl(asio::any_io_executor strand) : strand(std::move(strand)) {}
  asio::any_io_executor strand;
  asio::cancellation_signal signal;
};

// A task's strand. Over an io_context's own executor it is built on that concrete type:
// small enough for the type-erased executor to hold inline, so that waking the task, arming
// its timers and posting to it allocate nothing (a strand over the type-erased executor is
// held on the heap, and rebuilt there for every property asked of it). Over anything else,
// such as the strand of the task that spawns this one, it wraps what it is given.
asio::any_io_executor task_strand(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  return asio::make_strand(executor);
}
}  // namespace

std::string to_string(const JoinError& error) {
  switch (error.kind) {
    case JoinError::Kind::cancelled: return "task was cancelled";
    case JoinError::Kind::failed: return "task failed: " + error.message;
    case JoinError::Kind::timed_out: return "task did not finish in time";
  }
  return "task error";
}

namespace detail {

void TaskCore::abort() {
  auto task_control = std::static_pointer_cast<TaskControl>(control);
  if (!task_control) return;
  {
    std::lock_guard lock(mutex);
    if (done) return;
  }
  asio::post(task_control->strand,
             [task_control] { task_control->signal.emit(asio::cancellation_type::terminal); });
}

void launch(const asio::any_io_executor& executor, const std::shared_ptr<TaskCore>& task,
            asio::awaitable<void> body) {
  auto task_control = std::make_shared<TaskControl>(task_strand(executor));
  task->control = task_control;
  // The coroutine's cancellation state lives in the signal's memory and is read up to the
  // last step of the spawned thread, after the handle may have been dropped: the
  // completion handler keeps the signal alive, and lets it go only once the strand has
  // finished with the coroutine.
  auto signal_slot = task_control->signal.slot();
  asio::co_spawn(task_control->strand, std::move(body),
                 asio::bind_cancellation_slot(signal_slot, [task_control](std::exception_ptr) mutable {
                   auto strand = task_control->strand;
                   asio::post(strand, [keep = std::move(task_control)] {});
                 }));
}

void task_ended(TaskCore& task, std::string_view unseen_failure) {
  if (!unseen_failure.empty()) report_task_failure(unseen_failure);
  auto set = task.set.lock();
  if (!set) return;
  WaiterBatch woken;
  {
    std::lock_guard lock(set->mutex);
    auto it = std::ranges::find_if(set->running, [&](const auto& t) { return t.get() == &task; });
    if (it == set->running.end()) return;
    set->finished.push_back(std::move(*it));
    set->running.erase(it);
    set->waiters.take_into(woken);
  }
  wake_all(woken);
}

void report_task_failure(std::string_view message) {
  CORVAT_ERROR(task_set_log_target, "task failed: {}", message);
}

}  // namespace detail
}  // namespace corvat::base
