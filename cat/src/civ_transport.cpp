#include "corvat/cat/civ_transport.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/base/text.hpp"
#include "answer_ledger.hpp"
#include "executor.hpp"
#include "io_error.hpp"
#include "port_reader.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

constexpr std::string_view civ_transport_log_target = "corvat_cat::civ::transport";

// The driver's select sources, in order: a PTT/CW line change, the port's next read, a new
// release (ahead of the requests queued in order), a new request, the deadline (the reply limit
// of the request on the line, or the end of the wait for the answers owed), and the link's
// loss (its owner letting go).
struct CivDriverSource {
  enum : std::size_t { line_change, read, release, request, deadline, let_go };
};

// What a CI-V answer repeats of its request: the command and sub-command (an acknowledgement
// 0xFB or a refusal 0xFA repeats nothing, and answers any).
struct CivKey {
  std::uint8_t cmd = 0;
  std::optional<std::uint8_t> sub;
  bool read = false;  // a query: answered by its echo with a value
  bool operator==(const CivKey&) const = default;
};

struct CivAnswerRules {
  using Key = CivKey;
  using Frame = civ::Frame;
  static bool answers(const Key& key, const Frame& frame) {
    if (frame.cmd == civ::reply_nak || frame.cmd == civ::reply_ok) return true;
    if (frame.cmd != key.cmd) return false;
    return !key.sub || (!frame.data.empty() && frame.data[0] == *key.sub);
  }
  static bool acknowledgement(const Frame& frame) { return frame.cmd == civ::reply_ok; }
  // A command's acknowledgement answers anything; a read's echo, the same command and sub.
  static bool confusable(const Key& a, const Key& b) {
    if (!a.read) return true;
    return a.cmd == b.cmd && (!a.sub || !b.sub || *a.sub == *b.sub);
  }
  static bool reads(const Key& key) { return key.read; }
  static bool bare(const Frame& frame) { return frame.cmd == civ::reply_ok || frame.cmd == civ::reply_nak; }
};

using CivLedger = detail::AnswerLedger<CivAnswerRules>;
using CivRole = CivLedger::Role;

// The request on the line, as its answer is handed on.
struct Pending {
  base::OneshotSender<CatResult<civ::Frame>> reply;  // none for a fence
  InlineBytes bytes;                                 // as written: a read answered in time is a fence
  CivKey key;
};

// How long past its limit an owed answer is waited for when no read is known to settle the line.
constexpr base::Clock::duration late_answer_grace = CivTransport::reply_limit;

class CivDriver {
 public:
  CivDriver(std::shared_ptr<SerialPort> port, std::uint8_t radio, bool has_lines, base::Clock& clock,
            base::BroadcastSender<civ::Frame> frames, LinkLoss link, LetGoFrame last)
      : port_(std::move(port)),
        radio_(radio),
        has_lines_(has_lines),
        clock_(clock),
        frames_(std::move(frames)),
        link_(std::move(link)),
        last_(std::move(last)),
        ledger_(CivTransport::reply_limit, late_answer_grace),
        deadline_(clock) {
    buffer_.reserve(1024);
  }

