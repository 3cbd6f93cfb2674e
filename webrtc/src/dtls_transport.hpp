// DTLS 1.2 over whatever carries datagrams (ICE in a peer connection, a function in tests).
//
//   auto dtls = DtlsTransport::create(gate, DtlsTransport::Role::client, remote_fingerprint, {
//       .send = [&](auto datagram) { ice.send(datagram); },
//       .on_data = [&](auto plain) { sctp.receive(plain); },
//       .on_state = [&](auto state, std::string why) { post(strand, …); }});
//   dtls->start();
//   ice.on_packet = [&](auto datagram) { dtls->receive(datagram); };  // any thread
//
// Both ends show a self-signed ECDSA P-256 certificate; the peer's certificate must hash to the
// fingerprint its description announced, else the handshake fails. Records are sized for a
// 1200-byte path, and lost handshake flights are retransmitted on a timer run on the gate's
// strand (strand_gate.hpp), the first 100 ms after the flight, then twice as long each time.
// `receive` and `send` may be called from any thread; the callbacks are made from the calling
// thread (or the timer), `send` under the transport's lock, the others without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "dtls_repeated_record.hpp"
#include "sdp.hpp"
#include "strand_gate.hpp"

struct ssl_st;

namespace corvat::webrtc {

// This process's DTLS certificate: made once, on first use.
// Its fingerprint in SDP form: "sha-256 AB:CD:…".
const std::string& local_fingerprint();

// RFC 7983: the first byte of a DTLS record is 20 to 63.
inline bool is_dtls(std::span<const std::uint8_t> datagram) {
  return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63;
}

class DtlsTransport : public std::enable_shared_from_this<DtlsTransport> {
 public:
  enum class Role : std::uint8_t { client, server };
  enum class State : std::uint8_t { connecting, connected, failed, closed };

  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> send;     // one datagram to the peer
    std::function<void(std::span<const std::uint8_t>)> on_data;  // one decrypted record
    std::function<void(State, std::string)> on_state;            // connected, failed (why), closed
  };

  static std::shared_ptr<DtlsTransport> create(std::shared_ptr<StrandGate> gate, Role role,
                                               sdp::Fingerprint expected, Callbacks callbacks);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // Sets where decrypted records go; before start().
  void set_on_data(std::function<void(std::span<const std::uint8_t>)> on_data) {
    callbacks_.on_data = std::move(on_data);
  }
  // The client sends its first flight; the server waits for it.
  void start();
  // A datagram from the peer (DTLS records only, see is_dtls).
  void receive(std::span<const std::uint8_t> datagram);
  // Application data; false before the handshake is done or after the end.
  bool send(std::span<const std::uint8_t> data);
  // Sends close_notify and ends the transport (state closed, reported once).
  void close();

  State state() const;

  // How many of the peer's records have opened since the handshake: each one proves the peer
  // sent it (a forged or replayed record does not open). Only ever grows; any thread.
  std::uint64_t records_opened() const { return opened_.load(std::memory_order_relaxed); }

 private:
  struct Pending;
  DtlsTransport(std::shared_ptr<StrandGate> gate, Role role, sdp::Fingerprint expected, Callbacks callbacks);

  // Under the lock: a handshake step, or one record's plaintext read into `into` (its length,
  // or 0 when there is none). What must be reported is left in `out` and reported after the
  // lock is released.
  void handshake_locked(Pending& out);
  int read_locked(std::span<std::uint8_t> into, Pending& out);
  void finish(Pending& out);
  void arm_timer();
  void on_timer();
  friend struct DtlsGlue;  // OpenSSL's callbacks

  mutable std::mutex mutex_;
  Role role_;
  sdp::Fingerprint expected_;
  Callbacks callbacks_;
  ssl_st* ssl_ = nullptr;
  std::span<const std::uint8_t> incoming_;  // the datagram being received, until OpenSSL reads it
  RepeatedRecord repeated_;
  State state_ = State::connecting;
  bool reported_ = false;  // the final state was reported
  std::string failure_;
  std::shared_ptr<StrandGate> gate_;
  // On the gate's strand, and let go through the gate: the transport's last holder may be the
  // GLib thread after the context has gone.
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::atomic<std::uint64_t> opened_{0};
};

}  // namespace corvat::webrtc
