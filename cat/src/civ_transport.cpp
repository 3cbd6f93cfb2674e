#include "corvat/cat/civ_transport.hpp"

#include <array>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/base/text.hpp"
#include "executor.hpp"
#include "io_error.hpp"
#include "port_reader.hpp"

namespace asio = boost::asio;

namespace corvat::cat {

namespace {

constexpr std::string_view civ_transport_log_target = "corvat_cat::civ::transport";

// The driver's select sources, in order: a PTT/CW line change, the port's next read, a new
// release (ahead of the requests queued in order), a new request, the pending request's reply
// deadline, and the link's loss (its owner letting go).
struct CivDriverSource {
  enum : std::size_t { line_change, read, release, request, reply_late, let_go };
};

struct Pending {
  base::OneshotSender<CatResult<civ::Frame>> reply;
  std::optional<std::uint8_t> sub;
  std::uint8_t cmd;
};

// A request whose limit passed: its answer may still come, ahead of the answers to anything
// written after it (the radio answers in the order it reads).
struct Late {
  std::optional<std::uint8_t> sub;
  std::uint8_t cmd;
  base::Clock::time_point until;
};

// How long after its limit the answer of a request is still expected: the next request in order
// waits that long for it (a release does not), so that a late answer is never taken for the
// next request's (a squelch set's FB, 800 ms late, taken as a frequency set's that the radio
// then refused).
constexpr base::Clock::duration late_answer_grace = CivTransport::reply_limit;
constexpr std::size_t late_answers_kept = 4;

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
        reply_limit_(clock) {
    buffer_.reserve(1024);
  }

  asio::awaitable<void> run(base::Receiver<CivRequest> requests, base::Receiver<CivRequest> releases,
                            base::Receiver<LineChange> lines) {
    auto executor = co_await asio::this_coro::executor;
    PortReader reader(port_, executor);
    bool lines_open = true;
    bool releases_open = true;
    for (;;) {
      const bool pending = pending_.has_value();
      // An answer owed by a request past its limit holds the requests in order back until it
      // comes or its grace passes; a release goes all the same.
      // A late answer that never came: the radio is not slow but silent, and the requests after
      // are not held back for answers it will not send until it is heard again.
      if (std::erase_if(late_, [&](const Late& late) { return late.until <= clock_.now(); }) > 0) quiet_ = true;
      const bool owed = !late_.empty();
      if (!pending && owed) reply_limit_.set(late_.front().until);
      auto next = co_await base::select(base::when(lines_open, lines), reader.branch(),
                                        base::when(!pending && releases_open, releases),
                                        base::when(!pending && !owed, requests),
                                        base::when(pending || owed, reply_limit_), link_.select_branch());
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
        if (lines_open) {
          while (auto change = lines.try_recv()) set_line(*change);
        }
        co_await transmit(std::move(*release));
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
        co_await transmit(std::move(*request));
      } else if (pending_) {  // CivDriverSource::reply_late
        auto timed_out = std::exchange(pending_, std::nullopt);
        if (!quiet_) {
          if (late_.size() == late_answers_kept) late_.erase(late_.begin());
          late_.push_back(Late{timed_out->sub, timed_out->cmd, clock_.now() + late_answer_grace});
        }
        (void)timed_out->reply.send(std::unexpected(CatError::timeout()));
      }  // else the grace of a late answer passed: it is looked at again at the top
    }
    last_.port_closed();
    port_->close();
  }

 private:
  asio::awaitable<void> transmit(CivRequest request) {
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
    pending_ = Pending{std::move(request.reply), request.sub, request.cmd};
    reply_limit_.set(clock_.now() + CivTransport::reply_limit);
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
    if (frame.from == radio_) quiet_ = false;
    if (frame.from == radio_ && frame.to == civ::controller_address) {
      if (!late_.empty() && answers(late_.front().cmd, late_.front().sub, frame)) {
        // The answer of a request past its limit: its caller was told it timed out, and it
        // is nobody else's.
        CORVAT_DEBUG(civ_transport_log_target, "CI-V: late answer to cmd 0x{:02X} dropped: {}", late_.front().cmd,
                     frame);
        late_.erase(late_.begin());
        return;
      }
      if (pending_ && answers(pending_->cmd, pending_->sub, frame)) {
        auto done = std::exchange(pending_, std::nullopt);
        (void)done->reply.send(std::move(frame));  // a caller that went away loses nothing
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

  static bool answers(std::uint8_t cmd, std::optional<std::uint8_t> sub, const civ::Frame& frame) {
    if (frame.cmd == civ::reply_nak || frame.cmd == civ::reply_ok) return true;
    if (frame.cmd != cmd) return false;
    return !sub || (!frame.data.empty() && frame.data[0] == *sub);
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
  std::optional<Pending> pending_;
  std::vector<Late> late_;  // oldest first
  bool quiet_ = false;      // a late answer expected did not come; nothing heard since
  base::RepeatedDeadline reply_limit_;  // the pending request's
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
                                       Lane lane) {
  auto [reply_tx, reply_rx] = replies_.make();
  // Built as a named value: GCC 12 mishandles aggregate temporaries inside co_await.
  CivRequest request{std::move(bytes), sub, cmd, std::move(reply_tx)};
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
  auto reply = co_await send(std::move(bytes), cmd, sub, lane);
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
