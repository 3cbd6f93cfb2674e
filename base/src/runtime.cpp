#include "corvat/base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <deque>
#include <latch>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <pthread.h>

#include "corvat/base/clock.hpp"
#include "corvat/base/cores.hpp"
#include "corvat/base/heap.hpp"
#include "corvat/base/last_words.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/thread_rank.hpp"
#include "lane_meter.hpp"
#include "runtime_context.hpp"

namespace asio = boost::asio;

namespace corvat::base {

namespace {

constexpr std::string_view runtime_log_target = "corvat_base::runtime";

// The runtime whose thread this is; none on every other thread.
thread_local asio::io_context* runtime_of_thread = nullptr;
// On a blocking-pool thread, the runtime whose task the running job was handed over from:
// synchronous code there (a settings change saved off the runtime) may still start tasks.
thread_local asio::io_context* runtime_of_job = nullptr;

// Every thread of the runtime's, first: its name, and a stack for the fatal signal's handler
// (a task whose recursion overflows the thread's stack still unkeys the radios).
void begin_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  install_signal_stack();
}

using Job = std::move_only_function<void()>;

// How long a blocking thread with nothing to do waits for work before it ends.
std::atomic<std::chrono::steady_clock::rep> idle_thread_limit_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(30)).count()};

// Threads for work that blocks, one pool per execution context. Threads start when every
// existing one is busy, up to a cap, so a slow job (a hook, a port scan) never queues
// behind another; a thread idle for a while ends, so a burst of slow jobs does not leave
// the process holding dozens of threads (their stacks and allocator heaps) for good. Jobs
// not yet started when the context shuts down are dropped, which destroys the tasks
// waiting for them.
class BlockingPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  static constexpr std::size_t max_threads = 64;

  explicit BlockingPool(asio::execution_context& context) : service(context) {}
  ~BlockingPool() override { stop_and_join(); }

  void shutdown() override { stop_and_join(); }

  void submit(Job job) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      join_ended();
      queue_.push_back(std::move(job));
      if (queue_.size() > idle_ && threads_.size() < max_threads) {
        try {
          auto thread = std::thread([this] { work(); });
          threads_.emplace(thread.get_id(), std::move(thread));
        } catch (const std::system_error& e) {
          // The threads already there will take the job later.
          CORVAT_WARN(runtime_log_target, "blocking pool: cannot start a thread: {}", e.what());
          if (threads_.empty()) detail::fatal("blocking pool: no thread to run blocking work");
        }
      }
    }
    cv_.notify_one();
  }

 private:
  void work() {
    begin_thread("corvat-blocking");
    // Whoever started it (a lane at nice -10, a transmitting lane in real time): a job that
    // blocks is ordinary work.
    thread_rank::raise_current(thread_rank::Rank::ordinary);
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      const bool woken = cv_.wait_for(lock, std::chrono::nanoseconds(idle_thread_limit_ns.load()),
                                      [this] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (stopping_) return;
      if (!woken) {
        // The heaps the ending thread allocated from keep their freed pages (up to the
        // process's trim threshold each) for whoever uses them next; a burst of blocking work
        // would leave them with the process for good.
        lock.unlock();
        trim_heap();
        lock.lock();
        if (stopping_) return;
        if (!queue_.empty()) continue;
        // Handed over to be joined by the next submit (or the shutdown): a thread cannot
        // join itself, and it touches nothing of the pool once the lock is let go.
        auto self = threads_.find(std::this_thread::get_id());
        ended_.push_back(std::move(self->second));
        threads_.erase(self);
        return;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
    }
  }

  // Called with the lock held; the ended threads have let it go for good.
  void join_ended() {
    for (auto& thread : ended_) thread.join();
    ended_.clear();
  }

  void stop_and_join() {
    std::deque<Job> dropped;
    std::map<std::thread::id, std::thread> running;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      join_ended();
    }
    cv_.notify_all();
    {
      std::lock_guard lock(mutex_);
      running.swap(threads_);
    }
    for (auto& [id, thread] : running)
      if (thread.joinable()) thread.join();
    {
      std::lock_guard lock(mutex_);
      join_ended();
      dropped.swap(queue_);
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread> ended_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace

namespace detail {
void set_blocking_idle_limit(std::chrono::nanoseconds limit) { idle_thread_limit_ns.store(limit.count()); }
}  // namespace detail

namespace {

// Runs `io` on the calling thread until it is stopped; a handler that throws is logged and
// the thread goes on.
void run_logging(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      // A handler must not end a runtime thread; the one that threw is lost.
      CORVAT_ERROR(runtime_log_target, "runtime: a handler threw: {}", e.what());
    }
  }
}

}  // namespace

namespace detail {

namespace {

// Marks a context that one thread alone runs (a lane). Asio's contexts are not polymorphic,
// so the mark is a service the context holds.
class OneThreadMark final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit OneThreadMark(asio::execution_context& context) : service(context) {}
  void shutdown() override {}
};

}  // namespace

RuntimeContext::RuntimeContext(int concurrency_hint, Threads threads) : io_context(concurrency_hint) {
  if (threads == Threads::one) asio::make_service<OneThreadMark>(*this);
}

