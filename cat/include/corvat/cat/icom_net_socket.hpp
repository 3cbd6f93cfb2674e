// The datagram socket an Icom network stream talks through: a UDP socket for a real radio,
// or an in-process fake that lets tests run the protocol's long limits on a manual clock.
//
//   std::error_code error;
//   auto socket = bind_udp(executor, error);                 // 0.0.0.0, an ephemeral port
//   auto stream = IcomStream::over(std::move(socket), clock);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

namespace corvat::cat::icom_net {

struct DatagramEndpoint {
  boost::asio::ip::address_v4 address;
  std::uint16_t port = 0;
  friend bool operator==(const DatagramEndpoint&, const DatagramEndpoint&) = default;
};

class DatagramSocket {
 public:
  using ReceiveHandler = std::move_only_function<void(std::error_code error, std::size_t length, DatagramEndpoint from)>;

  virtual ~DatagramSocket() = default;
  virtual std::error_code local_endpoint(DatagramEndpoint& out) const = 0;
  // Fixes the peer every send goes to.
  virtual std::error_code connect(DatagramEndpoint peer) = 0;
  virtual boost::asio::awaitable<std::error_code> send(std::span<const std::uint8_t> datagram) = 0;
  // Starts one receive into `buffer`; `done` runs later on the socket's executor, never inside
  // this call. One receive at a time.
  virtual void async_receive(std::span<std::uint8_t> buffer, ReceiveHandler done) = 0;
  // Ends an outstanding receive (operation aborted).
  virtual void close() = 0;
};

// A UDP socket bound to 0.0.0.0 port 0; the error is the socket layer's.
std::unique_ptr<DatagramSocket> bind_udp(const boost::asio::any_io_executor& executor, std::error_code& error);

// Makes the sockets of a session (the CI-V, audio and control streams, in that order).
using SocketFactory =
    std::function<std::unique_ptr<DatagramSocket>(const boost::asio::any_io_executor& executor, std::error_code& error)>;

}  // namespace corvat::cat::icom_net
