#include "corvat/protocol/protocol1_session.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/base/last_words.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/text.hpp"
#include "corvat/protocol/protocol1.hpp"
#include "corvat/protocol/streams_stop.hpp"
#include "cw_backlog.hpp"
#include "pending_receive.hpp"
#include "steady_deadline.hpp"
#include "tx_pacer.hpp"
#include "voice_stream.hpp"

namespace corvat::protocol::protocol1 {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view protocol1_session_log_target = "corvat_protocol::protocol1";
// Silence for this long means the radio is gone (powered off, cable pulled, taken over).
constexpr auto no_data_limit = 10s;
// Jumps of more than this many packets are the radio restarting its count, not losses.
constexpr std::uint32_t max_reported_loss = 98;
constexpr int receive_buffer_bytes = 1 << 20;
// One system call reads up to this many datagrams: 3 ms of packets at the highest rate. A
// wake-up reads at most `max_drained` (about 25 ms of packets at the highest rate), so a
// backlog after a stall is worked off over a few transmit intervals, in portions the I/Q
// channels can take, instead of starving the transmit step.
constexpr unsigned receive_batch = 32;
constexpr unsigned max_drained = 256;
// A keyed transmit step sends every packet the radio's FIFO has room for with one system call:
// up to eleven at key-down (its high mark over a packet's samples), usually four.
constexpr unsigned send_batch = 12;
// A voice key-up plays out at most this much past the key-up, 200 ms at 48 kHz, the longest any
// release keeps the transmitter keyed: the over's last words are behind the air by the radio's
// FIFO (up to 30 ms), the microphone audio the pre-roll keeps in hand (60 ms and the jitter it
// absorbs) and the transmit chain's own delay with its last block (about 100 ms). A larger
// backlog (a host that stalled, then caught up) is cut, fading out over `voice_cut_ramp` (5 ms):
// the operator has let go, and the transmitter must not stay on the air long after.
constexpr std::size_t voice_play_out = 9'600;
constexpr std::size_t voice_cut_ramp = 240;
// A keyed voice stream holds, in the radio's FIFO and here, the microphone audio the radio
// task keeps in hand: its 60 ms pre-roll and up to a block and a frame more, about 100 ms with
// frames on time. More than this, 120 ms, is a backlog (a host that stalled, then caught up),
// and it shrinks in the over's pauses, down to this: the over's delay comes back, and at the
// key-up its end is within reach of `voice_play_out` again.
constexpr double voice_ceiling = 5'760.0;

std::uint32_t get_be32(const std::uint8_t* p) noexcept {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

const char* on_off(bool on) { return on ? "ON" : "OFF"; }

// The first instant at or after `t` on one grid of `interval`s that every session of the
// process shares. Unkeyed packets go out on it, so the sessions that share a runtime thread
// wake it once per interval together rather than each at a phase of its own; the radio cares
// only that one packet comes per interval.
base::Clock::time_point on_shared_cadence(base::Clock::time_point t, base::Clock::duration interval) {
  const auto past = t.time_since_epoch() % interval;
  return past == base::Clock::duration::zero() ? t : t + (interval - past);
}

// The streaming loop's select sources, in the order given: the one timer, a datagram, a
// command, the transmit samples a starved packet waited for, a newer session's Start, and the
// process stopping.
struct StreamSource {
  enum : std::size_t { timer, datagram, command, samples, taken, stopping };
};

// How long a Start waits for the stream it displaces to stop (it unkeys with one packet and
// lets go at once; a host that runs it late gets this much).
constexpr auto displaced_stream_limit = 250ms;

// However the streaming loop ends, nothing more goes to the radio from it: a newer session
// waiting to start the radio may.
struct LettingGo {
  std::shared_ptr<StreamClaim> claim;
  ~LettingGo() {
    if (claim) claim->let_go();
  }
};

double percent(std::uint64_t part, std::uint64_t total) {
  return static_cast<double>(part) * 100.0 / static_cast<double>(std::max<std::uint64_t>(total, 1));
}

}  // namespace

struct Protocol1Session::Impl {
  Impl(DiscoveredDevice radio, udp::socket s)
      : socket(std::move(s)), fd(socket.native_handle()), radio_addr(radio.addr), state(std::move(radio)) {
    auto [status_sender, status_receiver] = base::channel<LinkStatus>(status_channel_capacity);
    state.status_tx = std::move(status_sender);
    status_rx = std::move(status_receiver);
    auto [command_sender, command_receiver] = base::channel<Protocol1Command>(command_channel_capacity);
    command_tx = std::move(command_sender);
    command_rx = std::move(command_receiver);
  }

