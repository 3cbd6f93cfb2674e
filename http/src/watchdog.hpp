// One connection's time limit on an injectable clock. The serving code moves the deadline
// as the connection makes progress; `expired()` returns once the deadline passes unmoved,
// and the connection is then closed.
//
//   Watchdog watchdog(clock);
//   watchdog.expires_after(first_request_limit);
//   co_await (serve(stream, watchdog) || close_when_expired(watchdog, stream));
//
// Everything runs on the connection's strand, so the deadline needs no lock. A deadline
// later than the waiting side's next look costs no wake-up: it looks again then.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/select.hpp"
#include "corvat/http/http.hpp"

namespace corvat::http {

class Watchdog final : public SharedWaits, public std::enable_shared_from_this<Watchdog> {
 public:
  using duration = base::Clock::duration;
  using time_point = base::Clock::time_point;

  explicit Watchdog(base::Clock& clock) : clock_(clock), opened_(clock.now()), idle_since_(ticks()) {}

  base::Clock& clock() const noexcept { return clock_; }

  void expires_after(duration limit) { expires_at(clock_.now() + limit); }
  // A deadline that is already set and earlier stays (e.g. the first-request limit).
  void expires_before(duration limit) {
    auto at = clock_.now() + limit;
    if (at < deadline_) expires_at(at);
  }
  void expires_never() { deadline_ = time_point::max(); }
  void expires_at(time_point at) {
    deadline_ = at;
    if (at < looks_at_) moved_.notify_waiters();
  }
  time_point deadline() const noexcept { return deadline_; }

  // A request is in progress from the moment it reached its handler until its handler has
  // answered; an answer is being sent from then until its last byte went out. A connection
  // with neither is idle, however many PINGs or body bytes it sends. An answer counts as
  // work only while its bytes go out: one whose client gives it no flow-control window (or
  // reads nothing) for `answer_stall_limit` is stalled, and a stalled connection is the
  // first the listener closes at its cap. Any thread may ask.
  void begin_request() noexcept {
    requested_.store(true, std::memory_order_relaxed);
    requests_.fetch_add(1, std::memory_order_relaxed);
  }
  // Whether a request ever reached its handler on this connection.
  bool requested() const noexcept { return requested_.load(std::memory_order_relaxed); }
  void end_request() noexcept {
    if (requests_.fetch_sub(1, std::memory_order_relaxed) == 1) idle_since_.store(ticks(), std::memory_order_relaxed);
  }
  void begin_answer() noexcept {
    note_sent();
    answers_.fetch_add(1, std::memory_order_relaxed);
  }
  void end_answer() noexcept {
    if (answers_.fetch_sub(1, std::memory_order_relaxed) == 1) idle_since_.store(ticks(), std::memory_order_relaxed);
  }
  // Bytes of an answer went out.
  void note_sent() noexcept { sent_at_.store(ticks(), std::memory_order_relaxed); }
  // A request in progress only waits on a result others share (SharedWait).
  void begin_shared_wait() noexcept override {
    if (shared_waits_.fetch_add(1, std::memory_order_relaxed) == 0)
      waiting_since_.store(ticks(), std::memory_order_relaxed);
  }
  void end_shared_wait() noexcept override { shared_waits_.fetch_sub(1, std::memory_order_relaxed); }

  // How the listener ranks a connection that is not at work: the lower first, and of one
  // rank the one idle (or stalled) longest.
  enum class Rank { stalled, never_requested, waiting, idle };
  struct Idleness {
    Rank rank;
    time_point since;
    auto operator<=>(const Idleness&) const = default;
  };
  // None while the connection is at work.
  std::optional<Idleness> idleness() const noexcept {
    const int requests = requests_.load(std::memory_order_relaxed);
    if (requests > 0) {
      // Every request in progress waits on a shared result, and no answer goes out: the
      // connection does no work, and its requests' result is there for whoever asks again.
      if (requests > shared_waits_.load(std::memory_order_relaxed) || answers_.load(std::memory_order_relaxed) > 0)
        return std::nullopt;
      return Idleness{Rank::waiting, time_point(duration(waiting_since_.load(std::memory_order_relaxed)))};
    }
    if (answers_.load(std::memory_order_relaxed) > 0) {
      const time_point sent(duration(sent_at_.load(std::memory_order_relaxed)));
      if (clock_.now() - sent < answer_stall_limit) return std::nullopt;
      return Idleness{Rank::stalled, sent};
    }
    return Idleness{requested() ? Rank::idle : Rank::never_requested,
                    time_point(duration(idle_since_.load(std::memory_order_relaxed)))};
  }

  // A client reading an answer opens its window again within a round trip or two; one that
  // has let none of it out for this long is not reading.
  static constexpr duration answer_stall_limit = std::chrono::seconds(1);

  // Whether the connection is still on its way to its first request: opened less than
  // `new_connection_grace` ago, and none has reached its handler yet. Such a connection is
  // never the one given up for another: at the cap, the next newcomer would otherwise close
  // every client's new connection before its request (a TLS handshake, or a request a round
  // trip behind the connect) could arrive, and a flood's reconnections would do so all along.
  bool is_new() const noexcept { return !requested() && clock_.now() - opened_ < new_connection_grace; }
  // A browser's handshake and first request over a slow link from a busy host, with room to
  // spare; a connection silent for longer is idle like any other.
  static constexpr duration new_connection_grace = std::chrono::seconds(2);

  // Ends the connection now, from any thread: the listener makes room at its cap.
  void evict() {
    evicted_.store(true);
    moved_.notify_waiters();
  }

  // Returns once the deadline has passed.
  boost::asio::awaitable<void> expired() {
    for (;;) {
      auto moved = moved_.select_branch();  // armed before looking, so no move slips by
      auto now = clock_.now();
      if (now >= deadline_ || evicted_.load()) co_return;
      looks_at_ = deadline_ == time_point::max() ? now + unlimited_recheck : deadline_;
      co_await base::select(std::move(moved), base::Deadline(clock_, looks_at_));
      looks_at_ = time_point::max();
    }
  }

 private:
  base::Clock& clock_;
  const time_point opened_;
  time_point deadline_ = time_point::max();
  base::Notify moved_;
  duration::rep ticks() const noexcept { return clock_.now().time_since_epoch().count(); }

  std::atomic<bool> requested_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> answers_{0};
  std::atomic<duration::rep> idle_since_;
  std::atomic<duration::rep> sent_at_{0};
  std::atomic<int> shared_waits_{0};
  std::atomic<duration::rep> waiting_since_{0};
  std::atomic<bool> evicted_{false};
  // When the waiting side looks next; a deadline before it must wake it.
  time_point looks_at_ = time_point::max();
  // Without a deadline (a handler at work) the waiting side still looks now and then, so
  // that the usual next deadline, an idle limit after the answer, needs no wake-up.
  static constexpr duration unlimited_recheck = std::chrono::seconds(30);
};

}  // namespace corvat::http
