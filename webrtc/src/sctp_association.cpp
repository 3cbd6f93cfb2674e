#include "sctp_association.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <arpa/inet.h>
#include <usrsctp.h>

#include "corvat/base/log.hpp"
#include "crc32c.hpp"
#include "glib_loop.hpp"
#include "sctp_timers.hpp"

namespace corvat::webrtc {
namespace {

constexpr std::string_view sctp_log_target = "corvat_webrtc::sctp";
// SCTP packets leave room for the DTLS record around them on a 1200-byte path
// (13-byte header, 8-byte explicit nonce, 16-byte tag).
constexpr std::uint32_t sctp_mtu = 1200 - 37;
constexpr int socket_buffer = 1024 * 1024;
constexpr std::uint16_t streams = 1024;

struct Registry {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::weak_ptr<SctpAssociation>> table;
  std::atomic<std::uintptr_t> next{1};

  std::shared_ptr<SctpAssociation> find(std::uintptr_t id) {
    std::lock_guard lock(mutex);
    const auto it = table.find(id);
    return it == table.end() ? nullptr : it->second.lock();
  }
};

// Never destroyed: the GLib thread runs on while the process exits, and a datagram it reads
// then still looks its association up here (and a closing one takes itself out).
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

struct SctpGlue {
  static int output(void* address, void* data, std::size_t length, std::uint8_t, std::uint8_t) {
    auto self = registry().find(reinterpret_cast<std::uintptr_t>(address));
    if (!self || !self->callbacks_.output) return -1;
    // With the checksums left to us (see init) the packet, usrsctp's own copy, is ours to fill.
    const std::span packet(static_cast<std::uint8_t*>(data), length);
    if (crc32c_in_hardware() && length >= sctp_checksum_offset + 4) sctp_write_checksum(packet);
    self->loss_signs_.sent(packet);
    self->callbacks_.output(packet);
    return 0;
  }

  static void upcall(struct socket* socket, void* arg, int) {
    auto self = registry().find(reinterpret_cast<std::uintptr_t>(arg));
    if (!self) return;
    const int events = usrsctp_get_events(socket);
    if (events & SCTP_EVENT_READ) self->schedule_fill();
    if (events & SCTP_EVENT_WRITE) {
      self->room_made();
      if (self->callbacks_.on_writable) self->callbacks_.on_writable();
    }
  }

