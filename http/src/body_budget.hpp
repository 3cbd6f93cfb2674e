// What the request bodies of all of a listener's connections may hold together, from their
// first byte in until the handler that got the body has answered (a handler waiting on a
// lock or on blocking work still holds its body). Bounding connections one by one is not
// enough: hundreds of connections each within their own bound still add up to gigabytes.
// A body is charged as its bytes arrive, never by the length it declares (a client could
// declare megabytes and send nothing), and one client address holds at most its share, so
// one client's unfinished uploads cannot leave every other client's POSTs refused.
//
//   auto budget = std::make_shared<BodyBudget>(32 << 20, 8 << 20);
//   BodyLease lease(budget, "192.168.1.20");
//   if (!lease.grow(n)) refuse();          // nothing taken
//   ...                                    // the bytes go back with the lease
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "corvat/base/clock.hpp"

namespace corvat::http {

class BodyBudget {
 public:
  // `per_address` 0: a quarter of the whole.
  explicit BodyBudget(std::size_t max_bytes, std::size_t per_address = 0)
      : max_bytes_(max_bytes), per_address_(per_address != 0 ? per_address : max_bytes / 4) {}

  // Takes `n` more bytes for `address`; false (nothing taken) when that would pass the
  // bound or the address's share.
  bool take(const std::string& address, std::size_t n);
  // Takes `n` bytes whatever the bound: the answer of a request that has already acted is
  // delivered, since refusing it would tell the client that a change which happened failed.
  void take_anyway(const std::string& address, std::size_t n);
  // Gives `n` bytes of `address` back. Freed bodies are handed back to the system now and
  // then (see body_budget.cpp), so a burst of large bodies does not stay in the footprint.
  void give_back(const std::string& address, std::size_t n);
  // What `address` could take now: the whole's room or the address's, whichever is less.
  std::size_t room(const std::string& address) const;
  std::size_t held() const;
  std::size_t per_address() const { return per_address_; }

 private:
  const std::size_t max_bytes_;
  const std::size_t per_address_;
  mutable std::mutex mutex_;  // held for one update of the counts
  std::size_t held_ = 0;
  std::unordered_map<std::string, std::size_t> by_address_;
  std::atomic<std::size_t> freed_since_trim_{0};
  std::atomic<bool> trimming_{false};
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
        bytes_(std::exchange(other.bytes_, 0)) {}
  BodyLease& operator=(BodyLease&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = std::move(other.budget_);
      address_ = std::move(other.address_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BodyLease() { reset(); }

  // Takes `n` more bytes for this body; false (nothing taken) when the budget is spent.
  bool grow(std::size_t n) {
    if (!budget_ || !budget_->take(address_, n)) return false;
    bytes_ += n;
    return true;
  }
  void grow_anyway(std::size_t n) {
    if (!budget_) return;
    budget_->take_anyway(address_, n);
    bytes_ += n;
  }
  // Whether `n` more bytes would fit now (nothing taken).
  bool would_fit(std::size_t n) const { return budget_ && budget_->room(address_) >= n; }
  void reset() {
    if (budget_ && bytes_ > 0) budget_->give_back(address_, std::exchange(bytes_, 0));
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::string address_;
  std::size_t bytes_ = 0;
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
