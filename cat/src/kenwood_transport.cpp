#include "corvat/cat/kenwood_transport.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/task_set.hpp"
#include "answer_ledger.hpp"
#include "executor.hpp"
#include "io_error.hpp"
#include "port_reader.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

constexpr std::string_view kenwood_transport_log_target = "corvat_cat::kenwood::transport";

// The driver's select sources, in order: the port's next read, a new release (ahead of the
// requests queued in order), a new request, the deadline (the reply limit of the command on the
// line, or the end of the wait for the answers owed), and the link's loss (its owner letting go).
struct KenwoodDriverSource {
  enum : std::size_t { read, release, request, deadline, let_go };
};

bool single(const KenwoodFrame& frame, char c) { return frame.size() == 1 && frame[0] == c; }
bool refusal(const KenwoodFrame& frame) { return single(frame, '?') || single(frame, 'E') || single(frame, 'O'); }
bool starts_with(std::span<const std::uint8_t> text, std::span<const std::uint8_t> prefix) {
  return text.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), text.begin());
}

// What an answer of this dialect repeats of its command: the prefix its caller expects. A
// refusal ("?;", "E;", "O;") repeats nothing and answers any.
struct KenwoodAnswerRules {
  using Key = InlineBytes;
  using Frame = KenwoodFrame;
  static bool answers(const Key& expect, const Frame& frame) { return refusal(frame) || starts_with(frame, expect); }
  static bool acknowledgement(const Frame&) { return false; }
  // An answer begins with its prefix and goes on: it may begin with another prefix too.
  static bool confusable(const Key& a, const Key& b) { return starts_with(a, b) || starts_with(b, a); }
  static bool reads(const Key&) { return true; }
  static bool bare(const Frame& frame) { return refusal(frame); }
};

using KenwoodLedger = detail::AnswerLedger<KenwoodAnswerRules>;
using KenwoodRole = KenwoodLedger::Role;

// The command on the line, as its answer is handed on.
struct KenwoodPending {
  base::OneshotSender<CatResult<KenwoodFrame>> reply;  // none for a fence
  InlineBytes bytes;                                   // as written: a read answered in time is a fence
  InlineBytes expect;
};

// How long past its limit an owed answer is waited for when no read is known to settle the line.
constexpr base::Clock::duration kenwood_late_answer_grace = KenwoodTransport::reply_limit;

// The answer of the command on the line to its caller: the frame, or the refusal it is.
CatResult<KenwoodFrame> kenwood_result(KenwoodFrame frame) {
  if (single(frame, '?')) return std::unexpected(CatError::unsupported("kenwood: ? — command not recognized"));
  if (single(frame, 'E')) return std::unexpected(CatError::refused("it answered \"E;\""));
  if (single(frame, 'O')) return std::unexpected(CatError::refused("it answered \"O;\""));
  return frame;
}

class KenwoodDriver {
 public:
  KenwoodDriver(std::shared_ptr<SerialPort> port, base::BroadcastSender<KenwoodFrame> frames, LinkLoss link,
                LetGoFrame last, base::Clock& clock)
      : port_(std::move(port)),
        frames_(std::move(frames)),
        link_(std::move(link)),
        last_(std::move(last)),
        clock_(clock),
        ledger_(KenwoodTransport::reply_limit, kenwood_late_answer_grace),
        deadline_(clock) {
    buffer_.reserve(1024);
  }