  static void init() {
    static std::once_flag once;
    std::call_once(once, [] {
      // No threads of usrsctp's own: its timers advance on the GLib thread (sctp_timers.hpp),
      // and the raw-socket readers are for SCTP over IP, which a data channel never uses.
      usrsctp_init_nothreads(0, &output, nullptr);
      // usrsctp's checksum is a table walk, a noticeable share of each packet's cost: where the
      // processor has a CRC32c instruction we compute it ourselves, on every packet out and
      // every packet in.
      if (crc32c_in_hardware()) usrsctp_enable_crc32c_offload();
      // No ECN: there is no IP header of ours to carry it. Timers as browsers tune them, so a
      // lost packet costs a fraction of a second, not the RFC's seconds.
      usrsctp_sysctl_set_sctp_ecn_enable(0);
      usrsctp_sysctl_set_sctp_pr_enable(1);
      usrsctp_sysctl_set_sctp_reconfig_enable(1);
      usrsctp_sysctl_set_sctp_rto_initial_default(1000);
      usrsctp_sysctl_set_sctp_rto_min_default(200);
      // What the data channels carry is worth little late (an operator's controls, and the
      // audio and spectrum that are stale within a second), not bulk data: after a loss burst or
      // a lossy minute the next retransmission must come within a second of the path coming back
      // (a PTT change or a release text arrived up to a minute late at 20 % loss). So the
      // back-off stops at a second, and the one path is not put out of use after five timeouts
      // (about 6 s of loss), after which data waited for a heartbeat seconds apart: the path and
      // the association give up only after as many tries as keep them up longer than the
      // connection's own consent rule would (30 s unheard: a laptop that sleeps keeps its
      // session, and hears what waited for it within a second of waking).
      usrsctp_sysctl_set_sctp_rto_max_default(1000);
      usrsctp_sysctl_set_sctp_assoc_rtx_max_default(40);
      usrsctp_sysctl_set_sctp_path_rtx_max_default(40);
      usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
      usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
      usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
      usrsctp_sysctl_set_sctp_max_chunks_on_queue(64 * 1024);
      usrsctp_sysctl_set_sctp_sendspace(socket_buffer);
      usrsctp_sysctl_set_sctp_recvspace(socket_buffer);
    });
  }
};

std::shared_ptr<SctpAssociation> SctpAssociation::create(std::uint16_t local_port, std::uint16_t remote_port,
                                                         std::size_t max_message_size, Callbacks callbacks) {
  SctpGlue::init();
  auto& r = registry();
  const auto id = r.next.fetch_add(1);
  std::shared_ptr<SctpAssociation> self(new SctpAssociation(id, max_message_size, std::move(callbacks)));
  {
    std::lock_guard lock(r.mutex);
    r.table.emplace(id, self);
  }
  sctp_timers_hold();
  self->remote_port_ = remote_port;
  usrsctp_register_address(reinterpret_cast<void*>(id));
  auto* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (s == nullptr) {
    CORVAT_WARN(sctp_log_target, "usrsctp_socket failed: errno {}", errno);
    return nullptr;
  }
  self->socket_ = s;
  usrsctp_set_non_blocking(s, 1);
  usrsctp_set_upcall(s, &SctpGlue::upcall, reinterpret_cast<void*>(id));

  // Closing aborts: a data channel session has nothing left to deliver once it is closed.
  linger lg{1, 0};
  usrsctp_setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  const int on = 1;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
  for (const std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
  }
  sctp_initmsg init{};
  init.sinit_num_ostreams = streams;
  init.sinit_max_instreams = streams;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  sctp_paddrparams params{};
  params.spp_assoc_id = SCTP_FUTURE_ASSOC;
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = sctp_mtu;
  usrsctp_setsockopt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &params, sizeof params);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_SNDBUF, &socket_buffer, sizeof socket_buffer);
  usrsctp_setsockopt(s, SOL_SOCKET, SO_RCVBUF, &socket_buffer, sizeof socket_buffer);

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(local_port);
  local.sconn_addr = reinterpret_cast<void*>(id);
  if (usrsctp_bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    CORVAT_WARN(sctp_log_target, "usrsctp_bind failed: errno {}", errno);
    self->close();
    return nullptr;
  }
  return self;
}

SctpAssociation::SctpAssociation(std::uintptr_t id, std::size_t max_message_size, Callbacks callbacks)
    : id_(id), max_message_size_(max_message_size), callbacks_(std::move(callbacks)), buffer_(1 << 16) {}

SctpAssociation::~SctpAssociation() { close(); }

bool SctpAssociation::connect() {
  std::shared_lock lock(socket_mutex_);
  if (closed_) return false;
  if (connecting_.exchange(true)) return true;
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remote_port_);
  remote.sconn_addr = reinterpret_cast<void*>(id_);
  const int r = usrsctp_connect(socket_, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  return r == 0 || errno == EINPROGRESS;
}

void SctpAssociation::receive(std::span<const std::uint8_t> packet) {
  if (crc32c_in_hardware() && !sctp_checksum_ok(packet)) {
    CORVAT_DEBUG(sctp_log_target, "dropping an SCTP packet with a wrong checksum ({} bytes)", packet.size());
    return;
  }
  // The peer spoke first: connect now, so that its INIT meets ours as a collision and is not
  // answered with an ABORT by a socket that is not connecting.
  if (!connecting_) connect();
  loss_signs_.received(packet);
  // From the first packet of a burst until the GLib thread has handled them all, other
  // threads' sends wait in the queue; the thread hands them on after the burst.
  bool first = false;
  {
    std::lock_guard lock(queue_mutex_);
    if (owner_ == Owner::idle) {
      owner_ = Owner::busy;
      first = true;
    }
  }
  {
    // Never beside the close: usrsctp frees a socket an ABORT or SHUTDOWN has ended as the
    // packet is processed, and a close under way would free it a second time.
    std::shared_lock lock(socket_mutex_);
    if (!closed_) usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  }
  if (first) later(&SctpAssociation::drain);
}

void SctpAssociation::later(void (SctpAssociation::*step)()) {
  soon_on_glib_thread([weak = weak_from_this(), step] {
    if (auto self = weak.lock()) ((*self).*step)();
  });
}

// An event in the inbox: this header, then `size` bytes (the message, or the reset streams'
// numbers). The inbox is bytes, not events: its two buffers go back and forth between the
// threads and keep their room, so the GLib thread allocates nothing per message and the
// reader frees nothing the GLib thread allocated.
struct SctpAssociation::Record {
  std::uint32_t size = 0;
  std::uint32_t ppid = 0;
  std::uint16_t stream = 0;
  Event::Kind kind = Event::Kind::message;
};

