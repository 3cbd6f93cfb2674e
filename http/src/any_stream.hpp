// One stream type for the transports over either connection kind. HTTP/1.1 and HTTP/2 are
// written once against `AnyStream`, so Beast's parser, serializer and composed operations
// are compiled once rather than once per stream; only the two reads and writes below are
// compiled per stream (any_stream.cpp).
#pragma once

#include <cstddef>
#include <memory>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/static_vector.hpp>
#include <boost/system/error_code.hpp>

#include "http_transport.hpp"

namespace corvat::http {

// Completion token of the transports: an awaited operation hands back its error code
// (a closed or reset connection is routine there) instead of throwing it.
inline constexpr auto use_tuple = boost::asio::as_tuple(boost::asio::use_awaitable);

class AnyStream {
 public:
  // How a TLS close ends: `answered` waits for the client's close answering ours (within the
  // TLS close limit), `unanswered` sends ours and waits for nothing. A connection given up at
  // the listener's cap closes unanswered: the listener lets no other newcomer in until it has
  // ended, and a client that never answers would hold the door meanwhile.
  enum class Close { answered, unanswered };
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  // The handler's own executor and cancellation slot travel beside it: Boost 1.81's
  // any_completion_handler executor cannot be posted to, so the stream is handed the
  // handler bound to them again.
  struct Completion {
    Handler handler;
    executor_type executor;
    boost::asio::cancellation_slot slot;
  };
  // A write-some may send fewer bytes than given; callers loop (async_write does), so the
  // pieces past this count simply go out with the next call.
  static constexpr std::size_t max_pieces = 16;
  using ConstPieces = boost::container::static_vector<boost::asio::const_buffer, max_pieces>;
  using MutablePieces = boost::container::static_vector<boost::asio::mutable_buffer, max_pieces>;

  struct Impl {
    virtual ~Impl() = default;
    virtual executor_type get_executor() = 0;
    virtual void read_some(MutablePieces buffers, Completion completion) = 0;
    virtual void write_some(ConstPieces buffers, Completion completion) = 0;
    // Ends the connection from this side: the TLS close where there is one, then the TCP
    // send side (see Close).
    virtual boost::asio::awaitable<void> close(Watchdog& watchdog, Close how) = 0;
  };

  explicit AnyStream(PlainStream& stream);
  explicit AnyStream(TlsStream& stream);

  executor_type get_executor() { return impl_->get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& b) {
          impl_->read_some(pieces<MutablePieces>(b), completion(std::move(handler)));
        },
        token, buffers);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          impl_->write_some(pieces<ConstPieces>(b), completion(std::move(handler)));
        },
        token, buffers);
  }

  boost::asio::awaitable<void> close(Watchdog& watchdog, Close how = Close::answered) {
    return impl_->close(watchdog, how);
  }

 private:
  template <class H>
  Completion completion(H handler) {
    auto executor = boost::asio::get_associated_executor(handler, get_executor());
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    return {Handler(std::move(handler)), std::move(executor), slot};
  }

  template <class Pieces, class Buffers>
  static Pieces pieces(const Buffers& buffers) {
    Pieces out;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (out.size() == out.capacity()) break;
      out.push_back(*it);
    }
    return out;
  }

  std::unique_ptr<Impl> impl_;
};

}  // namespace corvat::http
