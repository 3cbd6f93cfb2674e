// Passthrough: the browser speaks openHPSDR Protocol 1 itself and the proxy carries its
// datagrams to and from one radio on the local network. This file is the client's side: the
// "connect:" line, the client's frames to the radio and the undoing of what they set, at the
// session's end or when a "connect:" moves the session to another radio; the radio's
// datagrams come back on the relay thread (relay_thread.cpp).
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fmt/ostream.h>

#include "corvat/base/last_words.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/text.hpp"
#include "corvat/config/ids.hpp"
#include "corvat/http/address.hpp"
#include "corvat/protocol/compact_iq.hpp"
#include "corvat/protocol/protocol1.hpp"
#include "corvat/protocol/stream_claim.hpp"
#include "discovery/discovery.hpp"
#include "dsp/dsp_events.hpp"
#include "relay.hpp"

namespace corvat::proxy::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view relay_passthrough_log_target = "corvat_proxy::relay";

// "a.b.c.d:port" or "[v6]:port", or an address alone ("a.b.c.d", "v6", "[v6]") for the
// radio's own port 1024; no host names.
std::optional<udp::endpoint> parse_radio_address(std::string_view text) {
  if (const auto address = http::parse_ip_address(text)) return udp::endpoint(*address, 1024);
  const auto endpoint = http::parse_socket_address(text);
  if (!endpoint) return std::nullopt;
  return udp::endpoint(endpoint->address(), endpoint->port());
}

// The radios a session may reach (the IPv4 rule the DSP connect and discovery apply too).
// The radios speak IPv4; over IPv6 only a radio on this machine (a simulator) is reached.
bool is_local_radio(const udp::endpoint& radio) {
  const auto address = radio.address();
  if (address.is_v6()) return base::reach_of(address.to_v6().to_bytes()) == base::AddressReach::this_machine;
  return discovery::is_radio_address(config::Ipv4Address{address.to_v4().to_bytes()});
}

// What undoing frames do to the radio, for the log.
std::string_view undo_summary(const PassthroughStream::Frames& frames) {
  const bool stopped = frames.back().size() == protocol::protocol1::control_packet_size;
  const bool unkeyed = frames.front().size() == protocol::protocol1::data_packet_size;
  return unkeyed && stopped ? "unkeying packet and Stop" : stopped ? "Stop" : "unkeying packet";
}

// Sends the frames that undo what the client set through the socket it set them through;
// false when a send failed (logged with `context`).
bool send_undo(const RadioLink& link, const PassthroughStream::Frames& frames, std::string_view context) {
  for (const auto& frame : frames) {
    boost::system::error_code ec;
    link.socket->send(asio::buffer(frame), 0, ec);
    if (ec) {
      CORVAT_WARN(relay_passthrough_log_target, "{}: UDP send error: {}", context, ec.message());
      return false;
    }
  }
  return true;
}

// The session's client data goes to `next` from now on instead of the radio of `left`: that
// radio is left as the session's end would leave it (unless another session owns it now), or
// it would stay keyed or streaming with nobody to stop it.
void leave_radio(PeerSession& session, const RadioLink& left, const udp::endpoint& next) {
  boost::system::error_code ec;
  const auto radio = left.socket->remote_endpoint(ec);
  if (ec || radio == next) return;
  const auto frames = session.passthrough.leave(radio);
  if (frames.empty() || !send_undo(left, frames, "passthrough connect")) return;
  CORVAT_INFO(relay_passthrough_log_target, "passthrough connect: {} sent to the radio left at {}", undo_summary(frames),
              fmt::streamed(radio));
}

}  // namespace

void track_nddc(PeerSession& session, std::span<const std::uint8_t> message) {
  const auto count = protocol::protocol1::announced_receivers(message);
  if (!count) return;
  const auto old = session.nddc.exchange(*count);
  if (old != *count) CORVAT_INFO(relay_passthrough_log_target, "detected nddc change: {} → {}", old, *count);
}

asio::awaitable<void> handle_passthrough_text(Session session, std::string line) {
  if (line.starts_with("connect:")) {
    co_await passthrough_connect(std::move(session), std::move(line));
    co_return;
  }
  session->unexpected_lines.write(session->clock, session->executor, base::log::Level::warn,
                                  relay_passthrough_log_target,
                                  [&] { return fmt::format("unexpected text message: {}", base::loggable(line)); });
}

