// The media data channel as a session's senders see it.
//
//   auto sink = std::make_shared<dsp::ChannelSink>(media_channel);
//   auto sent = co_await sink->send(message);
//   if (!sent && sink->closed()) { /* the client has gone: the session's ordinary end */ }
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvat/webrtc/data_channel.hpp"
#include "dsp_media.hpp"

namespace corvat::proxy::dsp {

class ChannelSink final : public MediaSink {
 public:
  explicit ChannelSink(webrtc::DataChannel channel) : channel_(std::move(channel)) {}

  boost::asio::awaitable<std::expected<void, std::string>> send(std::span<const std::uint8_t> message) override {
    // Straight from the sender's buffer while the association has room (every message of a
    // steady stream); a copy waits for room only when it has none, or before the open.
    auto now = channel_.try_send(message);
    if (!now) co_return failed(now.error());
    if (*now) co_return std::expected<void, std::string>{};
    auto bytes = webrtc::Message::bytes(message);
    auto sent = co_await channel_.send(std::move(bytes));
    if (!sent) co_return failed(sent.error());
    co_return std::expected<void, std::string>{};
  }

  bool open() const { return channel_.state() == webrtc::ChannelState::open; }

  // The channel's own state trails its association by a hop through the connection's strand:
  // a send refused because the peer has gone says so before the state does.
  bool closed() const override {
    if (refused_as_closed_.load(std::memory_order_acquire)) return true;
    const auto state = channel_.state();
    return state == webrtc::ChannelState::closing || state == webrtc::ChannelState::closed;
  }

 private:
  std::unexpected<std::string> failed(const webrtc::Error& error) {
    if (error.kind == webrtc::Error::Kind::closed) refused_as_closed_.store(true, std::memory_order_release);
    return std::unexpected(error.text());
  }

  webrtc::DataChannel channel_;
  std::atomic<bool> refused_as_closed_{false};
};

}  // namespace corvat::proxy::dsp
