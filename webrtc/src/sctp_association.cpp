#include "sctp_association.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include <arpa/inet.h>
#include <usrsctp.h>

#include "corvat/base/log.hpp"
#include "crc32c.hpp"

namespace corvat::webrtc {
namespace {

constexpr std::string_view log_target = "corvat_webrtc::sctp";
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

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

struct SctpGlue {
  static int output(void* address, void* data, std::size_t length, std::uint8_t, std::uint8_t) {
    auto self = registry().find(reinterpret_cast<std::uintptr_t>(address));
    if (!self || !self->callbacks_.output) return -1;
    // With the checksums left to us (see init) the packet, usrsctp's own copy, is ours to fill.
    const std::span packet(static_cast<std::uint8_t*>(data), length);
    if (crc32c_in_hardware() && length >= sctp_checksum_offset + 4) sctp_write_checksum(packet);
    self->callbacks_.output(packet);
    return 0;
  }

  static void upcall(struct socket* socket, void* arg, int) {
    auto self = registry().find(reinterpret_cast<std::uintptr_t>(arg));
    if (!self) return;
    const int events = usrsctp_get_events(socket);
    if ((events & SCTP_EVENT_READ) && self->callbacks_.on_readable) self->callbacks_.on_readable();
    if ((events & SCTP_EVENT_WRITE) && self->callbacks_.on_writable) self->callbacks_.on_writable();
  }

  static void init() {
    static std::once_flag once;
    std::call_once(once, [] {
      usrsctp_init(0, &output, nullptr);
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
      usrsctp_sysctl_set_sctp_rto_max_default(10000);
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
  self->remote_port_ = remote_port;
  usrsctp_register_address(reinterpret_cast<void*>(id));
  auto* s = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (s == nullptr) {
    CORVAT_WARN(log_target, "usrsctp_socket failed: errno {}", errno);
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
    CORVAT_WARN(log_target, "usrsctp_bind failed: errno {}", errno);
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
    CORVAT_DEBUG(log_target, "dropping an SCTP packet with a wrong checksum ({} bytes)", packet.size());
    return;
  }
  // The peer spoke first: connect now, so that its INIT meets ours as a collision and is not
  // answered with an ABORT by a socket that is not connecting.
  if (!connecting_) connect();
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
}

std::optional<SctpAssociation::Event> SctpAssociation::read() {
  std::shared_lock lock(socket_mutex_);
  for (;;) {
    if (closed_) return std::nullopt;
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
      if (!up_ || (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN))) return std::nullopt;
      CORVAT_DEBUG(log_target, "read ends: {}", n < 0 ? errno : 0);
      up_ = false;
      return Event{Event::Kind::closed, 0, 0, {}, {}};
    }
    if (flags & MSG_NOTIFICATION) {
      if (static_cast<std::size_t>(n) < sizeof(sctp_notification::sctp_tlv)) continue;
      const auto* note = reinterpret_cast<const sctp_notification*>(buffer_.data());
      switch (note->sn_header.sn_type) {
        case SCTP_ASSOC_CHANGE:
          CORVAT_DEBUG(log_target, "association change: state {} error {}", note->sn_assoc_change.sac_state,
                       note->sn_assoc_change.sac_error);
          switch (note->sn_assoc_change.sac_state) {
            case SCTP_COMM_UP: up_ = true; return Event{Event::Kind::connected, 0, 0, {}, {}};
            case SCTP_COMM_LOST:
            case SCTP_SHUTDOWN_COMP:
            case SCTP_CANT_STR_ASSOC: up_ = false; return Event{Event::Kind::closed, 0, 0, {}, {}};
            default: continue;
          }
        case SCTP_STREAM_RESET_EVENT: {
          const auto& e = note->sn_strreset_event;
          if (!(e.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) ||
              (e.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)))
            continue;
          Event event{Event::Kind::streams_reset, 0, 0, {}, {}};
          const std::size_t count = (e.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
          for (std::size_t i = 0; i < count; ++i) event.streams.push_back(e.strreset_stream_list[i]);
          return event;
        }
        default: continue;
      }
    }
    const std::uint16_t stream = info.rcv_sid;
    auto& part = partial_[stream];
    auto& dropping = oversized_[stream];
    if (!dropping) {
      if (part.size() + static_cast<std::size_t>(n) > max_message_size_) {
        // Longer than we announced: dropped whole rather than held in memory.
        CORVAT_WARN(log_target, "dropping a message longer than {} bytes on stream {}", max_message_size_, stream);
        dropping = true;
        part.clear();
      } else {
        part.append(reinterpret_cast<const char*>(buffer_.data()), static_cast<std::size_t>(n));
      }
    }
    if (!(flags & MSG_EOR)) continue;
    if (dropping) {
      dropping = false;
      continue;
    }
    Event event{Event::Kind::message, stream, ntohl(info.rcv_ppid), std::move(part), {}};
    part.clear();
    return event;
  }
}

SctpAssociation::SendResult SctpAssociation::send(std::uint16_t stream, std::uint32_t ppid, bool unordered,
                                                  std::optional<std::uint16_t> max_rtx,
                                                  std::optional<std::uint32_t> lifetime_ms,
                                                  std::span<const std::uint8_t> data) {
  std::shared_lock lock(socket_mutex_);
  if (closed_) return SendResult::failed;
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (unordered ? SCTP_UNORDERED : 0);
  if (max_rtx) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *max_rtx;
  } else if (lifetime_ms) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *lifetime_ms;
  }
  const ssize_t n = usrsctp_sendv(socket_, data.data(), data.size(), nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n >= 0) return SendResult::sent;
  if (errno == EWOULDBLOCK || errno == EAGAIN) return SendResult::would_block;
  if (errno == EMSGSIZE) return SendResult::too_large;
  CORVAT_DEBUG(log_target, "usrsctp_sendv failed: errno {}", errno);
  return SendResult::failed;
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
  lock.unlock();
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  auto& r = registry();
  std::lock_guard table_lock(r.mutex);
  r.table.erase(id_);
}

}  // namespace corvat::webrtc
