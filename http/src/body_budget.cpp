#include "body_budget.hpp"

#include <algorithm>

#include "corvat/base/heap.hpp"
#include "corvat/base/log_repeats.hpp"

namespace corvat::http {
namespace {

// Large bodies are freed into the allocator's heaps, which keep the pages: after a burst of
// held bodies the process would stay hundreds of megabytes larger than it needs. Each time
// this much has been freed (and whenever the last held body goes) the free pages are handed
// back; trimming walks the heaps, so it is not done for every small body.
constexpr std::size_t trim_after_bytes = 4 * 1024 * 1024;

constexpr std::string_view body_log_target = "corvat_proxy::http";

}  // namespace

bool BodyBudget::take(const std::string& address, std::size_t n) {
  std::lock_guard lock(mutex_);
  auto& mine = by_address_[address];
  // `take_anyway` may have taken the counts past their bounds.
  if (n > max_bytes_ - std::min(held_, max_bytes_) || n > per_address_ - std::min(mine, per_address_)) {
    if (mine == 0) by_address_.erase(address);
    return false;
  }
  held_ += n;
  mine += n;
  return true;
}

void BodyBudget::take_anyway(const std::string& address, std::size_t n) {
  std::lock_guard lock(mutex_);
  held_ += n;
  by_address_[address] += n;
}

void BodyBudget::give_back(const std::string& address, std::size_t n) {
  std::size_t left = 0;
  {
    std::lock_guard lock(mutex_);
    held_ -= n;
    left = held_;
    if (auto found = by_address_.find(address); found != by_address_.end() && (found->second -= n) == 0) {
      by_address_.erase(found);
    }
  }
  const std::size_t freed = freed_since_trim_.fetch_add(n) + n;
  if (freed < trim_after_bytes && !(left == 0 && freed >= trim_after_bytes / 16)) return;
  // One trim at a time; bodies freed meanwhile count toward the next.
  if (trimming_.exchange(true)) return;
  freed_since_trim_.store(0);
  base::trim_heap();
  trimming_.store(false);
}

std::size_t BodyBudget::room(const std::string& address) const {
  std::lock_guard lock(mutex_);
  const auto found = by_address_.find(address);
  const std::size_t mine = found == by_address_.end() ? 0 : found->second;
  return std::min(max_bytes_ - std::min(held_, max_bytes_), per_address_ - std::min(mine, per_address_));
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_;
}

bool may_act(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool charge_answer(BodyLease& lease, std::size_t n, bool acted) {
  if (!acted) return lease.grow(n);
  lease.grow_anyway(n);
  return true;
}

void note_body_refused(base::Clock& clock, const boost::asio::any_io_executor& executor, const std::string& address) {
  static base::log::Repeats repeats;
  repeats.write(clock, executor, base::log::Level::warn, body_log_target, [&] {
    return fmt::format("http: refusing a request body from {}: the bodies held at once are at their bound", address);
  });
}

void note_answer_refused(base::Clock& clock, const boost::asio::any_io_executor& executor, const std::string& address) {
  static base::log::Repeats repeats;
  repeats.write(clock, executor, base::log::Level::warn, body_log_target, [&] {
    return fmt::format("http: refusing an answer to {}: the answers not yet read are at their bound", address);
  });
}

}  // namespace corvat::http
