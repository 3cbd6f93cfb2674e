// The relay side of a client session: its control lines, the passthrough UDP relay, the
// keepalive watchdog and the teardown. Log lines go to "corvat_proxy::relay".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "signaling/peer_session.hpp"
#include "relay/on_air_watch.hpp"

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
std::optional<dsp::StreamChoice> parse_stream_settings(std::string_view settings);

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
// Keeps the session's receiver count (`nddc`, which the compact form of the radio's frames
// needs) as the client's data packets announce it.
void track_nddc(PeerSession& session, std::span<const std::uint8_t> message);

// ---- keepalive and teardown --------------------------------------------------------------
// Starts the session's keepalive watchdog and its on-air watch, once per session.
void start_session_watchdog(const Session& session);
boost::asio::awaitable<void> session_watchdog(Session session);
// While the session's transmitter is on the air, a client that falls silent, or whose answers
// stop, has it released: the client is told why (0xA3 19) and the transmitter released
// (`release_transmitter`); the session goes on, and the watch with it, for the client's next
// key-down.
boost::asio::awaitable<void> on_air_watchdog(Session session);
// One such release; while the client has made no progress since the last (`first` false) it is
// released again without being told or logged again.
boost::asio::awaitable<void> release_gone_client(Session session, bool first, Gone why);
// Releases what the session keyed on its radio: unkeyed at once, its backlog dropped, the
// client told its PTT state by the radio. The session, its radio and its channels stay. It
// waits for no lock of the session, so nothing the client's path holds up holds it up.
boost::asio::awaitable<void> release_transmitter(Session session);
// The client's texts when its transmitter was released because it fell silent, and because its
// answers stopped while it was still heard (the way to it cut).
inline constexpr std::string_view silent_client_release_text = "PTT released: no answer from the client for 1 s";
inline constexpr std::string_view unanswering_client_release_text =
    "PTT released: the client's answers stopped for 1 s";
boost::asio::awaitable<void> release_session(Session session);
boost::asio::awaitable<void> teardown_session(Session session);
// Tells a DSP session's client why its session ends (an 0xA3 19 text on its media channel,
// waited for at most a few seconds), then tears the session down.
boost::asio::awaitable<void> end_session_telling(Session session, std::string why);

}  // namespace corvat::proxy::relay
