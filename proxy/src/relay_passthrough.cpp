// Passthrough: the browser speaks openHPSDR Protocol 1 itself and the proxy carries its
// datagrams to and from one radio on the local network, optionally cutting receive frames
// down to 16-bit I/Q without the microphone bytes (0xEE frames).
#include <cerrno>
#include <charconv>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/ostream.h>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/text.hpp"
#include "corvat/config/ids.hpp"
#include "relay.hpp"

namespace corvat::proxy::relay {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;

constexpr std::string_view log_target = "corvat_proxy::relay";
constexpr std::size_t frame_size = 1032;
constexpr std::size_t subframe_offsets[2] = {8, 520};
constexpr std::size_t subframe_data = 504;
constexpr std::size_t receive_buffer = 2048;
// Asked of the kernel, which doubles it and caps it at net.core.rmem_max: about 150 ms of one
// receiver's stream at 384 kHz (a queued datagram costs about twice its size).
constexpr int socket_receive_buffer = 512 * 1024;

// The thread of every passthrough relay. A datagram from the radio wakes it directly; on the
// shared runtime each one would wake a runtime thread, hop to the session's strand and wake
// another, which cost more than the relaying itself. One thread carries eight sessions of
// 3,050 datagrams/s in a fraction of a core.
struct RelayThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::jthread thread{[this] {
    pthread_setname_np(pthread_self(), "corvat-relay");
    io.run();
  }};
};

bool has_sync(std::span<const std::uint8_t> bytes, std::size_t at) {
  return bytes[at] == 0x7F && bytes[at + 1] == 0x7F && bytes[at + 2] == 0x7F;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, port);
  if (text.empty() || ec != std::errc() || at != end) return std::nullopt;
  return port;
}

// "a.b.c.d:port" or "[v6]:port"; no host names.
std::optional<udp::endpoint> parse_socket_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  const auto host = text.substr(0, colon);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    boost::system::error_code ec;
    const auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return udp::endpoint(v6, *port);
  }
  const auto octets = base::parse_ipv4(host);
  if (!octets) return std::nullopt;
  return udp::endpoint(asio::ip::address_v4(*octets), *port);
}

// Only radios on the local network or this host: private, loopback and link-local IPv4, and
// the IPv6 loopback.
bool is_local_radio(const udp::endpoint& radio) {
  const auto address = radio.address();
  if (address.is_v6()) return address.to_v6().is_loopback();
  return base::is_local_ipv4(address.to_v4().to_bytes());
}

}  // namespace

bool is_compactable(std::span<const std::uint8_t> d) {
  return d.size() == frame_size && d[0] == 0xEF && d[1] == 0xFE && d[2] == 0x01 && has_sync(d, 8) &&
         has_sync(d, 520);
}

std::string compact_iq_frame(std::span<const std::uint8_t> datagram, std::uint8_t nddc) {
  const std::size_t r = std::clamp<std::size_t>(nddc, 1, 8);
  const std::size_t slot = 6 * r + 2;
  const std::size_t s = subframe_data / slot;
  std::string out(11 + 8 * r * s, '\0');
  auto* w = reinterpret_cast<std::uint8_t*>(out.data());
  *w++ = 0xEE;
  for (const auto sub : subframe_offsets) w = std::copy_n(datagram.data() + sub + 3, 5, w);
  for (const auto sub : subframe_offsets) {
    const std::uint8_t* data = datagram.data() + sub + 8;
    for (std::size_t k = 0; k < s; ++k) {
      const std::uint8_t* sample = data + k * slot;
      for (std::size_t j = 0; j < r; ++j, sample += 6) {
        *w++ = sample[0];
        *w++ = sample[1];
        *w++ = sample[3];
        *w++ = sample[4];
      }
    }
  }
  return out;
}

void track_nddc(PeerSession& session, std::span<const std::uint8_t> m) {
  if (m.size() != frame_size || m[0] != 0xEF || m[1] != 0xFE || m[2] != 0x01 || m[3] != 0x02) return;
  for (const auto sub : subframe_offsets) {
    if (!has_sync(m, sub)) continue;
    const std::uint8_t c0 = m[sub + 3];
    if (c0 != 0 && c0 != 1) continue;
    // Register 0, C4 bits 3..5: the number of receivers minus one.
    const auto count = static_cast<std::uint8_t>(((m[sub + 7] >> 3) & 0x07) + 1);
    const auto old = session.nddc.exchange(count);
    if (old != count) CORVAT_INFO(log_target, "detected nddc change: {} → {}", old, count);
    return;
  }
}

asio::awaitable<void> handle_passthrough_text(Session session, std::string line) {
  if (line.starts_with("connect:")) {
    co_await passthrough_connect(std::move(session), std::move(line));
    co_return;
  }
  CORVAT_WARN(log_target, "unexpected text message: {}", line);
}