namespace {

// A header and the bytes after it, at the end of a queue or inbox.
template <class Header>
void append_entry(std::vector<std::uint8_t>& out, const Header& header, std::span<const std::uint8_t> bytes = {}) {
  const auto* raw = reinterpret_cast<const std::uint8_t*>(&header);
  out.insert(out.end(), raw, raw + sizeof header);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::optional<SctpAssociation::Event> SctpAssociation::read() {
  if (taken_at_ == taken_.size()) {
    taken_.clear();
    taken_at_ = 0;
    bool more = false;
    {
      std::lock_guard lock(inbox_mutex_);
      taken_.swap(inbox_);
      more = std::exchange(inbox_full_, false);
    }
    // The GLib thread stopped reading at the limit: there is room again.
    if (more) schedule_fill();
    if (taken_.empty()) return std::nullopt;
  }
  Record record;
  std::memcpy(&record, taken_.data() + taken_at_, sizeof record);
  const auto* data = taken_.data() + taken_at_ + sizeof record;
  taken_at_ += sizeof record + record.size;
  Event event{record.kind, record.stream, record.ppid, {}, {}};
  if (record.kind == Event::Kind::streams_reset) {
    event.streams.resize(record.size / sizeof(std::uint16_t));
    std::memcpy(event.streams.data(), data, event.streams.size() * sizeof(std::uint16_t));
  } else {
    event.data.assign(reinterpret_cast<const char*>(data), record.size);
  }
  return event;
}

void SctpAssociation::schedule_fill() {
  if (!fill_scheduled_.exchange(true)) later(&SctpAssociation::fill);
}

void SctpAssociation::fill() {
  fill_scheduled_ = false;
  std::vector<std::uint8_t> batch;
  std::size_t waiting = 0;
  {
    std::lock_guard lock(inbox_mutex_);
    waiting = inbox_.size();
    batch.swap(spare_);  // empty, with the room an earlier batch left
  }
  bool full = false;
  {
    std::shared_lock lock(socket_mutex_);
    while (!(full = waiting + batch.size() >= inbox_limit) && read_one(batch)) {
    }
  }
  const bool any = !batch.empty();
  {
    std::lock_guard lock(inbox_mutex_);
    if (inbox_.empty()) {
      inbox_.swap(batch);
    } else {
      inbox_.insert(inbox_.end(), batch.begin(), batch.end());
      batch.clear();
    }
    spare_.swap(batch);
    inbox_full_ = inbox_full_ || full;
  }
  if ((any || full) && callbacks_.on_readable) callbacks_.on_readable();
}

bool SctpAssociation::read_one(std::vector<std::uint8_t>& out) {
  for (;;) {
    if (closed_) return false;
    sctp_rcvinfo info{};
    socklen_t info_length = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_length = sizeof from;
    const ssize_t n = usrsctp_recvv(socket_, buffer_.data(), buffer_.size(), reinterpret_cast<sockaddr*>(&from),
                                    &from_length, &info, &info_length, &info_type, &flags);
    if (n <= 0) {
      // Before the association is up there is nothing to read, not an end.
      if (!up_ || (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN))) return false;
      CORVAT_DEBUG(sctp_log_target, "read ends: {}", n < 0 ? errno : 0);
      up_ = false;
      append_entry(out, Record{.kind = Event::Kind::closed});
      return true;
    }
    if (flags & MSG_NOTIFICATION) {
      if (static_cast<std::size_t>(n) < sizeof(sctp_notification::sctp_tlv)) continue;
      const auto* note = reinterpret_cast<const sctp_notification*>(buffer_.data());
      switch (note->sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE:
          CORVAT_DEBUG(sctp_log_target, "association change: state {} error {}", note->sn_assoc_change.sac_state,
                       note->sn_assoc_change.sac_error);
          switch (note->sn_assoc_change.sac_state) {
            case SCTP_COMM_UP:
              up_ = true;
              outgoing_streams_ = note->sn_assoc_change.sac_outbound_streams;
              append_entry(out, Record{.kind = Event::Kind::connected});
              return true;
            case SCTP_COMM_LOST:
            case SCTP_SHUTDOWN_COMP:
            case SCTP_CANT_STR_ASSOC:
              up_ = false;
              append_entry(out, Record{.kind = Event::Kind::closed});
              return true;
            default: continue;
          }
        case SCTP_STREAM_RESET_EVENT: {
          const auto& e = note->sn_strreset_event;
          if (!(e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) ||
              (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)))
            continue;
          const std::size_t count = (e.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
          const auto bytes = count * sizeof(std::uint16_t);
          append_entry(out, Record{.size = static_cast<std::uint32_t>(bytes), .kind = Event::Kind::streams_reset},
                       {reinterpret_cast<const std::uint8_t*>(e.strreset_stream_list), bytes});
          return true;
        }
        default: continue;
      }
    }
    const std::uint16_t stream = info.rcv_sid;
    const Record record{.size = 0, .ppid = ntohl(info.rcv_ppid), .stream = stream};
    // The usual case: a whole message in one piece, none of it waiting.
    if ((flags & MSG_EOR) && partial_.empty()) {
      if (static_cast<std::size_t>(n) > max_message_size_) {
        CORVAT_WARN(sctp_log_target, "dropping a message longer than {} bytes on stream {}", max_message_size_, stream);
        continue;
      }
      auto whole = record;
      whole.size = static_cast<std::uint32_t>(n);
      append_entry(out, whole, std::span(buffer_).first(whole.size));
      return true;
    }
    auto& part = partial_[stream];
    if (!part.dropping) {
      if (part.data.size() + static_cast<std::size_t>(n) > max_message_size_) {
        // Longer than we announced: dropped whole rather than held in memory.
        CORVAT_WARN(sctp_log_target, "dropping a message longer than {} bytes on stream {}", max_message_size_, stream);
        part.dropping = true;
        part.data.clear();
      } else {
        part.data.insert(part.data.end(), buffer_.begin(), buffer_.begin() + n);
      }
    }
    if (!(flags & MSG_EOR)) continue;
    const bool dropped = part.dropping;
    auto whole = record;
    whole.size = static_cast<std::uint32_t>(part.data.size());
    if (!dropped) append_entry(out, whole, part.data);
    partial_.erase(stream);
    if (!dropped) return true;
  }
}

struct SctpAssociation::Queued {
  std::uint32_t size = 0;
  std::uint32_t ppid = 0;
  std::uint32_t pr_value = 0;
  std::uint16_t stream = 0;
  std::uint8_t pr_policy = SCTP_PR_SCTP_NONE;
  bool unordered = false;
};

SctpAssociation::SendResult SctpAssociation::send(std::uint16_t stream, std::uint32_t ppid, bool unordered,
                                                  std::optional<std::uint16_t> max_rtx,
                                                  std::optional<std::uint32_t> lifetime_ms,
                                                  std::span<const std::uint8_t> data) {
  Queued header{
      .size = static_cast<std::uint32_t>(data.size()), .ppid = ppid, .stream = stream, .unordered = unordered};
  if (max_rtx) {
    header.pr_policy = SCTP_PR_SCTP_RTX;
    header.pr_value = *max_rtx;
  } else if (lifetime_ms) {
    header.pr_policy = SCTP_PR_SCTP_TTL;
    header.pr_value = *lifetime_ms;
  }
  if (const auto refused = refusal(stream, data.size())) return *refused;
  std::shared_lock lock(socket_mutex_);
  if (closed_) return SendResult::failed;
  {
    std::lock_guard queue_lock(queue_mutex_);
    if (owner_ != Owner::idle) {
      // Whoever made the GLib thread the owner looks at the queue again: nothing to schedule.
      if (queued_bytes_ != 0 && queued_bytes_ + data.size() > queue_limit) {
        writer_waiting_ = true;
        return SendResult::would_block;
      }
      append_entry(queue_, header, data);
      queued_bytes_ += data.size();
      return SendResult::sent;
    }
  }
  return send_now(header, data);
}

std::optional<SctpAssociation::SendResult> SctpAssociation::refusal(std::uint16_t stream, std::size_t size) const {
  // usrsctp's own checks: EMSGSIZE for a message its send buffer could never hold, EINVAL for
  // a stream beyond those the peer accepted.
  if (size > static_cast<std::size_t>(socket_buffer)) return SendResult::too_large;
  const auto outgoing = outgoing_streams_.load();
  if (outgoing != 0 && stream >= outgoing) {
    CORVAT_DEBUG(sctp_log_target, "stream {} refused: the association has {} outgoing streams", stream, outgoing);
    return SendResult::failed;
  }
  return std::nullopt;
}

SctpAssociation::SendResult SctpAssociation::send_now(const Queued& header, std::span<const std::uint8_t> data) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = header.stream;
  spa.sendv_sndinfo.snd_ppid = htonl(header.ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (header.unordered ? SCTP_UNORDERED : 0);
  if (header.pr_policy != SCTP_PR_SCTP_NONE) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = header.pr_policy;
    spa.sendv_prinfo.pr_value = header.pr_value;
  }
  const ssize_t n = usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n >= 0) return SendResult::sent;
  if (errno == EWOULDBLOCK || errno == EAGAIN) return SendResult::would_block;
  if (errno == EMSGSIZE) return SendResult::too_large;
  CORVAT_DEBUG(sctp_log_target, "usrsctp_sendv failed: errno {}", errno);
  return SendResult::failed;
}

