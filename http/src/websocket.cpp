// Beast's WebSocket operations, compiled once: the WebSocket runs over one erased stream
// type (AnyStream), whichever connection kind is under it, so its handshake, accept, read,
// write, ping and close are instantiated for that type alone. Only what cannot go through
// a byte stream is written per kind: connecting, the TLS handshake, its server name and the
// connection's end.
#include "corvat/http/websocket.hpp"

#include <openssl/ssl.h>

#include <sstream>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "any_stream.hpp"
#include "http_transport.hpp"

namespace corvat::http {

// The ends of a WebSocket's connection, written per connection kind: Beast's WebSocket ends
// a connection through these (a TLS close before the TCP one), not through reads and writes.
class WebSocketConnection {
 public:
  using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  // The handler is type-erased because teardown is virtual and so can't be a template. The
  // executor and slot are taken off it first and kept as plain fields, so the kind can bind them
  // back when it starts the real teardown.
  struct TeardownCompletion {
    TeardownHandler handler;
    AnyStream::executor_type executor;
    boost::asio::cancellation_slot slot;
  };

  virtual ~WebSocketConnection() = default;
  // Takes the completion by value and must see that its handler is called once, since Beast's
  // close waits for it.
  virtual void teardown(boost::beast::role_type role, TeardownCompletion completion) = 0;
  virtual boost::beast::tcp_stream& tcp() = 0;
};

// The stream under every WebSocket: either connection kind, read and written through
// AnyStream, ended through its WebSocketConnection.
class WebSocketTransport : public AnyStream {
 public:
  // Only a plain pointer to the connection is kept, so the connection must outlive every transport
  // made for it.
  template <class Stream>
  WebSocketTransport(Stream& stream, WebSocketConnection& connection) : AnyStream(stream), connection_(&connection) {}
  WebSocketConnection& connection() { return *connection_; }

 private:
  WebSocketConnection* connection_;
};

// Found by Beast's WebSocket (argument-dependent lookup) when it ends the connection.
template <class Handler>
void async_teardown(boost::beast::role_type role, WebSocketTransport& transport, Handler&& handler) {
  // As in AnyStream, the handler's executor and cancellation slot travel beside it.
  auto executor = boost::asio::get_associated_executor(handler, transport.get_executor());
  // Read, like the executor above, before the handler is moved into the completion below; a
  // moved-from handler might no longer have either.
  auto slot = boost::asio::get_associated_cancellation_slot(handler);
  WebSocketConnection::TeardownCompletion completion{
      WebSocketConnection::TeardownHandler(std::forward<Handler>(handler)), std::move(executor), slot};
  transport.connection().teardown(role, std::move(completion));
}

// Beast's close_socket finds this by argument-dependent lookup when it has to cut the connection
// itself, for example on a timeout. It goes straight to the TCP layer, so no TLS close is sent.
inline void beast_close_socket(WebSocketTransport& transport) { boost::beast::close_socket(transport.connection().tcp()); }

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Errors come back as the first element of a tuple instead of being thrown, which is why each
// co_await here is unpacked with a structured binding.
constexpr auto websocket_use = asio::as_tuple(asio::use_awaitable);

template <class Stream>
constexpr bool websocket_has_tls = std::is_same_v<Stream, TlsStream>;

// One connection kind (TCP, or TLS over TCP).
class WebSocketKind : public WebSocketConnection {
 public:
  // Reports success when there is no TLS, so open and accept can call it without asking which kind
  // they have.
  virtual asio::awaitable<beast::error_code> tls_handshake(asio::ssl::stream_base::handshake_type type) = 0;
  virtual SSL* tls_handle() = 0;  // none without TLS
  virtual WebSocketTransport transport() = 0;
};

template <class Stream>
class WebSocketKindOf final : public WebSocketKind {
 public:
  // Builds the stream in place from whatever its kind needs: an executor or a connected socket for
  // plain TCP, with the TLS context as a second argument for TLS.
  template <class... Layers>
  explicit WebSocketKindOf(Layers&&... layers) : stream_(std::forward<Layers>(layers)...) {}

  void teardown(beast::role_type role, TeardownCompletion completion) override {
    using beast::websocket::async_teardown;
    // Unqualified, so that lookup finds the overload for this stream's type. The outer two
    // wrappers give the erased handler its original executor and cancellation slot again.
    async_teardown(role, stream_,
                   asio::bind_cancellation_slot(completion.slot,
                                                asio::bind_executor(completion.executor, std::move(completion.handler))));
  }