asio::awaitable<void> passthrough_connect(Session session, std::string line) {
  const std::string target(config::persist::trim(std::string_view(line).substr(std::string_view("connect:").size())));
  auto radio = parse_socket_address(target);
  if (!radio) radio = parse_socket_address(target + ":1024");
  if (!radio) {
    CORVAT_WARN(log_target, "invalid radio address '{}': {}", target, "invalid socket address syntax");
    co_return;
  }
  if (!is_local_radio(*radio)) {
    CORVAT_WARN(log_target, "rejected connect to non-local address {} (only private/loopback/link-local allowed)",
                fmt::streamed(*radio));
    co_return;
  }
  CORVAT_INFO(log_target, "connecting UDP relay to radio at {}", fmt::streamed(*radio));
  // Each relay has a strand of the relay thread: the radio's datagrams go from the socket to
  // the data channel without a hand-off between threads.
  auto socket = std::make_shared<udp::socket>(asio::make_strand(relay_executor()));
  boost::system::error_code ec;
  socket->open(udp::v4(), ec);
  if (!ec) socket->bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) {
    CORVAT_ERROR(log_target, "failed to bind UDP socket: {}", ec.message());
    co_return;
  }
  socket->connect(*radio, ec);
  if (ec) {
    CORVAT_ERROR(log_target, "failed to connect UDP socket to {}: {}", fmt::streamed(*radio), ec.message());
    co_return;
  }
  const auto local = socket->local_endpoint(ec);
  CORVAT_INFO(log_target, "UDP socket bound to {}, relaying to {}", ec ? std::string("?") : fmt::format("{}", fmt::streamed(local)),
              fmt::streamed(*radio));
  // The first socket stays the one client data goes to; a later connect only adds a relay.
  session->udp_socket.set(socket);
  const auto* media = session->media_dc.get();
  if (!media) {
    CORVAT_WARN(log_target, "passthrough connect: media channel not ready, aborting");
    co_return;
  }
  start_relay(std::move(socket), *media, std::move(session));
}

asio::awaitable<void> forward_to_radio(Session session, std::string message) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(message.data()), message.size());
  track_nddc(*session, bytes);
  const auto* socket = session->udp_socket.get();
  if (!socket) {
    CORVAT_WARN(log_target, "received binary data before connect, ignoring");
    co_return;
  }
  boost::system::error_code ec;
  (*socket)->send(asio::buffer(message), 0, ec);
  if (ec) CORVAT_WARN(log_target, "UDP send error: {}", ec.message());
}

asio::any_io_executor relay_executor() {
  // Never destroyed: sockets of sessions that outlive main's end may still name it.
  static RelayThread* thread = new RelayThread;
  return thread->io.get_executor();
}

asio::awaitable<void> cancel_relay_on_close(Session session, std::shared_ptr<udp::socket> socket) {
  // Armed before `closed` is read: a close in between is still seen.
  auto closing = session->close_notify.select_branch();
  if (!session->closed.load()) co_await base::select(std::move(closing));
  // On the socket's strand, so the cancel falls either before the relay's check of `closed`
  // or on its pending wait, never between the two.
  asio::post(socket->get_executor(), [socket] { socket->cancel(); });
}

void start_relay(std::shared_ptr<udp::socket> socket, webrtc::DataChannel media, Session session) {
  asio::co_spawn(session->executor, cancel_relay_on_close(session, socket), asio::detached);
  auto executor = socket->get_executor();
  asio::co_spawn(executor, udp_to_datachannel_loop(std::move(socket), std::move(media), std::move(session)),
                 asio::detached);
}

asio::awaitable<void> udp_to_datachannel_loop(std::shared_ptr<udp::socket> socket, webrtc::DataChannel media,
                                              Session session) {
  std::array<std::uint8_t, receive_buffer> buffer;
  // The radio sends about 3,050 datagrams/s per receiver and never waits: each wake-up takes
  // every datagram that is queued, so a late wake-up on a busy host delays a few of them
  // instead of letting the socket overflow. The larger buffer rides out longer stalls.
  boost::system::error_code ignored;
  socket->set_option(asio::socket_base::receive_buffer_size(socket_receive_buffer), ignored);
  const int fd = socket->native_handle();
  for (;;) {
    if (session->closed.load()) {
      CORVAT_INFO(log_target, "UDP→DataChannel loop cancelled (session closed)");
      break;
    }
    // The socket alone: a close cancels this wait (cancel_relay_on_close).
    const auto [ec] = co_await socket->async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
      if (!session->closed.load()) continue;
      CORVAT_INFO(log_target, "UDP→DataChannel loop cancelled (DataChannel closed)");
      break;
    }
    if (ec) {
      CORVAT_WARN(log_target, "UDP recv error: {}", ec.message());
      break;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
        CORVAT_WARN(log_target, "UDP recv error: {}", std::generic_category().message(errno));
        co_return;
      }
      const std::span datagram(buffer.data(), static_cast<std::size_t>(n));
      webrtc::Message out;
      out.binary = true;
      if (session->compact_iq.load() && is_compactable(datagram))
        out.data = compact_iq_frame(datagram, session->nddc.load());
      else
        out.data.assign(reinterpret_cast<const char*>(buffer.data()), datagram.size());
      auto sent = co_await media.send(std::move(out));
      if (!sent) {
        CORVAT_WARN(log_target, "DataChannel send error: {}", sent.error().text());
        CORVAT_INFO(log_target, "UDP→DataChannel relay loop ended");
        co_return;
      }
    }
  }
  CORVAT_INFO(log_target, "UDP→DataChannel relay loop ended");
}

}  // namespace corvat::proxy::relay
