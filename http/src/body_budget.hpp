// What the request bodies of all of a listener's connections may hold together, from their
// first byte in until the handler that got the body has answered (a handler waiting on a
// lock or on blocking work still holds its body). Bounding connections one by one is not
// enough: hundreds of connections each within their own bound still add up to gigabytes.
// A body is charged as its bytes arrive, never by the length it declares (a client could
// declare megabytes and send nothing), and one client address holds at most its share, so
// one client's unfinished uploads cannot leave every other client's POSTs refused.
// Besides the bound, small bodies (an offer, a settings write) have a reserve of their own
// that large ones never take, one address a small share of it: uploads from a few
// addresses that fill the bound between them still leave another address its small POSTs.
// The same budget bounds the answers not yet read, small ones and the pieces of files being
// sent with a reserve of their own alike.
//
//   auto budget = std::make_shared<BodyBudget>(32 << 20, 8 << 20, 4 << 20, BodyBudget::Trim::now_and_then);
//   BodyLease lease(budget, "192.168.1.20");
//   if (!lease.grow(n)) refuse();          // nothing taken
//   ...                                    // the bytes go back with the lease
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/base/notify.hpp"

namespace corvat::http {

// The largest body the reserve for small bodies takes: a session offer or a settings write
// is a few kilobytes.
inline constexpr std::size_t small_body_bytes = 64 * 1024;

class BodyBudget {
 public:
  // Where a body's bytes are counted: the bound, or the reserve for small bodies.
  enum class Pool : std::uint8_t { none, bound, reserve };

  // Whether the memory of what is given back is handed back to the system now and then:
  // request bodies come in bursts of megabytes; answers are mostly file pieces, small and
  // freed one after another, where walking the allocator's heaps (and locking each of its
  // arenas, those of the signal processing threads too) would give back nothing.
  enum class Trim : bool { never, now_and_then };

  // `per_address` 0: a quarter of the bound. `reserve` 0: none.
  explicit BodyBudget(std::size_t max_bytes, std::size_t per_address = 0, std::size_t reserve = 0,
                      Trim trim = Trim::never);

  // Takes `n` more bytes for a body of `address` that holds `body_bytes` in `pool` now;
  // the pool its bytes are in afterwards (a small body moves whole between the bound and
  // the reserve as it must), or none (nothing taken) when they fit in neither. A body
  // declared large never takes the reserve.
  std::optional<Pool> take(const std::string& address, std::size_t n, std::size_t body_bytes, Pool pool,
                           bool declared_large = false);
  // Takes `n` bytes into `pool` (none: the bound) whatever the bound: the answer of a request
  // that has already acted is delivered, since refusing it would tell the client that a change
  // which happened failed. The counts may pass their bounds; every check allows for that.
  void take_anyway(const std::string& address, std::size_t n, Pool pool);
  // Gives `n` bytes of `address` in `pool` back. With Trim::now_and_then freed bodies are
  // handed back to the system now and then (see body_budget.cpp), so a burst of large
  // bodies does not stay in the footprint.
  void give_back(const std::string& address, std::size_t n, Pool pool);
  // What `address` could take of the bound now: its room or the address's, whichever is less.
  std::size_t room(const std::string& address) const;
  // Whether a body of `n` bytes from `address` would fit now (nothing taken).
  bool would_fit(const std::string& address, std::size_t n) const;
  std::size_t held() const;
  std::size_t per_address() const { return per_address_; }
  // Notified whenever bytes are given back (for those waiting for room).
  const base::Notify& freed() const { return freed_; }

 private:
  struct Held {
    std::size_t bound = 0;
    std::size_t reserve = 0;
  };
  // `take_anyway` may have taken the counts past their bounds: no room, never a wrapped count.
  static std::size_t left(std::size_t bound, std::size_t held) { return bound - std::min(held, bound); }
  bool fits_bound(const Held& mine, std::size_t n) const {
    return n <= left(max_bytes_, held_) && n <= left(per_address_, mine.bound);
  }
  bool fits_reserve(const Held& mine, std::size_t n) const {
    return n <= left(reserve_, reserve_held_) && n <= left(reserve_share_, mine.reserve);
  }

