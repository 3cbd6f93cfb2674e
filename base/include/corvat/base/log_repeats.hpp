// Repeated log lines summarised: a line that an outside party can make the process write at
// will (a refused connection, a refused offer) is written the first time, then at most once
// a second with how many times it came meanwhile, so a flood of requests cannot flood the log.
// Those left out are reported with the next line of their kind, or, when the flood stops,
// a second after the last line written: its tail is never lost. Where the line names who
// caused it (a client's address), the count is told per address, so that an honest
// client's refusals are never counted under the address of the flood's first line.
//
//   static base::log::Repeats refused;
//   refused.write(clock, executor, Level::warn, target, who, [&] { return fmt::format("offer refused by {}", who); });
//
// `note` alone (the caller writes the line) reports a count only with the next line; a
// thread with no executor (a real-time one) asks `tail` at its wake-ups for the count of a
// flood that stopped. A kind of line that comes in bursts for as long as a condition lasts
// (a starved thread) takes a longer window than the second.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>

#include "corvat/base/clock.hpp"
#include "corvat/base/log.hpp"

namespace corvat::base::log {

class Repeats {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  Repeats();
  explicit Repeats(std::chrono::steady_clock::duration window);
  ~Repeats();
  Repeats(const Repeats&) = delete;
  Repeats& operator=(const Repeats&) = delete;

  // None: leave this one out (it is counted). Otherwise write the line now, noting the
  // number of lines left out since the last one written.
  std::optional<std::size_t> note(time_point now);
  // The number of lines left out, once the window of the last line written has passed at
  // `now` and some were (the caller writes its line with it, and a new window starts);
  // otherwise none.
  std::optional<std::size_t> tail(time_point now);

  // Writes the line `make()` formats (with the count of those left out) or leaves it out;
  // the tail of a flood is written by a task on `executor`, on `clock`, once a second has
  // passed after the last line written. `make` is called only for lines written.
  template <class Make>
  void write(Clock& clock, const boost::asio::any_io_executor& executor, Level level, std::string_view target,
             Make&& make) {
    write(clock, executor, level, target, std::string_view(), std::forward<Make>(make));
  }
  // The same for a line caused by `who` (a client's address): the lines left out are
  // counted per `who`.
  template <class Make>
  void write(Clock& clock, const boost::asio::any_io_executor& executor, Level level, std::string_view target,
             std::string_view who, Make&& make) {
    if (!enabled(target, level)) return;
    if (auto suffix = note_from(clock.now(), who)) {
      write_now(level, target, make(), std::move(*suffix));
    } else {
      write_tail_later(clock, executor);
    }
  }

  struct State;

 private:
  // None: left out (counted under `who`). Otherwise the suffix the line is written with.
  std::optional<std::string> note_from(time_point now, std::string_view who);
  void write_now(Level level, std::string_view target, std::string line, std::string suffix);
  void write_tail_later(Clock& clock, const boost::asio::any_io_executor& executor);
  // Shared with a tail's task, which may outlive this.
  std::shared_ptr<State> state_;
};

// " (and 1234 more like it since the last such line)", or nothing when none was left out.
inline std::string repeats_suffix(std::size_t skipped) {
  if (skipped == 0) return {};
  return fmt::format(" (and {} more like it since the last such line)", skipped);
}

// The same with the count per address, the most first: " (and 5 more like it since the
// last such line: 3 from 10.0.0.7, 2 from 10.0.0.9)"; past a few addresses the rest are
// told as a count of lines and of addresses (" …, 40 from 12 other addresses").
// `unnamed` counts lines whose address was not kept (past the kept number of addresses).
std::string repeats_suffix(std::size_t skipped, const std::map<std::string, std::size_t, std::less<>>& by_who,
                           std::size_t unnamed);

}  // namespace corvat::base::log