  asio::awaitable<void> run(base::Receiver<CivRequest> requests, base::Receiver<CivRequest> releases,
                            base::Receiver<LineChange> lines) {
    auto executor = co_await asio::this_coro::executor;
    PortReader reader(port_, executor);
    bool lines_open = true;
    bool releases_open = true;
    for (;;) {
      ledger_.expire(clock_.now());
      if (!ledger_.on_line()) {
        const bool wrote = co_await write_held();
        if (wrote) continue;
      }
      const bool busy = ledger_.on_line();
      const bool release_may_go = (!busy || ledger_.fence_on_line()) && !held_release_ && releases_open;
      // A request in order whose answer could be taken for an owed one waits (for a fence to be
      // written ahead of it, or for the owed answer); nothing in order is taken meanwhile, but a
      // release is.
      const bool settling = !busy && held_in_order_.has_value();
      if (busy)
        deadline_.set(ledger_.limit());
      else if (settling)
        deadline_.set(ledger_.settle_at());
      auto next = co_await base::select(base::when(lines_open, lines), reader.branch(),
                                        base::when(release_may_go, releases),
                                        base::when(!busy && !settling, requests),
                                        base::when(busy || settling, deadline_), link_.select_branch());
      // Looked at whatever came: a queued request ready beside the loss comes ahead of it in
      // the select's order, and is dropped with the rest rather than written.
      if (const auto cause = link_.cause()) {
        // The radio's owner let it go (a newer session took it): the port is freed now, not
        // after the requests still queued have each waited for their answer. What is queued
        // is dropped (a key-down among it would key the radio for no one), its callers told
        // the link closed; the radio's PTT off goes last while the session's key may be on it.
        CORVAT_DEBUG(civ_transport_log_target, "CI-V link given up ({}); letting the port go", *cause);
        if (const auto frame = last_.get(); !frame.empty()) (void)co_await port_->write(frame);
        break;
      }
      if (next.index() == CivDriverSource::line_change) {
        auto& change = std::get<CivDriverSource::line_change>(next);
        if (!change)
          lines_open = false;
        else
          set_line(*change);
      } else if (next.index() == CivDriverSource::read) {
        auto& read = std::get<CivDriverSource::read>(next);
        if (!read) {
          const auto text = fmt::format("CI-V serial read error: {}", io_error_text(read.error()));
          CORVAT_ERROR(civ_transport_log_target, "{}", text);
          link_.lose(text);
          break;
        }
        if (*read == 0) {
          CORVAT_WARN(civ_transport_log_target, "CI-V serial closed (EOF)");
          link_.lose("CI-V serial closed (EOF)");
          break;
        }
        received(reader.bytes(*read));
      } else if (next.index() == CivDriverSource::release) {
        auto& release = std::get<CivDriverSource::release>(next);
        if (!release) {
          releases_open = false;
          continue;
        }
        if (ledger_.fence_on_line()) {
          // A release does not wait for a fence: the fence steps aside, owed like the rest.
          ledger_.aside();
          pending_.reset();
        }
        if (lines_open) {
          while (auto change = lines.try_recv()) set_line(*change);
        }
        if (const auto* fence = ledger_.fence_before_release(key_of(*release))) {
          held_release_ = std::move(*release);
          co_await write_fence(*fence);
          continue;
        }
        co_await transmit(std::move(*release), CivRole::Release);
      } else if (next.index() == CivDriverSource::request) {
        auto& request = std::get<CivDriverSource::request>(next);
        if (!request) {
          CORVAT_DEBUG(civ_transport_log_target, "CI-V request channel closed; driver exiting");
          break;
        }
        if (lines_open) {
          // A key-down queued before this request reaches the line before its bytes go out.
          while (auto change = lines.try_recv()) set_line(*change);
        }
        if (ledger_.waits_for_owed(key_of(*request))) {
          held_in_order_ = std::move(*request);
          continue;
        }
        co_await transmit(std::move(*request), CivRole::InOrder);
      } else if (busy) {  // CivDriverSource::deadline: the reply limit passed
        if (auto held = ledger_.take_held()) {
          // The one bare answer it had is its own after all.
          auto done = std::exchange(pending_, std::nullopt);
          (void)done->reply.send(std::move(*held));
          continue;
        }
        auto timed_out = std::exchange(pending_, std::nullopt);
        ledger_.timed_out();
        (void)timed_out->reply.send(std::unexpected(CatError::timeout()));
      }  // else the answers owed were waited for: the request held goes, a fence first if need be
    }
    last_.port_closed();
    port_->close();
  }

 private:
  static CivKey key_of(const CivRequest& request) { return {request.cmd, request.sub, request.read}; }