  udp::socket socket;
  // The socket's descriptor, also while it is taken off the reactor (`quiet`).
  int fd;
  bool quiet = false;
  udp::endpoint radio_addr;
  SessionState state;
  std::optional<base::Receiver<LinkStatus>> status_rx;
  base::Sender<Protocol1Command> command_tx;
  std::optional<base::Receiver<Protocol1Command>> command_rx;
  TxPacer pacer;
  // The keyed CW stream's pads and backlog.
  CwBacklog cw;
  // What the log has said of this transmission's CW stream: the characters left out so far, and
  // whether its producer was away for longer than the hold.
  std::size_t cw_dropped_told = 0;
  bool cw_away_told = false;
  // The keyed voice stream's gaps and backlog.
  VoiceStream voice;
  // A CW key-up in progress: MOX stays set until the samples produced before it are sent and
  // the radio has played them.
  bool draining = false;
  // A Stop that came during the drain: it follows once MOX is clear.
  bool stop_after_drain = false;
  // The process is stopping: the stream ends, and nothing keys the radio again.
  bool process_stopping = false;
  // Releases decided beside the driver (`SetPtt::hold`) that its own release (`Released`) has not
  // yet followed: while any is pending, the driver's key-downs were queued before it let go.
  std::size_t holds = 0;
  // The last data packet built for the radio set MOX: the radio stays keyed until another one
  // clears it, also after a key-up that cleared `mox` and a Stop that came before the next send.
  bool mox_sent = false;
  std::uint32_t rx_expected_sequence = 0;
  bool running = false;
  // Made by the Start. Once taken, the radio streams to a newer session: the Stop and the
  // unkeying packet would stop or unkey that session's stream, so neither goes out.
  std::shared_ptr<StreamClaim> claim;
  // Datagrams from anyone but the radio: dropped, so no host on the LAN can inject I/Q,
  // status words or the PTT input into a session.
  std::uint64_t foreign_datagrams = 0;
  // What the task reads with one system call while it drains the socket.
  struct DrainBatch {
    std::array<std::array<std::uint8_t, detail::PendingReceive::buffer_size>, receive_batch> buffers{};
    std::array<::iovec, receive_batch> iov{};
    std::array<::sockaddr_storage, receive_batch> from{};
    std::array<::mmsghdr, receive_batch> messages{};
  };
  std::unique_ptr<DrainBatch> batch = std::make_unique<DrainBatch>();
  // The packets of one transmit step, until `flush` sends them.
  struct SendBatch {
    std::array<DataPacket, send_batch> packets{};
    std::array<::iovec, send_batch> iov{};
    std::array<::mmsghdr, send_batch> messages{};
    unsigned count = 0;
  };
  std::unique_ptr<SendBatch> outgoing = std::make_unique<SendBatch>();
  // What a crash says to the radio while the stream runs: the Stop, with a MOX-off packet ahead
  // of it while the last data packet sent set MOX.
  base::LastWords last_words = base::LastWords::take();

  // The stream runs from its Start: a crash stops it.
  void started() {
    const ControlPacket stop = stop_packet();
    last_words.say_to(fd, radio_addr.data(), static_cast<::socklen_t>(radio_addr.size()), {stop});
  }
  // A data packet is queued: one that keys the radio has its key-up in the words at once, as
  // the packet may go out any moment now. One that does not changes nothing until it is sent: a
  // crash before then must still unkey what the last packet sent keyed.
  void note_queued(const DataPacket& packet) {
    if (keys_radio(packet)) note_sent(packet);
  }
  // A data packet went out: while it keys the radio, a crash unkeys it with the next one (the
  // same registers, the next sequence number) before the Stop. Checked per packet, changed
  // only at a key edge and while keyed.
  void note_sent(const DataPacket& packet) {
    // Once the process is dying, the words are what they are: a packet `send` held back from
    // then on never went out.
    if (!running || base::last_words_begun()) return;
    const bool keys = keys_radio(packet);
    if (!keys && !words_unkey) return;
    words_unkey = keys;
    const ControlPacket stop = stop_packet();
    if (!keys) return last_words.say_to(fd, radio_addr.data(), static_cast<::socklen_t>(radio_addr.size()), {stop});
    const DataPacket unkeyed = unkeyed_copy(packet);
    last_words.say_to(fd, radio_addr.data(), static_cast<::socklen_t>(radio_addr.size()), {unkeyed, stop});
  }
  // The stream has stopped, or the radio is another session's: nothing to say to it.
  void quiet_now() {
    words_unkey = false;
    last_words.silence();
  }
  bool words_unkey = false;

  asio::awaitable<Result> send(std::span<const std::uint8_t> bytes) {
    // A datagram socket's send buffer almost always has room: send at once, and wait only when
    // it is full (a suspended send is a trip through the scheduler per packet).
    boost::system::error_code ec;
    // The process is dying and has said its last words to the radio: nothing goes after them.
    if (base::last_words_begun()) co_return Result{};
    if (::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, radio_addr.data(), radio_addr.size()) < 0)
      ec.assign(errno, boost::system::system_category());
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (ec = listen(); ec) co_return std::unexpected(ProtocolError::io(ec));
      co_await socket.async_send_to(asio::buffer(bytes.data(), bytes.size()), radio_addr,
                                    asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return std::unexpected(ProtocolError::io(ec));
    co_return Result{};
  }

  // Queues the packet just built for `flush`; true when the batch is full.
  bool queue_tx_packet() {
    note_queued(state.tx_packet);
    outgoing->packets[outgoing->count++] = state.tx_packet;
    return outgoing->count == send_batch;
  }
  // Sends the queued packets in order, with one system call while the send buffer has room.
  asio::awaitable<Result> flush() {
    SendBatch& b = *outgoing;
    const unsigned count = std::exchange(b.count, 0);
    for (unsigned i = 0; i < count; ++i) {
      b.iov[i] = {b.packets[i].data(), b.packets[i].size()};
      b.messages[i].msg_hdr = {};
      b.messages[i].msg_hdr.msg_name = radio_addr.data();
      b.messages[i].msg_hdr.msg_namelen = static_cast<::socklen_t>(radio_addr.size());
      b.messages[i].msg_hdr.msg_iov = &b.iov[i];
      b.messages[i].msg_hdr.msg_iovlen = 1;
    }
    if (base::last_words_begun()) co_return Result{};  // see `send`
    const int sent = count > 0 ? ::sendmmsg(fd, b.messages.data(), count, MSG_NOSIGNAL) : 0;
    if (sent > 0) note_sent(b.packets[static_cast<unsigned>(sent) - 1]);
    // A full send buffer or an error stops the batch: the rest goes one by one, waiting for
    // room or reporting the error.
    for (unsigned i = static_cast<unsigned>(std::max(sent, 0)); i < count; ++i) {
      auto one = co_await send(b.packets[i]);
      if (!one) co_return one;
      note_sent(b.packets[i]);
    }
    co_return Result{};
  }

