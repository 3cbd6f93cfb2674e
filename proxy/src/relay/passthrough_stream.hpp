// What a passthrough client has asked of its radio, kept so that the session's end can undo
// it: whether the client started the stream, and the last data packet it sent (the radio's
// registers and MOX as the client left them). It also holds the session's claim on the radio's
// stream: the newest Start owns it. Once another session has started the radio, nothing of
// this session reaches it (a Stop would end the other session's stream, data would retune or
// key it) until this session sends a Start of its own, and its end sends nothing; that holds
// on after the other session has gone, for the stream this session had is gone with it.
//
//   auto seen = session.passthrough.on_client_frame(bytes, radio, socket.native_handle());
//   if (seen.send) socket.send(bytes);
//   for (const auto& frame : session.passthrough.leave(radio)) old_socket.send(frame);  // moving on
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

#include "corvat/base/last_words.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/protocol/stream_claim.hpp"

namespace corvat::proxy {

class PassthroughStream {
 public:
  using Frames = std::vector<std::vector<std::uint8_t>>;
  struct Seen {
    bool send = true;
    // Set when this datagram was a Start that claimed the radio: fires once another session
    // takes the radio from this one.
    std::optional<base::StopFlag> claimed;
  };
  // A client datagram on its way to `radio` through connected socket `socket`.
  Seen on_client_frame(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& radio,
                       int socket);
  // The datagram last taken has gone out through `socket`: a crash from now on says what it
  // left the radio needing (its key-up, its Stop), no longer what the frames before it did.
  void sent(int socket);

  // When the session moves from `radio` to another: the datagrams that leave `radio` as the
  // session's end would, to be sent through the socket the client used for it. The session
  // starts afresh with the next radio.
  Frames leave(const boost::asio::ip::udp::endpoint& radio);

  // Once, at the session's end: the datagrams that leave the radio unkeyed with the client's
  // registers and, when this session started the stream, stopped. None when another session
  // took the radio from it or owns it now, or when the client never reached one.
  Frames closing_frames();

 private:
  // A claim another session took marks this one displaced, and what the client set belonged
  // to the stream it lost.
  void note_taken_locked();
  bool shut_out_locked() const;
  Seen take_frame_locked(std::span<const std::uint8_t> datagram, const boost::asio::ip::udp::endpoint& radio);
  Frames undo_locked();
  void forget_locked();
  // What a crash sends the radio through `socket`: the undo, kept current with what the client
  // sent (the key-up while its last data packet keys the radio, the Stop while it owns the stream).
  // A frame taken but not yet sent only adds to it.
  enum class Words : std::uint8_t { taken, sent };
  void keep_last_words_locked(int socket, Words when);

  std::mutex mutex_;
  std::optional<boost::asio::ip::udp::endpoint> radio_;
  std::shared_ptr<protocol::StreamClaim> claim_;
  // The claim was taken; only a Start of this session's own lifts it.
  bool displaced_ = false;
  bool started_ = false;
  std::optional<std::array<std::uint8_t, 1032>> last_data_;
  bool ended_ = false;
  // Taken once the client first starts or keys a radio: most sessions never do (DSP sessions).
  base::LastWords last_words_;
  struct Said {
    int socket = -1;
    bool keyed = false;
    bool started = false;
    friend bool operator==(const Said&, const Said&) = default;
  };
  std::optional<Said> said_;
};

}  // namespace corvat::proxy
