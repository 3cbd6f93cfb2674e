// The two HTTP transports behind one router: Beast for HTTP/1.1, nghttp2 for HTTP/2.
// Each serves one already-accepted connection (plain or TLS) until it ends; its time
// limits go through the connection's watchdog, which closes the socket when one passes.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "corvat/http/http.hpp"
#include "body_budget.hpp"
#include "corvat/http/listener.hpp"
#include "request_rate.hpp"
#include "watchdog.hpp"

namespace corvat::http {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// How long a connection may sit without a complete request before it is closed. A browser
// keeps HTTP/2 connections open between page actions, so that limit is longer.
inline constexpr std::chrono::seconds http1_idle_limit{60};
inline constexpr std::chrono::seconds http2_idle_limit{300};
// How long a TLS close may take before the socket is simply closed.
inline constexpr std::chrono::seconds tls_shutdown_limit{5};
inline constexpr std::size_t max_header_bytes = 16 * 1024;
inline constexpr std::uint32_t max_concurrent_streams = 100;
// Files and other streamed bodies go out in pieces of at most this size. Over HTTP/2 a
// piece is also no larger than the client's window lets out, and counts against the bound
// of answers not yet read: a client slow to read holds little of them.
inline constexpr std::size_t body_piece_bytes = 64 * 1024;

// What a request is told when its connection is given up at the listener's cap before its
// handler answered (503, with when to ask again): a page can explain it, a closed connection not.
inline constexpr std::string_view connection_busy_text = "the server is busy: too many connections at once; try again shortly";
// Connections at the cap turn over within moments of a flood's first bytes grace.
inline constexpr std::chrono::seconds connection_busy_retry_after{5};
inline Response given_up_answer() {
  auto response = Response::text(503, std::string(connection_busy_text));
  response.set_header("Retry-After", std::to_string(connection_busy_retry_after.count()));
  return response;
}

// The client connection preface of HTTP/2 ("prior knowledge" on plain TCP).
inline constexpr std::string_view http2_preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// What a transport needs besides its stream.
struct ConnectionContext {
  std::shared_ptr<const Router> router;
  Watchdog& watchdog;
  const ListenerOptions& options;
  // The client's IP address, given to every request (Request::remote_address).
  std::string remote_address;
  // What the request bodies of all of the listener's connections may hold together.
  std::shared_ptr<BodyBudget> bodies;
  // What the answers not yet read may hold together.
  std::shared_ptr<BodyBudget> answers;
  // How fast the client's address may start requests; null: not bounded (loopback).
  std::shared_ptr<RequestRate> rate;
};

class AnyStream;  // either stream kind (any_stream.hpp)

// `initial` holds bytes already read from the connection (the protocol sniff).
boost::asio::awaitable<void> serve_http1(AnyStream& stream, std::string initial, ConnectionContext context);
boost::asio::awaitable<void> serve_http2(AnyStream& stream, std::string initial, ConnectionContext context);

}  // namespace corvat::http