  // The reactor registers a socket edge-triggered, so every datagram that arrives wakes the
  // runtime thread even while nobody waits on the socket: at 10,000 datagrams a second that
  // is most of the task's cost. While the task reads at its own pace the socket is taken off
  // the reactor, and put back when the task waits on it again. Only with no receive pending.
  void hush() {
    if (quiet) return;
    boost::system::error_code ec;
    const int released = socket.release(ec);
    if (ec) return;  // it stays on the reactor: dearer, not wrong
    fd = released;
    quiet = true;
  }
  // Fails only when the reactor cannot take the descriptor back (out of memory).
  boost::system::error_code listen() {
    boost::system::error_code ec;
    if (!quiet) return ec;
    socket.assign(radio_addr.protocol(), fd, ec);
    if (ec) return ec;
    quiet = false;
    socket.non_blocking(true, ec);
    return {};
  }
  ~Impl() {
    quiet_now();
    if (quiet) ::close(fd);
    if (claim) claim->let_go();
  }

  std::size_t buffered_tx() const {
    return state.tx_staging.size() + cw.queued() + voice.queued() +
           (state.tx_iq_consumer ? state.tx_iq_consumer->read_available() : 0);
  }

  // One datagram, or a receive error. What it completes is handed over by the next `drain`.
  void receive(boost::system::error_code error, std::span<const std::uint8_t> d, const udp::endpoint& from,
               base::Clock::time_point now, base::Clock::time_point& last_rx);
  // Reads whatever else the socket already holds, without waiting (the datagrams that queued
  // up while the task was busy or paused), and hands over the blocks and status records
  // completed so far; returns how many datagrams it read.
  unsigned drain(base::Clock::time_point now, base::Clock::time_point& last_rx);
  void apply(const Protocol1Command& command, base::Clock::time_point now);
  asio::awaitable<Result> stop();
  void key(const command::SetPtt& ptt, base::Clock::time_point now);
  // Tells the operator what the CW stream lost to a host that ran this task or the radio task
  // late: the characters left out since the last line, and once per transmission a producer
  // away for longer than the hold.
  void tell_cw_losses(bool producer_away);
  // A voice key-up that plays out: what the radio will hold past `voice_play_out` is cut.
  void bound_voice_play_out(base::Clock::time_point now);
  // Clears MOX at once, dropping whatever was not sent.
  void unkey();
  // Unkeys and sends the packet that tells the radio (one more sequence number).
  asio::awaitable<Result> send_unkeyed();
  // A released transmitter: see `command::SetPtt::release`.
  void release(std::size_t ramp, base::Clock::time_point now);
  // A newer session claimed the radio: a keyed stream unkeys with one last packet, dropping
  // its backlog, and nothing more is sent.
  asio::awaitable<Result> leave_to_newer_session();
  // The process is stopping: see `stop_every_stream`.
  asio::awaitable<Result> end_with_the_process(base::Clock::time_point now);
};

unsigned Protocol1Session::Impl::drain(base::Clock::time_point now, base::Clock::time_point& last_rx) {
  DrainBatch& b = *batch;
  unsigned read = 0;
  udp::endpoint from;
  while (read < max_drained) {
    for (unsigned i = 0; i < receive_batch; ++i) {
      b.iov[i] = {b.buffers[i].data(), b.buffers[i].size()};
      b.messages[i].msg_hdr = {};
      b.messages[i].msg_hdr.msg_name = &b.from[i];
      b.messages[i].msg_hdr.msg_namelen = sizeof b.from[i];
      b.messages[i].msg_hdr.msg_iov = &b.iov[i];
      b.messages[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::recvmmsg(fd, b.messages.data(), receive_batch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      receive(boost::system::error_code(errno, boost::system::system_category()), {}, from, now, last_rx);
      break;
    }
    for (int i = 0; i < got; ++i) {
      const ::msghdr& h = b.messages[i].msg_hdr;
      from.resize(std::min<std::size_t>(h.msg_namelen, from.capacity()));
      std::memcpy(from.data(), &b.from[i], from.size());
      receive({}, std::span<const std::uint8_t>(b.buffers[i].data(), b.messages[i].msg_len), from, now, last_rx);
    }
    read += static_cast<unsigned>(got);
    // A short batch emptied the socket: asking again would only return "would block".
    if (static_cast<unsigned>(got) < receive_batch) break;
  }
  // One hand-over per burst: each consumer wakes once for all the blocks it brought.
  hand_over(state);
  return read;
}

void Protocol1Session::Impl::receive(boost::system::error_code error, std::span<const std::uint8_t> d,
                                     const udp::endpoint& from, base::Clock::time_point now,
                                     base::Clock::time_point& last_rx) {
  if (error) {
    CORVAT_ERROR(protocol1_session_log_target, "P1 Recv error: {}", ProtocolError::io(error));
    return;
  }
  if (from != radio_addr) {
    ++foreign_datagrams;
    if (foreign_datagrams == 1)
      CORVAT_WARN(protocol1_session_log_target, "P1 Dropping datagrams not from the radio {} (first from {})",
                  endpoint_to_string(radio_addr), endpoint_to_string(from));
    else
      CORVAT_DEBUG(protocol1_session_log_target, "P1 Dropped datagram from {} ({} so far)", endpoint_to_string(from), foreign_datagrams);
    return;
  }
  last_rx = now;
  if (d.size() < 8 || d[0] != 0xEF || d[1] != 0xFE) return;
  if (d[2] == 2 || d[2] == 3) {
    CORVAT_DEBUG(protocol1_session_log_target, "P1 Discovery response received while streaming");
    return;
  }
  if (d[2] != 1) {
    CORVAT_WARN(protocol1_session_log_target, "P1 Unknown packet type 0x{:02X} from radio", d[2]);
    return;
  }
  if (d.size() < data_packet_size) return;
  const std::uint32_t seq = get_be32(d.data() + 4);
  if (rx_expected_sequence != 0 && seq != rx_expected_sequence) {
    const std::uint32_t lost = seq - rx_expected_sequence;
    if (lost >= 1 && lost <= max_reported_loss)
      CORVAT_WARN(protocol1_session_log_target, "P1 Packet loss: expected seq {}, got {} ({} lost)", rx_expected_sequence, seq, lost);
  }
  rx_expected_sequence = seq + 1;
  gather_subframe(state, d.subspan<subframe1_offset, subframe_size>());
  gather_subframe(state, d.subspan<subframe2_offset, subframe_size>());
}

void Protocol1Session::Impl::key(const command::SetPtt& ptt, base::Clock::time_point now) {
  auto& s = state;
  const bool on = ptt.on;
  const bool was = s.mox;
  CORVAT_DEBUG(protocol1_session_log_target, "P1 PTT {} -> {} (drive={}, tx_iq_consumer={})", on_off(was), on_off(on), s.drive,
               s.tx_iq_consumer ? "connected" : "NONE");
  if (on && process_stopping) {
    CORVAT_DEBUG(protocol1_session_log_target, "P1 PTT ON refused: the proxy is stopping");
    return;
  }
  if (on && holds > 0) {
    CORVAT_DEBUG(protocol1_session_log_target, "P1 PTT ON refused: the transmitter was released and its driver has not let go yet");
    return;
  }
  if (ptt.hold) {
    ++holds;
    if (!was) return;
    CORVAT_INFO(protocol1_session_log_target, "P1 transmitter released by its session: MOX clears now");
    // The driver's own ramp is not known here: a CW carrier fades as at the process's stop.
    release(CwBacklog::fade, now);
    return;
  }
  if (on) {
    s.mox = true;
    // Keyed again before a CW key-up was played out: the samples keep coming, MOX stays.
    draining = false;
    if (was) return;
    pacer.key_down();
    cw.reset();
    cw_dropped_told = 0;
    cw_away_told = false;
    voice.reset();
    s.underrun_skips = 0;
    s.samples_total = 0;
    s.clipped_re = 0;
    s.clipped_im = 0;
    s.max_excess = 0.0;
    return;
  }
  if (ptt.release) {
    release(ptt.ramp, now);
    return;
  }
  // In CW the transmitter's last samples are the envelope's ramp-down and the trail, and the
  // radio's FIFO still holds up to the high mark's worth of them: clearing MOX now would cut
  // the carrier at full level. They go out first, and MOX clears once the radio has played them.
  // A host that stalled leaves the over's last elements behind the radio (the radio task makes
  // their samples from the late blocks in a burst): every mark goes out whole, spaces are
  // shortened and whole characters left out, to what puts the key-up on the air within
  // `CwBacklog::max_behind` of the character under way (time the host was stopped is lost on the
  // air, not made up after the operator has let go). Nothing is added once the transmitter has
  // let go.
  if (was && s.cw_mode && buffered_tx() > 0) {
    draining = true;
    return;
  }
  // In voice the queue holds the over's last words (the microphone audio runs 60 ms behind the
  // air for the pre-roll) and the FIFO plays them: an operator's key-up lets them go out, up to
  // a bound, and MOX clears once the radio has played them, as in CW.
  if (was && !s.cw_mode && ptt.play_out) {
    bound_voice_play_out(now);
    if (buffered_tx() > 0 || pacer.level(now) > 0.0) {
      draining = true;
      return;
    }
  }
  unkey();
}

void Protocol1Session::Impl::tell_cw_losses(bool producer_away) {
  if (producer_away && !std::exchange(cw_away_told, true))
    CORVAT_WARN(protocol1_session_log_target,
                "P1 CW: the radio task brought no transmit samples for more than {}: the element under way faded out "
                "(the host runs the radio task late)",
                base::format_duration(std::chrono::milliseconds(CwBacklog::max_hold / 48)));
  const std::size_t dropped = cw.dropped();
  if (dropped <= cw_dropped_told) return;
  CORVAT_WARN(protocol1_session_log_target,
              "P1 CW: whole characters left out: {} ({} in this transmission); the stream fell more than {} behind "
              "the key (the host ran the proxy late)",
              dropped - cw_dropped_told, dropped,
              base::format_duration(std::chrono::milliseconds(static_cast<int>(CwBacklog::max_behind) / 48)));
  // The operator hears the sidetone of what was keyed, not what went out: the radio task tells.
  if (state.tx_iq_consumer) state.tx_iq_consumer->tell_characters_left_out(dropped - cw_dropped_told);
  cw_dropped_told = dropped;
}

void Protocol1Session::Impl::bound_voice_play_out(base::Clock::time_point now) {
  auto& s = state;
  voice.flush(s.tx_staging);
  if (s.tx_iq_consumer) s.tx_staging.refill_from(*s.tx_iq_consumer);
  // The silence the transmitter pushed out its last audio with need not hold MOX.
  s.tx_staging.trim_quiet_end(silent_on_the_wire);
  const double in_radio = std::max(0.0, pacer.level(now));
  const auto room = static_cast<std::size_t>(std::max(0.0, static_cast<double>(voice_play_out) - in_radio));
  if (s.tx_staging.size() <= room) return;
  CORVAT_DEBUG(protocol1_session_log_target, "P1 PTT OFF: {} queued samples played out, {} cut", room, s.tx_staging.size() - room);
  s.tx_staging.cut(room, voice_cut_ramp);
}

void Protocol1Session::Impl::release(std::size_t ramp, base::Clock::time_point now) {
  auto& s = state;
  // In voice (and TUNE) MOX clears at once, as an SWR cut clears it.
  if (!s.mox || !s.cw_mode) {
    unkey();
    return;
  }
  // What the transmitter queued before the release never goes on the air: however long a
  // stalled host made the backlog, the carrier fades from where the radio stands, and MOX clears
  // once the radio has played the fade and what its FIFO held.
  if (s.tx_iq_consumer) s.tx_iq_consumer->discard();
  const std::size_t dropped = buffered_tx();
  // Characters the stream left out before the release are told before its count starts afresh.
  tell_cw_losses(false);
  cw.fade_out(s.tx_staging, ramp);
  cw_dropped_told = 0;
  CORVAT_DEBUG(protocol1_session_log_target, "P1 PTT OFF (released): {} queued samples dropped, {} of fade", dropped,
               s.tx_staging.size());
  if (!s.tx_staging.empty() || pacer.level(now) > 0.0) {
    draining = true;
    return;
  }
  unkey();
}

asio::awaitable<Protocol1Session::Result> Protocol1Session::Impl::leave_to_newer_session() {
  running = false;
  quiet_now();
  CORVAT_INFO(protocol1_session_log_target, "P1 radio taken by a newer session: stream stopped");
  if (!state.mox && !mox_sent) co_return Result{};
  co_return co_await send_unkeyed();
}

asio::awaitable<Protocol1Session::Result> Protocol1Session::Impl::send_unkeyed() {
  unkey();
  build_data_packet(state);
  mox_sent = false;
  co_return co_await send(state.tx_packet);
}

asio::awaitable<Protocol1Session::Result> Protocol1Session::Impl::end_with_the_process(base::Clock::time_point now) {
  process_stopping = true;
  CORVAT_INFO(protocol1_session_log_target, "P1 the proxy is stopping: the radio is unkeyed and its stream stopped");
  // Whatever the session was doing (keyed, playing a key-up out): nothing queued goes out, a CW
  // carrier fades from where the radio stands, and the Stop follows once MOX is clear.
  if (state.mox) release(CwBacklog::fade, now);
  if (draining) {
    stop_after_drain = true;
    co_return Result{};
  }
  co_return co_await stop();
}

void Protocol1Session::Impl::unkey() {
  auto& s = state;
  s.mox = false;
  draining = false;
  // A character the last flush of a key-up left out has had no packet after it to be told at.
  tell_cw_losses(false);
  cw.reset();
  voice.reset();
  // What was not sent by key-up is stale: it must not go on air at the next key-down.
  if (s.tx_iq_consumer) s.tx_iq_consumer->discard();
  CORVAT_DEBUG(protocol1_session_log_target, "P1 PTT OFF stats: subframes_with_data={}, subframes_empty={}, underrun_skips={}, buf_remaining={}",
               s.subframes_with_data, s.subframes_empty, s.underrun_skips, s.tx_staging.size());
  CORVAT_INFO(protocol1_session_log_target,
              "[P1 TX CLIP] session: total={} clipped_re={} ({:.3f}%) clipped_im={} ({:.3f}%) max_excess={:.4f} (1.0 = "
              "wire-pack ceiling)",
              s.samples_total, s.clipped_re, percent(s.clipped_re, s.samples_total), s.clipped_im,
              percent(s.clipped_im, s.samples_total), s.max_excess);
  s.tx_staging.clear();
  s.wire_log_counter = 0;
  s.subframes_with_data = 0;
  s.subframes_empty = 0;
  s.underrun_skips = 0;
}

void Protocol1Session::Impl::apply(const Protocol1Command& command, base::Clock::time_point now) {
  auto& s = state;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::SetRxFrequency>) {
          if (c.ddc < ddc_frequency_count) s.ddc_frequencies[c.ddc] = c.hz;
          CORVAT_DEBUG(protocol1_session_log_target, "P1 RX {} freq -> {} Hz", c.ddc, c.hz);
        } else if constexpr (std::is_same_v<C, command::SetTxFrequency>) {
          if (c.hz != s.tx_frequency) s.tx_frequency_due = true;
          s.tx_frequency = c.hz;
          CORVAT_DEBUG(protocol1_session_log_target, "P1 TX freq -> {} Hz", c.hz);
        } else if constexpr (std::is_same_v<C, command::SetSampleRate>) {
          s.sample_rate = c.hz;
          s.rx_block_subframes = rx_block_subframes_for(c.hz);
          CORVAT_DEBUG(protocol1_session_log_target, "P1 Sample rate -> {}", c.hz);
        } else if constexpr (std::is_same_v<C, command::SetNddc>) {
          s.ddc_count = std::max<std::uint8_t>(1, c.count);
          CORVAT_DEBUG(protocol1_session_log_target, "P1 NDDC -> {}", c.count);
        } else if constexpr (std::is_same_v<C, command::SetDrive>) {
          s.drive = c.level;
          CORVAT_DEBUG(protocol1_session_log_target, "P1 TX drive -> {}", c.level);
        } else if constexpr (std::is_same_v<C, command::SetPtt>) {
          key(c, now);
        } else if constexpr (std::is_same_v<C, command::SetCwMode>) {
          s.cw_mode = c.on;
          CORVAT_DEBUG(protocol1_session_log_target, "P1 TX CW mode -> {}", c.on);
        } else if constexpr (std::is_same_v<C, command::SetRxAttenuation>) {
          s.rx_attenuation_db = c.db;
          CORVAT_DEBUG(protocol1_session_log_target, "P1 RX attenuation -> {} dB", c.db);
        } else if constexpr (std::is_same_v<C, command::SetLnaGain>) {
          s.lna_gain = c.gain & 0x3F;
          CORVAT_DEBUG(protocol1_session_log_target, "P1 RX gain (HL2 AD9866 LNA) -> {} (0..60)", s.lna_gain);
        } else if constexpr (std::is_same_v<C, command::Released>) {
          if (holds > 0) --holds;
          // What the driver made for the air while its key-downs were refused is stale.
          if (!s.mox && s.tx_iq_consumer) s.tx_iq_consumer->discard();
        } else {
          static_assert(std::is_same_v<C, command::Stop>);
        }
      },
      command);
}

