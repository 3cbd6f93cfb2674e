// STUN on a selected ICE pair whose socket we read ourselves (selected_socket_reader.hpp):
// the peer's connectivity checks (its consent checks and keepalives) are answered here, and
// our own consent requests (RFC 7675) are built here and their answers recognised. Built on
// libnice's STUN code, so that requests and answers are the ones its agent would make.
//
//   ConsentStun stun({.controlling = false, .local_ufrag = …, .local_pwd = …,
//                     .remote_ufrag = …, .remote_pwd = …, .priority = …}, 5s);
//   const auto size = stun.request(buffer, now);          // a consent request to send
//   auto seen = stun.handle(datagram, from, reply, now);  // a STUN datagram from the peer
//   if (seen.reply_size) send(reply.first(seen.reply_size));
//   if (seen.consent) … the peer consented when the request `seen.asked_at` went out …
//
// An answer counts for any request of the last `answer_span`, not only the latest few: on a
// queued uplink (a bufferbloated link, an upload beside the session) every answer comes a
// second or more after its request, by when several newer ones have gone out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <netinet/in.h>

namespace corvat::webrtc {

class ConsentStun {
 public:
  struct Credentials {
    bool controlling = false;
    std::string local_ufrag;
    std::string local_pwd;
    std::string remote_ufrag;
    std::string remote_pwd;
    std::uint32_t priority = 0;  // the PRIORITY our requests carry
  };
  using time_point = std::chrono::steady_clock::time_point;
  struct Seen {
    bool consent = false;         // an authenticated answer to one of our requests
    time_point asked_at{};        // with `consent`: when the request it answers went out
    std::size_t reply_size = 0;   // an authenticated request: the answer is in `reply`
  };
  // Room for any message built here.
  static constexpr std::size_t max_size = 512;
  // The most requests remembered, whatever the span: a bound on memory, and well below what the
  // agent underneath can hold (200), so that a request can always be built.
  static constexpr std::size_t max_remembered = 128;

  ConsentStun(Credentials credentials, std::chrono::steady_clock::duration answer_span);
  ~ConsentStun();
  ConsentStun(const ConsentStun&) = delete;
  ConsentStun& operator=(const ConsentStun&) = delete;

  // Builds a consent request (a binding request of the pair's ICE credentials) into `out`
  // (at least max_size bytes), sent at `now`; returns its size, 0 when it cannot be built.
  std::size_t request(std::span<std::uint8_t> out, time_point now);
  // A STUN datagram that came from `from` at `now`. Anything that does not authenticate, or
  // answers no request of ours of the last `answer_span`, is ignored.
  Seen handle(std::span<const std::uint8_t> datagram, const sockaddr_in& from, std::span<std::uint8_t> reply,
              time_point now);
  // When the first request sent after `t` and still unanswered went out; none when there is none.
  std::optional<time_point> first_unanswered_after(time_point t) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace corvat::webrtc
