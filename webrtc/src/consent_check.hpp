// Our side of a pair's consent (RFC 7675), on an injected time: when a consent request is due,
// which answers renew consent, and when it is lost. The GLib thread asks it at every tick of
// a pair it reads itself (selected_socket_reader.cpp); tests drive it on a manual clock.
//
//   ConsentCheck check(credentials, {.timeout = 30s, .watched = 100ms}, now);
//   if (check.lost(now)) … send nothing more to the peer …
//   if (const auto size = check.ask(now, watched, buffer)) send(buffer.first(size));
//   const auto seen = check.handle(datagram, from, reply, now);  // STUN from the peer
//
// Consent is judged by when the answered requests went out, not by when their answers came:
// an answer says the peer was there when it got the request. A path that holds every datagram
// a second (a queue on the peer's uplink) therefore keeps consent, with every answer a
// second late. Consent is lost only the whole timeout after the last answered request went
// out, as RFC 7675 has it and browsers do: a peer unheard for a while (a laptop that sleeps,
// a path cut for seconds) answers again when it is back, and keeps its connection; what must
// not wait for it (a transmitter keyed for it) has watches of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>

#include "consent.hpp"

namespace corvat::webrtc {

class ConsentCheck {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  struct Pace {
    // No answered request for this long ends consent; requests go out every sixth of it.
    std::chrono::milliseconds timeout{30000};
    // While the link is watched, a request goes out this often whatever happened.
    std::chrono::milliseconds watched{100};
  };

  // `now`: when the pair's own checks succeeded (consent starts there).
  ConsentCheck(ConsentStun::Credentials credentials, Pace pace, time_point now);

  // Whether consent is lost at `now`: no request that went out in the last timeout answered.
  bool lost(time_point now) const;
  // The consent request due at `now`, built into `out` (at least ConsentStun::max_size bytes);
  // its size, 0 when none is due. One is due at its interval; once one goes unanswered, at
  // every retry; while `watched`, at the watched pace whatever happened, so that a peer that is
  // still there answers several times a second.
  std::size_t ask(time_point now, bool watched, std::span<std::uint8_t> out);
  // A STUN datagram from the peer (ConsentStun::handle); an answer renews consent as of its request.
  ConsentStun::Seen handle(std::span<const std::uint8_t> datagram, const sockaddr_in& from,
                           std::span<std::uint8_t> reply, time_point now);

  // When the newest answered request went out (or the pair's checks succeeded).
  time_point last_consent() const { return last_consent_; }
  // How often the caller must tick: each request then goes within a tick of its time.
  duration tick_period() const;

 private:
  duration interval();

  Pace pace_;
  duration retry_;  // the pace of requests while one goes unanswered, unwatched
  ConsentStun stun_;
  std::minstd_rand random_;
  time_point last_consent_;
  time_point next_request_;
  time_point last_request_;
  // When the oldest request sent after the newest answered one went out; none: no such request.
  std::optional<time_point> unanswered_since_;
};

}  // namespace corvat::webrtc
