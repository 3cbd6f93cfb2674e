// The data channels of one connection: each channel's own record, the table of a
// connection's channels by SCTP stream id, and the two ends of a channel's life as its
// handlers hear them.
//
//   ChannelTable table;
//   table.set_dtls_client(true);                 // our channels take even stream ids
//   if (!table.hold(channel)) open_now(channel); // none waits once the association is up
//   const auto id = table.assign(channel);       // the next free id of our parity
//   report_open(channel);                        // on the connection's strand
//
// The table knows nothing of the association or of threads: its owner (the connection)
// calls it with its own lock held and acts on what it answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvat/base/channel.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/webrtc/data_channel.hpp"
#include "corvat/webrtc/peer_connection.hpp"

namespace corvat::webrtc {

namespace detail {

struct ChannelCore {
  std::weak_ptr<PeerConnection::Impl> owner;
  std::string label;
  DataChannelInit init;
  bool ours = false;
  std::atomic<std::uint16_t> id{0};
  std::atomic<ChannelState> state{ChannelState::connecting};
  std::atomic<bool> acked{false};  // the peer opened it, or acknowledged our open
  base::StopFlag opened;
  base::StopFlag closed;

  // Strand only.
  base::Sender<Message> inbound;
  std::optional<base::Receiver<Message>> inbound_rx;
  bool delivering = false;  // a handler task drains `inbound`
  bool reset_sent = false;
  bool close_reported = false;
  std::function<void()> on_open;
  std::function<void()> on_close;
};

}  // namespace detail

using Channel = std::shared_ptr<detail::ChannelCore>;

// A new channel's record, its inbound queue made (64 messages: a handler that falls that far
// behind stops the association's reads until it catches up).
Channel make_channel(std::weak_ptr<PeerConnection::Impl> owner, std::string label, DataChannelInit init, bool ours);

class ChannelTable {
 public:
  // Stream ids are split by DTLS role so both ends can open channels without asking: the
  // DTLS client takes the even ones, the server the odd ones.
  void set_dtls_client(bool client) { next_id_ = client ? 0 : 1; }

  // The channel on `stream`, or none.
  Channel find(std::uint16_t stream) const;
  // The channel on `stream`, removed from the table; none when there is none.
  Channel take(std::uint16_t stream);
  // Records a channel the peer opened on `stream`; false when the stream is in use.
  bool adopt(std::uint16_t stream, Channel channel);
  // Records one of ours under the next free id of our parity, and returns that id.
  std::uint16_t assign(const Channel& channel);

  // Keeps one of ours until the association is up; false when it is up already (the caller
  // opens the channel now).
  bool hold(const Channel& channel);
  // The association is up: the channels that waited for it, to be opened in their order.
  std::vector<Channel> association_up();
  // Every channel, opened or waiting, removed from the table (the connection ends).
  std::vector<Channel> take_all();

 private:
  std::map<std::uint16_t, Channel> by_stream_;
  std::vector<Channel> waiting_;
  std::uint16_t next_id_ = 0;
  bool association_up_ = false;
};

// The ends of a channel's life, on the connection's strand. The open wakes senders waiting
// for it and runs the open handler once.
void report_open(const Channel& channel);
// The close refuses further sends and runs the close handler once, after the messages
// already queued have been handed to the message handler.
void report_closed(const Channel& channel);

}  // namespace corvat::webrtc
