// The handle through which a Kenwood-style driver (QMX, FX-4CR, Yaesu NewCAT) talks to
// its radio. One task behind it owns the port: it writes queued commands one at a time (a
// release queued in Lane::Release next, ahead of everything queued in order),
// cuts the stream into ";"-terminated frames, hands the frame that begins with the
// expected prefix to the command in flight (500 ms limit, counted from the write) and
// broadcasts every other frame. A command whose caller has gone before it was written is
// never written; one whose caller goes after it was written still waits for its answer
// (dropped then): the radio answers in the order it was asked, and that answer is not the
// next command's. Nor is an answer that comes past its command's limit, however late: a read
// whose answer could be taken for one owed waits behind a read the radio has answered before,
// whose answer settles the line; the radio task hears of each late answer through the link.
//
//   auto rig = co_await KenwoodTransport::open("/dev/ttyACM0", 38400);
//   auto fa = co_await rig->request(as_bytes("FA"), as_bytes("FA"));   // "FA014074000"
//   co_await rig->send(as_bytes("FA007074000"));                         // no answer expected
//
// Answers "?;" (not recognised), "E;" and "O;" (refused) end the command in flight with
// CatError::Unsupported or CatError::Nak.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvat/base/broadcast.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/oneshot.hpp"
#include "corvat/cat/kenwood_frame.hpp"
#include "corvat/cat/lane.hpp"
#include "corvat/cat/let_go_frame.hpp"
#include "corvat/cat/link_loss.hpp"
#include "corvat/cat/serial.hpp"

namespace corvat::cat {

struct KenwoodRequest {
  // The caller's slot: the answer, or (not answered) word that the command was written. A
  // caller gone before the write (a key-down overtaken by its release) has it written never.
  base::OneshotSender<CatResult<KenwoodFrame>> reply;
  InlineBytes bytes;   // the command with its ";"
  InlineBytes expect;  // the reply's prefix
  bool answered = true;
};

class KenwoodTransport {
 public:
  static constexpr std::size_t request_capacity = 16;
  static constexpr std::size_t release_capacity = 4;
  static constexpr std::size_t frame_capacity = 64;
  static constexpr std::chrono::milliseconds reply_limit{500};

  // Opens the port (8N1, exclusive), raises DTR and then RTS (failures ignored: the radios
  // of this dialect expect both up), and starts the task on the current executor.
  static boost::asio::awaitable<CatResult<KenwoodTransport>> open(std::string path, std::uint32_t baud,
                                                                 LineControl lines = {},
                                                                 base::Clock& clock = base::default_clock());
  // Over a port already open (a host's, or a pipe in tests); the lines are left alone.
  static KenwoodTransport from_port(const boost::asio::any_io_executor& executor, std::shared_ptr<SerialPort> port,
                                    base::Clock& clock = base::default_clock());

  // The frame (without ";") that begins with `expected_prefix`.
  CatTask<KenwoodFrame> request(std::span<const std::uint8_t> command, std::span<const std::uint8_t> expected_prefix,
                                Lane lane = Lane::InOrder);
  // Not answered: done once written (or dropped, its caller gone); a write failure is never
  // reported.
  CatTask<void> send(std::span<const std::uint8_t> command, Lane lane = Lane::InOrder);

  base::BroadcastReceiver<KenwoodFrame> subscribe() const { return frames_.subscribe(); }
  // Lost at the end of the port or on a read error, with the log line's text.
  const LinkLoss& link_loss() const noexcept { return link_; }
  // The command (without ";") written as the last frame when the link is given up (its owner
  // losing it on purpose); empty: none. What is still queued then is dropped.
  void write_at_let_go(std::span<const std::uint8_t> command) const;
  void write_nothing_at_let_go() const { write_at_let_go({}); }

 private:
  KenwoodTransport(base::Sender<KenwoodRequest> requests, base::Sender<KenwoodRequest> releases,
                   base::BroadcastSender<KenwoodFrame> frames, LinkLoss link, LetGoFrame last)
      : requests_(std::move(requests)),
        releases_(std::move(releases)),
        frames_(std::move(frames)),
        link_(std::move(link)),
        last_(std::move(last)),
        replies_(request_capacity + release_capacity + 4) {}
  CatTask<void> enqueue(KenwoodRequest request, Lane lane);
  CatTask<KenwoodFrame> exchange(KenwoodRequest request, base::OneshotReceiver<CatResult<KenwoodFrame>> reply_rx,
                                 Lane lane);

  base::Sender<KenwoodRequest> requests_;
  base::Sender<KenwoodRequest> releases_;
  base::BroadcastSender<KenwoodFrame> frames_;
  LinkLoss link_;
  LetGoFrame last_;
  // Reply slots reused from exchange to exchange (a polled radio asks ten times a second).
  base::OneshotPool<CatResult<KenwoodFrame>> replies_;
};

}  // namespace corvat::cat