  // With nothing on the line: writes what was held back, if it may go now (a release once its
  // fence has had its answer or limit; a request in order once nothing is owed, or behind a
  // fence, or once the answers owed are given up). Whether it wrote.
  asio::awaitable<bool> write_held() {
    const CivLedger::Fence* fence = nullptr;
    switch (ledger_.next_held(held_release_.has_value(), held_in_order_.has_value(), clock_.now(), fence)) {
      case CivLedger::Next::Nothing: co_return false;
      case CivLedger::Next::Release: {
        auto release = std::exchange(held_release_, std::nullopt);
        co_await transmit(std::move(*release), CivRole::Release);
        co_return true;
      }
      case CivLedger::Next::Fence:
        co_await write_fence(*fence);
        co_return true;
      case CivLedger::Next::InOrderGivenUp:
        CORVAT_DEBUG(civ_transport_log_target, "CI-V: answers owed given up: the radio does not answer");
        break;
      case CivLedger::Next::InOrder: break;
    }
    auto request = std::exchange(held_in_order_, std::nullopt);
    co_await transmit(std::move(*request), CivRole::InOrder);
    co_return true;
  }

  asio::awaitable<void> transmit(CivRequest request, CivRole role) {
    if (request.reply.is_closed()) {
      // Its caller went while it waited in the queue (a key-down overtaken by its release, a
      // poll given up): written now, it would act for no one.
      CORVAT_DEBUG(civ_transport_log_target, "CI-V: dropped {} queued for a caller that went",
                   base::hex_list(request.bytes));
      co_return;
    }
    CORVAT_DEBUG(civ_transport_log_target, "CI-V tx: {}", base::hex_list(request.bytes));
    auto written = co_await port_->write(request.bytes);
    if (!written) {
      (void)request.reply.send(std::unexpected(CatError::io(written.error())));
      co_return;
    }
    const CivKey key = key_of(request);
    pending_ = Pending{std::move(request.reply), std::move(request.bytes), key};
    ledger_.written(key, role, clock_.now());
  }

  // A read the radio answered before, written to learn which answers owed are lost.
  asio::awaitable<void> write_fence(const CivLedger::Fence& fence) {
    const InlineBytes bytes = fence.bytes;
    const CivKey key = fence.key;
    CORVAT_DEBUG(civ_transport_log_target, "CI-V: settling answers owed with {}", base::hex_list(bytes));
    auto written = co_await port_->write(bytes);
    if (!written) {
      ledger_.fence_unwritten();  // what waited for it goes now (its own write fails or not)
      co_return;
    }
    pending_ = Pending{{}, {}, key};
    ledger_.written(key, CivRole::Fence, clock_.now());
  }

  void received(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::size_t dropped = 0;
    civ::decode_frames_bounded(buffer_, civ::accumulation_limit, dropped, decoded_);
    if (dropped > 0) {
      dropped_total_ += dropped;
      CORVAT_WARN(civ_transport_log_target, "CI-V: dropped {} bytes without an end of message ({} in all; stream desync?)", dropped,
                  dropped_total_);
    }
    for (auto& frame : decoded_) dispatch(std::move(frame));
  }

  void dispatch(civ::Frame frame) {
    CORVAT_DEBUG(civ_transport_log_target, "CI-V rx: {}", frame);
    if (frame.from == civ::controller_address) {
      CORVAT_TRACE(civ_transport_log_target, "echo: {}", frame);
      return;
    }
    if (frame.from == radio_) ledger_.heard();
    if (frame.from == radio_ && frame.to == civ::controller_address) {
      const auto now = clock_.now();
      const auto placed = ledger_.place(frame, now);
      if (placed.owner == CivLedger::Owner::Owed) {
        // The answer of a request past its limit: its caller was told it timed out, and it
        // is nobody else's. The radio is there, only slow (unless later than any radio is
        // waited for). What a read's answer says is still the radio's own word on its state:
        // it goes to the listeners as a frame the radio sent unasked.
        late_answer(std::move(frame), now - placed.written);
        return;
      }
      if (placed.owner == CivLedger::Owner::Held) {
        CORVAT_DEBUG(civ_transport_log_target, "CI-V: {} held: a lost command's answer may still come", frame);
        return;
      }
      if (placed.owner == CivLedger::Owner::OnLine) {
        auto done = std::exchange(pending_, std::nullopt);
        if (done->key.read && frame.cmd == done->key.cmd && !done->bytes.empty()) ledger_.learn(done->bytes, done->key);
        (void)done->reply.send(std::move(frame));  // a caller that went away (or a fence) loses nothing
        return;
      }
      frames_.send(std::move(frame));
      return;
    }
    if (frame.from == radio_ && frame.to == civ::broadcast_address) {
      frames_.send(std::move(frame));
      return;
    }
    CORVAT_TRACE(civ_transport_log_target, "foreign frame: {}", frame);
  }

