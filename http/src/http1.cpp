// HTTP/1.1 over Beast: one request at a time per connection, keep-alive, 100-continue,
// header and body limits. Written once over AnyStream, so Beast's parser, serializer and
// composed operations are compiled once for plain and TLS connections alike.

#include <cstring>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional/optional.hpp>
#include <boost/beast/http/write.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "any_stream.hpp"

namespace corvat::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view http1_log_target = "corvat_proxy::http";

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

// A request body that grows as its bytes arrive, each piece charged to the listener's
// budget before it is kept. (Beast's string body reserves the declared length as soon as
// the header is read: a client declaring megabytes and sending nothing would hold them.)
struct ArrivingBody {
  struct value_type {
    std::string text;
    BodyLease* lease = nullptr;
  };

  class reader {
   public:
    template <bool is_request, class Fields>
    reader(bhttp::header<is_request, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const std::size_t n = asio::buffer_size(buffers);
      if (body_.lease == nullptr || !body_.lease->grow(n)) {
        ec = budget_spent();
        return 0;
      }
      const std::size_t old = body_.text.size();
      body_.text.resize(old + n);  // grows geometrically, as appending does
      asio::buffer_copy(asio::buffer(body_.text.data() + old, n), buffers);
      ec = {};
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };

  // What the reader answers when the budget refuses the next piece.
  static beast::error_code budget_spent() {
    return beast::error_code(boost::system::errc::not_enough_memory, boost::system::generic_category());
  }
};

// The request as the router takes it (header names lower-cased, target split).
Request to_request(bhttp::request<ArrivingBody>&& message, const std::string& remote_address) {
  Request request;
  request.remote_address = remote_address;
  request.method = std::string(message.method_string());
  split_target(message.target(), request.path, request.query);
  for (const auto& field : message) request.headers.emplace_back(base::ascii_lower(field.name_string()), std::string(field.value()));
  request.body = std::move(message.body().text);
  return request;
}

// What may wait in the read buffer unparsed: a whole header block, or one chunk line or
// trailer block of a chunked body. Beast bounds only the header itself, so this bound is
// what keeps a trailer from growing without end; past it the request is refused with 431.
constexpr std::size_t max_unparsed_bytes = max_header_bytes + 1024;

// Whether the parser refused the bytes as HTTP (rather than the connection failing).
bool is_malformed(const beast::error_code& ec) {
  return ec.category() == beast::error_code(bhttp::error::bad_method).category();
}

// Whether a header block continues a field on a line that starts with a space or a tab
// (obsolete line folding): HTTP/1.1 servers must refuse it, as a client and a proxy in
// front may read the fold differently.
bool has_folded_line(std::string_view header_block) {
  return header_block.find("\r\n ") != std::string_view::npos || header_block.find("\r\n\t") != std::string_view::npos;
}

// One request from its handler's start until it has answered (or the connection ended),
// or its answer from then until it was sent: work for the listener, the answer only while
// its client reads it. Or a request from its first byte until its handler starts: given up
// at the listener's cap meanwhile, it is told so.
template <void (Watchdog::*begin)(), void (Watchdog::*end_it)()>
class InProgress {
 public:
  explicit InProgress(Watchdog& watchdog) : watchdog_(&watchdog) { (watchdog.*begin)(); }
  ~InProgress() { end(); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
  void end() {
    if (auto* watchdog = std::exchange(watchdog_, nullptr)) (watchdog->*end_it)();
  }

 private:
  Watchdog* watchdog_;
};
using RequestInProgress = InProgress<&Watchdog::begin_request, &Watchdog::end_request>;
using AnswerInProgress = InProgress<&Watchdog::begin_answer, &Watchdog::end_answer>;
using RequestArriving = InProgress<&Watchdog::begin_arriving, &Watchdog::end_arriving>;
// The positions of a step (a read, a handler) raced against its connection being given up.
struct Raced {
  enum : std::size_t { done, given_up };
};

// Reads until `buffer` holds a whole header block; its text (up to the empty line), or
// no_buffer_space when the buffer fills first. The block stays in the buffer for the parser.
// The request is `arriving` from its first byte on.
asio::awaitable<std::pair<beast::error_code, std::string_view>> read_header_block(
    AnyStream& stream, beast::flat_buffer& buffer, Watchdog& watchdog, std::optional<RequestArriving>& arriving) {
  constexpr std::string_view end_of_header = "\r\n\r\n";
  for (;;) {
    if (!arriving && buffer.size() > 0) arriving.emplace(watchdog);
    std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (auto end = held.find(end_of_header); end != std::string_view::npos) {
      co_return std::pair{beast::error_code{}, held.substr(0, end + end_of_header.size())};
    }
    if (buffer.size() >= buffer.max_size()) co_return std::pair{beast::error_code(asio::error::no_buffer_space), held};
    auto space = buffer.prepare(std::min<std::size_t>(4096, buffer.max_size() - buffer.size()));
    auto [ec, n] = co_await stream.async_read_some(space, use_tuple);
    if (ec) co_return std::pair{ec, std::string_view{}};
    buffer.commit(n);
  }
}

// Whether the request names its host as HTTP/1.1 requires: exactly one Host field.
template <class Header>
bool has_one_host(const Header& header) {
  auto [first, last] = header.equal_range(bhttp::field::host);
  return first != last && std::next(first) == last;
}

asio::awaitable<bool> write_streamed(AnyStream& stream, Watchdog& watchdog, BodyReader& reader) {
  std::string piece;
  std::uint64_t left = reader.size();
  while (left > 0) {
    co_await reader.read(piece, static_cast<std::size_t>(std::min<std::uint64_t>(left, body_piece_bytes)));
    if (piece.empty() || piece.size() > left) co_return false;  // the file shrank: break the response off
    left -= piece.size();
    watchdog.expires_after(http1_idle_limit);
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(piece), use_tuple);
    if (ec) co_return false;
    watchdog.note_sent();
  }
  co_return true;
}

// An answer held whole; true once its last byte went out.
asio::awaitable<bool> write_whole(AnyStream& stream, Response response, unsigned version, bool head_only,
                                  bool keep_alive) {
  bhttp::response<bhttp::string_body> message{static_cast<bhttp::status>(response.status), version};
  for (auto& [name, value] : response.headers) message.set(name, value);
  if (head_only) {
    // The length of the body a GET would get, and no body.
    message.content_length(response.body.size());
  } else {
    message.body() = std::move(response.body);
    message.prepare_payload();
  }
  message.keep_alive(keep_alive);
  auto [ec, n] = co_await bhttp::async_write(stream, message, use_tuple);
  co_return !ec;
}

asio::awaitable<bool> write_response(AnyStream& stream, Watchdog& watchdog, Response response, unsigned version,
                                     bool head_only, bool keep_alive) {
  watchdog.expires_after(http1_idle_limit);
  if (response.reader) {
    bhttp::response<bhttp::empty_body> message{static_cast<bhttp::status>(response.status), version};
    for (auto& [name, value] : response.headers) message.set(name, value);
    message.content_length(response.reader->size());
    message.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::empty_body> serializer{message};
    auto [ec, n] = co_await bhttp::async_write_header(stream, serializer, use_tuple);
    if (ec) co_return false;
    if (head_only) co_return true;
    co_return co_await write_streamed(stream, watchdog, *response.reader);
  }
  co_return co_await write_whole(stream, std::move(response), version, head_only, keep_alive);
}

asio::awaitable<void> close(AnyStream& stream, Watchdog& watchdog) {
  co_await stream.close(watchdog);
}

// Tells a request given up at the listener's cap so (503, and when to ask again) and ends the
// connection, as fast as a client that reads lets it: the listener lets no other newcomer in
// until it has ended.
asio::awaitable<void> answer_given_up(AnyStream& stream, Watchdog& watchdog, unsigned version, bool head_only) {
  watchdog.expires_after(Watchdog::answer_stall_limit);
  const bool written = co_await write_whole(stream, given_up_answer(), version, head_only, false);
  if (written) co_await stream.close(watchdog, AnyStream::Close::unanswered);
}

// Answers a request that cannot be served and ends the connection.
asio::awaitable<void> refuse(AnyStream& stream, Watchdog& watchdog, unsigned status, std::string text, unsigned version) {
  CORVAT_DEBUG(http1_log_target, "http: refusing request: {} {}", status, text);
  co_await write_response(stream, watchdog, Response::text(status, std::move(text)), version, false, false);
  co_await close(stream, watchdog);
}

// A body that does not fit beside those held: 503, said in the log once per flood.
asio::awaitable<void> refuse_held_body(AnyStream& stream, ConnectionContext& context, unsigned version) {
  const auto executor = co_await asio::this_coro::executor;
  note_body_refused(context.watchdog.clock(), executor, context.remote_address);
  co_await refuse(stream, context.watchdog, 503, std::string(body_refusal_text), version);
}

asio::awaitable<void> serve_connection(AnyStream& stream, std::string initial, ConnectionContext context) {
  Watchdog& watchdog = context.watchdog;
  beast::flat_buffer buffer(max_unparsed_bytes);
  if (!initial.empty()) {
    auto space = buffer.prepare(initial.size());
    std::memcpy(space.data(), initial.data(), initial.size());
    buffer.commit(initial.size());
  }
  for (;;) {
    bhttp::request_parser<ArrivingBody> parser;
    parser.header_limit(max_header_bytes);
    parser.body_limit(max_body_bytes);

    // The first request's header must come within the listener's short limit, later ones
    // within the idle limit; the body within the body limit after its header, so that a
    // client trickling bodies holds a connection no longer than one trickling headers.
    watchdog.expires_before(http1_idle_limit);
    // Given up at the listener's cap while its last answer went out: the connection ends.
    if (watchdog.giving_up()) co_return co_await close(stream, watchdog);
    // The header block is read whole first and looked at before the parser, which would
    // unfold obsolete line folding silently. Given up at the listener's cap once some of it has
    // come, the request is told so; before, there is none to tell, and the connection is closed.
    std::optional<RequestArriving> arriving;
    auto read = co_await (read_header_block(stream, buffer, watchdog, arriving) || watchdog.given_up());
    if (read.index() == Raced::given_up) co_return co_await answer_given_up(stream, watchdog, 11, false);
    auto [hec, header_block] = std::get<Raced::done>(read);
    if (hec == asio::error::eof) co_return co_await close(stream, watchdog);
    if (hec == asio::error::no_buffer_space) {
      co_return co_await refuse(stream, watchdog, 431, "request header too large", 11);
    }
    if (hec) co_return;
    if (has_folded_line(header_block)) {
      co_return co_await refuse(stream, watchdog, 400, "folded header line", 11);
    }
    auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, use_tuple);
    watchdog.expires_after(context.options.body_limit);
    if (ec == bhttp::error::end_of_stream) co_return co_await close(stream, watchdog);
    if (ec == bhttp::error::body_limit) {  // a declared length over the limit
      co_return co_await refuse(stream, watchdog, 413, "request body too large", 11);
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      co_return co_await refuse(stream, watchdog, 431, "request header too large", 11);
    }
    if (ec) {
      if (is_malformed(ec)) co_await refuse(stream, watchdog, 400, "malformed request", 11);
      co_return;
    }

    auto& header = parser.get();
    if (auto length = parser.content_length(); length && *length > max_body_bytes) {
      co_return co_await refuse(stream, watchdog, 413, "request body too large", header.version());
    }
    if (header.version() >= 11 && !has_one_host(header)) {
      co_return co_await refuse(stream, watchdog, 400, "request needs exactly one Host header", header.version());
    }
    if (header[bhttp::field::expect] == "100-continue") {
      // A fixed line: a second Beast serializer for it would cost more than it says.
      const std::string_view proceed =
          header.version() == 10 ? "HTTP/1.0 100 Continue\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(proceed), use_tuple);
      if (wec) co_return;
    }
    // The body's bytes count against what all connections together (and those of this
    // address) may hold, as they arrive, until its handler has answered. A declared length
    // that does not fit now is refused before the client sends it.
    BodyLease body_lease(context.bodies, context.remote_address);
    parser.get().body().lease = &body_lease;
    if (auto length = parser.content_length(); !parser.is_done() && length) {
      if (!body_lease.would_fit(*length)) co_return co_await refuse_held_body(stream, context, header.version());
      body_lease.declare(*length);
    }
    if (!parser.is_done()) {
      auto arrived = co_await (bhttp::async_read(stream, buffer, parser, use_tuple) || watchdog.given_up());
      if (arrived.index() == Raced::given_up) {
        co_return co_await answer_given_up(stream, watchdog, header.version(), false);
      }
      auto [bec, bn] = std::get<Raced::done>(arrived);
      if (bec == ArrivingBody::budget_spent()) co_return co_await refuse_held_body(stream, context, header.version());
      if (bec == bhttp::error::body_limit) {
        co_return co_await refuse(stream, watchdog, 413, "request body too large", header.version());
      }
      if (bec == bhttp::error::buffer_overflow) {  // a chunk line or trailer block past the bound
        co_return co_await refuse(stream, watchdog, 431, "request header too large", header.version());
      }
      if (bec) {
        if (is_malformed(bec)) {
          co_await refuse(stream, watchdog, 400, "malformed request", header.version());
        }
        co_return;
      }
    }

    auto message = parser.release();
    unsigned version = message.version();
    bool keep_alive = message.keep_alive();
    bool head_only = message.method() == bhttp::verb::head;
    const bool acts = may_act(std::string_view(message.method_string()));
    watchdog.expires_never();
    RequestInProgress in_progress(watchdog);
    arriving.reset();  // after: a request is never neither
    // An answer held whole counts against what answers not yet read may hold together.
    BodyLease answer_lease(context.answers, context.remote_address);
    Response response;
    bool refused = false;
    if (auto wait = context.rate ? context.rate->refusal(context.remote_address) : std::nullopt) {
      const auto executor = co_await asio::this_coro::executor;
      note_rate_refused(context.watchdog.clock(), executor, context.remote_address);
      response = too_many_requests(*wait);
    } else if (acts && !answer_lease.would_fit(acting_answer_room)) {
      refused = true;  // before it acts: nothing has happened yet
    } else {
      auto request = to_request(std::move(message), context.remote_address);
      request.connection = context.watchdog.weak_from_this();
      // Given up at the listener's cap while it waits (on a result others share), the request
      // is told so rather than left to a closed connection. One that may change something is
      // never cut short: its answer is delivered, and then the connection ends.
      std::optional<Response> handled;
      if (acts) {
        handled = co_await context.router->handle(std::move(request));
      } else {
        auto raced = co_await (context.router->handle(std::move(request)) || watchdog.given_up());
        if (raced.index() == Raced::done) handled = std::get<Raced::done>(std::move(raced));
      }
      if (!handled) co_return co_await answer_given_up(stream, watchdog, version, head_only);
      response = std::move(*handled);
      refused = !head_only && !response.reader && !charge_answer(answer_lease, response.body.size(), acts);
    }
    body_lease.reset();
    if (refused) {
      const auto executor = co_await asio::this_coro::executor;
      note_answer_refused(context.watchdog.clock(), executor, context.remote_address);
      response = Response::text(503, std::string(answer_refusal_text));
    }
    AnswerInProgress answering(watchdog);
    in_progress.end();
    auto written = co_await write_response(stream, watchdog, std::move(response), version, head_only, keep_alive);
    if (!written) co_return;
    answering.end();
    if (!keep_alive) co_return co_await close(stream, watchdog);
    // Between requests the idle limit holds.
    watchdog.expires_after(http1_idle_limit);
  }
}

}  // namespace

asio::awaitable<void> serve_http1(AnyStream& stream, std::string initial, ConnectionContext context) {
  return serve_connection(stream, std::move(initial), context);
}

}  // namespace corvat::http
