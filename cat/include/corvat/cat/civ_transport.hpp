// The handle through which a CI-V driver talks to its radio. One task behind it owns the
// byte stream: it writes one request at a time (a release queued in Lane::Release next, ahead
// of everything queued in order), matches the radio's reply to it (500 ms
// limit, counted from the write), drops the echo of its own bytes on the shared bus and
// broadcasts every unsolicited frame (transceive, scope data) to subscribers. A request
// whose caller has gone before it was written is never written; one written waits for its
// answer (or the limit) whether or not its caller is still there. An answer past its limit is
// still its own request's, however late, never a later one's (an acknowledgement's owner
// known by the order of the answers owed, a lost one's place settled by a read the radio has
// answered before), and a release's acknowledgement is never another's; the radio task hears
// of each late answer through the link (the radio is slow, not silent).
//
//   auto civ = co_await CivTransport::open("/dev/ttyUSB0", 19200, 0x94, false, false);
//   if (!civ) return fail(civ.error().description);
//   auto hz = co_await civ->query(0x03);          // CatResult<civ::Frame>
//   auto s = co_await civ->read_pair_bcd(0x15, 0x02);
//   auto frames = civ->subscribe();               // unsolicited frames
//
// Handles are cheap copies; the task ends when the last one is dropped (after the
// exchange in flight), at the end of the stream or on a read error (the link is then lost).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvat/base/broadcast.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/cat/civ_frame.hpp"
#include "corvat/cat/lane.hpp"
#include "corvat/cat/let_go_frame.hpp"
#include "corvat/cat/link_loss.hpp"
#include "corvat/cat/serial.hpp"

namespace corvat::cat {

struct CivRequest {
  InlineBytes bytes;                // written as one sequence
  std::optional<std::uint8_t> sub;  // the request frame's first data byte
  std::uint8_t cmd = 0;
  base::OneshotSender<CatResult<civ::Frame>> reply;
  bool read = false;  // a query, answered by its echo with a value (else an acknowledgement)
};

struct LineChange {
  ControlLine line;
  bool level;
};

class CivTransport {
 public:
  static constexpr std::size_t request_capacity = 16;
  static constexpr std::size_t release_capacity = 4;
  static constexpr std::size_t line_capacity = 64;
  static constexpr std::size_t frame_capacity = 64;
  static constexpr std::chrono::milliseconds reply_limit{500};

  // Opens the serial port (8N1, exclusive, DTR cleared by the open), sets DTR and then RTS
  // to the levels given, and starts the task on the current executor.
  static boost::asio::awaitable<std::expected<CivTransport, SerialError>> open(
      std::string path, std::uint32_t baud, std::uint8_t radio_address, bool dtr, bool rts,
      LineControl lines = {}, base::Clock& clock = base::default_clock());
  // The same at the levels `model`'s port wants once open (capabilities::serial_lines).
  static boost::asio::awaitable<std::expected<CivTransport, SerialError>> open(
      std::string path, std::uint32_t baud, std::uint8_t radio_address, const CatCapabilities& model,
      LineControl lines = {}, base::Clock& clock = base::default_clock());

  // A port handed in by a host: DTR and RTS are cleared first.
  static CivTransport from_port(const boost::asio::any_io_executor& executor, std::shared_ptr<SerialPort> port,
                                std::uint8_t radio_address, base::Clock& clock = base::default_clock());

  // The network link's in-process pipe: no line is touched; line changes count as done.
  static CivTransport over_pipe(const boost::asio::any_io_executor& executor, std::shared_ptr<SerialPort> pipe,
                                std::uint8_t radio_address, base::Clock& clock = base::default_clock());

  // The reply frame exactly as received (no NAK check).
  CatTask<civ::Frame> request(civ::Frame frame);
  // A refusal (0xFA) becomes CatError::Nak; any other reply is returned for the caller.
  CatTask<civ::Frame> query(std::uint8_t cmd, std::optional<std::uint8_t> sub = std::nullopt,
                            Lane lane = Lane::InOrder);
  // Acknowledged command: 0xFA, or a last data byte 0xFA in a reply other than 0xFB, is a NAK.
  CatTask<void> command(std::uint8_t cmd, std::vector<std::uint8_t> data, Lane lane = Lane::InOrder);
  // Data byte 1 of a reply that repeats cmd and sub.
  CatTask<std::uint8_t> read_sub_byte(std::uint8_t cmd, std::uint8_t sub, Lane lane = Lane::InOrder);
  // Data bytes 1 and 2 as four BCD digits: 0 to 9999.
  CatTask<std::uint16_t> read_pair_bcd(std::uint8_t cmd, std::uint8_t sub);
  // `preamble_count` bytes 0xFE before the frame (they wake a sleeping radio); a radio that
  // changes its power state may not answer, so a timeout counts as sent.
  CatTask<void> command_with_preamble(std::uint8_t cmd, std::vector<std::uint8_t> data, std::size_t preamble_count);
  // Queues a control-line change; its outcome is logged by the task, never returned.
  CatTask<void> set_line(ControlLine line, bool level);

  base::BroadcastReceiver<civ::Frame> subscribe() const { return frames_.subscribe(); }
  std::uint8_t radio_address() const noexcept { return radio_; }
  // Lost at the end of the stream or on a read error, with the log line's text. The owner of
  // a network link may mark it lost itself (its cause then stays).
  const LinkLoss& link_loss() const noexcept { return link_; }
  // The request (cmd data…) written as the last frame when the link is given up (its owner
  // losing it on purpose), or nothing; what is still queued then is dropped.
  void write_at_let_go(std::uint8_t cmd, std::span<const std::uint8_t> data) const;
  void write_nothing_at_let_go() const;

 private:
  CivTransport(base::Sender<CivRequest> requests, base::Sender<CivRequest> releases, base::Sender<LineChange> lines,
               base::BroadcastSender<civ::Frame> frames, LinkLoss link, LetGoFrame last, std::uint8_t radio)
      : requests_(std::move(requests)),
        releases_(std::move(releases)),
        lines_(std::move(lines)),
        frames_(std::move(frames)),
        link_(std::move(link)),
        last_(std::move(last)),
        replies_(request_capacity + release_capacity + 4),
        radio_(radio) {}
  static CivTransport start(const boost::asio::any_io_executor& executor, std::shared_ptr<SerialPort> port,
                            std::uint8_t radio, bool has_lines, base::Clock& clock);
  CatTask<civ::Frame> send(InlineBytes bytes, std::uint8_t cmd, std::optional<std::uint8_t> sub, Lane lane,
                           bool read = false);
  // A request to the radio: `preamble_count` wake-up bytes, then FE FE radio E0 cmd data… FD.
  InlineBytes wire(std::uint8_t cmd, std::span<const std::uint8_t> data, std::size_t preamble_count = 0) const;

  base::Sender<CivRequest> requests_;
  base::Sender<CivRequest> releases_;
  base::Sender<LineChange> lines_;
  base::BroadcastSender<civ::Frame> frames_;
  LinkLoss link_;
  LetGoFrame last_;
  // Reply slots reused from exchange to exchange (a polled radio asks ten times a second).
  base::OneshotPool<CatResult<civ::Frame>> replies_;
  std::uint8_t radio_ = 0;
};

}  // namespace corvat::cat
