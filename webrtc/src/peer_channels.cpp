// A connection's data channels over its association: the peer's opens and our own (DCEP),
// each channel's messages on their way to its handler, refusals, stream resets, and the end
// of every channel when the connection ends. The bookkeeping is the ChannelTable's; this file
// decides what the association's events do to it.
#include <boost/asio/dispatch.hpp>

#include "corvat/base/log.hpp"
#include "dcep.hpp"
#include "peer_impl.hpp"

namespace corvat::webrtc {
namespace {

// The connection's own target: its channels are part of what it reports.
constexpr std::string_view peer_channels_log_target = "corvat_webrtc::peer";

}  // namespace

boost::asio::awaitable<void> PeerConnection::Impl::on_stream_message(SctpAssociation::Event event) {
  Channel channel;
  {
    std::lock_guard lock(mutex);
    channel = channels.find(event.stream);
  }
  if (event.ppid == dcep::ppid_control) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(event.data.data()), event.data.size());
    if (!bytes.empty() && bytes[0] == dcep::message_ack) {
      if (channel) channel->acked = true;
      co_return;
    }
    auto open = dcep::decode_open(bytes);
    if (!open) {
      CORVAT_WARN(peer_channels_log_target, "malformed DCEP message on stream {}", event.stream);
      co_return;
    }
    if (channel) {
      CORVAT_WARN(peer_channels_log_target, "DATA_CHANNEL_OPEN for stream {} already in use", event.stream);
      co_return;
    }
    accept_open(event.stream, std::move(open->label), std::move(open->init));
    co_return;
  }
  if (!channel || channel->state == ChannelState::closed) co_return;
  auto message = dcep::message_of(event.ppid, std::move(event.data));
  if (!message) {
    CORVAT_DEBUG(peer_channels_log_target, "ignoring PPID {} on stream {}", event.ppid, event.stream);
    co_return;
  }
  // Without a handler nobody reads the channel: its messages are dropped.
  if (!channel->delivering) co_return;
  // A full queue means the handler is behind: reading the association stops until it
  // catches up, and the peer's window closes.
  auto sender = channel->inbound;
  (void)co_await sender.send(std::move(*message));
}

void PeerConnection::Impl::accept_open(std::uint16_t stream, std::string label, DataChannelInit init) {
  auto channel = make_channel(weak_from_this(), std::move(label), std::move(init), false);
  channel->id = stream;
  channel->acked = true;
  std::function<void(DataChannel)> callback;
  std::shared_ptr<SctpAssociation> association;
  {
    std::lock_guard lock(mutex);
    if (!channels.adopt(stream, channel)) return;  // the strand checked it is free
    callback = on_channel;
    association = sctp;
  }
  const auto ack = dcep::encode_ack();
  if (association) association->send(stream, dcep::ppid_control, false, std::nullopt, std::nullopt, ack);
  channel->state = ChannelState::open;
  channel->opened.stop();
  CORVAT_DEBUG(peer_channels_log_target, "peer opened channel '{}' on stream {}", channel->label, stream);
  if (callback) callback(DataChannel(channel));
}

void PeerConnection::Impl::open_waiting_channels() {
  std::vector<Channel> waiting;
  {
    std::lock_guard lock(mutex);
    waiting = channels.association_up();
  }
  for (const auto& channel : waiting) open_channel(channel);
}

void PeerConnection::Impl::open_channel(const Channel& channel) {
  std::shared_ptr<SctpAssociation> association;
  std::uint16_t id = 0;
  {
    std::lock_guard lock(mutex);
    id = channels.assign(channel);
    association = sctp;
  }
  channel->id = id;
  const auto open = dcep::encode_open({channel->label, channel->init, 0});
  if (!association ||
      association->send(id, dcep::ppid_control, false, std::nullopt, std::nullopt, open) !=
          SctpAssociation::SendResult::sent) {
    report_closed(channel);
    return;
  }
  report_open(channel);
}

void PeerConnection::Impl::refused(std::uint16_t stream) {
  Channel channel;
  {
    std::lock_guard lock(mutex);
    channel = channels.find(stream);
  }
  if (!channel || channel->state != ChannelState::open) return;
  // A message its sender was told had gone is lost: the channel cannot keep its order or its
  // reliability any more, so it closes, and the sender learns of it from its next send and
  // from on_close.
  CORVAT_WARN(peer_channels_log_target, "closing data channel '{}': the association refused a message it had queued",
              channel->label);
  DataChannel(channel).close();
}

void PeerConnection::Impl::remote_closed_streams(const std::vector<std::uint16_t>& streams) {
  auto association = this->association();
  for (const auto stream : streams) {
    Channel channel;
    {
      std::lock_guard lock(mutex);
      channel = channels.take(stream);
    }
    if (!channel) continue;
    // The peer reset its side: reset ours in answer, which completes the close.
    if (!channel->reset_sent && association) {
      channel->reset_sent = true;
      association->reset_stream(stream);
    }
    report_closed(channel);
  }
}

void PeerConnection::Impl::end_channels() {
  std::vector<Channel> all;
  {
    std::lock_guard lock(mutex);
    all = channels.take_all();
  }
  for (const auto& channel : all) report_closed(channel);
}

std::expected<DataChannel, Error> PeerConnection::create_data_channel(std::string label, DataChannelInit init) {
  if (init.max_retransmits && init.max_lifetime_ms)
    return std::unexpected(Error{Error::Kind::failed, "a channel limits retransmissions or lifetime, not both"});
  auto channel = make_channel(impl_, std::move(label), std::move(init), true);
  bool now = false;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->closing) return std::unexpected(Error{Error::Kind::closed, "peer connection is closed"});
    now = !impl_->channels.hold(channel);
  }
  if (now) boost::asio::dispatch(impl_->strand, [impl = impl_, channel] { impl->open_channel(channel); });
  return DataChannel(channel);
}

}  // namespace corvat::webrtc