asio::awaitable<Protocol1Session::Result> Protocol1Session::Impl::stop() {
  if (claim && !claim->held()) {
    running = false;
    quiet_now();
    CORVAT_INFO(protocol1_session_log_target, "P1 radio taken by a newer session: no Stop sent");
    co_return Result{};
  }
  // The radio keys from the MOX bit of the packets it gets, and a stream that stops leaves it
  // as the last packet set it: a keyed session unkeys with one more packet before the Stop.
  if (state.mox || mox_sent) {
    auto sent = co_await send_unkeyed();
    if (!sent) co_return sent;
  }
  const ControlPacket packet = stop_packet();
  {
    auto sent = co_await send(packet);
    if (!sent) co_return sent;
  }
  running = false;
  quiet_now();
  CORVAT_DEBUG(protocol1_session_log_target, "P1 Stop command sent");
  co_return Result{};
}

// ---- set-up ------------------------------------------------------------------------------------

Protocol1Session::Protocol1Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Protocol1Session::Protocol1Session(Protocol1Session&&) noexcept = default;
Protocol1Session& Protocol1Session::operator=(Protocol1Session&&) noexcept = default;
Protocol1Session::~Protocol1Session() = default;

asio::awaitable<std::expected<Protocol1Session, ProtocolError>> Protocol1Session::connect(DiscoveredDevice radio) {
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(radio.addr.protocol(), ec);
  if (!ec) socket.bind(udp::endpoint(radio.addr.protocol(), 0), ec);
  if (ec) co_return std::unexpected(ProtocolError::io(ec));
  // At 384 kHz a radio sends up to 10,000 packets a second; the usual 208 KiB receive buffer
  // holds about 20 ms of them, less than a busy host may keep this task waiting. The kernel
  // caps the request at its own limit, so a refusal is no failure.
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer_bytes), ignored);
  socket.non_blocking(true, ignored);
  auto impl = std::make_unique<Impl>(std::move(radio), std::move(socket));
  co_return Protocol1Session(std::move(impl));
}