  void late_answer(civ::Frame frame, base::Clock::duration late_by) {
    if (CivLedger::within_bound(late_by)) link_.answered_late(clock_.now(), late_by);
    if (CivAnswerRules::bare(frame)) {  // an acknowledgement or refusal says nothing of the radio's state
      CORVAT_DEBUG(civ_transport_log_target, "CI-V: late answer dropped: {}", frame);
      return;
    }
    CORVAT_DEBUG(civ_transport_log_target, "CI-V: late answer passed on: {}", frame);
    frames_.send(std::move(frame));
  }

  void set_line(LineChange change) {
    if (!has_lines_) {
      line_failure_reported_ = false;
      return;
    }
    auto done = port_->set_line(change.line, change.level);
    if (done) {
      line_failure_reported_ = false;
    } else if (!line_failure_reported_) {
      CORVAT_WARN(civ_transport_log_target,
                  "CI-V: setting {}={} failed: {} — CW keying on the CAT port will not work on this port (further "
                  "failures suppressed)",
                  to_string(change.line), change.level, io_error_text(done.error()));
      line_failure_reported_ = true;
    }
  }

  std::shared_ptr<SerialPort> port_;
  std::uint8_t radio_;
  bool has_lines_;
  base::Clock& clock_;
  base::BroadcastSender<civ::Frame> frames_;
  LinkLoss link_;
  LetGoFrame last_;
  std::vector<std::uint8_t> buffer_;
  std::vector<civ::Frame> decoded_;  // the frames of one read, its capacity kept
  std::optional<Pending> pending_;   // the request on the line (the ledger's, with its caller)
  std::optional<CivRequest> held_release_;   // a release written once its fence is answered
  std::optional<CivRequest> held_in_order_;  // a request in order waiting for the answers owed
  CivLedger ledger_;
  base::RepeatedDeadline deadline_;
  bool line_failure_reported_ = false;
  std::size_t dropped_total_ = 0;
};

asio::awaitable<void> civ_driver_task(std::unique_ptr<CivDriver> driver, base::Receiver<CivRequest> requests,
                                      base::Receiver<CivRequest> releases, base::Receiver<LineChange> lines) {
  co_await driver->run(std::move(requests), std::move(releases), std::move(lines));
}

void initial_lines(SerialPort& port, bool dtr, bool rts) {
  if (auto done = port.set_dtr(dtr); !done)
    CORVAT_DEBUG(civ_transport_log_target, "CI-V: initial DTR={} failed: {}", dtr, io_error_text(done.error()));
  if (auto done = port.set_rts(rts); !done)
    CORVAT_DEBUG(civ_transport_log_target, "CI-V: initial RTS={} failed: {}", rts, io_error_text(done.error()));
}

}  // namespace

