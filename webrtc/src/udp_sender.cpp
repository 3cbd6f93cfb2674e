#include "udp_sender.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include <netinet/udp.h>
#include <sys/socket.h>

#include "corvat/base/log.hpp"
#include "corvat/webrtc/data_channel.hpp"
#include "glib_loop.hpp"
#include "ice_link.hpp"

namespace corvat::webrtc {
namespace {

constexpr std::string_view udp_sender_log_target = "corvat_webrtc::ice";

// Whether the kernel cuts one send into datagrams for us (UDP generic segmentation offload):
// cleared for good the first time a send with it fails (a kernel without it, or a device
// that cannot checksum for it), and the datagrams go one by one again.
std::atomic<bool> udp_segmentation{true};

// Whether datagrams can go straight to the selected pair's socket: a connected component
// (libnice stops sending itself once the peer's consent is lost) whose pair is a plain UDP
// socket of ours. Called with `out_mutex` held (the agent's calls take its own lock).
bool find_route(IceLink& link) {
  if (link.route_known) return link.route_fd >= 0;
  link.route_known = true;
  link.route_fd = -1;
  const auto state = nice_agent_get_component_state(link.agent, link.stream, 1);
  if (state != NICE_COMPONENT_STATE_CONNECTED && state != NICE_COMPONENT_STATE_READY) return false;
  const auto selected = selected_udp_socket(link.agent, link.stream);
  if (!selected) return false;
  link.route_fd = selected->fd;
  link.route_to = selected->peer;
  return true;
}

// One send of a run of datagrams of one size (the last may be shorter), lying end to end in
// the batch: with segmentation the kernel routes and builds them as one, which costs about
// what one datagram costs.
struct Run {
  std::size_t count = 0;
  std::uint16_t size = 0;  // of each but perhaps the last
};

// At most 64 datagrams and 64 KiB in one send (the limits of Linux's UDP segmentation).
constexpr std::size_t max_run_datagrams = 64;
constexpr std::size_t max_run_bytes = 60000;

// Sends the queued datagrams; with `out_mutex` held, on the GLib thread.
void send_queued(IceLink& link) {
  if (link.consent_lost) return;  // the peer no longer wants them
  constexpr std::size_t chunk = 64;
  const std::size_t count = link.out_ends.size();
  auto begin_of = [&](std::size_t i) { return i == 0 ? std::size_t{0} : link.out_ends[i - 1]; };
  auto size_of = [&](std::size_t i) { return link.out_ends[i] - begin_of(i); };
  if (find_route(link)) {
    std::array<mmsghdr, chunk> headers{};
    std::array<iovec, chunk> vectors{};
    std::array<Run, chunk> runs{};
    alignas(cmsghdr) std::array<std::array<char, CMSG_SPACE(sizeof(std::uint16_t))>, chunk> controls{};
    for (std::size_t done = 0; done < count;) {
      const bool segment = udp_segmentation.load(std::memory_order_relaxed);
      // The next sends: runs of equal datagrams with segmentation, single datagrams without.
      std::size_t n = 0;
      for (std::size_t i = done; i < count && n < chunk; ++n) {
        Run run{1, static_cast<std::uint16_t>(size_of(i))};
        std::size_t bytes = run.size;
        if (segment)
          while (i + run.count < count && run.count < max_run_datagrams &&
                 bytes + size_of(i + run.count) <= max_run_bytes && size_of(i + run.count - 1) == run.size &&
                 size_of(i + run.count) <= run.size) {
            bytes += size_of(i + run.count);
            ++run.count;
          }
        runs[n] = run;
        vectors[n] = {link.out_bytes.data() + begin_of(i), bytes};
        headers[n] = {};
        auto& h = headers[n].msg_hdr;
        h.msg_name = &link.route_to;
        h.msg_namelen = sizeof link.route_to;
        h.msg_iov = &vectors[n];
        h.msg_iovlen = 1;
        if (run.count > 1) {
          h.msg_control = controls[n].data();
          h.msg_controllen = controls[n].size();
          cmsghdr* c = CMSG_FIRSTHDR(&h);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
          std::memcpy(CMSG_DATA(c), &run.size, sizeof run.size);
        }
        i += run.count;
      }
      const int sent = sendmmsg(link.route_fd, headers.data(), static_cast<unsigned>(n), 0);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && segment && runs[0].count > 1 &&
          (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT || errno == EMSGSIZE)) {
        // The first send used segmentation and the kernel refused it (EIO: the device cannot
        // checksum for it): one by one from now on.
        CORVAT_INFO(udp_sender_log_target, "UDP segmentation offload refused ({}): datagrams go one by one", errno);
        udp_segmentation = false;
        continue;
      }
      // A full socket buffer loses the rest, as it would datagram by datagram: SCTP resends.
      if (sent <= 0) break;
      for (int k = 0; k < sent; ++k) done += runs[static_cast<std::size_t>(k)].count;
    }
    return;
  }
  for (std::size_t i = 0; i < count; ++i)
    nice_agent_send(link.agent, link.stream, 1, static_cast<guint>(size_of(i)),
                    reinterpret_cast<const gchar*>(link.out_bytes.data() + begin_of(i)));
}

void flush(const LinkPtr& link) {
  // `out_mutex` alone: a batch flushed off the GLib thread does not wait while that thread
  // handles a datagram of the same transport (under `mutex`).
  std::lock_guard lock(link->out_mutex);
  link->flush_pending = false;
  if (link->alive) send_queued(*link);
  link->out_bytes.clear();
  link->out_ends.clear();
}

// This thread's SendBatch: whether one is open, and the transports it holds datagrams for.
struct Batch {
  bool open = false;
  std::vector<LinkPtr> links;
};
thread_local Batch batch;

}  // namespace

void use_udp_segmentation(bool on) { udp_segmentation = on; }

void forget_route(IceLink& link) {
  std::lock_guard lock(link.out_mutex);
  link.route_known = false;
  link.route_fd = -1;
}

bool send_on_link(const LinkPtr& shared, std::span<const std::uint8_t> datagram) {
  auto& link = *shared;
  if (link.consent_lost) return false;  // RFC 7675: nothing more to a peer that no longer consents
  std::lock_guard lock(link.out_mutex);
  if (!link.flush_pending) {
    if (batch.open) {
      batch.links.push_back(shared);
    } else if (!on_glib_thread()) {
      // Another thread, nothing queued ahead: straight to the selected pair's socket, without
      // the agent's lock (which the GLib thread holds while it reads) and GIO's layers.
      if (find_route(link))
        return ::sendto(link.route_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                        reinterpret_cast<const sockaddr*>(&link.route_to), sizeof link.route_to) >= 0;
      return nice_agent_send(link.agent, link.stream, 1, static_cast<guint>(datagram.size()),
                             reinterpret_cast<const gchar*>(datagram.data())) >= 0;
    } else {
      defer_on_glib_thread([shared] { flush(shared); });
    }
    link.flush_pending = true;
  }
  link.out_bytes.insert(link.out_bytes.end(), datagram.begin(), datagram.end());
  link.out_ends.push_back(link.out_bytes.size());
  return true;
}

SendBatch::SendBatch() {
  // Not on the GLib thread, whose iterations batch already; an inner batch adds nothing.
  owner_ = !on_glib_thread() && !batch.open;
  if (owner_) batch.open = true;
}

SendBatch::~SendBatch() {
  if (!owner_) return;
  batch.open = false;
  for (const auto& link : batch.links) flush(link);
  batch.links.clear();
}

}  // namespace corvat::webrtc
