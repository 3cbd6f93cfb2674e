// One WebSocket connection, client or server side, over TCP or TLS. Beast's WebSocket
// templates are compiled once, in websocket.cpp, for both connection kinds; this header
// keeps them out of its users.
//
//   auto socket = http::WebSocket::client(executor, &tls_context, "hub.example");
//   auto opened = co_await (*socket)->open(endpoints, "hub.example", "/ws/proxy");
//   if (!opened) …;
//   co_await (*socket)->write(R"({"t":"pong","nonce":1})", false);
//   auto message = co_await (*socket)->read(1 << 20);   // one whole message, or the error
//
// One read, one write and one ping or close may be pending at once, all from tasks on the
// socket's executor. `drop()` and `reset()` close the TCP socket: every pending operation
// ends at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace boost::asio::ssl {
class context;
}

namespace corvat::http {

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

struct WebSocketReadError {
  bool closed = false;  // the peer's close frame, not a failure
  std::string text;
};

// What a server saw of the client's upgrade.
struct WebSocketUpgrade {
  std::string request_head;  // request line and headers, as received
  std::string server_name;   // the TLS server name asked for; empty without TLS or one
};

enum class WebSocketControl { ping, pong, close };

inline constexpr std::uint16_t websocket_close_normal = 1000;

class WebSocket {
 public:
  // A client socket; with `tls`, the connection runs TLS under that context (its
  // verification set by the caller, and it must outlive the socket), sending `server_name`
  // when given. The error text when the server name cannot be set.
  static std::expected<std::unique_ptr<WebSocket>, std::string> client(boost::asio::any_io_executor executor,
                                                                       boost::asio::ssl::context* tls,
                                                                       const std::optional<std::string>& server_name);
  // The server side of an accepted TCP connection, TLS under `tls` when given (which must
  // outlive the socket).
  static std::unique_ptr<WebSocket> server(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls);
  virtual ~WebSocket() = default;

  // Client: connects to the first endpoint that answers, runs TLS, and sends the upgrade
  // with only the headers it needs (`host` as the Host header, `target` as the path).
  virtual boost::asio::awaitable<std::expected<void, std::string>> open(
      boost::asio::ip::tcp::resolver::results_type endpoints, std::string host, std::string target) = 0;
  // Server: runs TLS, reads the upgrade request and answers it.
  virtual boost::asio::awaitable<std::expected<WebSocketUpgrade, std::string>> accept() = 0;

  // One whole message of at most `limit` bytes.
  virtual boost::asio::awaitable<std::expected<WebSocketMessage, WebSocketReadError>> read(std::size_t limit) = 0;
  // `data` must stay alive until the write completes.
  virtual boost::asio::awaitable<std::expected<void, std::string>> write(std::string_view data, bool binary) = 0;
  virtual boost::asio::awaitable<std::expected<void, std::string>> ping() = 0;
  // Called for every control frame received while a read is pending.
  virtual void on_control_frame(std::function<void(WebSocketControl)> seen) = 0;
  // The close handshake.
  virtual boost::asio::awaitable<std::expected<void, std::string>> close(std::uint16_t code) = 0;
  // Whether the upgrade completed and no close or failure has been seen since.
  virtual bool is_open() const = 0;
  // Closes the TCP socket; `reset()` makes the peer see a reset instead of an orderly end.
  virtual void drop() noexcept = 0;
  virtual void reset() noexcept = 0;
};

}  // namespace corvat::http