CivTransport CivTransport::start(const asio::any_io_executor& executor, std::shared_ptr<SerialPort> port,
                                 std::uint8_t radio, bool has_lines, base::Clock& clock) {
  auto [requests_tx, requests_rx] = base::channel<CivRequest>(request_capacity);
  auto [releases_tx, releases_rx] = base::channel<CivRequest>(release_capacity);
  auto [lines_tx, lines_rx] = base::channel<LineChange>(line_capacity);
  auto [frames_tx, first_rx] = base::broadcast<civ::Frame>(frame_capacity);
  LinkLoss link;
  LetGoFrame last(port->crash_descriptor());
  auto driver = std::make_unique<CivDriver>(std::move(port), radio, has_lines, clock, frames_tx, link, last);
  base::spawn(plain_executor(executor), civ_driver_task(std::move(driver), std::move(requests_rx),
                                                       std::move(releases_rx), std::move(lines_rx)));
  return CivTransport(std::move(requests_tx), std::move(releases_tx), std::move(lines_tx), std::move(frames_tx), std::move(link),
                      std::move(last), radio);
}

asio::awaitable<std::expected<CivTransport, SerialError>> CivTransport::open(std::string path, std::uint32_t baud,
                                                                             std::uint8_t radio_address, bool dtr,
                                                                             bool rts, LineControl lines,
                                                                             base::Clock& clock) {
  const auto executor = co_await asio::this_coro::executor;
  auto port = open_serial(executor, path, SerialOptions{.baud = baud, .lines = std::move(lines)});
  if (!port) co_return std::unexpected(std::move(port.error()));
  initial_lines(**port, dtr, rts);
  co_return start(executor, std::move(*port), radio_address, true, clock);
}

asio::awaitable<std::expected<CivTransport, SerialError>> CivTransport::open(std::string path, std::uint32_t baud,
                                                                             std::uint8_t radio_address,
                                                                             const CatCapabilities& model,
                                                                             LineControl lines, base::Clock& clock) {
  const SerialLineLevels levels = capabilities::serial_lines(model);
  co_return co_await open(std::move(path), baud, radio_address, levels.dtr, levels.rts, std::move(lines), clock);
}

CivTransport CivTransport::from_port(const asio::any_io_executor& executor, std::shared_ptr<SerialPort> port,
                                     std::uint8_t radio_address, base::Clock& clock) {
  initial_lines(*port, false, false);
  return start(executor, std::move(port), radio_address, true, clock);
}

CivTransport CivTransport::over_pipe(const asio::any_io_executor& executor, std::shared_ptr<SerialPort> pipe,
                                     std::uint8_t radio_address, base::Clock& clock) {
  return start(executor, std::move(pipe), radio_address, false, clock);
}

InlineBytes CivTransport::wire(std::uint8_t cmd, std::span<const std::uint8_t> data,
                                std::size_t preamble_count) const {
  InlineBytes bytes(preamble_count, civ::preamble);
  const std::size_t at = bytes.size();
  bytes.resize(at + data.size() + 6);
  civ::frame::encode_frame_to(radio_, civ::controller_address, cmd, data,
                              std::span<std::uint8_t>(bytes.data() + at, bytes.size() - at));
  return bytes;
}

namespace {
// The request frame's first data byte, which a reply to it repeats.
std::optional<std::uint8_t> civ_sub_of(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  return data[0];
}
}  // namespace

CatTask<civ::Frame> CivTransport::send(InlineBytes bytes, std::uint8_t cmd, std::optional<std::uint8_t> sub,
                                       Lane lane, bool read) {
  auto [reply_tx, reply_rx] = replies_.make();
  // Built as a named value: GCC 12 mishandles aggregate temporaries inside co_await.
  CivRequest request{std::move(bytes), sub, cmd, std::move(reply_tx), read};
  auto& queue = lane == Lane::Release ? releases_ : requests_;
  auto queued = co_await queue.send(std::move(request));
  if (!queued) co_return std::unexpected(CatError::transport_closed());
  auto reply = co_await reply_rx.recv();
  if (!reply) co_return std::unexpected(CatError::transport_closed());
  co_return std::move(*reply);
}

CatTask<civ::Frame> CivTransport::request(civ::Frame frame) {
  InlineBytes bytes(frame.data.size() + 6);
  civ::frame::encode_frame_to(frame.to, frame.from, frame.cmd, frame.data,
                              std::span<std::uint8_t>(bytes.data(), bytes.size()));
  return send(std::move(bytes), frame.cmd, civ_sub_of(frame.data), Lane::InOrder);
}

