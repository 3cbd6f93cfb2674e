#include "shared_discovery.hpp"

#include <exception>
#include <string>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/select.hpp"
#include "corvat/base/task_set.hpp"

namespace corvat::proxy::discovery {

struct SharedDiscovery::Entry {
  std::shared_ptr<const Discovered> last;
  base::Clock::time_point ended_at{};
  std::uint64_t ended = 0;  // discoveries of this target that ended with a result
  bool running = false;
};

std::shared_ptr<SharedDiscovery> SharedDiscovery::create(Run run, base::Clock& clock, base::Clock::duration lifetime) {
  return std::shared_ptr<SharedDiscovery>(new SharedDiscovery(std::move(run), clock, lifetime));
}

boost::asio::awaitable<std::shared_ptr<const Discovered>> SharedDiscovery::get(Target target) {
  Joined joined;
  for (;;) {
    auto ended = ended_.select_branch();  // armed before looking, so no end of a discovery slips by
    std::shared_ptr<const Discovered> result;
    const Next next = look(target, joined, result);
    if (next == Next::take) co_return result;
    if (next == Next::start) {
      const auto executor = co_await boost::asio::this_coro::executor;
      // Dropping the handle lets the discovery run on when this request goes away.
      base::spawn(executor, run_one(shared_from_this(), target, joined.entry));
    }
    co_await base::wait_branch(std::move(ended));
  }
}

SharedDiscovery::Next SharedDiscovery::look(const Target& target, Joined& joined,
                                            std::shared_ptr<const Discovered>& result) {
  std::lock_guard lock(mutex_);
  // The discovery this request waited for has ended: its result is the answer, however old,
  // so that a request never starts another one because a busy host woke it late.
  if (joined.entry && joined.entry->ended != joined.ended) {
    result = joined.entry->last;
    return Next::take;
  }
  forget_stale();
  auto& entry = entries_[target];
  if (!entry) entry = std::make_shared<Entry>();
  if (entry->last && clock_.now() - entry->ended_at < lifetime_) {
    result = entry->last;
    return Next::take;
  }
  joined = Joined{entry, entry->ended};
  if (entry->running) return Next::wait;
  if (target && targeted_running_ >= targeted_at_once) return Next::wait;
  entry->running = true;
  if (target) ++targeted_running_;
  return Next::start;
}

// Every address a client names gets an entry: those that serve no one any more go, so that
// the table stays as small as the discoveries of the last second.
void SharedDiscovery::forget_stale() {
  const auto now = clock_.now();
  std::erase_if(entries_, [&](const auto& item) {
    const Entry& entry = *item.second;
    return !entry.running && (!entry.last || now - entry.ended_at >= lifetime_);
  });
}

boost::asio::awaitable<void> SharedDiscovery::run_one(std::shared_ptr<SharedDiscovery> self, Target target,
                                                      std::shared_ptr<Entry> entry) {
  // Ends the discovery without a result when the task is destroyed unfinished (the runtime
  // shut down under it): the requests waiting for it look again instead of waiting for ever.
  struct Unfinished {
    SharedDiscovery* self;
    const Target* target;
    Entry* entry;
    bool ended = false;
    ~Unfinished() {
      if (!ended) self->end(*target, *entry, nullptr);
    }
  } unfinished{self.get(), &target, entry.get()};

  std::shared_ptr<const Discovered> result;
  try {
    Discovered found = co_await self->run_(target);
    result = std::make_shared<const Discovered>(std::move(found));
  } catch (const std::exception& e) {
    // A probe that throws fails this discovery like one that could not bind: the requests
    // sharing it are answered, and the next one after the lifetime tries again.
    result = std::make_shared<const Discovered>(
        Discovered{std::unexpected(protocol::ProtocolError::io(std::string(e.what()))), {}});
  }
  unfinished.ended = true;
  self->end(target, *entry, std::move(result));
}

void SharedDiscovery::end(const Target& target, Entry& entry, std::shared_ptr<const Discovered> result) {
  {
    std::lock_guard lock(mutex_);
    entry.running = false;
    if (target) --targeted_running_;
    if (result) {
      entry.last = std::move(result);
      entry.ended_at = clock_.now();
      ++entry.ended;
    }
  }
  ended_.notify_waiters();
}

}  // namespace corvat::proxy::discovery
