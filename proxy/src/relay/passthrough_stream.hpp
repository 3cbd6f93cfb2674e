// What a passthrough client has asked of its radio, kept so that the session's end can undo
// it: whether the client started the stream, and the last data packet it sent (the radio's
// registers and MOX as the client left them). It also holds the session's claim on the radio's
// stream: the newest Start owns it, and once another session has started the radio, this
// session's packets no longer reach it (they would retune or key the other session's stream)
// and its end sends nothing.
//
//   auto seen = session.passthrough.on_client_frame(bytes, radio);
//   if (seen.send) socket.send(bytes);
//   for (const auto& frame : session.passthrough.closing_frames()) socket.send(frame);  // at the end
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "corvat/base/stop_flag.hpp"
#include "corvat/protocol/stream_claim.hpp"

namespace corvat::proxy {

class PassthroughStream {
 public:
  struct Seen {
    bool send = true;
    // Set when this datagram was a Start that claimed the radio: fires once another session
    // takes the radio from this one.
    std::optional<base::StopFlag> claimed;
  };
  // A client datagram on its way to `radio`.
  Seen on_client_frame(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& radio);

  // Once, at the session's end: the datagrams that leave the radio unkeyed with the client's
  // registers and, when this session started the stream, stopped. None when another session
  // owns the radio now, or when the client never reached one.
  std::vector<std::vector<std::uint8_t>> closing_frames();

 private:
  std::mutex mutex_;
  std::optional<boost::asio::ip::udp::endpoint> radio_;
  std::shared_ptr<protocol::StreamClaim> claim_;
  bool started_ = false;
  std::optional<std::array<std::uint8_t, 1032>> last_data_;
  bool ended_ = false;
};

}  // namespace corvat::proxy
