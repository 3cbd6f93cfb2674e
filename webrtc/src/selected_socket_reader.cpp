#include "selected_socket_reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <span>
#include <string_view>
#include <unordered_map>

#include <sys/socket.h>

#include "corvat/base/log.hpp"
#include "glib_loop.hpp"

namespace corvat::webrtc {
namespace {

constexpr std::string_view reader_log_target = "corvat_webrtc::ice";

// GLib thread only: the sockets read here, by descriptor. Never destroyed: the GLib thread
// runs on while the process exits and may still stop a reader after static destruction.
std::unordered_map<int, LinkPtr>& own_sockets() {
  static auto* table = new std::unordered_map<int, LinkPtr>;
  return *table;
}

// How long datagrams are read one at a time after another address's check was taken from libnice
// (a peer with two addresses checks the other pair every few seconds).
constexpr gint64 one_at_a_time_us = 2'000'000;

bool same_address(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

void send_to(int fd, std::span<const std::uint8_t> datagram, const sockaddr_in& to) {
  // Lost like any datagram when the socket buffer is full: the peer asks again.
  (void)sendto(fd, datagram.data(), datagram.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace

void stop_reading(IceLink& link) {
  auto direct = std::move(link.direct);
  if (!direct) return;
  auto& table = own_sockets();
  if (const auto it = table.find(direct->fd); it != table.end() && it->second.get() == &link) table.erase(it);
  g_source_destroy(direct->timer);
  g_source_unref(direct->timer);
  link.reading = false;
  CORVAT_DEBUG(reader_log_target, "libnice reads the selected pair's socket again");
}

namespace {

void lose_consent(const LinkPtr& link, std::chrono::steady_clock::time_point now) {
  CORVAT_INFO(reader_log_target, "consent lost: the peer answered no consent request for {} ms",
              std::chrono::duration_cast<std::chrono::milliseconds>(now - link->direct->consent->last_consent()).count());
  link->consent_lost = true;
  stop_reading(*link);
  std::lock_guard lock(link->mutex);
  if (link->alive && link->callbacks.on_state) link->callbacks.on_state(IceTransport::State::failed);
}

// At every tick: consent judged, and the next request sent when it is due (consent_check.hpp).
gboolean consent_tick(gpointer data) {
  const LinkPtr link = *static_cast<LinkPtr*>(data);
  auto* d = link->direct.get();
  if (d == nullptr) return G_SOURCE_REMOVE;
  const auto now = std::chrono::steady_clock::now();
  if (d->consent->lost(now)) {
    lose_consent(link, now);
    return G_SOURCE_REMOVE;
  }
  std::array<std::uint8_t, ConsentStun::max_size> request;
  if (const auto size = d->consent->ask(now, link->watchers.load(std::memory_order_relaxed) > 0, request))
    send_to(d->fd, std::span(request).first(size), d->peer);
  return G_SOURCE_CONTINUE;
}

}  // namespace

void update_reading(const LinkPtr& link) {
  if (!link->consent_ours || link->consent_lost) return stop_reading(*link);
  std::string remote_ufrag;
  std::string remote_pwd;
  {
    std::lock_guard lock(link->mutex);
    if (!link->alive) return stop_reading(*link);
    remote_ufrag = link->remote_ufrag;
    remote_pwd = link->remote_pwd;
  }
  // Read here once the pair is nominated and checked (libnice is done with the ICE checks).
  std::optional<SelectedSocket> selected;
  if (!remote_ufrag.empty() &&
      nice_agent_get_component_state(link->agent, link->stream, 1) == NICE_COMPONENT_STATE_READY)
    selected = selected_udp_socket(link->agent, link->stream);
  if (!selected) return stop_reading(*link);
  if (link->direct && link->direct->fd == selected->fd && same_address(link->direct->peer, selected->peer)) return;
  stop_reading(*link);

  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(link->agent, link->stream, &ufrag, &pwd);
  gboolean controlling = FALSE;
  g_object_get(link->agent, "controlling-mode", &controlling, nullptr);
  auto d = std::make_unique<IceLink::Direct>();
  d->fd = selected->fd;
  d->peer = selected->peer;
  // PRIORITY: what a peer-reflexive candidate of this base would have. Consent starts now: the
  // pair's checks have just succeeded.
  d->consent = std::make_unique<ConsentCheck>(
      ConsentStun::Credentials{.controlling = controlling != FALSE,
                               .local_ufrag = ufrag ? ufrag : "",
                               .local_pwd = pwd ? pwd : "",
                               .remote_ufrag = std::move(remote_ufrag),
                               .remote_pwd = std::move(remote_pwd),
                               .priority = (110u << 24) | (selected->local_priority & 0x00ffffffu)},
      ConsentCheck::Pace{.timeout = link->consent_timeout, .watched = watched_request_interval},
      std::chrono::steady_clock::now());
  g_free(ufrag);
  g_free(pwd);
  const auto tick = std::chrono::duration_cast<std::chrono::milliseconds>(d->consent->tick_period());
  d->timer = g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(tick.count(), 1)));
  g_source_set_callback(d->timer, &consent_tick, new LinkPtr(link),
                        [](gpointer data) { delete static_cast<LinkPtr*>(data); });
  g_source_attach(d->timer, glib_context());
  link->direct = std::move(d);
  own_sockets()[selected->fd] = link;
  link->reading = true;
  CORVAT_DEBUG(reader_log_target, "reading the selected pair's socket directly");
}

namespace {

// A STUN datagram from the selected peer: its checks are answered, its answers to our
// consent requests renew consent; each of them shows it is there.
void answer_stun(IceLink& link, std::span<const std::uint8_t> datagram, const sockaddr_in& from) {
  auto& d = *link.direct;
  std::array<std::uint8_t, ConsentStun::max_size> reply;
  const auto seen = d.consent->handle(datagram, from, reply, std::chrono::steady_clock::now());
  if (seen.reply_size != 0) send_to(d.fd, std::span(reply).first(seen.reply_size), from);
  if (seen.consent || seen.reply_size != 0) link.heard.fetch_add(1, std::memory_order_relaxed);
  if (seen.consent) link.answered.fetch_add(1, std::memory_order_relaxed);
  if (seen.reply_size != 0) link.checked.fetch_add(1, std::memory_order_relaxed);
}

// One datagram read from the selected pair's socket; with `link.mutex` held.
void take_datagram(IceLink& link, std::span<const std::uint8_t> datagram, const sockaddr_in& from) {
  auto& d = *link.direct;
  const std::uint8_t first = datagram[0];
  if (!same_address(from, d.peer)) {
    // Another address's check, taken from libnice: the peer sends it again, and the next
    // datagrams are read one at a time so that its next ones reach libnice.
    if (first <= 3 && d.other_address_until == 0)
      CORVAT_DEBUG(reader_log_target, "STUN from another address: datagrams are read one at a time for a while");
    if (first <= 3) d.other_address_until = g_get_monotonic_time() + one_at_a_time_us;
    return;
  }
  if (first >= 20 && first <= 63) {  // DTLS
    if (link.callbacks.on_packet) link.callbacks.on_packet(datagram);
  } else if (first <= 3) {
    answer_stun(link, datagram, from);
  }
}

// Where one recvmmsg puts its datagrams (GLib thread only). A slot is larger than any
// datagram a peer sends on a 1200-byte path; a longer one is cut short and dropped.
struct ReadBatch {
  static constexpr std::size_t count = 32;
  static constexpr std::size_t slot = 4096;
  std::array<std::array<std::uint8_t, slot>, count> data;
  std::array<mmsghdr, count> headers;
  std::array<iovec, count> vectors;
  std::array<sockaddr_in, count> from;
};

enum class Head : std::uint8_t { empty, peer, other };

// Who sent the datagram at the head of the socket, left in place.
Head peek_head(int fd, const sockaddr_in& peer) {
  // A pending ICMP error is reported (and cleared) by a read of its own.
  for (int attempt = 0; attempt < 4; ++attempt) {
    std::uint8_t first = 0;
    sockaddr_in from{};
    socklen_t length = sizeof from;
    if (recvfrom(fd, &first, 1, MSG_PEEK | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length) >= 0)
      return same_address(from, peer) ? Head::peer : Head::other;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Head::empty;
  }
  return Head::empty;
}

// Reads the selected pair's socket. Returns true when a datagram from another address is at
// its head: the socket is libnice's for this iteration.
bool read_socket(const LinkPtr& link) {
  static ReadBatch batch;
  // A bounded number of datagrams at a time: the other sockets get their turn.
  for (std::size_t taken = 0; taken < 8 * ReadBatch::count && link->direct;) {
    auto& d = *link->direct;
    const Head head = peek_head(d.fd, d.peer);
    if (head != Head::peer) return head == Head::other;
    if (d.other_address_until != 0 && g_get_monotonic_time() >= d.other_address_until) d.other_address_until = 0;
    const std::size_t count = d.other_address_until != 0 ? 1 : ReadBatch::count;
    for (std::size_t i = 0; i < count; ++i) {
      batch.vectors[i] = {batch.data[i].data(), ReadBatch::slot};
      batch.headers[i] = {};
      batch.headers[i].msg_hdr.msg_name = &batch.from[i];
      batch.headers[i].msg_hdr.msg_namelen = sizeof batch.from[i];
      batch.headers[i].msg_hdr.msg_iov = &batch.vectors[i];
      batch.headers[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = recvmmsg(d.fd, batch.headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (got <= 0) return false;
    taken += static_cast<std::size_t>(got);
    std::lock_guard lock(link->mutex);
    if (!link->alive) return false;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
      const auto& header = batch.headers[i];
      if ((header.msg_hdr.msg_flags & MSG_TRUNC) || header.msg_len == 0) continue;
      take_datagram(*link, std::span(batch.data[i].data(), header.msg_len), batch.from[i]);
    }
    if (static_cast<std::size_t>(got) < count) return false;
  }
  return false;
}

}  // namespace

void read_own_sockets(GPollFD* fds, int count) {
  auto& table = own_sockets();
  if (table.empty()) return;
  for (int i = 0; i < count; ++i) {
    if (!(fds[i].revents & G_IO_IN)) continue;
    const auto it = table.find(fds[i].fd);
    if (it == table.end()) continue;
    const LinkPtr link = it->second;
    // Left readable for libnice's source only when another address's datagram waits.
    if (!read_socket(link)) fds[i].revents = static_cast<gushort>(fds[i].revents & ~G_IO_IN);
  }
}

}  // namespace corvat::webrtc
