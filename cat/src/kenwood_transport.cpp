#include "corvat/cat/kenwood_transport.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/task_set.hpp"
#include "executor.hpp"
#include "io_error.hpp"
#include "port_reader.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

constexpr std::string_view kenwood_transport_log_target = "corvat_cat::kenwood::transport";

// The driver's select sources, in order: the port's next read, a new release (ahead of the
// requests queued in order), a new request, the pending request's reply deadline, and the
// link's loss (its owner letting go).
struct KenwoodDriverSource {
  enum : std::size_t { read, release, request, reply_late, let_go };
};

struct KenwoodPending {
  InlineBytes expect;
  base::OneshotSender<CatResult<KenwoodFrame>> reply;
};

// A command whose limit passed: its answer may still come, ahead of the answers to anything
// written after it (the radio answers in the order it reads). The next command in order waits
// for it a while (a release does not), so that a late answer is never taken for the next
// command's (an older frequency read shown over a newer set), nor broadcast as news.
struct KenwoodLate {
  InlineBytes expect;
  base::Clock::time_point until;
};
constexpr base::Clock::duration kenwood_late_answer_grace = KenwoodTransport::reply_limit;
constexpr std::size_t kenwood_late_answers_kept = 4;

bool single(const KenwoodFrame& frame, char c) { return frame.size() == 1 && frame[0] == c; }

// Whether `frame` answers a command that expects `expect`: its answer, or a refusal.
bool kenwood_answers(const InlineBytes& expect, const KenwoodFrame& frame) {
  if (single(frame, '?') || single(frame, 'E') || single(frame, 'O')) return true;
  return frame.size() >= expect.size() && std::equal(expect.begin(), expect.end(), frame.begin());
}

asio::awaitable<void> kenwood_driver_task(std::shared_ptr<SerialPort> port, base::Receiver<KenwoodRequest> requests,
                                          base::Receiver<KenwoodRequest> releases,
                                          base::BroadcastSender<KenwoodFrame> frames, LinkLoss link,
                                          LetGoFrame last, base::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  PortReader reader(port, executor);
  Bytes buffer;
  buffer.reserve(1024);
  std::vector<KenwoodFrame> frames_read;  // the frames of one read, its capacity kept
  std::optional<KenwoodPending> pending;
  std::vector<KenwoodLate> late;  // oldest first
  bool quiet = false;             // a late answer expected did not come; nothing heard since
  base::RepeatedDeadline reply_limit(clock);  // the pending request's
  const auto finish = [&](CatResult<KenwoodFrame> result) {
    (void)pending->reply.send(std::move(result));  // a caller that went away loses nothing
    pending.reset();
  };
  bool releases_open = true;
  for (;;) {
    // A caller that gave up after its command was written leaves the slot taken until the
    // answer (or the limit): written next, a command would take that answer for its own (a
    // read-back of a release reading the abandoned key-down's "TX1;").
    const bool busy = pending.has_value();
    // An answer owed by a command past its limit holds the commands in order back until it comes
    // or its grace passes; a release goes all the same.
    // A late answer that never came: the radio is not slow but silent, and the commands after
    // are not held back for answers it will not send until it is heard again.
    if (std::erase_if(late, [&](const KenwoodLate& l) { return l.until <= clock.now(); }) > 0) quiet = true;
    const bool owed = !late.empty();
    if (!busy && owed) reply_limit.set(late.front().until);
    auto next = co_await base::select(reader.branch(), base::when(!busy && releases_open, releases),
                                      base::when(!busy && !owed, requests), base::when(busy || owed, reply_limit),
                                      link.select_branch());
    // Looked at whatever came: a queued request ready beside the loss comes ahead of it in
    // the select's order, and is dropped with the rest rather than written.
    if (const auto cause = link.cause()) {
      // The radio's owner let it go (a newer session took it): the port is freed now, not
      // after the requests still queued have each waited for their answer.
      CORVAT_DEBUG(kenwood_transport_log_target, "CAT link given up ({}); letting the port go", *cause);
      // What is still queued is dropped (a key-down among it would key the radio for no one),
      // its callers told the link closed; the radio's PTT off goes last while the session's
      // key may be on the radio.
      if (const auto frame = last.get(); !frame.empty()) (void)co_await port->write(frame);
      break;
    }
    if (next.index() == KenwoodDriverSource::read) {
      auto& read = std::get<KenwoodDriverSource::read>(next);
      if (!read) {
        const auto text = fmt::format("CAT serial read error: {}", io_error_text(read.error()));
        CORVAT_ERROR(kenwood_transport_log_target, "{}", text);
        link.lose(text);
        break;
      }
      if (*read == 0) {
        CORVAT_WARN(kenwood_transport_log_target, "CAT serial closed (EOF)");
        link.lose("CAT serial closed (EOF)");
        break;
      }
      const auto bytes = reader.bytes(*read);
      buffer.insert(buffer.end(), bytes.begin(), bytes.end());
      split_frames(buffer, frames_read);
      if (!frames_read.empty()) quiet = false;
      for (auto& frame : frames_read) {
        if (!late.empty() && kenwood_answers(late.front().expect, frame)) {
          CORVAT_DEBUG(kenwood_transport_log_target, "CAT: late answer {} dropped", as_text(frame));
          late.erase(late.begin());
        } else if (!pending) {
          frames.send(std::move(frame));
        } else if (frame.size() == 1 && frame[0] == '?') {
          finish(std::unexpected(CatError::unsupported("kenwood: ? — command not recognized")));
        } else if (frame.size() == 1 && frame[0] == 'E') {
          finish(std::unexpected(CatError::refused("it answered \"E;\"")));
        } else if (frame.size() == 1 && frame[0] == 'O') {
          finish(std::unexpected(CatError::refused("it answered \"O;\"")));
        } else if (frame.size() >= pending->expect.size() &&
                   std::equal(pending->expect.begin(), pending->expect.end(), frame.begin())) {
          finish(std::move(frame));
        } else {
          frames.send(std::move(frame));
        }
      }
    } else if (next.index() == KenwoodDriverSource::release || next.index() == KenwoodDriverSource::request) {
      const bool release = next.index() == KenwoodDriverSource::release;
      auto& request = release ? std::get<KenwoodDriverSource::release>(next)
                              : std::get<KenwoodDriverSource::request>(next);
      if (!request && release) {
        releases_open = false;
        continue;
      }
      if (!request) {
        CORVAT_DEBUG(kenwood_transport_log_target, "kenwood request channel closed; driver exiting");
        break;
      }
      if (request->reply.is_closed()) {
        // Its caller went while it was queued (a key-down overtaken by its release): written
        // now, it would act for no one.
        CORVAT_DEBUG(kenwood_transport_log_target, "CAT: dropped {} queued for a caller that went",
                     as_text(request->bytes));
        continue;
      }
      auto written = co_await port->write(request->bytes);
      if (!request->answered) {
        (void)request->reply.send(KenwoodFrame{});  // written: done, whatever the write gave
        continue;
      }
      if (!written) {
        (void)request->reply.send(std::unexpected(CatError::io(written.error())));
        continue;
      }
      pending = KenwoodPending{std::move(request->expect), std::move(request->reply)};
      reply_limit.set(clock.now() + KenwoodTransport::reply_limit);
    } else if (pending) {  // KenwoodDriverSource::reply_late
      if (!quiet) {
        if (late.size() == kenwood_late_answers_kept) late.erase(late.begin());
        late.push_back(KenwoodLate{pending->expect, clock.now() + kenwood_late_answer_grace});
      }
      finish(std::unexpected(CatError::timeout()));
    }  // else the grace of a late answer passed: it is looked at again at the top
  }
  last.port_closed();
  port->close();
}

}  // namespace

