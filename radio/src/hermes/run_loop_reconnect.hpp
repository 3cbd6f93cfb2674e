// The run loop's reconnection state: whether the radio was ever reached in this run, the
// back-off between attempts after a lost link (2, 4, 8, 16, 30, 30 … s), the attempt count
// the session is told, and the last connect error (the task's result when the first connect
// fails). Private to the radio library.
//
//   if (!connected) reconnection.connect_failed(error.to_string());
//   else if (reconnection.connected()) announce_first_connect();
//   reconnection.outage_started();  … wait reconnection.wait_s() … reconnection.attempt_failed();
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

namespace corvat::radio::detail {

class Reconnection {
 public:
  static constexpr double first_backoff_s = 2.0;
  // A radio that stays away is still looked for twice a minute.
  static constexpr double max_backoff_s = 30.0;

  // A connect that worked; true the first time in this run. The next outage starts from the
  // first back-off again.
  bool connected() {
    backoff_s_ = first_backoff_s;
    return !std::exchange(connected_once_, true);
  }
  void connect_failed(std::string error) { last_error_ = std::move(error); }
  // The link was lost and the immediate reconnect failed: the waits begin.
  void outage_started() { attempt_ = 1; }
  // Re-discovery or the connect after a wait failed: the next wait doubles.
  void attempt_failed() {
    backoff_s_ = std::min(2 * backoff_s_, max_backoff_s);
    ++attempt_;
  }

  double wait_s() const { return std::min(backoff_s_, max_backoff_s); }
  std::uint32_t attempt() const { return attempt_; }
  const std::string& last_error() const { return last_error_; }

 private:
  bool connected_once_ = false;
  std::string last_error_;
  double backoff_s_ = first_backoff_s;
  std::uint32_t attempt_ = 0;
};

}  // namespace corvat::radio::detail
