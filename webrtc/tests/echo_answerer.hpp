// The answering side of the tests against foreign peers: it echoes every message on the channel
// it came on, answers the text "empty?" with an empty text and an empty binary message, and
// records what it saw (labels, closes, the order of numbered 1 KiB messages on "corvat-media").
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvat/webrtc/peer_connection.hpp"

namespace corvat::webrtc::test {

struct EchoAnswerer {
  struct Seen {
    std::vector<std::string> labels;
    std::vector<std::string> closed;
    std::vector<std::string> states;
    std::uint32_t media_numbered = 0;  // numbered messages that arrived intact and in order
    bool media_out_of_order = false;
    std::vector<std::string> send_errors;
  };

  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  void attach(PeerConnection& pc);
  Seen snapshot() const {
    std::lock_guard lock(*mutex);
    return *seen;
  }
};

}  // namespace corvat::webrtc::test