KenwoodTransport KenwoodTransport::from_port(const asio::any_io_executor& executor, std::shared_ptr<SerialPort> port,
                                             base::Clock& clock) {
  auto [requests_tx, requests_rx] = base::channel<KenwoodRequest>(request_capacity);
  auto [releases_tx, releases_rx] = base::channel<KenwoodRequest>(release_capacity);
  auto [frames_tx, first_rx] = base::broadcast<KenwoodFrame>(frame_capacity);
  LinkLoss link;
  LetGoFrame last(port->crash_descriptor());
  base::spawn(plain_executor(executor), kenwood_driver_task(std::move(port), std::move(requests_rx),
                                                            std::move(releases_rx), frames_tx, link, last, clock));
  return KenwoodTransport(std::move(requests_tx), std::move(releases_tx), std::move(frames_tx), std::move(link),
                          std::move(last));
}

void KenwoodTransport::write_at_let_go(std::span<const std::uint8_t> command) const {
  InlineBytes frame;
  if (!command.empty()) kenwood::append_frame(command, frame);
  last_.set(frame);
}

asio::awaitable<CatResult<KenwoodTransport>> KenwoodTransport::open(std::string path, std::uint32_t baud,
                                                                   LineControl lines, base::Clock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  auto port = open_serial(executor, path, SerialOptions{.baud = baud, .lines = std::move(lines)});
  if (!port) co_return std::unexpected(CatError::serial(std::move(port.error().description)));
  // The radios of this dialect expect both lines up once the port is open.
  (void)(*port)->set_dtr(true);
  (void)(*port)->set_rts(true);
  co_return from_port(executor, std::move(*port), clock);
}

CatTask<void> KenwoodTransport::enqueue(KenwoodRequest request, Lane lane) {
  auto& queue = lane == Lane::Release ? releases_ : requests_;
  auto queued = co_await queue.send(std::move(request));
  if (!queued) co_return std::unexpected(CatError::transport_closed());
  co_return CatResult<void>{};
}

CatTask<KenwoodFrame> KenwoodTransport::exchange(KenwoodRequest request,
                                                 base::OneshotReceiver<CatResult<KenwoodFrame>> reply_rx, Lane lane) {
  auto queued = co_await enqueue(std::move(request), lane);
  if (!queued) co_return std::unexpected(queued.error());
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(CatError::transport_closed());
  co_return std::move(*reply);
}

// Not coroutines: the command and prefix are copied before the caller's spans can go.
CatTask<KenwoodFrame> KenwoodTransport::request(std::span<const std::uint8_t> command,
                                                std::span<const std::uint8_t> expected_prefix, Lane lane) {
  auto [reply_tx, reply_rx] = replies_.make();
  KenwoodRequest request{std::move(reply_tx), {}, InlineBytes(expected_prefix.begin(), expected_prefix.end())};
  kenwood::append_frame(command, request.bytes);
  return exchange(std::move(request), std::move(reply_rx), lane);
}

namespace {
CatTask<void> written(CatTask<KenwoodFrame> exchange) {
  auto done = co_await std::move(exchange);
  if (!done) co_return std::unexpected(done.error());
  co_return CatResult<void>{};
}
}  // namespace

CatTask<void> KenwoodTransport::send(std::span<const std::uint8_t> command, Lane lane) {
  auto [reply_tx, reply_rx] = replies_.make();
  KenwoodRequest request{std::move(reply_tx), {}, {}, false};
  kenwood::append_frame(command, request.bytes);
  return written(exchange(std::move(request), std::move(reply_rx), lane));
}

}  // namespace corvat::cat