void Protocol1Session::set_sample_rate(std::uint32_t hz) { impl_->state.sample_rate = hz; }
void Protocol1Session::set_ddc_count(std::uint8_t count) { impl_->state.ddc_count = std::max<std::uint8_t>(1, count); }
void Protocol1Session::set_ddc_frequency(std::size_t ddc, std::uint32_t hz) {
  if (ddc < ddc_frequency_count) impl_->state.ddc_frequencies[ddc] = hz;
}
void Protocol1Session::set_tx_frequency(std::uint32_t hz) { impl_->state.tx_frequency = hz; }
void Protocol1Session::set_drive(std::uint8_t level) { impl_->state.drive = level; }

base::Receiver<IqBlock> Protocol1Session::rx_iq_stream(std::size_t ddc) {
  auto [sender, receiver] = base::channel<IqBlock>(iq_channel_capacity);
  auto& senders = impl_->state.ddc_senders;
  if (senders.contains(ddc))
    CORVAT_WARN(protocol1_session_log_target, "rx_iq_stream called again for DDC {} — previous receiver will be orphaned", ddc);
  senders.insert_or_assign(ddc, std::move(sender));
  return std::move(receiver);
}

std::optional<base::Receiver<LinkStatus>> Protocol1Session::status_stream() {
  return std::exchange(impl_->status_rx, std::nullopt);
}

