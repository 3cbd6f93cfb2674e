// STUN on a selected ICE pair whose socket we read ourselves (selected_socket_reader.hpp):
// the peer's connectivity checks (its consent checks and keepalives) are answered here, and
// our own consent requests (RFC 7675) are built here and their answers recognised. Built on
// libnice's STUN code, so that requests and answers are the ones its agent would make.
//
//   ConsentStun stun({.controlling = false, .local_ufrag = …, .local_pwd = …,
//                     .remote_ufrag = …, .remote_pwd = …, .priority = …});
//   const auto size = stun.request(buffer);          // a consent request to send
//   auto seen = stun.handle(datagram, from, reply);  // a STUN datagram from the peer
//   if (seen.reply_size) send(reply.first(seen.reply_size));
//   if (seen.consent) … the peer still consents …
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
  struct Seen {
    bool consent = false;         // an authenticated answer to one of our requests
    std::size_t reply_size = 0;   // an authenticated request: the answer is in `reply`
  };
  // Room for any message built here.
  static constexpr std::size_t max_size = 512;

  explicit ConsentStun(Credentials credentials);
  ~ConsentStun();
  ConsentStun(const ConsentStun&) = delete;
  ConsentStun& operator=(const ConsentStun&) = delete;

  // Builds a consent request (a binding request of the pair's ICE credentials) into `out`
  // (at least max_size bytes); returns its size, 0 when it cannot be built.
  std::size_t request(std::span<std::uint8_t> out);
  // A STUN datagram that came from `from`. Anything that does not authenticate, or answers
  // no request of ours, is ignored.
  Seen handle(std::span<const std::uint8_t> datagram, const sockaddr_in& from, std::span<std::uint8_t> reply);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace corvat::webrtc