  beast::tcp_stream& tcp() override { return beast::get_lowest_layer(stream_); }

  asio::awaitable<beast::error_code> tls_handshake(asio::ssl::stream_base::handshake_type type) override {
    if constexpr (websocket_has_tls<Stream>) {
      auto [error] = co_await stream_.async_handshake(type, websocket_use);
      co_return error;
    } else {
      (void)type;
      co_return beast::error_code{};
    }
  }

  SSL* tls_handle() override {
    if constexpr (websocket_has_tls<Stream>)
      return stream_.native_handle();
    else
      return nullptr;
  }

  // The transport refers to this object and its stream, so the object must stay at one address;
  // BeastWebSocket holds it through a unique_ptr.
  WebSocketTransport transport() override { return WebSocketTransport(stream_, *this); }

 private:
  Stream stream_;
};

WebSocketControl websocket_control(websocket::frame_type kind) {
  switch (kind) {
    case websocket::frame_type::ping: return WebSocketControl::ping;
    case websocket::frame_type::pong: return WebSocketControl::pong;
    case websocket::frame_type::close: return WebSocketControl::close;
  }
  // Reached only by a value outside the three enumerators, which then counts as a close.
  return WebSocketControl::close;
}

std::expected<void, std::string> websocket_outcome(const beast::error_code& error) {
  if (error) return std::unexpected(error.message());
  return {};
}

class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(std::unique_ptr<WebSocketKind> kind) : kind_(std::move(kind)), stream_(kind_->transport()) {}

  SSL* tls_handle() { return kind_->tls_handle(); }

  // Runs TCP connect, TLS handshake and WebSocket upgrade in that order and stops at the first
  // failure with its message. The arguments are taken by value, so they live in the coroutine
  // frame across every suspension.
  asio::awaitable<std::expected<void, std::string>> open(asio::ip::tcp::resolver::results_type endpoints,
                                                         std::string host, std::string target) override {
    // Tries the endpoints in turn until one connects; the second result is the endpoint that did.
    auto [connect_error, ignored] = co_await kind_->tcp().async_connect(endpoints, websocket_use);
    (void)ignored;
    if (connect_error) co_return std::unexpected(connect_error.message());
    auto tls_error = co_await kind_->tls_handshake(asio::ssl::stream_base::client);
    if (tls_error)
      co_return std::unexpected(tls_error.message());
    // Beast would add its own User-Agent; the server gets only what the upgrade needs.
    stream_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    auto [handshake_error] = co_await stream_.async_handshake(host, target, websocket_use);
    co_return websocket_outcome(handshake_error);
  }

  // Reads the HTTP request itself rather than letting Beast do so, because the caller gets the
  // request head back along with the upgraded connection.
  asio::awaitable<std::expected<WebSocketUpgrade, std::string>> accept() override {
    auto tls_error = co_await kind_->tls_handshake(asio::ssl::stream_base::server);
    if (tls_error)
      co_return std::unexpected(tls_error.message());
    beast::flat_buffer head_buffer;
    beast::http::request<beast::http::string_body> request;
    // next_layer is the transport below the WebSocket, already past its TLS handshake, so this
    // reads plain HTTP on either kind.
    auto [head_error, head_size] =
        co_await beast::http::async_read(stream_.next_layer(), head_buffer, request, websocket_use);
    (void)head_size;
    if (head_error) co_return std::unexpected(head_error.message());
    // Given a parsed request, Beast reads nothing more: it checks the upgrade and sends the
    // answer. A request that is no valid upgrade gets an HTTP error response and ends here with an
    // error.
    auto [accept_error] = co_await stream_.async_accept(request, websocket_use);
    if (accept_error) co_return std::unexpected(accept_error.message());
    WebSocketUpgrade upgrade;
    std::ostringstream head;
    // The base is the request line and header fields, without the body.
    head << request.base();
    upgrade.request_head = head.str();
    if (SSL* tls = kind_->tls_handle()) {
      const char* name = SSL_get_servername(tls, TLSEXT_NAMETYPE_host_name);
      // OpenSSL returns null when the client named no server, and that becomes an empty name.
      upgrade.server_name = name ? name : "";
    }
    co_return upgrade;
  }

