// A WebRTC data channel (RFC 8831) of a peer connection: messages of one label over one SCTP
// stream pair, opened by either side with DCEP (RFC 8832).
//
//   channel.on_message([](webrtc::Message m) -> boost::asio::awaitable<void> {
//     co_await handle(m);          // the next message waits until this one is handled
//   });
//   channel.on_close([] { … });
//   auto sent = co_await channel.send(webrtc::Message::text("pong:"));  // waits while the
//                                                                        // association is full
// A DataChannel is a cheap handle; copies refer to the same channel. Messages keep their order
// on an ordered channel; text, binary and empty messages of either kind keep their kind.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "corvat/webrtc/error.hpp"

namespace corvat::webrtc {

struct Message {
  bool binary = false;
  std::string data;  // UTF-8 text, or the bytes of a binary message

  static Message text(std::string data) { return {false, std::move(data)}; }
  static Message bytes(std::string data) { return {true, std::move(data)}; }
  static Message bytes(std::span<const std::uint8_t> data) {
    return {true, std::string(reinterpret_cast<const char*>(data.data()), data.size())};
  }
  bool operator==(const Message&) const = default;
};

// How a channel delivers: the opener chooses, the other side follows.
struct DataChannelInit {
  bool ordered = true;
  std::optional<std::uint16_t> max_retransmits;  // partial reliability by retransmissions …
  std::optional<std::uint32_t> max_lifetime_ms;  // … or by lifetime (not both)
  std::string protocol;
};

enum class ChannelState : std::uint8_t { connecting, open, closing, closed };
std::string_view to_string(ChannelState state);

namespace detail {
struct ChannelCore;
}

class DataChannel {
 public:
  using MessageHandler = std::function<boost::asio::awaitable<void>(Message)>;

  const std::string& label() const;
  std::uint16_t id() const;  // the SCTP stream identifier
  const DataChannelInit& options() const;
  ChannelState state() const;

  // Messages go to `handler` one at a time, each awaited before the next; while it is behind,
  // reading stops and the peer's window closes. Set it in the on_data_channel callback (or
  // before connecting, for a channel of our own): a channel without a handler is not read, and
  // its messages are dropped. The handler runs on the peer connection's strand.
  void on_message(MessageHandler handler);
  // Called once, when the channel is open (at once when it already is).
  void on_open(std::function<void()> callback);
  // Called once, when the channel has closed from either side or with its connection.
  void on_close(std::function<void()> callback);

  // Waits while the association's send buffer is full; fails once the channel is closed or
  // when the message is longer than the peer accepts.
  boost::asio::awaitable<std::expected<void, Error>> send(Message message);
  // A binary message sent now, from any thread and without waiting: false (nothing sent) while
  // the channel is still connecting or the association's send buffer is full, where send()
  // would wait. Fails like send().
  std::expected<bool, Error> try_send(std::span<const std::uint8_t> bytes);
  // Resets the stream pair (the peer sees the channel close) and reports closed.
  void close();

  explicit DataChannel(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
  const std::shared_ptr<detail::ChannelCore>& core() const { return core_; }

 private:
  std::shared_ptr<detail::ChannelCore> core_;
};

// On a thread of its own (not the runtime's, not the GLib thread): while a SendBatch lives,
// the datagrams that channels' sends from this thread put on the wire wait, and leave
// together when it ends, one system call per connection.
//
//   { webrtc::SendBatch batch; for (…) channel.try_send(frame); }  // sent here
class SendBatch {
 public:
  SendBatch();
  ~SendBatch();
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

 private:
  bool owner_ = false;
};

}  // namespace corvat::webrtc
