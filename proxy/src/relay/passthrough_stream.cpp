#include "passthrough_stream.hpp"

#include <algorithm>

#include "corvat/protocol/protocol1.hpp"

namespace corvat::proxy {

PassthroughStream::Seen PassthroughStream::on_client_frame(std::span<const std::uint8_t> datagram,
                                                           const boost::asio::ip::udp::endpoint& radio, int socket) {
  std::lock_guard lock(mutex_);
  auto seen = take_frame_locked(datagram, radio);
  keep_last_words_locked(socket, Words::taken);
  return seen;
}

void PassthroughStream::sent(int socket) {
  std::lock_guard lock(mutex_);
  keep_last_words_locked(socket, Words::sent);
}

PassthroughStream::Seen PassthroughStream::take_frame_locked(std::span<const std::uint8_t> datagram,
                                                             const boost::asio::ip::udp::endpoint& radio) {
  // The session has ended and undone what the client set: a late packet must not key again.
  if (ended_) return {.send = false, .claimed = std::nullopt};
  if (radio_ != radio) {
    forget_locked();
    radio_ = radio;
  }
  note_taken_locked();
  using protocol::protocol1::HostPacket;
  const auto kind = protocol::protocol1::classify_host_packet(datagram);
  if (kind == HostPacket::start) {
    started_ = true;
    displaced_ = false;
    if (claim_) return {};
    claim_ = protocol::claim_stream(radio);
    // Every client frame looks at the claim before it goes, and none goes once it is taken: a
    // newer session has nothing to wait for.
    claim_->let_go();
    return {.send = true, .claimed = claim_->taken()};
  }
  if (shut_out_locked()) return {.send = false, .claimed = std::nullopt};
  if (kind == HostPacket::stop) {
    // The client let the stream go; it no longer owns it.
    started_ = false;
    claim_.reset();
  } else if (kind == HostPacket::data) {
    if (!last_data_) last_data_.emplace();
    std::copy_n(datagram.begin(), last_data_->size(), last_data_->begin());
  }
  return {};
}

PassthroughStream::Frames PassthroughStream::leave(const boost::asio::ip::udp::endpoint& radio) {
  std::lock_guard lock(mutex_);
  if (ended_ || radio_ != radio) return {};
  return undo_locked();
}

PassthroughStream::Frames PassthroughStream::closing_frames() {
  std::lock_guard lock(mutex_);
  if (std::exchange(ended_, true)) return {};
  return undo_locked();
}

void PassthroughStream::note_taken_locked() {
  if (!claim_ || claim_->held()) return;
  displaced_ = true;
  claim_.reset();
  started_ = false;
  last_data_.reset();
}

bool PassthroughStream::shut_out_locked() const {
  return displaced_ || (radio_ && protocol::claimed_by_other(*radio_, claim_.get()));
}

PassthroughStream::Frames PassthroughStream::undo_locked() {
  Frames frames;
  note_taken_locked();
  if (radio_ && !shut_out_locked()) {
    if (last_data_) {
      const auto unkeyed = protocol::protocol1::unkeyed_copy(*last_data_);
      frames.emplace_back(unkeyed.begin(), unkeyed.end());
    }
    if (started_) {
      const auto stop = protocol::protocol1::stop_packet();
      frames.emplace_back(stop.begin(), stop.end());
    }
  }
  forget_locked();
  return frames;
}

void PassthroughStream::forget_locked() {
  radio_.reset();
  claim_.reset();
  displaced_ = false;
  started_ = false;
  last_data_.reset();
  last_words_.silence();
  said_.reset();
}

void PassthroughStream::keep_last_words_locked(int socket, Words when) {
  using namespace protocol::protocol1;
  // Once the process is dying, the words are what they are: a frame held back from then on
  // never went out.
  if (base::last_words_begun()) return;
  const bool keyed = last_data_ && keys_radio(*last_data_);
  if (ended_ || !radio_ || shut_out_locked()) {
    if (std::exchange(said_, std::nullopt)) last_words_.silence();
    return;
  }
  if (!keyed && !started_) {
    if (when == Words::sent && std::exchange(said_, std::nullopt)) last_words_.silence();
    return;
  }
  const Said now{.socket = socket, .keyed = keyed, .started = started_};
  // A frame not sent yet adds to the words (a key-down's key-up, a Start's Stop) and never takes
  // from them: until its key-up or Stop has gone out, a crash unkeys and stops the radio as the
  // frames sent left it. Keyed, the words change with every frame once it is sent.
  if (when == Words::taken && said_ && said_->socket == socket && now.keyed <= said_->keyed &&
      now.started <= said_->started)
    return;
  // Unkeyed, the words change only with a Start, a Stop or a new socket; keyed, with every
  // packet (the registers and the sequence number the key-up carries on).
  if (!keyed && said_ == now) return;
  said_ = now;
  if (!last_words_) last_words_ = base::LastWords::take();
  const ControlPacket stop = stop_packet();
  const auto stop_words = started_ ? std::span<const std::uint8_t>(stop) : std::span<const std::uint8_t>();
  if (!keyed) return last_words_.write_to(socket, {stop_words});
  const DataPacket unkeyed = unkeyed_copy(*last_data_);
  last_words_.write_to(socket, {unkeyed, stop_words});
}

}  // namespace corvat::proxy
