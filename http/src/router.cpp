/*
 * Finds the handler for a request by exact path and then by method, and puts the cross-origin
 * headers on the answer. The file also has the header lookup and response builders this rests on,
 * and the decoding of paths and query strings. Handlers take the request by value, so
 * `Router::handle` copies the headers it needs before passing the request on. A custom fallback
 * answers for itself: its response gets no cross-origin headers here.
 */
#include <algorithm>

#include "corvat/base/text.hpp"
#include "corvat/http/http.hpp"

namespace corvat::http {
namespace {

// The request headers a cross-origin answer may depend on; a shared cache must not hand the answer
// for one origin to another.
constexpr std::string_view vary_value = "origin, access-control-request-method, access-control-request-headers";

// Gives -1 for a character that is not a hex digit, which `percent_decode` tests for.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The first match wins, whatever its letter case. The view points into `headers`, so it must not
// be used after they are changed or destroyed.
std::optional<std::string_view> header_value(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (base::ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string_view> Request::header(std::string_view name) const { return header_value(headers, name); }

// The connection is locked just for the call, so a wait does not keep it alive. If it is gone by
// the time the wait ends, there is nothing left to tell.
SharedWait::SharedWait(const Request& request) : connection_(request.connection) {
  if (auto connection = connection_.lock()) connection->begin_shared_wait();
}

SharedWait::~SharedWait() {
  if (auto connection = connection_.lock()) connection->end_shared_wait();
}

std::optional<std::string_view> Response::header(std::string_view name) const { return header_value(headers, name); }

// Overwrites the first header of that name in place, keeping the spelling it had, so setting one
// twice does not send it twice.
void Response::set_header(std::string name, std::string value) {
  for (auto& [key, current] : headers) {
    if (base::ascii_iequals(key, name)) {
      current = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

Response Response::text(unsigned status, std::string text) {
  Response response;
  response.status = status;
  response.headers.emplace_back("content-type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

Response Response::json(std::string document) {
  Response response;
  response.headers.emplace_back("content-type", "application/json");
  response.body = std::move(document);
  return response;
}

Response Response::empty(unsigned status) {
  Response response;
  response.status = status;
  return response;
}

Router::Router()
    : fallback_([](Request) -> boost::asio::awaitable<Response> { co_return Response::empty(404); }) {}

void Router::route(std::string_view method, std::string path, Handler handler) {
  // The first route of a path creates its method table; registering the same path and method again
  // replaces the handler.
  routes_[std::move(path)].insert_or_assign(std::string(method), std::move(handler));
}

void Router::set_cors(CorsRules rules) { cors_ = std::move(rules); }

void Router::set_fallback(Handler fallback) {
  fallback_ = std::move(fallback);
  custom_fallback_ = true;
}

// No configured origins means any origin may read the answer. Otherwise the asking origin is
// echoed if it is listed exactly; an absent or unlisted one gets no allow header, but `vary` is
// set all the same.
void Router::add_cors_headers(const Request& request, Response& response) const {
  if (cors_.origins.empty()) {
    response.set_header("access-control-allow-origin", "*");
  } else if (auto origin = request.header("origin");
             origin && std::ranges::find(cors_.origins, *origin) != cors_.origins.end()) {
    response.set_header("access-control-allow-origin", std::string(*origin));
  }
  response.set_header("vary", std::string(vary_value));
}

Response Router::preflight(const Request& request) const {
  Response response = Response::empty(200);
  add_cors_headers(request, response);
  response.set_header("access-control-allow-methods", "GET,POST");
  response.set_header("access-control-allow-headers", "*");
  return response;
}

boost::asio::awaitable<Response> Router::handle(Request request) const {
  auto route = routes_.find(request.path);
  if (route == routes_.end()) {
    // This comes before the OPTIONS check, so a custom fallback also receives the preflights of
    // paths without a route.
    if (custom_fallback_) co_return co_await fallback_(std::move(request));
    if (request.method == "OPTIONS") co_return preflight(request);
    Request head;  // the fallback consumes the request; keep what the headers need
    head.headers = request.headers;
    Response response = co_await fallback_(std::move(request));
    add_cors_headers(head, response);
    co_return response;
  }
  if (request.method == "OPTIONS") co_return preflight(request);

  const auto& methods = route->second;
  auto handler = methods.find(request.method);
  // A HEAD request without its own handler runs the GET one, which still sees "HEAD" as the
  // method.
  if (handler == methods.end() && request.method == "HEAD") handler = methods.find("GET");
  Request head;
  head.headers = request.headers;
  Response response;
  if (handler == methods.end()) {
    std::string allow;
    for (const auto& [method, unused] : methods) {
      if (!allow.empty()) allow += ',';
      allow += method;
    }
    response = Response::empty(405);
    response.set_header("allow", std::move(allow));
  } else {
    response = co_await handler->second(std::move(request));
  }
  add_cors_headers(head, response);
  co_return response;
}

// Leaves '+' as it is, since it means a space in queries but not in paths. One malformed escape
// rejects the whole text.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2, and 0 + 2 >= 2 refuses it, while "%41" passes
    // and gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_value(text[i + 1]);
    int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// Pairs keep their order and duplicates. "a=1&&b" gives ("a", "1") and ("b", ""): empty parts are
// skipped, and a name without '=' has an empty value.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    // Splitting at the first '=' leaves later ones in the value: "a=b=c" is "a" with "b=c".
    auto eq = part.find('=');
    std::string name(part.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    // This must precede the percent-decoding: afterwards, a plus sign sent as "%2B" would turn
    // into a space too.
    std::ranges::replace(name, '+', ' ');
    std::ranges::replace(value, '+', ' ');
    auto decoded_name = percent_decode(name);
    auto decoded_value = percent_decode(value);
    if (!decoded_name || !decoded_value) return std::nullopt;
    pairs.emplace_back(std::move(*decoded_name), std::move(*decoded_value));
  }
  return pairs;
}

}  // namespace corvat::http
