// A bare UDP peer on a loopback address for the Icom network stream tests: it sees the
// client's datagrams exactly and answers with hand-built ones.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/cat/icom_net_proto.hpp"

namespace corvat::cat::icom_net::test {

// Replies go to the sender of the last datagram received: next stores that endpoint in client_ and
// send uses it. A test must therefore receive something before its first send, while send_to has
// no such condition. Datagrams stay queued in the socket until a test asks for them.
class Peer {
 public:
  Peer(const boost::asio::any_io_executor& executor, const std::string& address)
      : socket_(executor, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(address), 0)) {
    // Makes receive_from return at once when nothing is waiting, so next can poll without blocking
    // the thread that also runs the code under test.
    socket_.non_blocking(true);
  }

  boost::asio::ip::address_v4 address() const { return socket_.local_endpoint().address().to_v4(); }
  // The socket is bound to port 0, so the system picks a free port and the number has to be read
  // back.
  std::uint16_t port() const { return socket_.local_endpoint().port(); }

  // The next datagram within `limit`, or nothing.
  boost::asio::awaitable<std::optional<Bytes>> next(std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    for (;;) {
      Bytes buffer(4096);
      boost::system::error_code ec;
      // The receive comes before the deadline check, so a limit of 0 ms still takes a waiting
      // datagram. The draining loops in the tests depend on this.
      const auto n = socket_.receive_from(boost::asio::buffer(buffer), client_, 0, ec);
      if (!ec) {
        buffer.resize(n);
        co_return buffer;
      }
      if (std::chrono::steady_clock::now() >= until) co_return std::nullopt;
      // Hands control back to the io_context between polls; without it, coroutines on the same
      // thread could not run and send.
      timer.expires_after(std::chrono::milliseconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
  }

  // The next datagram of a given type, skipping others (pings, idles).
  boost::asio::awaitable<std::optional<Bytes>> next_of(PacketType type,
                                                       std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
    // One deadline covers the whole search, so a steady run of pings cannot stretch it.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Unlike next, this returns without looking at the socket when the limit is 0.
      if (left.count() <= 0) co_return std::nullopt;
      auto got = co_await next(left);
      if (!got) co_return got;
      if (got->size() >= 16 && PacketHeader::read(*got).type == static_cast<std::uint16_t>(type)) co_return got;
    }
  }

  void send(const Bytes& datagram) { socket_.send_to(boost::asio::buffer(datagram), client_); }
  void send_to(const Bytes& datagram, const boost::asio::ip::udp::endpoint& to) {
    socket_.send_to(boost::asio::buffer(datagram), to);
  }
  const boost::asio::ip::udp::endpoint& client() const { return client_; }

 private:
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint client_;
};

}  // namespace corvat::cat::icom_net::test

namespace corvat::cat::icom_net::test {

// A real-time pause inside a test coroutine.
inline boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Waits on the steady clock, so a pause does not advance a ManualClock.
  boost::asio::steady_timer timer(executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Plays the radio's side of a stream handshake; true once the client asked are-you-ready.
inline boost::asio::awaitable<bool> answer_handshake(Peer& peer, std::uint32_t radio_id = 0x0A0B0C0D) {
  for (;;) {
    auto got = co_await peer.next(std::chrono::milliseconds(2000));
    if (!got) co_return false;
    const auto h = PacketHeader::read(*got);
    if (h.type == static_cast<std::uint16_t>(PacketType::AreYouThere)) {
      // The client's own id goes back as the receiver id. The loop then goes on, so a repeated
      // hello gets a repeated answer.
      peer.send(proto::write_header(16, PacketType::IAmHere, 0, radio_id, h.sender));
    } else if (h.type == static_cast<std::uint16_t>(PacketType::AreYouReady)) {
      peer.send(proto::write_header(16, PacketType::AreYouReady, 1, radio_id, h.sender));
      // True says that the reply was sent; the client may not have read it yet.
      co_return true;
    }
  }
}

}  // namespace corvat::cat::icom_net::test
