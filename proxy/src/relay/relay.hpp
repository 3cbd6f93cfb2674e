// The relay side of a client session: its control lines, the passthrough UDP relay, the
// keepalive watchdog and the teardown. Log lines go to "corvat_proxy::relay".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "signaling/peer_session.hpp"

namespace corvat::proxy::relay {

// Milliseconds on the session clock's monotonic scale: the keepalive's time stamps.
std::uint64_t now_ms(const base::Clock& clock);

// ---- channels ----------------------------------------------------------------------------
void install_control_channel(const Session& session, webrtc::DataChannel channel);
void install_media_channel(const Session& session, webrtc::DataChannel channel);

boost::asio::awaitable<void> on_control_message(Session session, webrtc::DataChannel control, webrtc::Message message);
boost::asio::awaitable<void> handle_control_text(Session session, std::string line);
boost::asio::awaitable<void> on_media_message(Session session, webrtc::Message message);

// The client's stream settings of a "proxy:config:" line; none when the line is malformed.
struct StreamSettings {
  std::string codec_name;
  AudioCodec codec = AudioCodec::Pcm;
  std::optional<std::uint32_t> opus_bitrate;
  bool waterfall = true;
  std::uint32_t bins = 4096;     // already a power of two in 32..4096
  std::uint32_t rate_hz = 12;    // already in 1..30
};
std::optional<StreamSettings> parse_stream_settings(std::string_view settings);

// ---- passthrough -------------------------------------------------------------------------
boost::asio::awaitable<void> handle_passthrough_text(Session session, std::string line);
boost::asio::awaitable<void> passthrough_connect(Session session, std::string line);
boost::asio::awaitable<void> forward_to_radio(Session session, std::string message);
// At the session's end: unkeys the radio and stops the stream this session started, unless
// another session has taken the radio since (sent from the session's radio socket).
void end_passthrough(PeerSession& session);
// The executor that passthrough relay sockets are made on. Asio owns them (open, connect, the
// client's frames) but never waits on them: the relay thread does.
boost::asio::any_io_executor relay_executor();
// Relays the link's datagrams to `media` on the relay thread until the session closes, the
// channel refuses a frame or the socket fails; the socket is made on relay_executor().
void start_relay(std::shared_ptr<RadioLink> link, webrtc::DataChannel media, Session session);
// Runs `work` on the relay thread after everything handed to it before (a relay's start).
void run_on_relay_thread(std::function<void()> work);
void track_nddc(PeerSession& session, std::span<const std::uint8_t> message);
// The 0xEE form of a 1032-byte receive frame: 11 + 8·r·s bytes for r receivers, written to
// `out` (its size returned) or returned.
inline constexpr std::size_t max_compact_frame = 11 + 8 * 8 * 10;  // eight receivers, ten samples each
std::size_t compact_iq_frame_into(std::span<const std::uint8_t> datagram, std::uint8_t nddc,
                                  std::span<std::uint8_t, max_compact_frame> out);
std::string compact_iq_frame(std::span<const std::uint8_t> datagram, std::uint8_t nddc);
// Whether the radio's datagram is a receive frame that compact_iq_frame can cut.
bool is_compactable(std::span<const std::uint8_t> datagram);

// ---- keepalive and teardown --------------------------------------------------------------
void start_session_watchdog(const Session& session);
boost::asio::awaitable<void> session_watchdog(Session session);
boost::asio::awaitable<void> release_session(Session session);
boost::asio::awaitable<void> teardown_session(Session session);

}  // namespace corvat::proxy::relay