  asio::awaitable<void> run(base::Receiver<KenwoodRequest> requests, base::Receiver<KenwoodRequest> releases) {
    auto executor = co_await asio::this_coro::executor;
    PortReader reader(port_, executor);
    bool releases_open = true;
    for (;;) {
      ledger_.expire(clock_.now());
      if (!ledger_.on_line()) {
        const bool wrote = co_await write_held();
        if (wrote) continue;
      }
      // A caller that gave up after its command was written leaves the slot taken until the
      // answer (or the limit): written next, a command would take that answer for its own (a
      // read-back of a release reading the abandoned key-down's "TX1;").
      const bool busy = ledger_.on_line();
      const bool release_may_go = (!busy || ledger_.fence_on_line()) && !held_release_ && releases_open;
      // A command in order whose answer could be taken for an owed one waits (for a fence to be
      // written ahead of it, or for the owed answer); nothing in order is taken meanwhile, but a
      // release is.
      const bool settling = !busy && held_in_order_.has_value();
      if (busy)
        deadline_.set(ledger_.limit());
      else if (settling)
        deadline_.set(ledger_.settle_at());
      auto next = co_await base::select(reader.branch(), base::when(release_may_go, releases),
                                        base::when(!busy && !settling, requests),
                                        base::when(busy || settling, deadline_), link_.select_branch());
      // Looked at whatever came: a queued request ready beside the loss comes ahead of it in
      // the select's order, and is dropped with the rest rather than written.
      if (const auto cause = link_.cause()) {
        // The radio's owner let it go (a newer session took it): the port is freed now, not
        // after the requests still queued have each waited for their answer.
        CORVAT_DEBUG(kenwood_transport_log_target, "CAT link given up ({}); letting the port go", *cause);
        // What is still queued is dropped (a key-down among it would key the radio for no one),
        // its callers told the link closed; the radio's PTT off goes last while the session's
        // key may be on the radio.
        if (const auto frame = last_.get(); !frame.empty()) (void)co_await port_->write(frame);
        break;
      }
      if (next.index() == KenwoodDriverSource::read) {
        auto& read = std::get<KenwoodDriverSource::read>(next);
        if (!read) {
          const auto text = fmt::format("CAT serial read error: {}", io_error_text(read.error()));
          CORVAT_ERROR(kenwood_transport_log_target, "{}", text);
          link_.lose(text);
          break;
        }
        if (*read == 0) {
          CORVAT_WARN(kenwood_transport_log_target, "CAT serial closed (EOF)");
          link_.lose("CAT serial closed (EOF)");
          break;
        }
        received(reader.bytes(*read));
      } else if (next.index() == KenwoodDriverSource::release) {
        auto& release = std::get<KenwoodDriverSource::release>(next);
        if (!release) {
          releases_open = false;
          continue;
        }
        if (ledger_.fence_on_line()) {
          // A release does not wait for a fence: the fence steps aside, owed like the rest.
          ledger_.aside();
          pending_.reset();
        }
        const auto* fence = release->answered ? ledger_.fence_before_release(release->expect) : nullptr;
        if (fence && !release->reply.is_closed()) {
          held_release_ = std::move(*release);
          co_await write_fence(*fence);
          continue;
        }
        co_await transmit(std::move(*release), KenwoodRole::Release);
      } else if (next.index() == KenwoodDriverSource::request) {
        auto& request = std::get<KenwoodDriverSource::request>(next);
        if (!request) {
          CORVAT_DEBUG(kenwood_transport_log_target, "kenwood request channel closed; driver exiting");
          break;
        }
        if (request->answered && ledger_.waits_for_owed(request->expect)) {
          held_in_order_ = std::move(*request);
          continue;
        }
        co_await transmit(std::move(*request), KenwoodRole::InOrder);
      } else if (busy) {  // KenwoodDriverSource::deadline: the reply limit passed
        auto timed_out = std::exchange(pending_, std::nullopt);
        ledger_.timed_out();
        (void)timed_out->reply.send(std::unexpected(CatError::timeout()));
      }  // else the answers owed were waited for: the command held goes, a fence first if need be
    }
    last_.port_closed();
    port_->close();
  }

 private:
  // With nothing on the line: writes what was held back, if it may go now (a release once its
  // fence has had its answer or limit; a command in order once nothing is owed, or behind a
  // fence, or once the answers owed are given up). Whether it wrote.
  asio::awaitable<bool> write_held() {
    const KenwoodLedger::Fence* fence = nullptr;
    switch (ledger_.next_held(held_release_.has_value(), held_in_order_.has_value(), clock_.now(), fence)) {
      case KenwoodLedger::Next::Nothing: co_return false;
      case KenwoodLedger::Next::Release: {
        auto release = std::exchange(held_release_, std::nullopt);
        co_await transmit(std::move(*release), KenwoodRole::Release);
        co_return true;
      }
      case KenwoodLedger::Next::Fence:
        co_await write_fence(*fence);
        co_return true;
      case KenwoodLedger::Next::InOrderGivenUp:
        CORVAT_DEBUG(kenwood_transport_log_target, "CAT: answers owed given up: the radio does not answer");
        break;
      case KenwoodLedger::Next::InOrder: break;
    }
    auto request = std::exchange(held_in_order_, std::nullopt);
    co_await transmit(std::move(*request), KenwoodRole::InOrder);
    co_return true;
  }

