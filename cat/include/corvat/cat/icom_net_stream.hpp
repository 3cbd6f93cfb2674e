// One UDP conversation with one port of an Icom network radio (control, CI-V or audio):
// the socket, the two ids, tracked sequence numbers with a store of sent packets for
// retransmission, the bookkeeping of missing incoming sequence numbers, and the
// are-you-there / are-you-ready handshake. Pings and retransmit requests from the radio
// are answered inside handle_packet; the owner runs the periodic duties.
//
//   auto stream = IcomStream::bind(executor, clock);
//   stream->connect(radio, 50001);
//   auto up = co_await stream->handshake(5s);
//   if (!up) fail(up.error().text());
//   auto next = co_await base::select(stream->datagrams(), ping_tick, stop);
//   auto event = co_await stream->handle_packet(stream->datagrams().bytes(n));
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/base/waiter.hpp"
#include "corvat/cat/icom_net_proto.hpp"
#include "corvat/cat/icom_net_socket.hpp"

namespace corvat::cat::icom_net {

// A socket-layer failure: its kind, and its own message where the protocol gives one.
struct NetError {
  std::error_code code;
  std::string message;  // empty: the code's own message

  static NetError of(std::errc kind, std::string message) { return {std::make_error_code(kind), std::move(message)}; }
  std::string text() const { return message.empty() ? code.message() : message; }
};

template <class T>
using NetResult = std::expected<T, NetError>;

enum class StreamEvent : std::uint8_t { IAmHere, IAmReady, Disconnect, Handled, Payload };

struct Received {
  std::error_code error;
  std::size_t length = 0;
};

class IcomStream {
  // The socket and its outstanding receive (stream.cpp).
  struct Shared;

 public:
  static constexpr std::size_t store_limit = 500;
  static constexpr std::size_t missing_limit = 50;
  static constexpr std::uint8_t max_requests = 4;
  static constexpr std::size_t datagram_size = 4096;

  // A stream on a fresh UDP socket.
  static NetResult<IcomStream> bind(const boost::asio::any_io_executor& executor,
                                    base::Clock& clock = base::default_clock());
  // A stream on a socket already made (bound, not connected).
  static NetResult<IcomStream> over(std::unique_ptr<DatagramSocket> socket, base::Clock& clock = base::default_clock());
  IcomStream(IcomStream&&) noexcept;
  IcomStream& operator=(IcomStream&&) noexcept;
  ~IcomStream();

  // Fixes the peer: sends go there, and only its datagrams are taken (datagrams from
  // anyone else, including those queued before the connect, are dropped).
  NetResult<void> connect(boost::asio::ip::address_v4 address, std::uint16_t port);
  boost::asio::awaitable<NetResult<void>> handshake(std::chrono::milliseconds timeout);

  boost::asio::awaitable<NetResult<void>> send_raw(std::span<const std::uint8_t> datagram);
  boost::asio::awaitable<NetResult<void>> send_tracked(Bytes packet);
  boost::asio::awaitable<NetResult<void>> send_idle_if_quiet();
  boost::asio::awaitable<NetResult<void>> send_ping();
  boost::asio::awaitable<NetResult<void>> send_disconnect();
  boost::asio::awaitable<NetResult<void>> send_are_you_there();
  boost::asio::awaitable<NetResult<void>> send_are_you_ready();
  boost::asio::awaitable<NetResult<void>> request_retransmits();
  boost::asio::awaitable<NetResult<StreamEvent>> handle_packet(std::span<const std::uint8_t> datagram);

  // The select source of received datagrams (from the peer only). A receive stays
  // outstanding across selects, so no datagram is lost to another source winning.
  // A branch shares the socket's state rather than pointing at the stream: a select that is
  // still pending when its task is dropped unsubscribes from it after the stream may be gone
  // (a stream closed under a pending select, or torn down with its runtime).
  class Branch {
   public:
    using result_type = Received;
    explicit Branch(const IcomStream& stream) : shared_(stream.shared_) {}
    std::optional<Received> try_take();
    void subscribe(const base::WaiterPtr& waiter);
    void unsubscribe(const base::Waiter* waiter);

   private:
    std::shared_ptr<Shared> shared_;
  };
  Branch datagrams() { return Branch(*this); }
  // The bytes of the datagram last taken; valid until the next receive is armed.
  std::span<const std::uint8_t> bytes(std::size_t length) const;
  // The datagram just taken (copied out) and what handle_packet made of it.
  struct Handled {
    Bytes datagram;
    NetResult<StreamEvent> event;
  };
  boost::asio::awaitable<Handled> handle_received(std::size_t length);
  // Waits for the next datagram on its own.
  boost::asio::awaitable<Received> receive();

  std::uint32_t local_id() const noexcept { return local_id_; }
  std::uint32_t remote_id() const noexcept { return remote_id_; }
  std::uint16_t local_port() const noexcept;
  base::Clock& clock() const noexcept { return *clock_; }
  // When a datagram from the peer was last handled (handle_received); creation time before.
  base::Clock::time_point last_heard() const noexcept { return last_heard_; }

  // Bookkeeping, for inspection.
  const std::map<std::uint16_t, Bytes>& sent_store() const noexcept { return sent_; }
  const std::map<std::uint16_t, std::uint8_t>& missing() const noexcept { return missing_; }
  std::optional<std::uint16_t> last_received() const noexcept { return last_; }
  // Notes an incoming tracked sequence number.
  void note_received(std::uint16_t seq);

 private:
  IcomStream(std::shared_ptr<Shared> shared, base::Clock& clock, std::uint32_t local_id);
  Bytes header_only(PacketType type, std::uint16_t seq) const;

  std::shared_ptr<Shared> shared_;
  base::Clock* clock_;
  base::Clock::time_point last_tracked_send_;
  base::Clock::time_point last_heard_;
  std::map<std::uint16_t, Bytes> sent_;
  std::uint16_t next_seq_ = 1;
  std::uint32_t local_id_ = 0;
  std::uint32_t remote_id_ = 0;
  bool i_am_here_ = false;
  bool i_am_ready_ = false;
  std::optional<std::uint16_t> last_;  // empty until the first tracked seq
  std::map<std::uint16_t, std::uint8_t> missing_;
};

}  // namespace corvat::cat::icom_net
