// The proxy's HTTP requests, responses and router, shared by HTTP/1.1 and HTTP/2.
//
// A handler is a coroutine that takes the whole request (method, path, query, headers,
// body) and answers one response; it runs on the connection's executor, so it may
// co_await timers, sockets or discoveries without holding up other connections. On
// HTTP/2 every stream gets its own handler coroutine, so slow requests on one connection
// run side by side.
//
//   router.route("GET", "/api/devices", [](http::Request req) -> boost::asio::awaitable<http::Response> {
//     co_return http::Response::json("[]");
//   });
//
// The transports (Beast, nghttp2, OpenSSL) stay in proxy/src; this header is cheap.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace corvat::http {

// Header names are lower case (HTTP/2 sends them so; HTTP/1.1 names are folded on receipt).
using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name`, compared without regard to ASCII case.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name);

// The largest request body the server buffers; a longer one is refused with 413
// before any handler runs.
inline constexpr std::size_t max_body_bytes = 2 * 1024 * 1024;

// Where a handler tells its connection that its request only waits on a result others share.
class SharedWaits {
 public:
  virtual void begin_shared_wait() noexcept = 0;
  virtual void end_shared_wait() noexcept = 0;

 protected:
  ~SharedWaits() = default;
};

struct Request {
  std::string method;  // "GET", "POST", …
  std::string path;    // as sent, still percent-encoded; no query
  std::string query;   // the text after '?', without it; empty when none
  Headers headers;
  std::string body;
  // The client's IP address as text ("192.168.1.20", "fd00::2"; an IPv4 client of an IPv6
  // listener in its IPv4 form); empty when not known.
  std::string remote_address;
  // The connection it came on (none for a request made by hand): see SharedWait.
  std::weak_ptr<SharedWaits> connection;

  // The first value of a header (name in lower case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// Held by a handler while its request does nothing but wait on a result others share (a
// discovery under way): the connection then does no work of its own, and at the connection cap
// it gives way to a new one like an idle one does. Hundreds of connections waiting on one
// discovery then never keep an honest client out.
//
//   http::SharedWait waiting(request);
//   auto result = co_await shared->get(target);
class SharedWait {
 public:
  explicit SharedWait(const Request& request);
  ~SharedWait();
  SharedWait(const SharedWait&) = delete;
  SharedWait& operator=(const SharedWait&) = delete;

 private:
  std::weak_ptr<SharedWaits> connection_;
};

// A body sent in pieces as the connection takes them (a file), instead of held whole.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // The whole length, known before the first piece.
  virtual std::uint64_t size() const = 0;
  // The next piece, at most `max` bytes, into `out` (replacing what it held). An empty
  // piece before `size()` bytes came means the source failed: the transport then breaks
  // the response off rather than send a short body as whole.
  virtual boost::asio::awaitable<void> read(std::string& out, std::size_t max) = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here and `body` stays empty. HEAD never reads it.
  std::shared_ptr<BodyReader> reader;

  std::uint64_t body_size() const { return reader ? reader->size() : body.size(); }

  // A one-line refusal: the text is the whole body ("text/plain; charset=utf-8").
  static Response text(unsigned status, std::string text);
  // A JSON document, status 200 ("application/json").
  static Response json(std::string document);
  // A status with an empty body and no content type.
  static Response empty(unsigned status);

  std::optional<std::string_view> header(std::string_view name) const;
  void set_header(std::string name, std::string value);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

// Cross-origin rules of the routed paths: allowed methods GET,POST, any request header, no
// credentials, no max-age. An empty origin list allows every origin.
struct CorsRules {
  std::vector<std::string> origins;
};

// Exact-path routes, one cross-origin layer over them, and a fallback for everything else.
// Built once at start-up and then shared read-only by every connection.
class Router {
 public:
  Router();

  // Adds `handler` for `method` on `path` (exact match: no prefix, no trailing-slash folding).
  void route(std::string_view method, std::string path, Handler handler);

  void set_cors(CorsRules rules);

  // Replaces the default fallback (404, empty body, with cross-origin headers). The new
  // fallback answers every method itself, OPTIONS included, without cross-origin headers.
  void set_fallback(Handler fallback);

  // Dispatches one request. HEAD on a GET route runs the GET handler; the transport drops
  // the body. Another method on a routed path gets 405.
  boost::asio::awaitable<Response> handle(Request request) const;

 private:
  Response preflight(const Request& request) const;
  void add_cors_headers(const Request& request, Response& response) const;

  std::map<std::string, std::map<std::string, Handler, std::less<>>, std::less<>> routes_;
  CorsRules cors_;
  Handler fallback_;
  bool custom_fallback_ = false;
};

// Percent-decodes a path or query component ("%2e" → "."); none when an escape is malformed.
// '+' is kept as it is.
std::optional<std::string> percent_decode(std::string_view text);

// Reads "a=1&b=2" into pairs, percent-decoding names and values ('+' reads as a space).
// A malformed escape gives none.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

}  // namespace corvat::http