bool runs_on_one_thread(const asio::any_io_executor& executor) noexcept {
  return executor && asio::has_service<OneThreadMark>(asio::query(executor, asio::execution::context));
}

}  // namespace detail

// A lane's keying: how many of its tasks transmit now, and what the lane's thread does when the
// first starts and the last stops.
struct LaneKeying {
  std::function<void(bool)> hook;
  std::thread::id thread;
  std::atomic<std::size_t> transmitting{0};
};

// One single-thread context: a concurrency hint of 1 lets Asio queue a post made on its own
// thread without a lock and without waking anything.
struct RuntimeLane {
  RuntimeLane() {
    // The lane's reactor (its epoll, timer and wake-up descriptors) is made now, with the
    // runtime, not by the first session on the lane: sessions that come and go leave the
    // process with the descriptors it had.
    asio::steady_timer reactor_made(io);
  }
  detail::RuntimeContext io{1, detail::RuntimeContext::Threads::one};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::shared_ptr<std::atomic<std::size_t>> users = std::make_shared<std::atomic<std::size_t>>(0);
  std::shared_ptr<LaneKeying> keying = std::make_shared<LaneKeying>();
  detail::LaneMeter meter;  // measured under the lanes' lease lock
  std::thread thread;
};

struct RuntimeLaneSet {
  std::vector<std::unique_ptr<RuntimeLane>> lanes;
  std::mutex lease_mutex;  // a choice of lane and its count go together
  // The threads beside the lanes that the sessions wait on, measured with them (under the lock).
  detail::ThreadsBeside beside;
  detail::LaneMeter beside_meter;
};

namespace {

// The lanes of the runtime whose thread or lane this is; none on every other thread.
thread_local RuntimeLaneSet* lanes_of_thread = nullptr;
// The lane this thread runs; none on every other thread.
thread_local RuntimeLane* lane_of_thread = nullptr;

// A lease taken since its lane was last measured counts at what the average lease measured;
// with nothing measured yet, at a small share, so that new sessions still spread.
constexpr double unmeasured_lease_share = 0.02;

// Called with the lease lock held.
void measure(RuntimeLaneSet& set) {
  const auto now = detail::LaneMeter::Clock::now();
  for (auto& lane : set.lanes) lane->meter.refresh(now, lane->users->load());
  if (!set.beside_meter.due(now)) return;
  std::vector<pid_t> lanes;
  for (const auto& lane : set.lanes) lanes.push_back(lane->meter.tid());
  set.beside_meter.record(now, {.ran = set.beside.read(lanes), .waited = {}}, 0);
}

double share_per_lease(const RuntimeLaneSet& set) {
  double demand = 0.0;
  std::size_t users = 0;
  for (const auto& lane : set.lanes) {
    demand += lane->meter.demand();
    users += lane->meter.users_measured();
  }
  return users == 0 ? unmeasured_lease_share : std::max(unmeasured_lease_share, demand / static_cast<double>(users));
}

}  // namespace

struct Runtime::Impl {
  explicit Impl(std::size_t threads)
      : io(static_cast<int>(threads), detail::RuntimeContext::Threads::many), work(io.get_executor()) {}
  detail::RuntimeContext io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
  RuntimeLaneSet lanes;
};

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::build(std::size_t threads, std::size_t lanes,
                                                                     std::function<void()> lane_setup) {
  ThreadSetup setup;
  setup.lane = std::move(lane_setup);
  return build(threads, lanes, std::move(setup));
}

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::build(std::size_t threads, std::size_t lanes,
                                                                     ThreadSetup setup) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  std::unique_ptr<Runtime> runtime(new Runtime(std::make_unique<Impl>(threads)));
  auto* impl = runtime->impl_.get();
  // The runtime is built once every thread has run its set-up (its name and rank): each lane's
  // meter knows its thread before the first lease (a lane chosen before its thread had started
  // was never measured from that lease on, and looked idle however busy it was), and a caller
  // that reads the threads' ranks right after finds them all.
  auto set_up = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(threads + lanes));
  try {
    for (std::size_t i = 0; i < threads; ++i) {
      impl->threads.emplace_back([impl, set_up, first = setup.runtime_thread] {
        begin_thread("corvat-rt");
        if (first) first();
        set_up->count_down();
        runtime_of_thread = &impl->io;
        lanes_of_thread = &impl->lanes;
        run_logging(impl->io);
      });
    }
    for (std::size_t i = 0; i < lanes; ++i) {
      auto lane = std::make_unique<RuntimeLane>();
      auto* io = &lane->io;
      auto* own = lane.get();
      own->keying->hook = setup.lane_transmitting;
      lane->thread = std::thread([impl, io, own, set_up, first = setup.lane] {
        begin_thread("corvat-lane");
        own->meter.started_on_this_thread();
        lane_of_thread = own;
        if (first) first();
        set_up->count_down();
        // Synchronous code on a lane that starts a task starts it on the shared context.
        runtime_of_thread = &impl->io;
        lanes_of_thread = &impl->lanes;
        run_logging(*io);
      });
      lane->keying->thread = lane->thread.get_id();
      impl->lanes.lanes.push_back(std::move(lane));
    }
    set_up->wait();
    if (lanes > 0) {
      // Measured whether or not a session comes: admission judges the last ten seconds, and
      // after an hour without a lease or an offer the last measurement would be an hour old.
      asio::co_spawn(
          impl->io.get_executor(),
          detail::measure_steadily(default_clock(),
                                   [impl] {
                                     std::lock_guard lock(impl->lanes.lease_mutex);
                                     measure(impl->lanes);
                                   }),
          asio::detached);
    }
  } catch (const std::system_error& e) {
    return std::unexpected(RuntimeError{e.what()});
  }
  return runtime;
}

