// The offer answerer and the end of a session, for the offer endpoint, the cloud uplink and
// the tests. Log lines go to "corvat_proxy::signaling".
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/webrtc/peer_connection.hpp"
#include "peer_session.hpp"

namespace corvat::proxy::signaling {

struct SessionLimit {
  std::size_t limit;
};
// One client address already has as many sessions as it may.
struct ClientLimit {
  std::size_t limit;
};
// The hub's relayed sessions already have as many waiting to connect as they may together.
struct RelayedLimit {
  std::size_t limit;
};
// The runtime's lanes would fall behind with one more session; `sessions` are active now, and
// `others` says the CPU they lack goes to other work on the host, not to them.
struct HostBusy {
  std::size_t sessions = 0;
  bool others = false;
};
// What the client (or the hub) is told: "the host is busy: N sessions ..." with what is busy and
// that a retry will do.
std::string host_busy_text(const HostBusy& busy);
// When a refused client may try again: about when the load measure has moved on.
inline constexpr std::chrono::seconds host_busy_retry_after{10};
// How long after a session's end its address may replace it past a busy host: a reload's offer
// comes within seconds, and the ended session's work stays in the load measure about as long.
inline constexpr std::chrono::seconds replacement_after_end{30};
struct InvalidOffer {
  std::string message;
};
struct GatheringTimeout {};
struct Internal {
  std::string message;
};
using AnswerError =
    std::variant<SessionLimit, ClientLimit, RelayedLimit, HostBusy, InvalidOffer, GatheringTimeout, Internal>;

// Run once when a session ends (the cloud uplink reports it to the hub).
using OnEnded = std::function<void()>;

// Where answered sessions are built and how long they wait; tests put their own clock and
// host addresses here.
struct AnswerOptions {
  base::Clock* clock = &base::default_clock();
  std::vector<std::string> local_addresses;  // empty: every interface
  // The offering client's IP address: it may have at most its share (max_sessions_per_client)
  // of the sessions, connected or not. Empty: no such limit (offers relayed by the hub).
  std::string client_address;
  // A relayed session's id as the hub names it, carried on the session's log lines so one
  // hub session can be followed (only with broker_relayed).
  std::string relayed_session_id;
};

// Sessions one client address may hold at once, connected or not, given the session cap: a
// quarter of it, at least 4, like the connection cap's share per address, and never more
// than half of it (at least 1), so that others always keep room. A browser makes one per
// tab, and several tabs or several users behind one NAT or reverse proxy open together;
// without a bound one client offering in a loop, or opening sessions and leaving them
// idle (nothing ends a connected session), holds every slot and locks everyone else out.
constexpr std::size_t max_sessions_per_client(std::size_t session_cap) {
  return std::min(std::max<std::size_t>(session_cap / 4, 4), std::max<std::size_t>(session_cap / 2, 1));
}
// Relayed sessions that may wait for ICE at once, all together: the hub's offers carry no
// client address, so the per-address share cannot hold them. Half the session cap: a hub
// offering in a loop leaves the other half to LAN clients.
std::size_t max_unconnected_relayed(std::size_t max_sessions);
// What an offer may hold. A browser's data-channel offer has one media section and a
// candidate or a few per interface; thousands of either cost memory and seconds of ICE
// work on a runtime thread that other sessions share.
inline constexpr std::size_t max_offer_media_sections = 32;
inline constexpr std::size_t max_offer_candidates = 128;

// Why an offer is too large to answer; none when it is within the bounds above. Linear in
// the text.
std::optional<std::string> offer_size_error(std::string_view sdp);

// One offer in, its answer (every local candidate in it) out; the session lives on.
boost::asio::awaitable<std::expected<std::string, AnswerError>> answer_offer(
    std::string offer_sdp, std::vector<webrtc::IceServer> ice_servers, std::optional<OnEnded> on_ended,
    bool read_only, bool broker_relayed, AnswerOptions options = {});

// The data-channel dispatch: recognises the browser's channels by label.
void on_data_channel(const std::shared_ptr<std::atomic<bool>>& dc_opened, const Session& session,
                     webrtc::DataChannel channel);

// The end-of-session state of one answered session.
struct SessionEnd {
  std::string log_prefix;  // "relayed session <id>: " for a relayed session, else empty
  std::atomic<bool> ended{false};
  std::mutex holder_mutex;
  std::optional<OnEnded> on_ended;
};

// Swaps `ended`; the winner releases the slot and runs the callback. True for the winner.
bool end_once(SessionEnd& end);
void fire_on_ended(SessionEnd& end);

boost::asio::awaitable<void> end_on_terminal_state(webrtc::PeerConnectionState state,
                                                   std::weak_ptr<webrtc::PeerConnection> pc,
                                                   std::shared_ptr<SessionEnd> end);
boost::asio::awaitable<void> stale_session_watchdog(std::shared_ptr<SessionEnd> end,
                                                    std::weak_ptr<webrtc::PeerConnection> pc,
                                                    std::shared_ptr<std::atomic<bool>> dc_opened, base::Clock& clock);

}  // namespace corvat::proxy::signaling
