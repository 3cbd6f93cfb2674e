/*
 * Hooks an answering peer connection up so that it echoes messages and records what happens on it.
 * Connection states, labels and closes go into the shared record from callbacks, while each
 * message starts a coroutine that checks numbered media and then sends the replies. One mutex
 * guards the record.
 */
#include "echo_answerer.hpp"

#include <boost/asio/awaitable.hpp>

namespace corvat::webrtc::test {
namespace {

// Parameters are taken by value because the coroutine still uses them after suspending in a send.
boost::asio::awaitable<void> echo(DataChannel channel, Message message, std::shared_ptr<std::mutex> mutex,
                                  std::shared_ptr<EchoAnswerer::Seen> seen) {
  if (channel.label() == "corvat-media" && message.binary && message.data.size() == 1024) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(message.data.data());
    const std::uint32_t number = std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    std::lock_guard lock(*mutex);
    // The last byte must repeat the number's low byte: 258 ends in 0x02. On a mismatch the
    // expected number stays put.
    if (number == seen->media_numbered && b[1023] == (number & 0xff))
      ++seen->media_numbered;
    else
      seen->media_out_of_order = true;
  }
  std::vector<Message> replies;
  if (!message.binary && message.data == "empty?")
    replies = {Message::text(""), Message::bytes(std::string())};
  else
    replies.push_back(std::move(message));
  for (auto& reply : replies) {
    auto sent = co_await channel.send(std::move(reply));
    if (!sent) {
      // Locked only after the await, so the mutex is never held across a suspension.
      std::lock_guard lock(*mutex);
      seen->send_errors.push_back(sent.error().text());
    }
  }
}

}  // namespace

void EchoAnswerer::attach(PeerConnection& pc) {
  // Capturing the shared pointers keeps the record alive even if the answerer goes first.
  pc.on_state_change([mutex = mutex, seen = seen](PeerConnectionState s) {
    std::lock_guard lock(*mutex);
    seen->states.emplace_back(to_string(s));
  });
  pc.on_data_channel([mutex = mutex, seen = seen](DataChannel channel) {
    {
      std::lock_guard lock(*mutex);
      seen->labels.push_back(channel.label());
    }
    channel.on_message([channel, mutex, seen](Message m) { return echo(channel, std::move(m), mutex, seen); });
    channel.on_close([label = channel.label(), mutex, seen] {
      std::lock_guard lock(*mutex);
      seen->closed.push_back(label);
    });
  });
}

}  // namespace corvat::webrtc::test
