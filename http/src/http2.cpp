// HTTP/2 over nghttp2. The session object is fed from a read loop and drained by a write
// loop, both on the connection's strand; each request stream runs its handler as its own
// coroutine there, so one slow request does not hold up the others.
//
// A handler (or a streamed body's read) may resume after its connection has ended, however
// the connection's task ended: the client closed it, a time limit or the listener closed it,
// or a cancellation caught a loop between two waits and ended it with an exception. The
// connection refers into its task (the stream, the watchdog), so the task alone owns it and
// those tasks hold it weakly: one that finds it gone has nobody left to answer.
#include <array>
#include <charconv>
#include <atomic>
#include <cstring>
#include <map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "corvat/base/log.hpp"
#include "corvat/base/log_repeats.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/base/text.hpp"
#include "any_stream.hpp"
#include "body_budget.hpp"

namespace corvat::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view http2_log_target = "corvat_proxy::http";
constexpr std::size_t write_batch_bytes = 64 * 1024;
// Many streams could each buffer a body up to the limit; this bounds what one connection
// holds (the listener bounds all connections together).
constexpr std::size_t max_buffered_body_bytes = max_body_bytes;
// Handlers of one connection still at work, those of reset streams included (one inside
// blocking work ends only when that work does); a new stream beyond this is refused, so
// one connection cannot queue unbounded work.
constexpr std::size_t max_running_handlers = 2 * max_concurrent_streams;
// Streams a client may reset: a burst, refilled at a steady rate. A browser cancels a few
// when the page changes; a client resetting thousands (rapid reset) gets GOAWAY.
constexpr double reset_burst = 200;
constexpr double resets_per_second = 50;

std::string_view view(const std::uint8_t* data, std::size_t length) {
  return {reinterpret_cast<const char*>(data), length};
}

nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(AnyStream& stream, const asio::any_io_executor& executor, ConnectionContext context)
      : stream_(stream),
        executor_(executor),
        router_(std::move(context.router)),
        remote_address_(std::move(context.remote_address)),
        bodies_(context.bodies),
        answers_(context.answers),
        rate_(context.rate),
        body_limit_(context.options.body_limit),
        watchdog_(context.watchdog),
        wake_(executor),
        reset_refilled_at_(watchdog_.clock().now()) {}

  // On every way out of the connection's task: the handlers and body reads still at work end
  // at their next wait, and the request bodies held go back to the listener's budget.
  ~Connection() {
    for (auto& [id, data] : streams_) {
      data->handler.abort();
      data->body_read.abort();
      end_arriving(*data);
    }
    streams_.clear();
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string initial) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &on_frame_send);
    int rv = nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) co_return;

    std::array<nghttp2_settings_entry, 1> settings{{{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, max_concurrent_streams}}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
    if (!initial.empty() && !feed(initial)) co_return;

    co_await (read_loop() || write_loop() || end_stalled_uploads() || answer_when_given_up());
  }

 private:
  struct StreamData {
    Request request;
    std::size_t header_bytes = 0;
    bool dispatched = false;
    bool head_only = false;
    // Handed to its handler though it may change something: its answer is always delivered.
    bool acts = false;
    base::JoinHandle<void> handler;
    // The answer's body: `out` from `sent` on, then what `reader` has still to give.
    std::string out;
    std::size_t sent = 0;
    std::shared_ptr<BodyReader> reader;
    std::uint64_t unread = 0;
    // The request body's bytes in the listener's budget, until the handler has answered.
    BodyLease body_lease;
    // The answer's bytes held in `out`, until the client has read them (a whole answer's,
    // or a streamed body's current piece).
    BodyLease answer_lease;
    // When the request last made progress (its header, a piece of its body).
    base::Clock::time_point progress_at;
    base::JoinHandle<void> body_read;
    bool reading = false;
    // From its header until its handler starts (or it is refused, or the stream ends).
    bool arriving = false;
    // From its handler's start until it has answered.
    bool in_progress = false;
    // From its answer until the answer's last byte went out (or the stream closed).
    bool answering = false;
    // Its one answer has been given (see `respond`).
    bool answered = false;
    // Answered because its body stalled: once the answer is out, the stream is reset (no
    // error), so that a client that never ends the body holds no stream either. (Refusals
    // of a body still coming leave the stream to the client: curl before 8.0 takes such a
    // reset for a failure and loses the answer.)
    bool cut_short = false;
  };

  // Takes `n` more bytes of a stream's unfinished request body into this connection's
  // count and the listener's budget; false (nothing taken) when the listener holds all it
  // may.
  bool hold(StreamData& data, std::size_t n) {
    if (!data.body_lease.grow(n)) return false;
    buffered_body_bytes_ += n;
    return true;
  }
  // The body left this connection's count (its handler started, or the stream ended); the
  // budget keeps it while the lease lives.
  void let_go(std::size_t n) { buffered_body_bytes_ -= n; }

  // Lets a request's body go, its memory with it (the bytes go back to the budget).
  void drop_request(StreamData& data) {
    data.request = Request{};
    release_body(data.request.body);
    data.body_lease.reset();
  }

  // Answers a request whose body is still coming at once and discards the rest of it;
  // nghttp2 keeps the flow-control window open.
  void refuse_unfinished(std::int32_t id, StreamData& data, Response response) {
    data.dispatched = true;
    end_arriving(data);
    let_go(data.request.body.size());
    drop_request(data);
    respond(id, std::move(response));
  }

  // A request whose body has made no progress for the body limit is answered 408 and its
  // bytes let go: only its own progress keeps an upload, not PINGs or other streams.
  asio::awaitable<void> end_stalled_uploads() {
    auto& clock = watchdog_.clock();
    for (;;) {
      const auto now = clock.now();
      auto next = now + body_limit_;
      for (auto& [id, data] : streams_) {
        if (data->dispatched) continue;
        if (const auto due = data->progress_at + body_limit_; due > now) {
          next = std::min(next, due);
        } else {
          CORVAT_DEBUG(http2_log_target, "http2: stream {}: request body stalled", id);
          data->cut_short = true;
          refuse_unfinished(id, *data, Response::text(408, "request body timed out"));
        }
      }
      co_await clock.sleep_until(next);
    }
  }

  // Given up at the listener's cap while its requests wait (on a result others share): every
  // request read is answered 503 and told when to ask again, no new one is taken (GOAWAY), and
  // the connection ends once the answers are out.
  asio::awaitable<void> answer_when_given_up() {
    co_await watchdog_.given_up();
    CORVAT_DEBUG(http2_log_target, "http2: connection given up at the cap; answering its {} streams", streams_.size());
    std::vector<std::int32_t> ids;
    for (auto& [id, data] : streams_) ids.push_back(id);
    for (auto id : ids) {
      StreamData* data = find(id);
      // One that may change something is never cut short: its answer is delivered.
      if (data == nullptr || data->answering || data->acts) continue;
      if (!data->dispatched) {
        data->cut_short = true;  // reset once answered: its body is not waited for
        refuse_unfinished(id, *data, given_up_answer());
      } else if (data->in_progress) {
        data->handler.abort();
        respond(id, given_up_answer());
      }
    }
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    watchdog_.expires_after(tls_shutdown_limit);
    wake_.cancel();
    // The write side ends the connection once the answers are out.
    asio::steady_timer forever(executor_, asio::steady_timer::time_point::max());
    co_await forever.async_wait(use_tuple);
  }

  void begin_arriving(StreamData& data) {
    if (!std::exchange(data.arriving, true)) watchdog_.begin_arriving();
  }
  void end_arriving(StreamData& data) {
    if (std::exchange(data.arriving, false)) watchdog_.end_arriving();
  }

  void begin_request(StreamData& data) {
    data.in_progress = true;
    watchdog_.begin_request();
  }
  void end_request(StreamData& data) {
    if (std::exchange(data.in_progress, false)) watchdog_.end_request();
  }
  // An answer with a body is being sent until its last byte is out: work while its client
  // reads, stalled while the client gives it no window.
  void begin_answer(StreamData& data) {
    data.answering = true;
    watchdog_.begin_answer();
  }
  void end_answer(StreamData& data) {
    if (std::exchange(data.answering, false)) watchdog_.end_answer();
  }

  bool feed(std::string_view bytes) {
    auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (rv < 0) {
      CORVAT_DEBUG(http2_log_target, "http2: dropping connection: {}", nghttp2_strerror(static_cast<int>(rv)));
      return false;
    }
    wake_.cancel();
    return true;
  }

  // A request or an answer's bytes: PINGs, SETTINGS and window updates alone keep no
  // connection. Until the first request the listener's short first-request limit holds.
  void note_activity() {
    if (requests_ > 0) watchdog_.expires_after(http2_idle_limit);
  }

  asio::awaitable<void> read_loop() {
    std::array<char, 16 * 1024> buffer;
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) co_return;
      if (!feed(std::string_view(buffer.data(), n))) co_return;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
    }
  }

  asio::awaitable<void> write_loop() {
    std::string out;
    for (;;) {
      for (;;) {
        out.clear();
        while (out.size() < write_batch_bytes) {
          const std::uint8_t* data = nullptr;
          auto n = nghttp2_session_mem_send(session_, &data);
          if (n < 0) co_return;
          if (n == 0) break;
          out.append(view(data, static_cast<std::size_t>(n)));
        }
        if (out.empty()) break;
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), use_tuple);
        if (ec) co_return;
      }
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
      // Woken by new input or a finished handler; everything runs on the strand, so a
      // wake-up cannot slip in between the check above and this wait.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(use_tuple);
      // A wake-up and the end of the read side both cancel the wait; only the latter ends
      // this loop (else a closed connection would be held to its idle limit).
      auto cancellation = co_await asio::this_coro::cancellation_state;
      if (cancellation.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

  StreamData* find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  // The stream, while it has had no answer yet.
  StreamData* unanswered(std::int32_t id) {
    StreamData* data = find(id);
    return data != nullptr && !data->answered ? data : nullptr;
  }

  void dispatch(std::int32_t id, StreamData& data) {
    data.dispatched = true;
    end_arriving(data);
    ++requests_;
    note_activity();
    begin_request(data);
    let_go(data.request.body.size());
    data.head_only = data.request.method == "HEAD";
    if (running_handlers_ >= max_running_handlers) {
      CORVAT_DEBUG(http2_log_target, "http2: refusing stream {}: {} handlers at work", id, running_handlers_);
      drop_request(data);
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    if (auto wait = rate_ ? rate_->refusal(remote_address_) : std::nullopt) {
      note_rate_refused(watchdog_.clock(), executor_, remote_address_);
      drop_request(data);
      respond(id, too_many_requests(*wait));
      return;
    }
    if (may_act(data.request.method)) {
      if (!data.answer_lease.would_fit(acting_answer_room)) {  // refused before it acts
        drop_request(data);
        respond(id, Response::text(503, std::string(answer_refusal_text)));
        return;
      }
      data.acts = true;
    }
    ++running_handlers_;
    // Owned by its stream: a reset (or the connection's end) cancels it.
    data.handler = base::spawn(executor_, run_handler(weak_from_this(), router_, id, std::move(data.request),
                                                      std::move(data.body_lease)));
  }

  // Counts a handler among its connection's until it ends, if the connection is still there.
  struct RunningHandler {
    std::weak_ptr<Connection> connection;
    ~RunningHandler() {
      if (auto self = connection.lock()) --self->running_handlers_;
    }
  };

  // A handler inside blocking work resumes after its connection may have ended: it looks
  // for the connection only once it has its answer. The body's lease ends with the handler.
  static asio::awaitable<void> run_handler(std::weak_ptr<Connection> connection, std::shared_ptr<const Router> router,
                                           std::int32_t id, Request request, [[maybe_unused]] BodyLease body_lease) {
    RunningHandler running{connection};
    Response response;
    try {
      response = co_await router->handle(std::move(request));
    } catch (const std::exception& e) {
      auto self = connection.lock();
      // Cancelled with its stream or connection, or given up (and answered) at the listener's cap.
      if (self == nullptr || self->unanswered(id) == nullptr) co_return;
      CORVAT_ERROR(http2_log_target, "http: handler failed: {}", e.what());
      response = Response::text(500, "internal error");
    }
    if (auto self = connection.lock()) self->respond(id, std::move(response));
  }

  // Reads the next piece of a streamed body; the stream's data is deferred meanwhile. The
  // piece is charged to the answers held, as a whole answer is: when the client's address
  // (or everyone) holds all it may, the piece is smaller, or comes out of the reserve for
  // small answers (a piece is one), or waits until some is read.
  // As a handler, it holds its connection only between its waits.
  static asio::awaitable<void> read_piece(std::weak_ptr<Connection> connection, std::shared_ptr<BodyBudget> answers,
                                          std::int32_t id, std::shared_ptr<BodyReader> reader, std::size_t max) {
    std::size_t n = 0;
    for (;;) {
      auto freed = answers->freed().select_branch();  // armed before looking
      {
        auto self = connection.lock();
        StreamData* data = self != nullptr ? self->find(id) : nullptr;
        if (data == nullptr) co_return;
        const std::size_t room = answers->room(self->remote_address_);
        n = room > 0 ? std::min(max, room) : max;
        if (data->answer_lease.grow(n)) break;
      }
      co_await base::wait_branch(std::move(freed));
    }
    std::string piece;
    co_await reader->read(piece, n);
    auto self = connection.lock();
    StreamData* data = self != nullptr ? self->find(id) : nullptr;
    if (data == nullptr) co_return;
    data->reading = false;
    if (piece.empty() || piece.size() > data->unread) {
      CORVAT_DEBUG(http2_log_target, "http2: body of stream {} ended early", id);
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    } else {
      data->unread -= piece.size();
      data->out = std::move(piece);
      data->sent = 0;
      nghttp2_session_resume_data(self->session_, id);
    }
    self->wake_.cancel();
  }

  // A stream has one answer: a handler that finishes, or fails at its cancellation, as its
  // request is given up at the listener's cap finds the stream answered already (once the
  // answer's header has gone, another would only overwrite its body).
  void respond(std::int32_t id, Response response) {
    StreamData* data = unanswered(id);
    if (data == nullptr) return;  // the client reset the stream meanwhile, or it was given up
    data->answered = true;
    end_request(*data);
    // An answer held whole counts against what answers not yet read may hold together.
    if (!data->head_only && !response.reader && !charge_answer(data->answer_lease, response.body.size(), data->acts)) {
      note_answer_refused(watchdog_.clock(), executor_, remote_address_);
      response = Response::text(503, std::string(answer_refusal_text));
    }

    std::string status = std::to_string(response.status);
    std::string length = std::to_string(response.body_size());
    static const std::string status_name = ":status";
    static const std::string length_name = "content-length";
    std::vector<std::pair<std::string, std::string>> lowered;
    lowered.reserve(response.headers.size());
    for (auto& [name, value] : response.headers) {
      std::string lower_name = base::ascii_lower(name);
      if (lower_name == "content-length" || lower_name == "connection" || lower_name == "transfer-encoding") continue;
      lowered.emplace_back(std::move(lower_name), std::move(value));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(lowered.size() + 2);
    nva.push_back(make_nv(status_name, status));
    for (auto& [name, value] : lowered) nva.push_back(make_nv(name, value));
    nva.push_back(make_nv(length_name, length));

    int rv;
    if (data->head_only || response.body_size() == 0) {
      rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
    } else {
      data->out = std::move(response.body);
      data->sent = 0;
      data->reader = std::move(response.reader);
      data->unread = data->reader ? data->reader->size() : 0;
      nghttp2_data_provider provider{};
      provider.source.ptr = data;
      provider.read_callback = &read_body;
      rv = nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
      if (rv == 0) begin_answer(*data);
    }
    if (rv != 0) CORVAT_DEBUG(http2_log_target, "http2: cannot answer stream {}: {}", id, nghttp2_strerror(rv));
    wake_.cancel();
  }

  static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* data = static_cast<StreamData*>(source->ptr);
    if (data->sent == data->out.size() && data->unread > 0) {
      // Nothing at hand: fetch the next piece, no larger than the client's window lets out
      // now (nghttp2 asks only while it is open). A client that opens a byte at a time
      // holds a byte per stream, not a piece.
      auto* self = static_cast<Connection*>(user);
      if (!data->reading) {
        data->reading = true;
        const auto window = static_cast<std::uint64_t>(std::max(
            0, std::min(nghttp2_session_get_stream_remote_window_size(session, id),
                        nghttp2_session_get_remote_window_size(session))));
        const auto piece = std::min<std::uint64_t>({data->unread, body_piece_bytes, std::max<std::uint64_t>(window, 1)});
        data->body_read = base::spawn(self->executor_, read_piece(self->weak_from_this(), self->answers_, id,
                                                                  data->reader, static_cast<std::size_t>(piece)));
      }
      return NGHTTP2_ERR_DEFERRED;
    }
    std::size_t n = std::min(length, data->out.size() - data->sent);
    std::memcpy(buf, data->out.data() + data->sent, n);
    data->sent += n;
    if (data->sent == data->out.size()) {
      // Copied into the frame: its memory goes now, not when the client opens the window
      // for the next piece (or ends the stream), which a client that stops reading never does.
      release_body(data->out);
      data->sent = 0;
      data->answer_lease.reset();
      if (data->unread == 0) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        static_cast<Connection*>(user)->end_answer(*data);
      }
    }
    return static_cast<ssize_t>(n);
  }

  // A client that keeps resetting streams spends the budget; past it the connection ends.
  void note_reset() {
    auto now = watchdog_.clock().now();
    std::chrono::duration<double> since = now - reset_refilled_at_;
    reset_refilled_at_ = now;
    reset_budget_ = std::min(reset_burst, reset_budget_ + since.count() * resets_per_second) - 1;
    if (reset_budget_ < 0 && !calmed_) {
      calmed_ = true;
      // Said once per flood, not once per connection: a client makes as many as it likes.
      static base::log::Repeats repeats;
      repeats.write(watchdog_.clock(), executor_, base::log::Level::warn, http2_log_target, remote_address_, [&] {
        return fmt::format("http2: closing a connection from {} that keeps resetting its streams", remote_address_);
      });
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    }
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto& data = self->streams_[frame->hd.stream_id] = std::make_unique<StreamData>();
      data->request.remote_address = self->remote_address_;
      data->request.connection = self->watchdog_.weak_from_this();
      data->body_lease = BodyLease(self->bodies_, self->remote_address_);
      data->answer_lease = BodyLease(self->answers_, self->remote_address_);
      data->progress_at = self->watchdog_.clock().now();
      self->begin_arriving(*data);
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    StreamData* data = self->find(frame->hd.stream_id);
    if (data == nullptr || data->dispatched) return 0;
    data->header_bytes += namelen + valuelen + 32;
    if (data->header_bytes > max_header_bytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view key = view(name, namelen);
    std::string_view text = view(value, valuelen);
    if (key == ":method") {
      data->request.method = text;
    } else if (key == ":path") {
      auto question = text.find('?');
      data->request.path = text.substr(0, question);
      data->request.query = question == std::string_view::npos ? std::string_view{} : text.substr(question + 1);
    } else if (key == ":authority") {
      data->request.headers.emplace_back("host", text);
    } else if (!key.starts_with(':')) {
      if (key == "content-length") {
        std::size_t length = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
        if (ec == std::errc() && end == text.data() + text.size()) data->body_lease.declare(length);
      }
      data->request.headers.emplace_back(key, text);
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* bytes,
                           std::size_t length, void* user) {
    auto* self = static_cast<Connection*>(user);
    StreamData* data = self->find(id);
    if (data == nullptr || data->dispatched) return 0;
    const bool too_large = data->request.body.size() + length > max_body_bytes ||
                           self->buffered_body_bytes_ + length > max_buffered_body_bytes;
    if (too_large) {
      self->refuse_unfinished(id, *data, Response::text(413, "request body too large"));
    } else if (!self->hold(*data, length)) {
      note_body_refused(self->watchdog_.clock(), self->executor_, self->remote_address_);
      self->refuse_unfinished(id, *data, Response::text(503, std::string(body_refusal_text)));
    } else {
      data->request.body.append(view(bytes, length));
      data->progress_at = self->watchdog_.clock().now();
      self->begin_arriving(*data);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_RST_STREAM) self->note_reset();
    if (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) self->note_activity();
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      StreamData* data = self->find(frame->hd.stream_id);
      if (data != nullptr && !data->dispatched) self->dispatch(frame->hd.stream_id, *data);
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) {
      self->note_activity();
      self->watchdog_.note_sent();
    }
    const std::int32_t id = frame->hd.stream_id;
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0 ||
        (frame->hd.type != NGHTTP2_DATA && frame->hd.type != NGHTTP2_HEADERS)) {
      return 0;
    }
    StreamData* data = self->find(id);
    if (data != nullptr && data->cut_short && nghttp2_session_get_stream_remote_close(session, id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (StreamData* data = self->find(id); data != nullptr) {
      if (!data->dispatched) self->let_go(data->request.body.size());
      // A reset (or finished) stream's handler and body read have nothing left to answer.
      data->handler.abort();
      data->body_read.abort();
      self->end_arriving(*data);
      self->end_request(*data);
      self->end_answer(*data);
    }
    self->streams_.erase(id);
    return 0;
  }

  AnyStream& stream_;
  asio::any_io_executor executor_;  // the connection's strand
  std::shared_ptr<const Router> router_;
  std::string remote_address_;
  // Shared with the listener (and with the body reads, which may outlive the connection).
  std::shared_ptr<BodyBudget> bodies_;
  std::shared_ptr<BodyBudget> answers_;
  // How fast this client's address may start requests; null: not bounded.
  std::shared_ptr<RequestRate> rate_;
  const base::Clock::duration body_limit_;
  Watchdog& watchdog_;
  asio::steady_timer wake_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<StreamData>> streams_;
  // Request bodies held for streams whose handler has not started yet.
  std::size_t buffered_body_bytes_ = 0;
  std::size_t requests_ = 0;
  std::size_t running_handlers_ = 0;
  double reset_budget_ = reset_burst;
  base::Clock::time_point reset_refilled_at_;
  bool calmed_ = false;
};

asio::awaitable<void> serve_streams(AnyStream& stream, std::string initial, ConnectionContext context) {
  auto executor = co_await asio::this_coro::executor;
  // The one owner: the connection goes with this task, however the task ends.
  auto connection = std::make_shared<Connection>(stream, executor, context);
  co_await connection->run(std::move(initial));
}

}  // namespace

asio::awaitable<void> serve_http2(AnyStream& stream, std::string initial, ConnectionContext context) {
  return serve_streams(stream, std::move(initial), context);
}

}  // namespace corvat::http