asio::awaitable<void> passthrough_connect(Session session, std::string line) {
  const std::string target(base::trim(std::string_view(line).substr(std::string_view("connect:").size())));
  const auto radio = parse_radio_address(target);
  if (!radio) {
    CORVAT_WARN(relay_passthrough_log_target, "invalid radio address '{}': {}", base::loggable(target),
                "invalid socket address syntax");
    co_return;
  }
  if (!is_local_radio(*radio)) {
    CORVAT_WARN(relay_passthrough_log_target, "rejected connect to non-local address {} (only private/loopback/link-local allowed)",
                fmt::streamed(*radio));
    co_return;
  }
  CORVAT_INFO(relay_passthrough_log_target, "connecting UDP relay to radio at {}", fmt::streamed(*radio));
  // Read by the relay thread: the radio's datagrams go from the socket to the data channel
  // without a hand-off between threads.
  auto socket = std::make_shared<udp::socket>(relay_executor());
  boost::system::error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) {
    CORVAT_ERROR(relay_passthrough_log_target, "failed to bind UDP socket: {}", ec.message());
    co_return;
  }
  socket->connect(*radio, ec);
  if (ec) {
    CORVAT_ERROR(relay_passthrough_log_target, "failed to connect UDP socket to {}: {}", fmt::streamed(*radio), ec.message());
    co_return;
  }
  const auto local = socket->local_endpoint(ec);
  CORVAT_INFO(relay_passthrough_log_target, "UDP socket bound to {}, relaying to {}", ec ? std::string("?") : fmt::format("{}", fmt::streamed(local)),
              fmt::streamed(*radio));
  // The first socket stays the one client data goes to while a relay reads it: the radio
  // streams to whoever sent its Start. A socket that no relay reads any more is replaced, and
  // the radio it led to, when it is another, left as the session's end would leave it. Both
  // channels' handlers run on the peer connection's strand, so no client frame comes between
  // the swap and the leaving.
  auto link = std::make_shared<RadioLink>(std::move(socket));
  auto current = session->radio_link.load();
  while (!current || !current->relayed.load()) {
    if (!session->radio_link.compare_exchange_weak(current, link)) continue;
    if (current) leave_radio(*session, *current, *radio);
    break;
  }
  const auto* media = session->media_dc.get();
  if (!media) {
    CORVAT_WARN(relay_passthrough_log_target, "passthrough connect: media channel not ready, aborting");
    co_return;
  }
  start_relay(std::move(link), *media, std::move(session));
}

namespace {

// tell_when_taken's select sources, in order.
struct TakenOrClosed {
  enum : std::size_t { radio_taken, session_closed };
};

// Tells the client once another session has started its radio; ends quietly with the session.
asio::awaitable<void> tell_when_taken(Session session, base::StopFlag taken) {
  // Armed before `closed` is read: a close in between is still seen.
  auto closing = session->close_notify.select_branch();
  if (session->closed.load()) co_return;
  auto woke = co_await base::select(taken.select_branch(), std::move(closing));
  if (woke.index() != TakenOrClosed::radio_taken || session->closed.load()) co_return;
  CORVAT_WARN(relay_passthrough_log_target, "passthrough: {}", protocol::stream_taken_text);
  const auto* media = session->media_dc.get();
  if (!media) co_return;
  webrtc::DataChannel channel = *media;
  std::vector<std::uint8_t> frame;
  dsp::build_error_frame(protocol::stream_taken_text, frame);
  auto message = webrtc::Message::bytes(frame);
  auto sent = co_await channel.send(std::move(message));
  if (!sent) CORVAT_DEBUG(relay_passthrough_log_target, "radio-taken event not sent: {}", sent.error().text());
}

}  // namespace

void end_passthrough(PeerSession& session) {
  const auto frames = session.passthrough.closing_frames();
  const auto link = session.radio_link.load();
  if (frames.empty() || !link || !send_undo(*link, frames, "passthrough end")) return;
  CORVAT_INFO(relay_passthrough_log_target, "passthrough end: {} sent to the radio", undo_summary(frames));
}

asio::awaitable<void> forward_to_radio(Session session, std::string message) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  track_nddc(*session, bytes);
  const auto link = session->radio_link.load();
  if (!link) {
    CORVAT_WARN(relay_passthrough_log_target, "received binary data before connect, ignoring");
    co_return;
  }
  boost::system::error_code ec;
  const auto radio = link->socket->remote_endpoint(ec);
  if (ec) co_return;  // not connected: nothing can reach the radio through it
  auto seen = session->passthrough.on_client_frame(bytes, radio, link->socket->native_handle());
  if (seen.claimed) {
    // Owns itself: it ends with the session, or once it has told the client.
    asio::co_spawn(session->executor, tell_when_taken(session, std::move(*seen.claimed)), asio::detached);
  }
  if (!seen.send) {
    // Dropped after the session's end too (a late packet must not key the radio again).
    if (!session->closed.load() && link->taken_drops.fetch_add(1) == 0)
      CORVAT_INFO(relay_passthrough_log_target, "passthrough: {}; the client's packets no longer go to it",
                  protocol::stream_taken_text);
    co_return;
  }
  // The process is dying and has said its last words to the radio: nothing goes after them.
  if (base::last_words_begun()) co_return;
  link->socket->send(asio::buffer(message), 0, ec);
  if (!ec) {
    session->passthrough.sent(link->socket->native_handle());
    co_return;
  }
  // A radio that restarts refuses the client's frames until it listens again (about 1,000 a
  // second while the client streams): one line a second says so.
  if (ec.category() == boost::system::system_category() && is_transient_udp_error(ec.value()))
    link->send_errors.note("UDP send error", ec.message(), session->clock.now());
  else
    CORVAT_WARN(relay_passthrough_log_target, "UDP send error: {}", ec.message());
}

}  // namespace corvat::proxy::relay
