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

BodyBudget::BodyBudget(std::size_t max_bytes, std::size_t per_address, std::size_t reserve, Trim trim)
    : max_bytes_(max_bytes),
      per_address_(per_address != 0 ? per_address : max_bytes / 4),
      reserve_(reserve),
      // A sixteenth of the reserve, at least one small body: addresses taking turns at
      // filling it leave the others most of it.
      reserve_share_(std::min(reserve, std::max(reserve / 16, small_body_bytes))),
      trim_(trim) {}

std::optional<BodyBudget::Pool> BodyBudget::take(const std::string& address, std::size_t n, std::size_t body_bytes,
                                                 Pool pool, bool declared_large) {
  std::lock_guard lock(mutex_);
  auto& mine = by_address_[address];
  const std::size_t after = body_bytes + n;
  const bool small = !declared_large && after <= small_body_bytes;
  auto move = [&](Pool to) {
    // The body's bytes so far leave their pool and come with `n` more into `to`.
    if (pool == Pool::bound) held_ -= body_bytes, mine.bound -= body_bytes;
    if (pool == Pool::reserve) reserve_held_ -= body_bytes, mine.reserve -= body_bytes;
    if (to == Pool::bound) held_ += after, mine.bound += after;
    if (to == Pool::reserve) reserve_held_ += after, mine.reserve += after;
    return to;
  };
  if (pool != Pool::reserve && fits_bound(mine, n)) {
    held_ += n;
    mine.bound += n;
    return Pool::bound;
  }
  if (pool == Pool::reserve && small && fits_reserve(mine, n)) {
    reserve_held_ += n;
    mine.reserve += n;
    return Pool::reserve;
  }
  if (pool == Pool::bound && small && fits_reserve(mine, after)) return move(Pool::reserve);
  if (pool == Pool::reserve && fits_bound(mine, after)) return move(Pool::bound);
  if (pool == Pool::none && small && fits_reserve(mine, n)) return move(Pool::reserve);
  if (mine.bound == 0 && mine.reserve == 0) by_address_.erase(address);
  return std::nullopt;
}

void BodyBudget::take_anyway(const std::string& address, std::size_t n, Pool pool) {
  std::lock_guard lock(mutex_);
  auto& mine = by_address_[address];
  if (pool == Pool::reserve) {
    reserve_held_ += n;
    mine.reserve += n;
  } else {
    held_ += n;
    mine.bound += n;
  }
}

void BodyBudget::give_back(const std::string& address, std::size_t n, Pool pool) {
  std::size_t left = 0;
  {
    std::lock_guard lock(mutex_);
    (pool == Pool::reserve ? reserve_held_ : held_) -= n;
    left = held_ + reserve_held_;
    if (auto found = by_address_.find(address); found != by_address_.end()) {
      (pool == Pool::reserve ? found->second.reserve : found->second.bound) -= n;
      if (found->second.bound == 0 && found->second.reserve == 0) by_address_.erase(found);
    }
  }
  freed_.notify_waiters();
  if (trim_ == Trim::never) return;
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
  const std::size_t mine = found == by_address_.end() ? 0 : found->second.bound;
  return std::min(left(max_bytes_, held_), left(per_address_, mine));
}

bool BodyBudget::would_fit(const std::string& address, std::size_t n) const {
  std::lock_guard lock(mutex_);
  const auto found = by_address_.find(address);
  const Held mine = found == by_address_.end() ? Held{} : found->second;
  return fits_bound(mine, n) || (n <= small_body_bytes && fits_reserve(mine, n));
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mutex_);
  return held_ + reserve_held_;
}

bool may_act(std::string_view method) { return method != "GET" && method != "HEAD" && method != "OPTIONS"; }

bool charge_answer(BodyLease& lease, std::size_t n, bool acted) {
  if (!acted) return lease.grow(n);
  lease.grow_anyway(n);
  return true;
}

void note_body_refused(base::Clock& clock, const boost::asio::any_io_executor& executor, const std::string& address) {
  static base::log::Repeats repeats;
  repeats.write(clock, executor, base::log::Level::warn, body_log_target, address, [&] {
    return fmt::format("http: refusing a request body from {}: the bodies held at once are at their bound", address);
  });
}

void note_answer_refused(base::Clock& clock, const boost::asio::any_io_executor& executor, const std::string& address) {
  static base::log::Repeats repeats;
  repeats.write(clock, executor, base::log::Level::warn, body_log_target, address, [&] {
    return fmt::format("http: refusing an answer to {}: the answers not yet read are at their bound", address);
  });
}

}  // namespace corvat::http