void SctpAssociation::drain() {
  std::shared_lock lock(socket_mutex_);
  if (closed_) return;
  std::size_t handed = 0;  // bytes usrsctp took since the count was last brought down
  for (;;) {
    std::uint64_t epoch = 0;
    bool done = false;
    bool notify = false;
    {
      std::lock_guard queue_lock(queue_mutex_);
      queued_bytes_ -= std::exchange(handed, 0);
      if (pending_at_ == pending_.size()) {
        pending_.clear();
        pending_at_ = 0;
        if (queue_.empty()) {
          owner_ = Owner::idle;
          done = true;
        } else {
          pending_.swap(queue_);
        }
      }
      if (writer_waiting_ && queued_bytes_ <= queue_limit / 2) {
        writer_waiting_ = false;
        notify = true;
      }
      epoch = room_epoch_;
    }
    if (notify && callbacks_.on_writable) callbacks_.on_writable();
    if (done) return;
    while (pending_at_ < pending_.size()) {
      Queued header;
      std::memcpy(&header, pending_.data() + pending_at_, sizeof header);
      const std::span data(pending_.data() + pending_at_ + sizeof header, header.size);
      const auto result = send_now(header, data);
      if (result == SendResult::would_block) {
        std::lock_guard queue_lock(queue_mutex_);
        queued_bytes_ -= std::exchange(handed, 0);
        // Room made while usrsctp refused: no event will come for it, so try again.
        if (room_epoch_ != epoch) {
          epoch = room_epoch_;
          continue;
        }
        owner_ = Owner::blocked;
        return;
      }
      if (result != SendResult::sent) {
        CORVAT_DEBUG(sctp_log_target, "a queued message of {} bytes on stream {} was refused by usrsctp",
                     header.size, header.stream);
        if (callbacks_.on_refused) callbacks_.on_refused(header.stream);
      }
      pending_at_ += sizeof header + header.size;
      handed += header.size;
    }
  }
}

