#include "passthrough_stream.hpp"

#include <algorithm>

#include "corvat/protocol/protocol1.hpp"

namespace corvat::proxy {

PassthroughStream::Seen PassthroughStream::on_client_frame(std::span<const std::uint8_t> datagram,
                                                           const boost::asio::ip::udp::endpoint& radio) {
  std::lock_guard lock(mutex_);
  // The session has ended and undone what the client set: a late packet must not key again.
  if (ended_) return {.send = false, .claimed = std::nullopt};
  if (radio_ != radio) {
    radio_ = radio;
    claim_.reset();
    started_ = false;
    last_data_.reset();
  }
  using protocol::protocol1::HostPacket;
  switch (protocol::protocol1::classify_host_packet(datagram)) {
    case HostPacket::start: {
      started_ = true;
      if (claim_ && claim_->held()) return {};
      claim_ = protocol::claim_stream(radio);
      return {.send = true, .claimed = claim_->taken()};
    }
    case HostPacket::stop:
      // The client let the stream go; it no longer owns it.
      started_ = false;
      claim_.reset();
      return {};
    case HostPacket::data:
      if (protocol::claimed_by_other(radio, claim_.get())) return {.send = false, .claimed = std::nullopt};
      if (!last_data_) last_data_.emplace();
      std::copy_n(datagram.begin(), last_data_->size(), last_data_->begin());
      return {};
    case HostPacket::other:
      return {};
  }
  return {};
}

std::vector<std::vector<std::uint8_t>> PassthroughStream::closing_frames() {
  std::lock_guard lock(mutex_);
  if (std::exchange(ended_, true) || !radio_) return {};
  if (protocol::claimed_by_other(*radio_, claim_.get())) return {};
  std::vector<std::vector<std::uint8_t>> frames;
  if (last_data_) {
    const auto unkeyed = protocol::protocol1::unkeyed_copy(*last_data_);
    frames.emplace_back(unkeyed.begin(), unkeyed.end());
  }
  if (started_) {
    const auto stop = protocol::protocol1::stop_packet();
    frames.emplace_back(stop.begin(), stop.end());
  }
  claim_.reset();
  return frames;
}

}  // namespace corvat::proxy
