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

#include <algorithm>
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

  // `waited`: how long the connection had been open before it was taken from the kernel's
  // queue (none when not known).
  explicit Watchdog(base::Clock& clock, duration waited = duration::zero())
      : clock_(clock), opened_(clock.now() - waited), idle_since_(ticks()), heard_at_(ticks()) {}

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
  // Some of a request has come and it has not reached its handler yet (over HTTP/1.1 from its
  // first byte, over HTTP/2 from its HEADERS): given up, it is told so.
  void begin_arriving() noexcept { arriving_.fetch_add(1, std::memory_order_relaxed); }
  void end_arriving() noexcept { arriving_.fetch_sub(1, std::memory_order_relaxed); }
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
  // A connection that has not sent a byte goes before any other; a request already being served
  // (waiting on a shared result) goes last, and only for a newcomer that has sent something.
  enum class Rank { silent, stalled, never_requested, idle, waiting };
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
    if (!heard()) return Idleness{Rank::silent, opened_};
    // A TLS handshake the client has left where it stopped is no more than a connection that
    // has sent nothing: a hello alone asks for nothing.
    if (stalled_in_handshake()) return Idleness{Rank::silent, last_step()};
    return Idleness{requested() ? Rank::idle : Rank::never_requested,
                    time_point(duration(idle_since_.load(std::memory_order_relaxed)))};
  }

  // A client reading an answer opens its window again within a round trip or two; one that
  // has let none of it out for this long is not reading.
  static constexpr duration answer_stall_limit = std::chrono::seconds(1);

  // The client sent its first bytes (they were waiting at the accept, or have arrived since):
  // a browser sends its request or its TLS hello the moment it has connected.
  void note_heard() noexcept {
    if (!heard_.load(std::memory_order_relaxed)) {
      heard_at_.store(ticks(), std::memory_order_relaxed);
      heard_.store(true, std::memory_order_relaxed);
    }
  }
  bool heard() const noexcept { return heard_.load(std::memory_order_relaxed); }
  // The connection is ready for its first request (its TLS handshake has completed): a client
  // sends it at once, so a connection that then sends nothing is past its new moments as soon
  // as one that never sent a byte would be.
  void note_ready() noexcept {
    ready_at_.store(ticks(), std::memory_order_relaxed);
    ready_.store(true, std::memory_order_relaxed);
  }
  // The connection's TLS handshake has begun: we read the client's hello and answer it at once,
  // and a client answers our flight within a round trip, completing the handshake.
  void note_handshake_began() noexcept {
    began_at_.store(ticks(), std::memory_order_relaxed);
    handshaking_.store(true, std::memory_order_relaxed);
  }

  // Whether the connection is still on its way to its first request, and none has reached its
  // handler yet: one that has sent nothing, for `first_bytes_grace` after it was opened (counted
  // from the kernel's accept, however long it then waited in the queue); one in its TLS
  // handshake, for `first_bytes_grace` after its handshake began (our flight waits for us,
  // not for the client, and the client answers it within a round trip), however long its hello
  // waited; one that has sent something else, for `new_connection_grace` after its first bytes
  // came to us, and no longer than `first_bytes_grace` after its TLS handshake completed. Such a
  // connection is never the one given up for another: at the cap, the next newcomer would
  // otherwise close every client's new connection before its request could arrive. A connection
  // that connects and sends nothing, or a hello and no more, is no client's new one.
  bool is_new() const noexcept {
    if (requested()) return false;
    const auto now = clock_.now();
    if (!heard()) return now - opened_ < first_bytes_grace;
    if (in_handshake()) return now - last_step() < first_bytes_grace;
    if (ready_.load(std::memory_order_relaxed) &&
        now - time_point(duration(ready_at_.load(std::memory_order_relaxed))) >= first_bytes_grace)
      return false;
    return now - time_point(duration(heard_at_.load(std::memory_order_relaxed))) < new_connection_grace;
  }
  // Whether the connection has sent nothing for longer than a client takes to send its first bytes.
  bool silent_too_long() const noexcept { return !heard() && clock_.now() - opened_ >= first_bytes_grace; }
  // Whether the client has left its TLS handshake unanswered for longer than a client takes to
  // answer our flight.
  bool stalled_in_handshake() const noexcept {
    return heard() && in_handshake() && clock_.now() - last_step() >= first_bytes_grace;
  }
  // A browser's handshake and first request over a slow link from a busy host, with room to
  // spare; a connection silent for longer is idle like any other.
  static constexpr duration new_connection_grace = std::chrono::seconds(2);
  // A client's first bytes follow its connect within a round trip, on the slowest links too.
  static constexpr duration first_bytes_grace = std::chrono::milliseconds(500);

  // Ends the connection, from any thread: the listener makes room at its cap. A connection
  // with a request in progress, or one partly read, is given up instead: its transport answers
  // every request it has read (some of) with `given_up_answer` and then ends it (`given_up`);
  // any other, which has sent nothing of a request, ends now.
  void evict() {
    if (requests_.load(std::memory_order_relaxed) > 0 || arriving_.load(std::memory_order_relaxed) > 0) {
      giving_up_.store(true);
      given_up_notify_.notify_waiters();
      return;
    }
    evicted_.store(true);
    moved_.notify_waiters();
  }
  bool giving_up() const noexcept { return giving_up_.load(); }
  // Returns once the connection has been given up.
  boost::asio::awaitable<void> given_up() {
    for (;;) {
      auto notified = given_up_notify_.select_branch();  // armed before looking
      if (giving_up_.load()) co_return;
      co_await base::select(std::move(notified));
    }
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
  std::atomic<int> arriving_{0};
  std::atomic<int> answers_{0};
  std::atomic<duration::rep> idle_since_;
  std::atomic<duration::rep> sent_at_{0};
  std::atomic<int> shared_waits_{0};
  std::atomic<duration::rep> waiting_since_{0};
  std::atomic<bool> evicted_{false};
  std::atomic<bool> giving_up_{false};
  base::Notify given_up_notify_;
  std::atomic<bool> heard_{false};
  std::atomic<duration::rep> heard_at_;
  std::atomic<bool> ready_{false};
  std::atomic<duration::rep> ready_at_{0};
  std::atomic<bool> handshaking_{false};
  std::atomic<duration::rep> began_at_{0};
  bool in_handshake() const noexcept {
    return handshaking_.load(std::memory_order_relaxed) && !ready_.load(std::memory_order_relaxed);
  }
  // The later of the handshake's start and the client's first bytes (a hello that was
  // waiting at the accept is read when the handshake begins).
  time_point last_step() const noexcept {
    return time_point(duration(std::max(began_at_.load(std::memory_order_relaxed),
                                        heard_at_.load(std::memory_order_relaxed))));
  }
  // When the waiting side looks next; a deadline before it must wake it.
  time_point looks_at_ = time_point::max();
  // Without a deadline (a handler at work) the waiting side still looks now and then, so
  // that the usual next deadline, an idle limit after the answer, needs no wake-up.
  static constexpr duration unlimited_recheck = std::chrono::seconds(30);
};

}  // namespace corvat::http
