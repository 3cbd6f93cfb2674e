// What one ICE transport shares with the GLib thread's callbacks, with its sending
// (udp_sender.hpp) and with the reading of its selected pair's socket
// (selected_socket_reader.hpp); and the one answer to whether that pair is a plain UDP socket
// of ours, which both of those need.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <agent.h>
#include <netinet/in.h>

#include "consent_check.hpp"
#include "ice_transport.hpp"

namespace corvat::webrtc {

// What the GLib callbacks reach; cleared (under the lock) when the transport goes.
struct IceLink {
  std::mutex mutex;
  IceTransport::Callbacks callbacks;
  bool alive = true;  // cleared under both locks; read under either

  // Set at creation.
  NiceAgent* agent = nullptr;
  guint stream = 0;

  // Datagrams sent on the GLib thread (acknowledgements, and the data they let go) wait here
  // until the end of its main-loop iteration and leave together, with one sendmmsg. While
  // they wait, other threads' datagrams queue behind them: the peer sees them in order.
  std::mutex out_mutex;
  std::vector<std::uint8_t> out_bytes;
  std::vector<std::size_t> out_ends;  // where each datagram in out_bytes ends
  bool flush_pending = false;
  // Where a batch (or another thread's datagram) goes when the selected pair is a plain UDP
  // socket of ours; under `out_mutex`.
  bool route_known = false;
  int route_fd = -1;
  sockaddr_in route_to{};

  // Reading the selected pair's socket ourselves (selected_socket_reader.hpp). Set at creation:
  bool consent_ours = false;  // no TURN server: libnice checks no consent, we do
  std::chrono::milliseconds consent_timeout{30000};
  std::string remote_ufrag, remote_pwd;  // under `mutex`, once known
  std::atomic<bool> consent_lost{false};
  std::atomic<bool> reading{false};
  // While any watcher asks, consent is asked every `watched_request_interval` (the session has
  // a transmitter on the air for the peer and must learn within a second that the peer is gone,
  // or must know now whether the peer is still there). Watches nest: each one that began ends.
  std::atomic<int> watchers{0};
  // Authenticated STUN from the peer on the selected pair (answers to our consent requests, its
  // own checks); with a TURN server, every datagram libnice hands over. Only ever grows. (Its
  // DTLS records are counted where they open.)
  std::atomic<std::uint64_t> heard{0};
  // The peer's authenticated answers to our consent requests: each proves that what we send
  // reaches it. With a TURN server (libnice checks consent, unseen here) every datagram libnice
  // hands over. Only ever grows.
  std::atomic<std::uint64_t> answered{0};
  // The peer's own authenticated checks on the selected pair (it asks whether we are there; a
  // peer that hears nothing of ours checks more often). Not counted with a TURN server. Only
  // ever grows.
  std::atomic<std::uint64_t> checked{0};
  // GLib thread only, while reading.
  struct Direct {
    int fd = -1;
    sockaddr_in peer{};
    std::unique_ptr<ConsentCheck> consent;  // on the steady clock
    gint64 other_address_until = 0;  // until then, read one datagram at a time; 0: in batches
    GSource* timer = nullptr;
  };
  std::unique_ptr<Direct> direct;
};
using LinkPtr = std::shared_ptr<IceLink>;

// Often enough that after a loss burst or a stall of our own the peer is asked again, and
// heard, within a tenth of a second of the path coming back; ten small STUN exchanges a second.
inline constexpr std::chrono::milliseconds watched_request_interval{100};

struct SelectedSocket {
  int fd = -1;
  sockaddr_in peer{};
  std::uint32_t local_priority = 0;  // of the pair's local candidate
};

// The selected pair when it is a plain UDP socket of ours: a local UDP candidate that is not
// relayed through TURN, a socket of its own, and an IPv4 peer. Otherwise nullopt (no pair
// yet, relayed, TCP): only libnice can send and read on it then. Any thread (the agent's
// calls take its lock); the agent keeps the socket open as long as the stream.
std::optional<SelectedSocket> selected_udp_socket(NiceAgent* agent, guint stream);

}  // namespace corvat::webrtc