TxIqProducer Protocol1Session::tx_iq_sink() {
  if (impl_->state.tx_iq_consumer) CORVAT_WARN(protocol1_session_log_target, "tx_iq_sink called again — previous consumer will be orphaned");
  auto [producer, consumer] = make_tx_ring();
  impl_->state.tx_iq_consumer = std::move(consumer);
  return std::move(producer);
}

base::Sender<Protocol1Command> Protocol1Session::command_sender() { return impl_->command_tx; }

std::shared_ptr<const StreamClaim> Protocol1Session::claim() const { return impl_->claim; }

asio::awaitable<Protocol1Session::Result> Protocol1Session::start() {
  // A stopping process starts no radio (a radio task that saw its stream stop may try again).
  if (streams_stopping().is_stopped()) co_return std::unexpected(ProtocolError::io(std::string("the proxy is stopping")));
  // The radio streams to whoever sent the last Start: a session still streaming to it stops
  // first (unkeying with its last packet), so that no two streams reach the radio together.
  impl_->claim = claim_stream(impl_->radio_addr);
  // Every earlier holder, not only the one displaced now: one that was displaced before and is
  // still stopping must not be streaming beside this Start either.
  const auto until = base::default_clock().now() + displaced_stream_limit;
  for (const auto& earlier : impl_->claim->earlier()) {
    base::Deadline limit{base::default_clock(), until};
    (void)co_await base::select(earlier.select_branch(), limit);
  }
  const ControlPacket packet = start_packet();
  auto sent = co_await impl_->send(packet);
  if (!sent) co_return sent;
  impl_->running = true;
  impl_->started();
  CORVAT_DEBUG(protocol1_session_log_target, "P1 Start command sent to {}", endpoint_to_string(impl_->radio_addr));
  co_return Result{};
}

asio::awaitable<Protocol1Session::Result> Protocol1Session::send_initial_registers() {
  for (const auto& reg : initial_registers(impl_->state)) {
    auto sent = co_await send_control(impl_->state, impl_->socket, reg);
    if (!sent) co_return sent;
  }
  co_return Result{};
}

// ---- streaming ---------------------------------------------------------------------------------

