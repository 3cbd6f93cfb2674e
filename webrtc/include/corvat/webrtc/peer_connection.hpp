// A WebRTC peer connection carrying data channels only: ICE (libnice) → DTLS (OpenSSL) →
// SCTP (usrsctp) → data channels, without trickle (descriptions carry every candidate).
//
// Answering a browser's offer:
//   auto pc = webrtc::PeerConnection::create(executor, {});
//   pc->on_data_channel([](webrtc::DataChannel channel) { … });
//   pc->on_state_change([](webrtc::PeerConnectionState s) { … });
//   auto answer = co_await pc->answer(offer_sdp, clock, 10s);   // every local candidate in it
//
// The same steps one by one: set_remote_description (invalid_sdp / unusable_sdp),
// set_local_description (starts gathering), co_await gathering_complete(), local_description().
// Offering (tests, benchmarks): create_data_channel, then offer(), then
// set_remote_description(answer).
//
// Callbacks run on the connection's own strand. close() ends every channel, the association,
// DTLS and ICE, and returns once the state is closed. Dropping the last handle closes too.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/webrtc/data_channel.hpp"
#include "corvat/webrtc/error.hpp"

namespace corvat::webrtc {

// "stun:host[:port]", "turn:host[:port][?transport=udp|tcp]", "turns:host[:port]"; host names
// are resolved here (IPv4): by answer() and offer() off the runtime's threads, by a bare
// set_local_description() on the calling thread.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct Configuration {
  std::vector<IceServer> ice_servers;
  // IPv4 addresses to gather host candidates on; empty: every interface that is up except
  // loopback (loopback when there is nothing else).
  std::vector<std::string> local_addresses;
  std::uint16_t sctp_port = 5000;
  std::uint64_t max_message_size = 256 * 1024;
};

enum class PeerConnectionState : std::uint8_t { new_, connecting, connected, disconnected, failed, closed };
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view to_string(PeerConnectionState state);

class PeerConnection {
 public:
  static std::shared_ptr<PeerConnection> create(boost::asio::any_io_executor executor, Configuration config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void on_data_channel(std::function<void(DataChannel)> callback);
  void on_state_change(std::function<void(PeerConnectionState)> callback);
  PeerConnectionState state() const;

  // An offer, or the answer to our offer.
  std::expected<void, Error> set_remote_description(std::string_view sdp);
  // Starts gathering for our answer (after a remote offer) or our offer (before any).
  std::expected<void, Error> set_local_description();
  // Ends once every local candidate is known (or the connection closed).
  boost::asio::awaitable<void> gathering_complete();
  // The local description with the candidates gathered so far.
  std::optional<std::string> local_description() const;

  // set_remote_description + set_local_description + gathering within `limit`.
  boost::asio::awaitable<std::expected<std::string, Error>> answer(
      std::string offer, base::Clock& clock = base::default_clock(),
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  boost::asio::awaitable<std::expected<std::string, Error>> offer(
      base::Clock& clock = base::default_clock(), std::chrono::milliseconds limit = std::chrono::seconds(10));

  // A channel of our own; it opens once the association is up.
  std::expected<DataChannel, Error> create_data_channel(std::string label, DataChannelInit init = {});

  boost::asio::awaitable<void> close();

  // While `closely`, the peer is asked ten times a second to prove it is there (ICE consent
  // requests); a peer that is there answers each. Off by default: every few seconds suffices
  // to free a session whose peer went away. Watches nest (two watchers of one peer each begin
  // with true and end with false): the peer is watched closely until every watch has ended.
  void watch_peer(bool closely);
  // How often the peer has proven it is there so far: every datagram of its that authenticates
  // (a DTLS record that opens, STUN that bears its credentials), so a peer that sends or
  // acknowledges data is heard many times a second whether or not its answers to the consent
  // requests get through. A count that stops growing when the peer is gone (killed,
  // unplugged). None once the connection has ended.
  std::optional<std::uint64_t> peer_heard() const;
  // How often the peer has shown more than that it is there: its answers to our consent
  // requests and its acknowledgements that take in more of our data (round trips: what we send
  // reaches it), and data of its we had not had. A peer the way to which is cut can keep none
  // of them up: it hears no request and none of our data, and sends new data only until its
  // window of unacknowledged data is full. None once the connection has ended.
  std::optional<std::uint64_t> peer_progress() const;
  // How often the peer has sent again data we had already acknowledged (our acknowledgement
  // did not reach it, or not in time) or checked the connection itself (its own ICE checks);
  // only grows. Now and then on any path; followed by no progress, the sign of a peer the way
  // to which is cut while its own datagrams still arrive.
  std::uint64_t peer_asked_again() const;
  // Whether data the peer sent has arrived and waits behind a packet lost on the way, to be
  // read once it is sent again: the peer's messages are late, not missing.
  bool peer_data_held() const;
  // How often so far the data path to and from the peer has shown a loss (a chunk of its out
  // of turn or sent again, a hole it reports in ours, a chunk of ours sent again); only grows.
  // A peer on a lossy path may be waiting on its own retransmission timer, whose wait none of
  // the above shows.
  std::uint64_t peer_path_losses() const;

  struct Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace corvat::webrtc
