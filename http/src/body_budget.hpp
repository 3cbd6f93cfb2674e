// What the request bodies of all of a listener's connections may hold together, from their
// first byte in until the handler that got the body has answered (a handler waiting on a
// lock or on blocking work still holds its body). Bounding connections one by one is not
// enough: hundreds of connections each within their own bound still add up to gigabytes.
//
//   auto budget = std::make_shared<BodyBudget>(32 << 20);
//   BodyLease lease(budget);
//   if (!lease.grow(n)) refuse();          // nothing taken
//   ...                                    // the bytes go back with the lease
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

namespace corvat::http {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t max_bytes) : max_bytes_(max_bytes) {}

  // Takes `n` more bytes; false (nothing taken) when that would pass the bound.
  bool take(std::size_t n);
  // Gives `n` bytes back. Freed bodies are handed back to the system now and then (see
  // body_budget.cpp), so a burst of large bodies does not stay in the process's footprint.
  void give_back(std::size_t n);
  std::size_t held() const { return held_.load(); }

 private:
  const std::size_t max_bytes_;
  std::atomic<std::size_t> held_{0};
  std::atomic<std::size_t> freed_since_trim_{0};
  std::atomic<bool> trimming_{false};
};

// Bytes of one body taken from a budget; they go back when the lease ends.
class BodyLease {
 public:
  BodyLease() = default;
  explicit BodyLease(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  BodyLease(BodyLease&& other) noexcept
      : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}
  BodyLease& operator=(BodyLease&& other) noexcept {
    if (this != &other) {
      reset();
      budget_ = std::move(other.budget_);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  ~BodyLease() { reset(); }

  // Takes `n` more bytes for this body; false (nothing taken) when the budget is spent.
  bool grow(std::size_t n) {
    if (!budget_ || !budget_->take(n)) return false;
    bytes_ += n;
    return true;
  }
  void reset() {
    if (budget_ && bytes_ > 0) budget_->give_back(std::exchange(bytes_, 0));
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<BodyBudget> budget_;
  std::size_t bytes_ = 0;
};

}  // namespace corvat::http
