// HTTP/1.1 over Beast: one request at a time per connection, keep-alive, 100-continue,
// header and body limits.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "corvat/base/log.hpp"
#include "http_transport.hpp"

namespace corvat::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::string_view log_target = "corvat_proxy::http";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Splits "/a/b?x=1" (or an absolute-form "http://host/a/b?x=1") into path and query.
void split_target(std::string_view target, std::string& path, std::string& query) {
  if (!target.starts_with('/') && target != "*") {
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  auto question = target.find('?');
  path = std::string(target.substr(0, question));
  query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
}

Request to_request(bhttp::request<bhttp::string_body>&& message) {
  Request request;
  request.method = std::string(message.method_string());
  split_target(message.target(), request.path, request.query);
  for (const auto& field : message) request.headers.emplace_back(lower(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body());
  return request;
}

template <class Stream>
asio::awaitable<bool> write_response(Stream& stream, Response response, unsigned version, bool head_only,
                                     bool keep_alive) {
  beast::get_lowest_layer(stream).expires_after(http1_idle_limit);
  if (head_only) {
    bhttp::response<bhttp::empty_body> message{static_cast<bhttp::status>(response.status), version};
    for (auto& [name, value] : response.headers) message.set(name, value);
    message.content_length(response.body.size());
    message.keep_alive(keep_alive);
    auto [ec, n] = co_await bhttp::async_write(stream, message, use_tuple);
    co_return !ec;
  }
  bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), version};
  for (auto& [name, value] : response.headers) message.set(name, value);
  message.body() = std::move(response.body);
  message.prepare_payload();
  message.keep_alive(keep_alive);
  auto [ec, n] = co_await bhttp::async_write(stream, message, use_tuple);
  co_return !ec;
}

template <class Stream>
asio::awaitable<void> close(Stream& stream) {
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
    co_await stream.async_shutdown(use_tuple);
  }
  beast::error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

template <class Stream>
asio::awaitable<void> serve(Stream& stream, std::string initial, std::shared_ptr<const Router> router) {
  beast::flat_buffer buffer;
  if (!initial.empty()) {
    auto space = buffer.prepare(initial.size());
    std::memcpy(space.data(), initial.data(), initial.size());
    buffer.commit(initial.size());
  }
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(max_header_bytes);
    parser.body_limit(max_body_bytes);

    beast::get_lowest_layer(stream).expires_after(http1_idle_limit);
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    if (ec == bhttp::error::end_of_stream) co_return co_await close(stream);
    if (ec == bhttp::error::body_limit) {  // a declared length over the limit
      co_await write_response(stream, Response::text(413, "request body too large"), 11, false, false);
      co_return co_await close(stream);
    }
    if (ec) {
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
    if (auto length = parser.content_length(); length && *length > max_body_bytes) {
      co_await write_response(stream, Response::text(413, "request body too large"), header.version(), false, false);
      co_return co_await close(stream);
    }
    if (header[bhttp::field::expect] == "100-continue") {
      bhttp::response<bhttp::empty_body> proceed{bhttp::status::continue_, header.version()};
      auto [wec, wn] = co_await bhttp::async_write(stream, proceed, use_tuple);
      if (wec) co_return;
    }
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

    auto message = parser.release();
    unsigned version = message.version();
    bool keep_alive = message.keep_alive();
    bool head_only = message.method() == bhttp::verb::head;
    beast::get_lowest_layer(stream).expires_never();
    Response response = co_await router->handle(to_request(std::move(message)));
    if (!co_await write_response(stream, std::move(response), version, head_only, keep_alive)) co_return;
    if (!keep_alive) co_return co_await close(stream);
  }
}

}  // namespace

asio::awaitable<void> serve_http1(PlainStream& stream, std::string initial, std::shared_ptr<const Router> router) {
  return serve(stream, std::move(initial), std::move(router));
}

asio::awaitable<void> serve_http1(TlsStream& stream, std::string initial, std::shared_ptr<const Router> router) {
  return serve(stream, std::move(initial), std::move(router));
}

}  // namespace corvat::http
