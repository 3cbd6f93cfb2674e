// ICE (RFC 8445) over libnice: one UDP component, full ICE, IPv4 host candidates of the chosen
// addresses plus server-reflexive and relayed ones when STUN or TURN servers are given.
//
//   IceTransport ice({.controlling = false, .local_addresses = {"10.77.0.1"}}, {
//       .on_state = …, .on_gathering_done = …,
//       .on_packet = [&](auto datagram) { … }});          // on the GLib thread
//   ice.gather();
//   ice.set_remote(ufrag, pwd, candidates);
//   ice.send(datagram);                                    // any thread
//
// libnice runs in one GLib main context served by a dedicated thread, "webrtc-glib", shared by
// every agent of the process (glib_loop.hpp); the callbacks are made on that thread and must
// only hand work on. Its pieces: server URLs (ice_servers), what it shares with the GLib
// thread (ice_link), sending (udp_sender) and reading the selected pair's socket with the
// peer's consent (selected_socket_reader).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "corvat/webrtc/peer_connection.hpp"

namespace corvat::webrtc {

class IceTransport {
 public:
  enum class State : std::uint8_t { gathering, checking, connected, disconnected, failed };

  struct Options {
    bool controlling = false;
    std::vector<std::string> local_addresses;  // empty: every IPv4 interface that is up, loopback aside
    std::vector<IceServer> servers;
    // Without a TURN server the selected pair is always a UDP socket of ours: once the
    // component is ready that socket is read here, in batches, instead of by libnice, and
    // the peer's consent (RFC 7675) is checked here, with a request every sixth of this.
    // Consent is lost, and the transport fails, after this long without an answer (once a
    // request goes unanswered, one is sent at every tick).
    std::chrono::milliseconds consent_timeout{30000};
  };
  struct Callbacks {
    std::function<void(State)> on_state;
    std::function<void()> on_gathering_done;
    std::function<void(std::span<const std::uint8_t>)> on_packet;
  };

  // Fails with a reason when a server's address does not resolve or is not a STUN/TURN URL.
  // Host names are resolved here, on the calling thread: pass resolve_servers' result to
  // keep a runtime thread from blocking.
  static std::expected<std::unique_ptr<IceTransport>, std::string> create(Options options, Callbacks callbacks);
  ~IceTransport();  // detaches the callbacks at once; the agent is freed on the GLib thread
  IceTransport(const IceTransport&) = delete;
  IceTransport& operator=(const IceTransport&) = delete;

  // The local ufrag and password.
  std::pair<std::string, std::string> local_credentials() const;
  // "candidate:…" lines of every local candidate gathered so far.
  std::vector<std::string> local_candidates() const;

  bool gather();
  // Remote credentials and candidates ("candidate:…" values); unreadable candidates are skipped.
  bool set_remote(const std::string& ufrag, const std::string& pwd, const std::vector<std::string>& candidates);
  // Returns false when the datagram could not be handed to a socket.
  bool send(std::span<const std::uint8_t> datagram);
  // Whether the selected pair's socket is read here now (not by libnice).
  bool reading_directly() const;
  // While `closely`, the peer's consent is asked ten times a second, so that a peer that is
  // there is heard from several times a second (any thread). Watches nest: the peer is watched
  // closely until each true has been followed by a false.
  void watch_peer(bool closely);
  // How often the peer has been heard from: authenticated STUN on the selected pair (its answers
  // to our consent requests and its own checks), or through a TURN server every datagram. It
  // stops growing when the peer is gone (any thread).
  std::uint64_t heard_from_peer() const;
  // How often the peer has answered our consent requests (a round trip: what we send reaches
  // it), or through a TURN server every datagram. Its own checks do not count: a peer whose
  // way back from us is cut still sends them (any thread).
  std::uint64_t answers_from_peer() const;
  // How often the peer has checked the selected pair itself (its own consent or keepalive
  // requests, answered by us); not counted through a TURN server (any thread).
  std::uint64_t checks_from_peer() const;

  struct Impl;

 private:
  explicit IceTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvat::webrtc
