// The per-stream half of AnyStream: the only place Beast's stream types meet a read or write.
#include "any_stream.hpp"

#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/ssl.h>

namespace corvat::http {
namespace {

// Runs the type-erased operations on one concrete stream. It holds only a reference, so the stream
// must outlive this object and every operation pending on it.
template <class Stream>
class StreamImpl final : public AnyStream::Impl {
 public:
  explicit StreamImpl(Stream& stream) : stream_(stream) {}

  AnyStream::executor_type get_executor() override { return stream_.get_executor(); }

  void read_some(AnyStream::MutablePieces buffers, AnyStream::Completion completion) override {
    stream_.async_read_some(buffers, rebind(std::move(completion)));
  }

  void write_some(AnyStream::ConstPieces buffers, AnyStream::Completion completion) override {
    stream_.async_write_some(buffers, rebind(std::move(completion)));
  }

  boost::asio::awaitable<void> close(Watchdog& watchdog, AnyStream::Close how) override {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      // The shutdown below waits for the client's own close, so this wait gets a deadline first; a
      // silent client could otherwise hold it open.
      if (how == AnyStream::Close::answered) {
        watchdog.expires_after(tls_shutdown_limit);
      } else {
        // As if the client's close had come: ours goes out and the close is complete.
        SSL_set_shutdown(stream_.native_handle(), SSL_get_shutdown(stream_.native_handle()) | SSL_RECEIVED_SHUTDOWN);
      }
      // The error comes back as a value and is dropped, so a failed TLS close still reaches the
      // TCP shutdown below.
      co_await stream_.async_shutdown(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    boost::beast::error_code ignored;
    // Only the sending side ends here; the socket stays open for its owner to close. An error just
    // means the connection is already gone.
    boost::beast::get_lowest_layer(stream_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
  }

 private:
  // Asio finds a handler's executor and cancellation slot through its associations. Binding both
  // again makes the completion run on the caller's executor and lets a cancellation reach the
  // pending read or write.
  static auto rebind(AnyStream::Completion completion) {
    return boost::asio::bind_cancellation_slot(
        completion.slot, boost::asio::bind_executor(completion.executor, std::move(completion.handler)));
  }

  Stream& stream_;
};

}  // namespace

AnyStream::AnyStream(PlainStream& stream) : impl_(std::make_unique<StreamImpl<PlainStream>>(stream)) {}
AnyStream::AnyStream(TlsStream& stream) : impl_(std::make_unique<StreamImpl<TlsStream>>(stream)) {}

}  // namespace corvat::http
