#include "corvat/base/wait.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/recycling_allocator.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"

namespace asio = boost::asio;

namespace corvat::base::detail {

void fatal(std::string_view message) {
  // The lines that led here come first, unless standard error is not being read.
  log::flush(std::chrono::milliseconds(200));
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

std::size_t random_start(std::size_t count) noexcept {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(generator);
}

namespace {

// What park's use_awaitable hands to the initiation: the suspended coroutine.
using Handler = asio::async_result<asio::use_awaitable_t<>, void(boost::system::error_code)>::handler_type;

// A parked coroutine's resumption: its handler and the work that keeps its context running
// until the resumption is posted. Held by value in the waiter (parking allocates nothing).
// It is only ever moved into being, never default-built and assigned into: GCC 12 at -O3
// takes the coroutine handle inside an empty holder assigned into for a maybe-uninitialised
// read.
struct Resume {
  Handler handler;
  asio::any_io_executor work;

  void operator()(boost::system::error_code ec) && {
    asio::post(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
  }
};

class AsyncWaiter;

// Keeps track of the coroutines parked on one execution context. When the context shuts
// down, their handlers (and with them the coroutine frames) are destroyed like any other
// pending Asio operation; without this, a frame parked on a channel that it owns itself
// would never be freed. One mutex guards every parked waiter of the context: the critical
// sections are a few pointer moves, and the scheduler serialises posts the same way.
class ParkService final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit ParkService(asio::execution_context& context) : service(context) {}

  void shutdown() override;

  std::mutex mutex;
  bool shut_down = false;
  void enlist(AsyncWaiter* waiter);  // mutex held
  void delist(AsyncWaiter* waiter);  // mutex held

 private:
  AsyncWaiter* head_ = nullptr;
};

class AsyncWaiter final : public Waiter, public std::enable_shared_from_this<AsyncWaiter> {
 public:
  explicit AsyncWaiter(const asio::any_io_executor& executor)
      : executor_(executor),
        service_(asio::use_service<ParkService>(asio::query(executor_, asio::execution::context))) {}

  const asio::any_io_executor* executor() const noexcept override { return &executor_; }

  void wake() noexcept override { resume_or_mark(woken_, {}); }
  void cancel() noexcept { resume_or_mark(cancelled_, asio::error::operation_aborted); }

  void start(Handler handler) {
    // The slot is filled before the waiter can be woken: once a wake has posted the
    // resumption, the coroutine may run on another thread and own its slot again.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelHandler>(weak_from_this());
    auto work = asio::prefer(asio::get_associated_executor(handler, executor_),
                             asio::execution::outstanding_work.tracked);
    boost::system::error_code now;
    {
      std::lock_guard lock(service_.mutex);
      if (cancelled_ || service_.shut_down) {
        now = asio::error::operation_aborted;
      } else if (woken_) {
        woken_ = false;
      } else {
        resume_.emplace(std::move(handler), std::move(work));
        service_.enlist(this);
        return;
      }
    }
    Resume{std::move(handler), std::move(work)}(now);
  }

  // Only the service, under its mutex.
  Resume take_for_shutdown() { return take_locked(); }
  AsyncWaiter* prev = nullptr;
  AsyncWaiter* next = nullptr;

 private:
  struct CancelHandler {
    std::weak_ptr<AsyncWaiter> waiter;
    void operator()(asio::cancellation_type type) {
      if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total)) == asio::cancellation_type::none)
        return;
      if (auto w = waiter.lock()) w->cancel();
    }
  };

  // Resumes the parked coroutine with `ec`; when it is not parked, `mark` tells its next park.
  void resume_or_mark(bool& mark, boost::system::error_code ec) noexcept {
    std::unique_lock lock(service_.mutex);
    if (!resume_) {
      mark = true;
      return;
    }
    Resume resume = take_locked();
    lock.unlock();
    std::move(resume)(ec);
  }

  Resume take_locked() {
    service_.delist(this);
    Resume resume(std::move(*resume_));
    resume_.reset();
    return resume;
  }

  asio::any_io_executor executor_;
  ParkService& service_;
  // Guarded by service_.mutex; engaged while the coroutine is parked.
  std::optional<Resume> resume_;
  bool woken_ = false;
  bool cancelled_ = false;
};

void ParkService::enlist(AsyncWaiter* waiter) {
  waiter->prev = nullptr;
  waiter->next = head_;
  if (head_) head_->prev = waiter;
  head_ = waiter;
}

void ParkService::delist(AsyncWaiter* waiter) {
  if (waiter->prev) waiter->prev->next = waiter->next;
  if (waiter->next) waiter->next->prev = waiter->prev;
  if (head_ == waiter) head_ = waiter->next;
  waiter->prev = waiter->next = nullptr;
}

void ParkService::shutdown() {
  std::vector<Resume> abandoned;
  {
    std::lock_guard lock(mutex);
    shut_down = true;
    while (head_) abandoned.push_back(head_->take_for_shutdown());
  }
  // Destroying the handlers destroys the frames, whose destructors may wake other waiters:
  // that takes the mutex again, so it must not be held here.
  abandoned.clear();
}

}  // namespace

WaiterPtr make_async_waiter(const asio::any_io_executor& executor) {
  // From Asio's per-thread recycling cache: a select parks a fresh waiter every time.
  return std::allocate_shared<AsyncWaiter>(asio::recycling_allocator<AsyncWaiter>(), executor);
}

asio::awaitable<void> park(WaiterPtr waiter) {
  auto async = std::static_pointer_cast<AsyncWaiter>(std::move(waiter));
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [&async](auto handler) { async->start(std::move(handler)); }, asio::use_awaitable);
}

}  // namespace corvat::base::detail