void SctpAssociation::room_made() {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex_);
    ++room_epoch_;
    if (owner_ == Owner::blocked) {
      owner_ = Owner::busy;
      schedule = true;
    }
  }
  if (schedule) later(&SctpAssociation::drain);
}

bool SctpAssociation::reset_stream(std::uint16_t stream) {
  std::shared_lock lock(socket_mutex_);
  if (closed_) return false;
  alignas(sctp_reset_streams) std::uint8_t storage[sizeof(sctp_reset_streams) + sizeof(std::uint16_t)] = {};
  auto* reset = reinterpret_cast<sctp_reset_streams*>(storage);
  reset->srs_assoc_id = SCTP_FUTURE_ASSOC;
  reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  reset->srs_number_streams = 1;
  reset->srs_stream_list[0] = stream;
  return usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, reset, sizeof storage) == 0;
}

void SctpAssociation::close() {
  std::unique_lock lock(socket_mutex_);
  if (closed_.exchange(true)) return;
  if (socket_ != nullptr) {
    usrsctp_set_upcall(socket_, nullptr, nullptr);
    usrsctp_close(socket_);
    socket_ = nullptr;
  }
  // Queued messages die with the association, as those in usrsctp's buffer do.
  pending_ = {};
  pending_at_ = 0;
  {
    std::lock_guard queue_lock(queue_mutex_);
    queue_ = {};
    queued_bytes_ = 0;
  }
  lock.unlock();
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  auto& r = registry();
  {
    std::lock_guard table_lock(r.mutex);
    r.table.erase(id_);
  }
  sctp_timers_release();
}

}  // namespace corvat::webrtc