Runtime::Runtime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Runtime::~Runtime() {
  stop();
  impl_->io.shutdown();
  for (auto& lane : impl_->lanes.lanes) lane->io.shutdown();
}

void Runtime::stop() {
  impl_->work.reset();
  impl_->io.stop();
  for (auto& lane : impl_->lanes.lanes) {
    lane->work.reset();
    lane->io.stop();
  }
  const auto join = [](std::thread& thread) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  };
  for (auto& thread : impl_->threads) join(thread);
  for (auto& lane : impl_->lanes.lanes) join(lane->thread);
}

std::size_t Runtime::lane_count() const noexcept { return impl_->lanes.lanes.size(); }

std::optional<LaneLease> Runtime::lease_lane() {
  auto* set = lanes_of_thread;
  if (set == nullptr || set->lanes.empty()) return std::nullopt;
  std::lock_guard lock(set->lease_mutex);
  measure(*set);
  const double per_lease = share_per_lease(*set);
  // A lane whose radio transmits takes no newcomer while another lane is free of one: its
  // stream must not wait behind another session's receive work.
  auto least = std::ranges::min_element(set->lanes, {}, [per_lease](const auto& lane) {
    const std::size_t users = lane->users->load();
    const std::size_t unmeasured = users - std::min(users, lane->meter.users_measured());
    const double load = lane->meter.demand() + per_lease * static_cast<double>(unmeasured);
    return std::tuple(lane->keying->transmitting.load() > 0, load, users);
  });
  (*least)->users->fetch_add(1, std::memory_order_relaxed);
  return LaneLease((*least)->io.get_executor(), (*least)->users);
}

std::optional<LaneLoad> Runtime::lane_load() {
  auto* set = lanes_of_thread;
  if (set == nullptr || set->lanes.empty()) return std::nullopt;
  std::lock_guard lock(set->lease_mutex);
  measure(*set);
  LaneLoad load;
  load.lanes = set->lanes.size();
  load.cores = static_cast<double>(available_cores());
  for (const auto& lane : set->lanes) {
    load.leases += lane->users->load();
    load.demand += lane->meter.demand();
    load.window.push_back(lane->meter.over_window());
  }
  load.beside = set->beside_meter.over_window().ran;
  load.span = set->lanes.front()->meter.window_span();
  return load;
}

void LaneTransmitting::set(bool transmitting) {
  if (transmitting == static_cast<bool>(lane_)) return;
  if (transmitting) {
    if (lane_of_thread == nullptr) return;
    lane_ = lane_of_thread->keying;
    if (lane_->transmitting.fetch_add(1) == 0 && lane_->hook) lane_->hook(true);
    return;
  }
  auto lane = std::move(lane_);
  // Off the lane's thread only when the runtime is destroying its tasks: nothing to lower.
  if (lane->transmitting.fetch_sub(1) == 1 && lane->hook && lane->thread == std::this_thread::get_id())
    lane->hook(false);
}

asio::any_io_executor Runtime::executor() const { return impl_->io.get_executor(); }

asio::io_context& Runtime::context() noexcept { return impl_->io; }

std::size_t Runtime::thread_count() const noexcept { return impl_->threads.size(); }

bool Runtime::on_runtime_thread() noexcept { return runtime_of_thread != nullptr; }

std::optional<asio::any_io_executor> Runtime::current_executor() noexcept {
  asio::io_context* runtime = runtime_of_thread != nullptr ? runtime_of_thread : runtime_of_job;
  if (runtime == nullptr) return std::nullopt;
  return asio::any_io_executor(runtime->get_executor());
}

namespace detail {

asio::awaitable<void> run_blocking_erased(std::move_only_function<void()> job) {
  auto executor = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<BlockingPool>(asio::query(executor, asio::execution::context));
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, &job](auto handler) {
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        pool.submit([job = std::move(job), handler = std::move(handler), work = std::move(work),
                     runtime = runtime_of_thread]() mutable {
          {
            struct JobOf {
              explicit JobOf(asio::io_context* runtime) { runtime_of_job = runtime; }
              ~JobOf() { runtime_of_job = nullptr; }
            } job_of(runtime);
            job();
          }
          asio::post(work, std::move(handler));
        });
      },
      asio::use_awaitable);
  // The job ignored cancellation; its result must not reach a task that was cancelled.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  if (cancellation.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted, "run_blocking");
}

}  // namespace detail
}  // namespace corvat::base
