/*
 * Keeps a token bucket per client address and turns an empty one into a wait in seconds. `refusal`
 * works out the refill when asked, so no timer runs; it updates the table under the mutex, which
 * the private helpers expect to be held already.
 */
#include "request_rate.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "corvat/base/log_repeats.hpp"

namespace corvat::http {

double RequestRate::refilled(const Bucket& bucket, base::Clock::time_point now) const {
  const std::chrono::duration<double> since = now - bucket.at;
  return std::min(limits_.burst, bucket.tokens + since.count() * limits_.per_second);
}

// An address whose burst is whole again is the same as one never seen: forgetting it keeps
// the table as small as the addresses asking right now, however many have asked before.
void RequestRate::forget_refilled(base::Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second, now) >= limits_.burst; });
  sweep_at_ = std::max(first_sweep, 2 * buckets_.size());
}

std::optional<std::chrono::seconds> RequestRate::refusal(const std::string& address) {
  const auto now = clock_.now();
  std::lock_guard lock(mutex_);
  // The sweep has to come before the insert: a new bucket is full, so a sweep afterwards would
  // erase it and leave `bucket` dangling.
  if (buckets_.size() >= sweep_at_) forget_refilled(now);
  Bucket& bucket = buckets_.try_emplace(address, Bucket{limits_.burst, now}).first->second;
  const double tokens = refilled(bucket, now);
  if (tokens < 1) {
    // The stored bucket stays as it was, so refilling goes on from its old time. With 0.5 tokens
    // at 0.2 per second the wait is 2.5, told as 3.
    const double wait = (1 - tokens) / limits_.per_second;
    return std::chrono::seconds(std::max<long>(1, static_cast<long>(std::ceil(wait))));
  }
  bucket = Bucket{tokens - 1, now};
  return std::nullopt;
}

std::size_t RequestRate::remembered() const {
  std::lock_guard lock(mutex_);
  return buckets_.size();
}

Response too_many_requests(std::chrono::seconds retry_after) {
  auto response = Response::text(429, std::string(rate_refusal_text));
  response.set_header("retry-after", std::to_string(retry_after.count()));
  return response;
}

void note_rate_refused(base::Clock& clock, const boost::asio::any_io_executor& executor, const std::string& address) {
  static base::log::Repeats repeats;
  repeats.write(clock, executor, base::log::Level::warn, "corvat_proxy::http", address, [&] {
    return fmt::format("http: refusing requests from {}: it asks faster than one address may", address);
  });
}

}  // namespace corvat::http
