// Device-listing discoveries shared between requests.
//
// A listing's discovery broadcasts on every network and holds a few sockets for its 2 s; one
// per request would let a single client flood the LAN with broadcasts and use up the
// process's descriptors, which the radios' and sessions' sockets need. So requests for the
// same discovery (every network, or the one address of `?ip=`) that come while it runs wait
// for it and take its result, and a result serves every request for a short time after it
// came. Discoveries of different addresses run side by side, but only a few at once: the
// sockets listings hold stay bounded whatever clients ask. Each discovery runs as a task of
// its own, so a request that goes away (its stream reset) leaves it running for the others.
//
//   auto shared = SharedDiscovery::create(run, clock);
//   auto all = co_await shared->get(std::nullopt);                          // every network
//   auto one = co_await shared->get(boost::asio::ip::make_address_v4("10.0.0.5"));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/protocol/discovery.hpp"

namespace corvat::proxy::discovery {

// What a listing discovers: every network (none), or one address.
using Target = std::optional<boost::asio::ip::address_v4>;

// What one discovery found: the broadcast's (or the one address's) result and, for every
// network, what the manual hosts' probes found.
struct Discovered {
  protocol::DiscoveryResult found;
  std::vector<protocol::DiscoveredDevice> manual;
};

// How long a result serves later requests: a radio switched on shows on the next page load.
inline constexpr std::chrono::seconds shared_result_lifetime{1};
// Discoveries of single addresses at once (one socket each); requests for further addresses
// wait for one of them to end. The discovery of every network is never kept waiting by them.
inline constexpr std::size_t targeted_at_once = 8;

class SharedDiscovery : public std::enable_shared_from_this<SharedDiscovery> {
 public:
  using Run = std::function<boost::asio::awaitable<Discovered>(Target)>;

  static std::shared_ptr<SharedDiscovery> create(Run run, base::Clock& clock,
                                                 base::Clock::duration lifetime = shared_result_lifetime);

  // The result of a discovery of `target` that ended less than the lifetime ago, or of the one
  // running, or of one started for this request.
  boost::asio::awaitable<std::shared_ptr<const Discovered>> get(Target target);

  struct Entry;

 private:
  SharedDiscovery(Run run, base::Clock& clock, base::Clock::duration lifetime)
      : run_(std::move(run)), clock_(clock), lifetime_(lifetime) {}

  // The discovery a request waits for, and how many had ended when it began to wait.
  struct Joined {
    std::shared_ptr<Entry> entry;
    std::uint64_t ended = 0;
  };
  enum class Next : std::uint8_t { take, wait, start };
  Next look(const Target& target, Joined& joined, std::shared_ptr<const Discovered>& result);
  void forget_stale();
  static boost::asio::awaitable<void> run_one(std::shared_ptr<SharedDiscovery> self, Target target,
                                              std::shared_ptr<Entry> entry);
  // The discovery has ended, with its result or (its task destroyed unfinished) none.
  void end(const Target& target, Entry& entry, std::shared_ptr<const Discovered> result);

  Run run_;
  base::Clock& clock_;
  base::Clock::duration lifetime_;
  // Held for one look or one store, never across a wait: requests come from every thread.
  std::mutex mutex_;
  std::map<Target, std::shared_ptr<Entry>> entries_;
  std::size_t targeted_running_ = 0;
  base::Notify ended_;
};

}  // namespace corvat::proxy::discovery