  asio::awaitable<void> transmit(KenwoodRequest request, KenwoodRole role) {
    if (request.reply.is_closed()) {
      // Its caller went while it was queued (a key-down overtaken by its release): written
      // now, it would act for no one.
      CORVAT_DEBUG(kenwood_transport_log_target, "CAT: dropped {} queued for a caller that went",
                   as_text(request.bytes));
      co_return;
    }
    auto written = co_await port_->write(request.bytes);
    if (!request.answered) {
      (void)request.reply.send(KenwoodFrame{});  // written: done, whatever the write gave
      co_return;
    }
    if (!written) {
      (void)request.reply.send(std::unexpected(CatError::io(written.error())));
      co_return;
    }
    ledger_.written(request.expect, role, clock_.now());
    pending_ = KenwoodPending{std::move(request.reply), std::move(request.bytes), std::move(request.expect)};
  }

  // A read the radio answered before, written to learn which answers owed are lost.
  asio::awaitable<void> write_fence(const KenwoodLedger::Fence& fence) {
    const InlineBytes bytes = fence.bytes;
    InlineBytes expect = fence.key;
    CORVAT_DEBUG(kenwood_transport_log_target, "CAT: settling answers owed with {}", as_text(bytes));
    auto written = co_await port_->write(bytes);
    if (!written) {
      ledger_.fence_unwritten();  // what waited for it goes now (its own write fails or not)
      co_return;
    }
    ledger_.written(expect, KenwoodRole::Fence, clock_.now());
    pending_ = KenwoodPending{{}, {}, std::move(expect)};
  }

  void received(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    split_frames(buffer_, frames_read_);
    if (!frames_read_.empty()) ledger_.heard();
    for (auto& frame : frames_read_) dispatch(std::move(frame));
  }

  void dispatch(KenwoodFrame frame) {
    const auto now = clock_.now();
    const auto placed = ledger_.place(frame, now);
    if (placed.owner == KenwoodLedger::Owner::Owed) {
      // The answer of a command past its limit: its caller was told it timed out, and it is
      // nobody else's. The radio is there, only slow (unless later than any radio is waited
      // for). What it says is still the radio's own word on its state: it goes to the
      // listeners as auto-information would; a refusal says nothing of it.
      if (KenwoodLedger::within_bound(now - placed.written)) link_.answered_late(now, now - placed.written);
      CORVAT_DEBUG(kenwood_transport_log_target, "CAT: late answer {} {}", as_text(frame),
                   refusal(frame) ? "dropped" : "passed on");
      if (!refusal(frame)) frames_.send(std::move(frame));
      return;
    }
    if (placed.owner == KenwoodLedger::Owner::Held) return;  // every command answered here reads: never held
    if (placed.owner == KenwoodLedger::Owner::Nobody) {
      frames_.send(std::move(frame));
      return;
    }
    auto done = std::exchange(pending_, std::nullopt);
    if (!refusal(frame) && !done->bytes.empty()) ledger_.learn(done->bytes, done->expect);
    (void)done->reply.send(kenwood_result(std::move(frame)));  // a caller that went away (or a fence) loses nothing
  }

  std::shared_ptr<SerialPort> port_;
  base::BroadcastSender<KenwoodFrame> frames_;
  LinkLoss link_;
  LetGoFrame last_;
  base::Clock& clock_;
  Bytes buffer_;
  std::vector<KenwoodFrame> frames_read_;  // the frames of one read, its capacity kept
  std::optional<KenwoodPending> pending_;  // the command on the line (the ledger's, with its caller)
  std::optional<KenwoodRequest> held_release_;   // a release written once its fence is answered
  std::optional<KenwoodRequest> held_in_order_;  // a command in order waiting for the answers owed
  KenwoodLedger ledger_;
  base::RepeatedDeadline deadline_;
};

asio::awaitable<void> kenwood_driver_task(std::unique_ptr<KenwoodDriver> driver, base::Receiver<KenwoodRequest> requests,
                                          base::Receiver<KenwoodRequest> releases) {
  co_await driver->run(std::move(requests), std::move(releases));
}

}  // namespace

KenwoodTransport KenwoodTransport::from_port(const asio::any_io_executor& executor, std::shared_ptr<SerialPort> port,
                                             base::Clock& clock) {
  auto [requests_tx, requests_rx] = base::channel<KenwoodRequest>(request_capacity);
  auto [releases_tx, releases_rx] = base::channel<KenwoodRequest>(release_capacity);
  auto [frames_tx, first_rx] = base::broadcast<KenwoodFrame>(frame_capacity);
  LinkLoss link;
  LetGoFrame last(port->crash_descriptor());
  auto driver = std::make_unique<KenwoodDriver>(std::move(port), frames_tx, link, last, clock);
  base::spawn(plain_executor(executor),
              kenwood_driver_task(std::move(driver), std::move(requests_rx), std::move(releases_rx)));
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
