// A source written outside base/ with the waiter interface alone: it takes part in a select
// beside base's own sources and is waited on alone, and no waiter stays parked on it.
#include "corvat/base/waiter.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "corvat/base/channel.hpp"
#include "corvat/base/select.hpp"
#include "corvat/testing/async.hpp"

namespace corvat::waiter_test {
namespace {

// A latch: ready with its cause once set, for every wait after.
struct Latch {
  std::mutex mutex;
  std::optional<std::string> cause;
  base::WaitList waiters;

  void set(std::string text) {
    // Declared outside the locked block so that waiters are gathered under the mutex but woken
    // only after it is released.
    base::WaiterBatch woken;
    {
      std::lock_guard lock(mutex);
      cause = std::move(text);
      waiters.take_into(woken);
    }
    base::wake_all(woken);
  }
  bool parked() {
    std::lock_guard lock(mutex);
    return !waiters.empty();
  }

  class Branch {
   public:
    using result_type = std::string;
    explicit Branch(Latch& latch) : latch_(&latch) {}
    std::optional<std::string> try_take() {
      std::lock_guard lock(latch_->mutex);
      // Returns a copy and leaves the cause in place, so later waits get it too; empty means not
      // set yet.
      return latch_->cause;
    }
    void subscribe(const base::WaiterPtr& waiter) {
      std::lock_guard lock(latch_->mutex);
      // Checked under the mutex that set() holds, so a cause stored after an empty try_take is not
      // missed: either it is seen here, or the waiter is listed before set() collects the list.
      if (latch_->cause)
        waiter->wake();
      else
        latch_->waiters.add(waiter);
    }
    void unsubscribe(const base::Waiter* waiter) {
      std::lock_guard lock(latch_->mutex);
      latch_->waiters.remove(waiter);
    }

   private:
    // Not owned: the latch must outlive its branches.
    Latch* latch_;
  };
  Branch select_branch() { return Branch(*this); }
};
static_assert(base::SelectBranch<Latch::Branch>);

struct ValueOrLatch {
  // Must follow the argument order of the select below: the channel is 0, the latch 1.
  enum : std::size_t { value, latch };
};

TEST(Waiter, AnOutsideSourceWaitsBesideBaseSourcesAndAlone) {
  boost::asio::io_context io;
  auto [tx, rx] = base::channel<int>(4);
  Latch latch;
  std::vector<std::string> log;
  std::vector<bool> parked_after;
  testing::Spawned<void> task(io, [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto next = co_await base::select(base::skip_closed(rx), latch);
      // Sampled before the loop can park in another select.
      parked_after.push_back(latch.parked());
      if (next.index() == ValueOrLatch::latch) {
        log.push_back("latch " + std::get<ValueOrLatch::latch>(next));
        break;
      }
      log.push_back("value " + std::to_string(std::get<ValueOrLatch::value>(next)));
    }
    auto awaited = co_await base::wait_branch(latch.select_branch());
    log.push_back("again " + awaited);
  });
  io.poll();
  EXPECT_TRUE(latch.parked()) << "the select parks on the outside source";
  (void)tx.try_send(7);
  // The task logs 7, loops and parks again, so set() below has a waiter to wake.
  io.poll();
  latch.set("lost");
  io.poll();
  EXPECT_TRUE(task.done());
  EXPECT_EQ(log, (std::vector<std::string>{"value 7", "latch lost", "again lost"}));
  // The channel won the first select while the latch was unset, so the first false shows that the
  // losing branch was unsubscribed.
  EXPECT_EQ(parked_after, (std::vector<bool>{false, false})) << "a select leaves no waiter on the source";
}

}  // namespace
}  // namespace corvat::waiter_test
