// How fast one client address may start requests: a burst, refilled at a steady rate. Each
// request costs the proxy parsing, a handler and an answer before anyone knows who sent it;
// without a bound, one address asking as fast as it is answered takes a whole core from
// the sessions' signal processing. A refused request took nothing and is answered 429.
//
//   RequestRate rate(clock, {});
//   if (auto wait = rate.refusal("192.168.1.20")) answer 429 with Retry-After *wait;
//
// Loopback addresses are not bounded unless asked (see `applies_to`).
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/http/http.hpp"

namespace corvat::http {

// A page load (the index, its scripts, styles and icons) and the API calls of a settings
// page are a few dozen requests; several reloads in a row still fit in the burst.
inline constexpr double default_request_burst = 200;
// A browser polling the status from several tabs asks a few times a second; at this rate a
// flood of the cheapest requests costs a few hundredths of a core.
inline constexpr double default_requests_per_second = 50;

// What a refused request is told.
inline constexpr std::string_view rate_refusal_text = "too many requests from this address; try again shortly";

class RequestRate {
 public:
  struct Limits {
    double burst = default_request_burst;
    double per_second = default_requests_per_second;
    // Loopback clients are the host's own programs, or a reverse proxy that puts every
    // client behind one address: bounding it would let one of them refuse all the others.
    bool loopback_too = false;
  };

  RequestRate(base::Clock& clock, Limits limits) : clock_(clock), limits_(limits) {}

  // Whether requests of `address` are bounded at all.
  bool applies_to(const boost::asio::ip::address& address) const {
    return limits_.loopback_too || !address.is_loopback();
  }

  // Takes one request of `address`; none when it may go on, else how long until it may
  // (whole seconds, at least one: the Retry-After it is told). A refusal takes nothing.
  // `per_second` must be above 0.
  std::optional<std::chrono::seconds> refusal(const std::string& address);

  // Addresses remembered (those whose burst is not whole again).
  std::size_t remembered() const;

 private:
  struct Bucket {
    double tokens = 0;
    base::Clock::time_point at;
  };
  double refilled(const Bucket& bucket, base::Clock::time_point now) const;
  void forget_refilled(base::Clock::time_point now);

  base::Clock& clock_;
  const Limits limits_;
  mutable std::mutex mutex_;  // held for one address's update (and, now and then, a sweep)
  std::unordered_map<std::string, Bucket> buckets_;
  // The table is swept of whole buckets when it reaches this size, then twice what is left.
  std::size_t sweep_at_ = first_sweep;
  static constexpr std::size_t first_sweep = 256;
};

// The answer to a refused request: 429, `rate_refusal_text`, and when to ask again.
Response too_many_requests(std::chrono::seconds retry_after);

// Says in the log that requests of `address` were refused: once, then summarised.
void note_rate_refused(base::Clock& clock, const boost::asio::any_io_executor& executor, const std::string& address);

}  // namespace corvat::http