asio::awaitable<Protocol1Session::Result> Protocol1Session::run(Protocol1Session session, base::Clock& clock) {
  Impl& self = *session.impl_;
  SessionState& s = self.state;
  // Every packet to the radio carries 126 transmit samples, whatever the receive side's DDC
  // count packs into the packets coming back: pacing by the receive layout would send partial
  // packets (heard as gaps) and misjudge the FIFO by the DDC count.
  constexpr std::size_t spp = 2 * tx_slots_per_subframe;
  const auto idle_interval = std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(spp) / TxPacer::tx_rate));

  detail::PendingReceive rx(self.socket);
  detail::SteadyDeadline deadline(clock);
  std::optional<base::Receiver<Protocol1Command>> commands = std::exchange(self.command_rx, std::nullopt);
  // From here the link's copies are the only senders: once they are all gone, so is whoever
  // drove the stream (a radio task aborted after its grace, its session ended), and the loop
  // sees the queue close.
  self.command_tx = base::Sender<Protocol1Command>();
  const LettingGo letting_go{self.claim};
  const RunningStream running;
  const base::StopFlag taken = self.claim ? self.claim->taken() : base::StopFlag();
  const base::StopFlag& stopping = streams_stopping();
  base::Receiver<Protocol1Command> no_commands;
  base::Receiver<Protocol1Command>& command_rx = commands ? *commands : no_commands;

  s.rx_block_subframes = rx_block_subframes_for(s.sample_rate);
  auto last_rx = clock.now();
  auto next_tx = clock.now();
  // A wake-up costs far more than a packet's own work, and the task wakes at every transmit
  // interval anyway. While datagrams come about as often as transmit packets go or more often
  // (at 48 kHz with one DDC one per interval, at 384 kHz with four DDCs one every 100 µs), the
  // task leaves the socket alone and reads everything that queued at each transmit wake-up
  // (an interval apart while unkeyed, 10.5 ms at most while keyed): one wake-up serves both.
  // Once the reads find the socket empty for a few intervals (the radio went quiet or slowed
  // down) it waits on the socket again.
  const auto dense_gap = idle_interval * 3 / 2;
  const auto quiet_gap = idle_interval * 3;
  bool paused = false;
  // When the task last got a datagram: woken by one, or reading at a transmit wake-up.
  auto last_datagram = last_rx - quiet_gap;
  // Keyed and short of a packet's samples: the ring samples the next packet still needs. The
  // producer's push that brings them wakes the task; the timer only backs that up.
  std::size_t starved_for = 0;
  // Every sender of the command queue is gone: its closing is taken once.
  bool abandoned = false;
  // Reads what queued while the socket was left alone (no receive is outstanding then).
  const auto read_queued = [&](base::Clock::time_point now) {
    if (self.drain(now, last_rx) > 0)
      last_datagram = now;
    else if (now - last_datagram >= quiet_gap)
      paused = false;
  };
  while (self.running) {
    // One timer serves every limit: whichever comes first.
    deadline.set(std::min(next_tx, last_rx + no_data_limit));
    if (paused) {
      self.hush();
    } else if (const auto ec = self.listen(); ec) {
      co_return std::unexpected(ProtocolError::io(ec));
    }
    auto arrival = starved_for > 0 && s.tx_iq_consumer ? s.tx_iq_consumer->arrival(starved_for) : TxIqConsumer::Arrival();
    auto event = co_await base::select_fair(deadline.select_branch(), base::when(!paused, rx.select_branch()),
                                            base::when(commands.has_value() && !abandoned, command_rx), arrival,
                                            taken.select_branch(),
                                            base::when(!self.process_stopping, stopping.select_branch()));
    const auto now = clock.now();
    if (event.index() == StreamSource::taken) co_return co_await self.leave_to_newer_session();
    if (event.index() == StreamSource::stopping) {
      auto ended = co_await self.end_with_the_process(now);
      if (!ended) co_return ended;
      next_tx = std::min(next_tx, now);
      continue;
    }
    if (event.index() == StreamSource::datagram) {
      const auto& datagram = std::get<StreamSource::datagram>(event);
      self.receive(datagram.error, rx.bytes(datagram.length), rx.sender(), now, last_rx);
      // The pending receive is not re-armed until the next select that listens, so these
      // datagrams are the ones that came after it, in order.
      paused = self.drain(now, last_rx) > 0 || now - last_datagram < dense_gap;
      last_datagram = now;
      continue;
    }
    if (event.index() == StreamSource::command) {
      const auto& command = std::get<StreamSource::command>(event);
      // Nobody drives the stream any more, nor ever will: it ends as a Stop ends it, unkeying
      // the radio first (a radio keeps MOX from the last packet it got), rather than streaming
      // on with the last key until the radio stops answering. As at the process's stop, a CW
      // carrier fades from where the radio stands, and the Stop follows once MOX is clear.
      if (!command) {
        CORVAT_INFO(protocol1_session_log_target, "P1 stream abandoned by its driver: the radio is unkeyed and stopped");
        abandoned = true;
        if (s.mox) self.release(CwBacklog::fade, now);
        next_tx = std::min(next_tx, now);
        if (self.draining) {
          self.stop_after_drain = true;
          continue;
        }
        auto stopped = co_await self.stop();
        if (!stopped) co_return stopped;
        continue;
      }
      if (std::holds_alternative<command::Stop>(*command)) {
        // The key-up's ramp and trail are played out first (what the transmitter had queued
        // and the FIFO's high mark), so the Stop waits for it.
        if (self.draining) {
          self.stop_after_drain = true;
          continue;
        }
        auto stopped = co_await self.stop();
        if (!stopped) co_return stopped;
        continue;
      }
      const bool was_keyed = s.mox;
      const bool was_draining = self.draining;
      self.apply(*command, now);
      // A key edge goes to the radio now, not at the end of an unkeyed burst's interval.
      if (s.mox != was_keyed || self.draining != was_draining) next_tx = std::min(next_tx, now);
      if (!s.mox) starved_for = 0;
      continue;
    }
    // The samples a starved packet waited for are in: it goes now.
    if (event.index() == StreamSource::samples) next_tx = std::min(next_tx, now);
    // Paused means a datagram came a few intervals ago at most; only a clock that jumped gets here.
    if (paused && now >= last_rx + no_data_limit) read_queued(now);
    if (now >= last_rx + no_data_limit) {
      CORVAT_ERROR(protocol1_session_log_target, "P1 No data received for {}, connection lost", base::format_duration(no_data_limit));
      // The radio may still be there with only its datagrams lost: the stream never ends on a
      // packet that keys it (no Stop, though: nothing asked for one).
      if (s.mox || self.mox_sent) (void)co_await self.send_unkeyed();
      co_return std::unexpected(ProtocolError::connection_lost());
    }
    if (now < next_tx) continue;

    // While a release beside the driver holds, what the driver still makes is from before it
    // let go: none of it goes out, also not into a CW carrier's fade.
    if (self.holds > 0 && s.tx_iq_consumer) s.tx_iq_consumer->discard();

    // Transmit step. While keyed (voice or CW), every packet the FIFO has room for goes out
    // now: one wake-up, however many packets, paced by the radio's 48 kHz drain since the last
    // send, so a late wake-up catches up instead of losing time; unkeyed, one packet per idle
    // interval. Unkeyed packets sent in bursts would leave the radio up to a burst of silence
    // that it may or may not have kept at key-down, and the estimate could then be wrong by
    // more than the FIFO's margin above its low mark.
    const bool transmitting = s.mox;
    TxPacer::duration sleep{};
    starved_for = 0;
    bool played_out = false;
    // A keyed CW stream (not a key-up playing out): pads carry the mark on, and a backlog above
    // the FIFO's high mark shrinks in the spaces.
    const bool cw_keyed = s.mox && s.cw_mode && !self.draining && s.tx_iq_consumer;
    // Likewise in voice: a gap fades out and in, a backlog shrinks in the pauses.
    const bool voice_keyed = s.mox && !s.cw_mode && !self.draining && s.tx_iq_consumer;
    for (;;) {
      // What the voice stream held when the over changed course (a key-up, a switch to CW)
      // goes ahead of what follows it.
      if (!voice_keyed && self.voice.queued() > 0) self.voice.flush(s.tx_staging);
      if (cw_keyed) {
        self.cw.refill(*s.tx_iq_consumer);
        // Negative once the radio has played all it had: by how long it has gone without.
        self.cw.ran_dry(s.tx_staging, -self.pacer.level(now));
        self.cw.feed(s.tx_staging, spp, self.pacer.level(now), TxPacer::high_mark + static_cast<double>(spp));
      } else if (voice_keyed) {
        self.voice.refill(*s.tx_iq_consumer);
        self.voice.feed(s.tx_staging, spp, self.pacer.level(now), voice_ceiling);
      } else if (self.draining && s.cw_mode && s.tx_iq_consumer) {
        // A key-up's late samples still skip what the pads stood in for, and go out no further
        // behind the key than a keyed stream does.
        self.cw.refill(*s.tx_iq_consumer);
        self.cw.flush(s.tx_staging, self.pacer.level(now));
      } else if (self.cw.queued() > 0) {
        self.cw.flush(s.tx_staging, self.pacer.level(now));
      }
      // A drain sends its last samples in a packet filled out with silence (trail, not a
      // hole), and none after them.
      const std::size_t buffered = self.buffered_tx();
      const std::size_t offered = self.draining && buffered > 0 ? std::max(buffered, spp) : buffered;
      const auto decision = self.pacer.before_send(now, transmitting, offered, spp);
      sleep = decision.wait;
      if (decision.step == TxPacer::Step::underrun) {
        constexpr auto most = std::numeric_limits<std::uint64_t>::max();
        s.underrun_skips = decision.skips > most - s.underrun_skips ? most : s.underrun_skips + decision.skips;
        if (decision.wake_on_samples && !self.draining) starved_for = spp - std::min(spp, s.tx_staging.size());
        // Nothing more is coming during a drain: only the radio's FIFO playing out is awaited.
        if (self.draining) sleep = std::max(self.pacer.until_dry(now), TxPacer::duration(1us));
      }
      if (decision.step == TxPacer::Step::pad && self.draining) {
        played_out = true;
        break;
      }
      if (decision.step != TxPacer::Step::send && decision.step != TxPacer::Step::pad) break;
      const bool producer_away = cw_keyed && decision.step == TxPacer::Step::pad && self.cw.pad(s.tx_staging, spp);
      if (s.cw_mode) self.tell_cw_losses(producer_away);
      if (voice_keyed && decision.step == TxPacer::Step::pad) self.voice.pad(s.tx_staging, spp);
      // The level a release fades from, also while a key-up plays out.
      if (s.mox && s.cw_mode) self.cw.note_sent(s.tx_staging, spp);
      if (voice_keyed) self.voice.note_sent(s.tx_staging, spp);
      build_data_packet(s);
      self.mox_sent = s.mox;
      if (self.queue_tx_packet()) {
        auto sent = co_await self.flush();
        if (!sent) co_return sent;
      }
      sleep = self.pacer.after_send(transmitting, spp, idle_interval);
      if (!transmitting) break;
    }
    {
      auto sent = co_await self.flush();
      if (!sent) co_return sent;
    }
    if (played_out) {
      // Every sample produced before the key-up has gone out and been played: a packet with
      // MOX clear goes at once (before a Stop that waited for it).
      self.unkey();
      (void)self.pacer.before_send(now, false, 0, spp);
      build_data_packet(s);
      self.mox_sent = false;
      auto sent = co_await self.send(s.tx_packet);
      if (!sent) co_return sent;
      self.note_sent(s.tx_packet);
      next_tx = on_shared_cadence(now + self.pacer.after_send(false, spp, idle_interval), idle_interval);
      if (std::exchange(self.stop_after_drain, false)) {
        auto stopped = co_await self.stop();
        if (!stopped) co_return stopped;
      }
      continue;
    }
    next_tx += sleep;
    if (next_tx < now) next_tx = now + sleep;
    // Rounded up, never down: the idle cadence never runs ahead of one packet per interval.
    if (!transmitting) next_tx = on_shared_cadence(next_tx, idle_interval);
    if (transmitting && self.pacer.pace_line_due(now))
      CORVAT_DEBUG(protocol1_session_log_target, "[P1 TX PACE] fifo_est={:.0f} samp ({:.1f} ms), next_sleep={}", self.pacer.fifo_est(),
                   self.pacer.fifo_est() * 1000.0 / TxPacer::tx_rate, base::format_duration(sleep));
    // The packet went out first: reading what queued must not delay it.
    if (paused) read_queued(now);
  }
  co_return Result{};
}

}  // namespace corvat::protocol::protocol1
