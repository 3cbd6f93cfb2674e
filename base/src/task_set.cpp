#include "corvat/base/task_set.hpp"

#include <algorithm>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "corvat/base/log.hpp"
#include "runtime_context.hpp"

namespace asio = boost::asio;

namespace corvat::base {

namespace {
constexpr std::string_view task_set_log_target = "corvat_base::task";

// Cancellation signals are not thread-safe: the signal is emitted on the task's own
// executor (serial: a strand or a lane), where the coroutine also installs and clears its
// slot handlers.
struct TaskControl {
  explicit TaskControl(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
};

// Where a task's steps run one at a time. A lane runs everything on its one thread already: a
// strand there would only add a lock, a second queue and allocations per resumption. A task
// started from a task on a strand shares that strand: a strand of a strand would run inside it
// anyway, one layer deeper. Anything else takes a strand of its own; over an io_context's own
// executor it is built on that concrete type, small enough for the type-erased executor to
// hold inline, so that waking the task, arming its timers and posting to it allocate nothing
// (a strand over the type-erased executor is held on the heap, and rebuilt there for every
// property asked of it).
asio::any_io_executor serial_executor(const asio::any_io_executor& executor) {
  if (executor.target<asio::strand<asio::io_context::executor_type>>() != nullptr) return executor;
  if (executor.target<asio::strand<asio::any_io_executor>>() != nullptr) return executor;
  if (detail::runs_on_one_thread(executor)) return executor;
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
  asio::post(task_control->executor,
             [task_control] { task_control->signal.emit(asio::cancellation_type::terminal); });
}

void launch(const asio::any_io_executor& executor, const std::shared_ptr<TaskCore>& task,
            asio::awaitable<void> body) {
  auto task_control = std::make_shared<TaskControl>(serial_executor(executor));
  task->control = task_control;
  // The coroutine's cancellation state lives in the signal's memory and is read up to the
  // last step of the spawned thread, after the handle may have been dropped: the
  // completion handler keeps the signal alive, and lets it go only once the task's executor
  // has finished with the coroutine.
  auto signal_slot = task_control->signal.slot();
  asio::co_spawn(task_control->executor, std::move(body),
                 asio::bind_cancellation_slot(signal_slot, [task_control](std::exception_ptr) mutable {
                   auto executor = task_control->executor;
                   asio::post(executor, [keep = std::move(task_control)] {});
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
