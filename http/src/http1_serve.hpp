// HTTP/1.1 over Beast: one request at a time per connection, keep-alive, 100-continue,
// header and body limits.
//
// The serving loop is a template over the stream; http1_plain.cpp and http1_tls.cpp each
// instantiate it once, so the two heavy Beast instantiations compile side by side.
#pragma once

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "corvat/base/log.hpp"
#include "http_transport.hpp"

namespace corvat::http::http1 {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

inline constexpr std::string_view log_target = "corvat_proxy::http";
// Awaited operations hand back their error code as the first tuple element instead of throwing, so
// each caller has to look at it.
inline constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The request as the router takes it (header names lower-cased, target split).
Request to_request(bhttp::request<bhttp::string_body>&& message);

// False means the write failed and the stream can carry nothing more; serve then leaves without
// calling close.
template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, Response response, unsigned version, bool head_only,
                                     bool keep_alive) {
  // Replaces the deadline set before, or the lack of one while the handler ran.
  beast::get_lowest_layer(stream).expires_after(http1_idle_limit);
  bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), version};
  for (auto& [name, value] : response.headers) message.set(name, value);
  if (head_only) {
    // The length of the body a GET would get, and no body.
    message.content_length(response.body.size());
  } else {
    message.body() = std::move(response.body);
    // Takes the length from the body, so it must follow the move above; coming after the header
    // loop, it also overrides a Content-Length the handler set.
    message.prepare_payload();
  }
  // Depends on the version: false writes "Connection: close" for 11, true writes "Connection:
  // keep-alive" for 10.
  message.keep_alive(keep_alive);
  auto [ec, n] = co_await bhttp::async_write(stream, message, use_tuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<void> close(Stream& stream) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // Bounds the wait for a peer that never answers the TLS closing message.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(use_tuple);
  }
  // The peer may be gone already, so a failed shutdown is no concern. Only the sending side is
  // shut; the socket itself stays open here.
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

template <class Stream>
asio::awaitable<void> serve(Stream& stream, std::string initial, std::shared_ptr<const Router> router) {
  // Outlives each request: a read may take in bytes of the next one, which the next round's parser
  // must find here.
  beast::flat_buffer buffer;
  if (!initial.empty()) {
    auto space = buffer.prepare(initial.size());
    std::memcpy(space.data(), initial.data(), initial.size());
    buffer.commit(initial.size());
  }
  for (;;) {
    // A Beast parser takes a single message, so each round needs a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(max_header_bytes);
    parser.body_limit(max_body_bytes);

    // One deadline spans header and body, as it is not renewed before the body is read.
    beast::get_lowest_layer(stream).expires_after(http1_idle_limit);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    if (ec == bhttp::error::end_of_stream) co_return co_await close(stream);
    if (ec == bhttp::error::body_limit) {  // a declared length over the limit
      co_await write_response(stream, Response::text(413, "request body too large"), 11, false, false);
      co_return co_await close(stream);
    }
    if (ec) {
      // Only errors from Beast's HTTP category get an answer; a timeout or reset means the
      // connection itself failed. The version is given as 11 since the request's own may not have
      // been parsed.
      if (ec == bhttp::error::header_limit || ec.category() == beast::error_code(bhttp::error::bad_method).category()) {
        bool too_long = ec == bhttp::error::header_limit;
        CORVAT_DEBUG(log_target, "http: malformed request: {}", ec.message());
        co_await write_response(stream, Response::text(too_long ? 431 : 400, too_long ? "request header too large" : "malformed request"),
                                11, false, false);
        co_await close(stream);
      }
      co_return;
    }

    auto& header = parser.get();
    // A chunked body declares no length and passes here; the parser's body limit stops it while it
    // is read.
    if (auto length = parser.content_length(); length && *length > max_body_bytes) {
      co_await write_response(stream, Response::text(413, "request body too large"), header.version(), false, false);
      co_return co_await close(stream);
    }
    if (header[bhttp::field::expect] == "100-continue") {
      // A fixed line: a second Beast serializer for it would cost more than it says.
      const std::string_view proceed =
          header.version() == 10 ? "HTTP/1.0 100 Continue\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
      // Must go out before the body is read, as the client may be holding the body back until it
      // sees this.
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(proceed), use_tuple);
      if (wec) co_return;
    }
    // A request without a body, such as a plain GET, is complete once its header is read.
    if (!parser.is_done()) {
      auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, use_tuple);
      if (bec == bhttp::error::body_limit) {
        co_await write_response(stream, Response::text(413, "request body too large"), header.version(), false,
                                false);
        co_return co_await close(stream);
      }
      if (bec) {
        if (bec.category() == beast::error_code(bhttp::error::bad_method).category()) {
          co_await write_response(stream, Response::text(400, "malformed request"), header.version(), false, false);
          co_await close(stream);
        }
        co_return;
      }
    }

    // The values below are read before the message is moved into the handler's request.
    auto message = parser.release();
    unsigned version = message.version();
    bool keep_alive = message.keep_alive();
    bool head_only = message.method() == bhttp::verb::head;
    // The handler may take as long as it needs; write_response sets the next deadline.
    beast::get_lowest_layer(stream).expires_never();
    Response response = co_await router->handle(to_request(std::move(message)));
    if (!co_await write_response(stream, std::move(response), version, head_only, keep_alive)) co_return;
    if (!keep_alive) co_return co_await close(stream);
  }
}

}  // namespace corvat::http::http1