  const std::size_t max_bytes_;
  const std::size_t per_address_;
  const std::size_t reserve_;
  const std::size_t reserve_share_;
  const Trim trim_;
  mutable std::mutex mutex_;  // held for one update of the counts
  std::size_t held_ = 0;
  std::size_t reserve_held_ = 0;
  std::unordered_map<std::string, Held> by_address_;
  std::atomic<std::size_t> freed_since_trim_{0};
  std::atomic<bool> trimming_{false};
  base::Notify freed_;
};

// Bytes of one body taken from a budget; they go back when the lease ends.
class BodyLease {
 public:
  BodyLease() = default;
  BodyLease(std::shared_ptr<BodyBudget> budget, std::string address)
      : budget_(std::move(budget)), address_(std::move(address)) {}
  BodyLease(BodyLease&& other) noexcept
      : budget_(std::move(other.budget_)),
        address_(std::move(other.address_)),
        bytes_(std::exchange(other.bytes_, 0)),
        pool_(std::exchange(other.pool_, BodyBudget::Pool::none)),
        declared_large_(other.declared_large_) {}
  BodyLease& operator=(BodyLease&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = std::move(other.budget_);
      address_ = std::move(other.address_);
      bytes_ = std::exchange(other.bytes_, 0);
      pool_ = std::exchange(other.pool_, BodyBudget::Pool::none);
      declared_large_ = other.declared_large_;
    }
    return *this;
  }
  ~BodyLease() { reset(); }

  // Takes `n` more bytes for this body; false (nothing taken) when the budget is spent.
  bool grow(std::size_t n) {
    if (!budget_) return false;
    auto pool = budget_->take(address_, n, bytes_, pool_, declared_large_);
    if (!pool) return false;
    pool_ = *pool;
    bytes_ += n;
    return true;
  }
  // Takes `n` more bytes whatever the bound (see BodyBudget::take_anyway).
  void grow_anyway(std::size_t n) {
    if (!budget_ || grow(n)) return;
    if (pool_ == BodyBudget::Pool::none) pool_ = BodyBudget::Pool::bound;
    budget_->take_anyway(address_, n, pool_);
    bytes_ += n;
  }
  // Whether a body of `n` bytes would fit now (nothing taken).
  bool would_fit(std::size_t n) const { return budget_ && budget_->would_fit(address_, n); }
  // The body's declared length: one declared larger than a small body never takes the
  // reserve, not even while its first bytes come.
  void declare(std::size_t n) { declared_large_ = n > small_body_bytes; }
  void reset() {
    if (budget_ && bytes_ > 0) budget_->give_back(address_, std::exchange(bytes_, 0), pool_);
    pool_ = BodyBudget::Pool::none;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::string address_;
  std::size_t bytes_ = 0;
  BodyBudget::Pool pool_ = BodyBudget::Pool::none;
  bool declared_large_ = false;
};

// Empties a body and frees its memory (assigning an empty string keeps the buffer).
inline void release_body(std::string& body) { std::string().swap(body); }

// The answers to a request body, or an answer, that does not fit beside those held.
inline constexpr std::string_view body_refusal_text = "too many request bodies held at once; try again";
inline constexpr std::string_view answer_refusal_text = "too many answers waiting to be read at once; try again";

// A request that may change something: anything but GET, HEAD and OPTIONS. Once such a
// request is handed to its handler its answer is always delivered, so it is refused before,
// while nothing has happened, when its address could hold no more answers.
bool may_act(std::string_view method);
// The room an acting request's address must have among the answers not yet read before it
// is handed on. Its answer is charged whole afterwards, past the bound if need be: the
// overshoot is at most one answer per such request under way, and each needed this room.
inline constexpr std::size_t acting_answer_room = 64 * 1024;
// Charges an answer held whole to `lease`; false (nothing taken) when it does not fit and
// the request did not act, which is then answered `answer_refusal_text` instead.
bool charge_answer(BodyLease& lease, std::size_t n, bool acted);

// Says in the log that a body from `address` was refused: once, then summarised (a client
// can make this happen as often as it sends).
void note_body_refused(base::Clock& clock, const boost::asio::any_io_executor& executor, const std::string& address);
void note_answer_refused(base::Clock& clock, const boost::asio::any_io_executor& executor, const std::string& address);

}  // namespace corvat::http