  asio::awaitable<std::expected<WebSocketMessage, WebSocketReadError>> read(std::size_t limit) override {
    // Set before each read, so every message can have its own limit. A longer message fails the
    // read; Beast takes 0 as no limit.
    stream_.read_message_max(limit);
    beast::flat_buffer buffer;
    auto [error, size] = co_await stream_.async_read(buffer, websocket_use);
    (void)size;
    // The flag is true only when the peers ended the WebSocket with a close handshake; a cut
    // connection or an oversized message gives false.
    if (error) co_return std::unexpected(WebSocketReadError{error == websocket::error::closed, error.message()});
    co_return WebSocketMessage{beast::buffers_to_string(buffer.data()), !stream_.got_text()};
  }

  asio::awaitable<std::expected<void, std::string>> write(std::string_view data, bool binary) override {
    // Text or binary is a setting of the stream that outlasts the write, so it is set again for
    // each message.
    stream_.text(!binary);
    // Sends the data as one whole message. The view is not copied here, so the caller keeps its
    // bytes alive until the write completes.
    auto [error, written] = co_await stream_.async_write(asio::buffer(data), websocket_use);
    (void)written;
    co_return websocket_outcome(error);
  }

  asio::awaitable<std::expected<void, std::string>> ping() override {
    // Completes once the frame is sent, not when the pong comes; the pong shows up through
    // on_control_frame.
    auto [error] = co_await stream_.async_ping({}, websocket_use);
    co_return websocket_outcome(error);
  }

  void on_control_frame(std::function<void(WebSocketControl)> seen) override {
    // Beast calls this only while a read is in progress, so without one no control frame is
    // reported. The frame's payload is dropped, and a later call replaces the callback.
    stream_.control_callback(
        [seen = std::move(seen)](websocket::frame_type kind, beast::string_view) { seen(websocket_control(kind)); });
  }

  asio::awaitable<std::expected<void, std::string>> close(std::uint16_t code) override {
    // Sends the close frame, waits for the peer's, then ends the connection through async_teardown
    // above.
    auto [error] = co_await stream_.async_close(websocket::close_reason(code), websocket_use);
    co_return websocket_outcome(error);
  }

  bool is_open() const override { return stream_.is_open(); }

  // Closes the socket with no close frame and no TLS close. Operations still pending on it
  // complete with an error.
  void drop() noexcept override {
    beast::error_code ignored;
    kind_->tcp().socket().close(ignored);
  }

  void reset() noexcept override {
    beast::error_code ignored;
    auto& socket = kind_->tcp().socket();
    // Lingering for 0 seconds makes the close below discard unsent data and send a TCP reset
    // instead of an orderly end, so it must be set first.
    socket.set_option(asio::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
  }

 private:
  // Declared before stream_ because stream_ is built from its transport, and destroyed after it
  // because that transport points into it.
  std::unique_ptr<WebSocketKind> kind_;
  websocket::stream<WebSocketTransport> stream_;  // over kind_'s stream
};

}  // namespace

// Only builds the object; nothing is sent until open. A null context picks plain TCP, and the
// server name is then ignored.
std::expected<std::unique_ptr<WebSocket>, std::string> WebSocket::client(asio::any_io_executor executor,
                                                                         asio::ssl::context* tls,
                                                                         const std::optional<std::string>& server_name) {
  if (!tls) return std::make_unique<BeastWebSocket>(std::make_unique<WebSocketKindOf<PlainStream>>(std::move(executor)));
  auto socket = std::make_unique<BeastWebSocket>(std::make_unique<WebSocketKindOf<TlsStream>>(std::move(executor), *tls));
  // Must be set before open, since the name travels in the client's first handshake message.
  // OpenSSL returns 0 when it can't take the name, for example one over 255 bytes.
  if (server_name && !SSL_set_tlsext_host_name(socket->tls_handle(), server_name->c_str()))
    return std::unexpected(std::string("cannot set the TLS server name"));
  return socket;
}

// Takes over a socket that is already connected; the TLS handshake and the upgrade wait for
// accept.
std::unique_ptr<WebSocket> WebSocket::server(asio::ip::tcp::socket socket, asio::ssl::context* tls) {
  if (!tls) return std::make_unique<BeastWebSocket>(std::make_unique<WebSocketKindOf<PlainStream>>(std::move(socket)));
  return std::make_unique<BeastWebSocket>(
      std::make_unique<WebSocketKindOf<TlsStream>>(beast::tcp_stream(std::move(socket)), *tls));
}

}  // namespace corvat::http
