// The failures of the WebRTC stack, as values.
#pragma once

#include <cstdint>
#include <string>

namespace corvat::webrtc {

struct Error {
  enum class Kind : std::uint8_t {
    invalid_sdp,   // the text does not read as a session description
    unusable_sdp,  // it reads, but offers nothing this stack can answer (no data channel, …)
    timed_out,     // gathering or connecting took longer than allowed
    closed,        // the channel or connection is closed
    too_large,     // a message longer than the peer accepts
    failed,        // any other fault, described in `message`
  };
  Kind kind = Kind::failed;
  std::string message;

  const std::string& text() const { return message; }
};

}  // namespace corvat::webrtc