CatTask<civ::Frame> CivTransport::query(std::uint8_t cmd, std::optional<std::uint8_t> sub, Lane lane) {
  const std::array<std::uint8_t, 1> data{sub.value_or(0)};
  auto bytes = wire(cmd, std::span(data).first(sub ? 1 : 0));
  auto reply = co_await send(std::move(bytes), cmd, sub, lane, true);
  if (reply && reply->cmd == civ::reply_nak) co_return std::unexpected(CatError::nak());
  co_return reply;
}

namespace {
CatResult<void> acknowledged(const civ::Frame& reply) {
  if (reply.cmd == civ::reply_nak) return std::unexpected(CatError::nak());
  if (reply.cmd != civ::reply_ok && !reply.data.empty() && reply.data.back() == civ::reply_nak)
    return std::unexpected(CatError::nak());
  return {};
}
}  // namespace

CatTask<void> CivTransport::command(std::uint8_t cmd, std::vector<std::uint8_t> data, Lane lane) {
  auto bytes = wire(cmd, data);
  auto reply = co_await send(std::move(bytes), cmd, civ_sub_of(data), lane);
  if (!reply) co_return std::unexpected(reply.error());
  co_return acknowledged(*reply);
}

CatTask<std::uint8_t> CivTransport::read_sub_byte(std::uint8_t cmd, std::uint8_t sub, Lane lane) {
  auto reply = co_await query(cmd, sub, lane);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != cmd || reply->data.empty() || reply->data[0] != sub)
    co_return std::unexpected(CatError::unexpected_reply(reply->cmd, sub));
  if (reply->data.size() < 2) co_return std::unexpected(CatError::malformed_frame("civ: sub-byte reply too short"));
  co_return reply->data[1];
}

CatTask<std::uint16_t> CivTransport::read_pair_bcd(std::uint8_t cmd, std::uint8_t sub) {
  auto reply = co_await query(cmd, sub);
  if (!reply) co_return std::unexpected(reply.error());
  if (reply->cmd != cmd) co_return std::unexpected(CatError::unexpected_reply(reply->cmd, sub));
  if (reply->data.size() <= 2) co_return std::unexpected(CatError::malformed_frame("civ: pair-BCD reply too short"));
  auto high = civ::frame::bcd_byte_decode(reply->data[1]);
  auto low = civ::frame::bcd_byte_decode(reply->data[2]);
  if (!high) co_return std::unexpected(high.error());
  if (!low) co_return std::unexpected(low.error());
  co_return static_cast<std::uint16_t>(*high * 100 + *low);
}

CatTask<void> CivTransport::command_with_preamble(std::uint8_t cmd, std::vector<std::uint8_t> data,
                                                  std::size_t preamble_count) {
  auto bytes = wire(cmd, data, preamble_count);
  auto reply = co_await send(std::move(bytes), cmd, civ_sub_of(data), Lane::InOrder);
  if (!reply) {
    if (reply.error().kind() == CatError::Kind::Timeout) {
      CORVAT_DEBUG(civ_transport_log_target, "CI-V: cmd 0x{:02X} drew no reply (expected for a power state change); treating as sent",
                   cmd);
      co_return CatResult<void>{};
    }
    co_return std::unexpected(reply.error());
  }
  co_return acknowledged(*reply);
}

void CivTransport::write_at_let_go(std::uint8_t cmd, std::span<const std::uint8_t> data) const {
  last_.set(wire(cmd, data));
}

void CivTransport::write_nothing_at_let_go() const { last_.clear(); }

CatTask<void> CivTransport::set_line(ControlLine line, bool level) {
  const LineChange change{line, level};
  auto queued = co_await lines_.send(change);
  if (!queued) co_return std::unexpected(CatError::transport_closed());
  co_return CatResult<void>{};
}

}  // namespace corvat::cat
