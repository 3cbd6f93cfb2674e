// The inside of a peer connection, shared by peer_connection.cpp (the connection: its
// transports, states and descriptions), peer_channels.cpp (its channels over the association)
// and data_channel.cpp. Everything here runs on the connection's strand unless it says otherwise.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>


#include "corvat/base/channel.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/base/stop_flag.hpp"
#include "corvat/webrtc/peer_connection.hpp"
#include "channel_table.hpp"
#include "dtls_transport.hpp"
#include "ice_transport.hpp"
#include "sctp_association.hpp"
#include "sdp.hpp"
#include "strand_gate.hpp"

namespace corvat::webrtc {


struct PeerConnection::Impl : std::enable_shared_from_this<Impl> {
  Impl(boost::asio::any_io_executor executor, Configuration config);
  ~Impl();

  // Every way in from the GLib thread, and a dropped handle's close, goes through the gate
  // (strand_gate.hpp); the owners' own calls use the strand directly.
  const std::shared_ptr<StrandGate> gate;
  const StrandGate::Strand strand;
  const Configuration config;
  const std::uint64_t session_id;

  std::atomic<PeerConnectionState> state{PeerConnectionState::new_};
  base::StopFlag gathered;
  base::StopFlag ended;  // closed (by us or the peer) or failed
  base::Notify readable;
  base::Notify writable;

  // Guards the fields below when public calls come from other threads.
  mutable std::mutex mutex;
  std::function<void(DataChannel)> on_channel;
  std::function<void(PeerConnectionState)> on_state;
  std::optional<sdp::Description> remote_description;
  std::optional<sdp::RemoteData> remote;
  bool answering = false;  // the remote description is an offer
  bool local_set = false;
  bool ice_connected = false;
  bool dtls_started = false;
  bool closing = false;
  // The ICE servers with their host names resolved (off the runtime), once answer() or
  // offer() has done it.
  std::optional<std::vector<IceServer>> resolved_servers;
  std::unique_ptr<IceTransport> ice;
  std::shared_ptr<DtlsTransport> dtls;
  std::shared_ptr<SctpAssociation> sctp;
  ChannelTable channels;

  std::shared_ptr<SctpAssociation> association() const {
    std::lock_guard lock(mutex);
    return sctp;
  }
  // Both at once, under one lock (a channel's every send asks for them).
  std::pair<std::shared_ptr<SctpAssociation>, std::uint64_t> association_and_limit() const;
  // The DTLS transport once it exists; it lives as long as this. Read without the lock on
  // the GLib thread, for every datagram.
  std::atomic<DtlsTransport*> dtls_now{nullptr};

  // Resolves the ICE servers' host names on the blocking pool; at most once.
  boost::asio::awaitable<std::expected<void, Error>> resolve_servers();
  std::expected<void, Error> make_ice(bool controlling);
  void make_transports(DtlsTransport::Role role);
  void on_ice_state(IceTransport::State s);
  void on_dtls_state(DtlsTransport::State s, const std::string& why);
  void set_state(PeerConnectionState s);
  // Holds the connection until it ends.
  static boost::asio::awaitable<void> read_loop(std::shared_ptr<Impl> self);
  boost::asio::awaitable<void> handle(SctpAssociation::Event event);

  // The channels (peer_channels.cpp). A message on a stream: DCEP's open and ack, or a
  // channel's message for its handler.
  boost::asio::awaitable<void> on_stream_message(SctpAssociation::Event event);
  void accept_open(std::uint16_t stream, std::string label, DataChannelInit init);
  // The association is up: our channels that waited for it are opened.
  void open_waiting_channels();
  void open_channel(const Channel& channel);
  void remote_closed_streams(const std::vector<std::uint16_t>& streams);
  // The association refused a queued message of this stream after its sender was told it was sent.
  void refused(std::uint16_t stream);
  void end_channels();
  void shutdown();
};

}  // namespace corvat::webrtc
