// Offer and answer: one browser offer becomes a WebRTC peer connection for data channels
// only, inside the process-wide session limit; the session then lives on until its peer
// connection disconnects, fails or closes, or a watchdog finds it unusable.
#include "signaling.hpp"

#include <algorithm>
#include <deque>
#include <unordered_map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/log_repeats.hpp"
#include "corvat/base/strand.hpp"
#include "corvat/base/text.hpp"
#include "corvat/http/json_body.hpp"
#include "sessions.hpp"
#include "relay/relay.hpp"
#include "admission.hpp"
#include "signaling_internal.hpp"

namespace corvat::proxy::signaling {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::string_view signaling_log_target = "corvat_proxy::signaling";
constexpr auto gathering_limit = 10s;
// The ICE gathering race, in the order of its operands.
struct GatheringEnd {
  enum : std::size_t { complete, timed_out };
};
constexpr auto stale_after = 30s;

std::atomic<std::size_t> ACTIVE_SESSIONS{0};

// A slot taken for an offer; given back unless the session took it over.
class Slot {
 public:
  static std::optional<Slot> take(std::size_t limit) {
    std::size_t current = ACTIVE_SESSIONS.load();
    do {
      if (current >= limit) return std::nullopt;
    } while (!ACTIVE_SESSIONS.compare_exchange_weak(current, current + 1));
    return Slot();
  }
  Slot(Slot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (held_) ACTIVE_SESSIONS.fetch_sub(1);
  }
  void hand_to_session() { held_ = false; }

 private:
  Slot() = default;
  bool held_ = true;
};

// Sessions per client address, connected or not. Never destroyed: a session still alive at
// exit gives its claim back after static destruction.
struct AddressTable {
  std::mutex mutex;
  std::unordered_map<std::string, std::size_t> counts;
};
AddressTable& address_table() {
  static AddressTable* the_table = new AddressTable;
  return *the_table;
}

// Sessions of an address that ended lately: a page reloaded ends its session and offers again
// at once, and its new session replaces the old one rather than adding to the host's load,
// which still holds the old one's work for a while. Each ended session lets one offer in.
class EndedSessions {
 public:
  void ended(const std::string& address, base::Clock::time_point now) {
    std::lock_guard lock(mutex_);
    forget_old(now);
    ends_.push_back({address, now});
  }
  // Takes one of `address`'s ends, when there is one still recent.
  bool take(const std::string& address, base::Clock::time_point now) {
    if (address.empty()) return false;
    std::lock_guard lock(mutex_);
    forget_old(now);
    auto found = std::ranges::find(ends_, address, &End::address);
    if (found == ends_.end()) return false;
    ends_.erase(found);
    return true;
  }

 private:
  struct End {
    std::string address;
    base::Clock::time_point at;
  };
  void forget_old(base::Clock::time_point now) {
    std::erase_if(ends_, [now](const End& end) { return now - end.at > replacement_after_end; });
  }
  std::mutex mutex_;
  std::deque<End> ends_;
};
// Never destroyed, like the address table: a session may end during static destruction.
EndedSessions& ended_sessions() {
  static EndedSessions* the_ends = new EndedSessions;
  return *the_ends;
}

// One session of a client, counted against its address until it ends (or is never answered).
class FromAddress {
 public:
  // None when the address already has its share; a null claim when there is no address.
  static std::optional<std::shared_ptr<FromAddress>> claim(const std::string& address, std::size_t share) {
    if (address.empty()) return std::shared_ptr<FromAddress>();
    auto& table = address_table();
    std::lock_guard lock(table.mutex);
    if (auto found = table.counts.find(address); found != table.counts.end() && found->second >= share)
      return std::nullopt;
    auto& count = table.counts[address];
    ++count;
    return std::make_shared<FromAddress>(address);
  }
  explicit FromAddress(std::string address) : address_(std::move(address)) {}
  ~FromAddress() { release(); }
  FromAddress(const FromAddress&) = delete;
  FromAddress& operator=(const FromAddress&) = delete;

  void release() {
    if (released_.exchange(true)) return;
    auto& table = address_table();
    std::lock_guard lock(table.mutex);
    if (auto found = table.counts.find(address_); found != table.counts.end() && --found->second == 0) {
      table.counts.erase(found);
    }
  }
  // The session ended: released, and the address may replace it (a reloaded page), unless a
  // new session of the address has replaced it already.
  void release_ended(base::Clock::time_point now) {
    if (released_.load()) return;
    release();
    if (!replaced_.load()) ended_sessions().ended(address_, now);
  }
  const std::string& address() const { return address_; }
  // Marks the session as one a new session of its address replaces; false when another new
  // one did so first.
  bool claim_replacement() { return !replaced_.exchange(true); }

 private:
  std::string address_;
  std::atomic<bool> released_{false};
  std::atomic<bool> replaced_{false};
};

std::atomic<std::size_t> RELAYED_UNCONNECTED{0};

// One relayed session that has not connected yet, counted against the relayed sessions'
// share until it connects or ends (or is never answered).
class RelayedUnconnected {
 public:
  // None when the relayed sessions already hold their share.
  static std::shared_ptr<RelayedUnconnected> claim(std::size_t limit) {
    std::size_t current = RELAYED_UNCONNECTED.load();
    do {
      if (current >= limit) return nullptr;
    } while (!RELAYED_UNCONNECTED.compare_exchange_weak(current, current + 1));
    return std::make_shared<RelayedUnconnected>();
  }
  ~RelayedUnconnected() { release(); }
  void release() {
    if (!released_.exchange(true)) RELAYED_UNCONNECTED.fetch_sub(1);
  }

 private:
  std::atomic<bool> released_{false};
};

// What an answered session holds: its address's claim, for as long as it lives, and, while
// it has not connected, its relayed one; and the admission's newcomer, counted at the average
// session's cost until its work shows in what admission measures.
struct Claims {
  std::shared_ptr<FromAddress> by_address;
  std::shared_ptr<RelayedUnconnected> relayed;
  std::shared_ptr<const Newcomer> newcomer;
};

// Refused offers can come as fast as a client sends them; their lines are summarised.
base::log::Repeats& session_limit_repeats() {
  static base::log::Repeats repeats;
  return repeats;
}
base::log::Repeats& client_limit_repeats() {
  static base::log::Repeats repeats;
  return repeats;
}
base::log::Repeats& relayed_limit_repeats() {
  static base::log::Repeats repeats;
  return repeats;
}
base::log::Repeats& host_busy_repeats() {
  static base::log::Repeats repeats;
  return repeats;
}

// An answered session's peer connection, owned here until it reports closed. Everything
// else (handlers, watchdogs, the registry) refers to it weakly.
class OwnedPeer final : public PeerConnection {
 public:
  OwnedPeer(std::shared_ptr<webrtc::PeerConnection> pc, Session session, std::shared_ptr<FromAddress> from)
      : pc_(std::move(pc)), session_(std::move(session)), from_(std::move(from)) {}
  // The session's teardown (its radio stopped, unkeyed first, the device and hooks released,
  // then the connection closed) runs before the close returns: a closed channel only starts
  // it in the background.
  asio::awaitable<void> close() override { co_await relay::teardown_session(session_); }
  asio::awaitable<void> end(std::string why) override {
    co_await relay::end_session_telling(session_, std::move(why));
  }

  webrtc::PeerConnection& connection() const { return *pc_; }
  // Its client's address claim; null for a session without an address (relayed).
  const std::shared_ptr<FromAddress>& from() const { return from_; }

 private:
  std::shared_ptr<webrtc::PeerConnection> pc_;
  Session session_;
  std::shared_ptr<FromAddress> from_;
};

struct Owners {
  std::mutex mutex;
  std::unordered_map<const webrtc::PeerConnection*, std::shared_ptr<OwnedPeer>> peers;
};
// Never destroyed: a connection still owned at exit must not be torn down after the
// runtime that serves it.
Owners& owners() {
  static Owners* the_owners = new Owners;
  return *the_owners;
}

void drop_owner(const webrtc::PeerConnection* pc) {
  std::shared_ptr<OwnedPeer> dropped;
  std::lock_guard lock(owners().mutex);
  if (auto found = owners().peers.find(pc); found != owners().peers.end()) {
    dropped = std::move(found->second);
    owners().peers.erase(found);
  }
}

bool is_terminal(webrtc::PeerConnectionState state) {
  return state == webrtc::PeerConnectionState::disconnected || state == webrtc::PeerConnectionState::failed ||
         state == webrtc::PeerConnectionState::closed;
}

// How long the connected sessions of an address are asked, ten times a second, to show that
// their clients are there before a new session of the address replaces one whose client
// answered nothing (a crashed tab, which the connection's own checks give 30 s): a client that
// is there answers within a round trip, many times over.
constexpr auto unheard_probe = 2s;

std::vector<std::shared_ptr<OwnedPeer>> connected_sessions_of(const std::string& address) {
  std::vector<std::shared_ptr<OwnedPeer>> theirs;
  std::lock_guard lock(owners().mutex);
  for (const auto& [key, peer] : owners().peers)
    if (peer->from() && peer->from()->address() == address &&
        peer->connection().state() == webrtc::PeerConnectionState::connected)
      theirs.push_back(peer);
  return theirs;
}

// Ends one session of `address` whose client answers nothing, so that the address's new session
// takes its place rather than adding to a busy host's load; false when every client of the
// address answers (or it has none). The session ends as any does: its transmitter released and
// its radio stopped first, then its connection closed.
asio::awaitable<bool> replace_unheard_session(const std::string& address, base::Clock& clock) {
  if (address.empty()) co_return false;
  const auto theirs = connected_sessions_of(address);
  if (theirs.empty()) co_return false;
  std::vector<std::optional<std::uint64_t>> heard;
  for (const auto& peer : theirs) {
    peer->connection().watch_peer(true);
    heard.push_back(peer->connection().peer_heard());
  }
  co_await clock.sleep_for(unheard_probe);
  std::shared_ptr<OwnedPeer> unheard;
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    auto& pc = theirs[i]->connection();
    const auto now = pc.peer_heard();
    pc.watch_peer(false);
    if (!unheard && heard[i] && now == heard[i] && theirs[i]->from()->claim_replacement()) unheard = theirs[i];
  }
  if (!unheard) co_return false;
  CORVAT_INFO(signaling_log_target, "a session of {} whose client answered nothing for {} is replaced by its new one",
              address, "2 s");
  co_await unheard->close();
  co_return true;
}

struct SdpMessage {
  std::string type;
  std::string sdp;
};

constexpr auto json_describe(base::json::Tag<SdpMessage>) {
  return base::json::record<SdpMessage>("SdpMessage", base::json::field("type", &SdpMessage::type),
                                        base::json::field("sdp", &SdpMessage::sdp));
}

http::Response refusal(const AnswerError& error) {
  return std::visit(
      [](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, SessionLimit>)
          return http::Response::text(503, fmt::format("too many active sessions (max {})", e.limit));
        else if constexpr (std::is_same_v<E, ClientLimit>)
          return http::Response::text(
              503, fmt::format("too many sessions from this address (max {})", e.limit));
        else if constexpr (std::is_same_v<E, RelayedLimit>)
          return http::Response::text(
              503, fmt::format("too many relayed sessions waiting to connect (max {})", e.limit));
        else if constexpr (std::is_same_v<E, HostBusy>) {
          auto response = http::Response::text(503, host_busy_text(e));
          response.set_header("Retry-After", std::to_string(host_busy_retry_after.count()));
          return response;
        }
        else if constexpr (std::is_same_v<E, InvalidOffer>)
          return http::Response::text(400, fmt::format("invalid SDP offer: {}", e.message));
        else if constexpr (std::is_same_v<E, GatheringTimeout>)
          return http::Response::text(504, "ICE gathering timed out");
        else
          return http::Response::text(500, e.message);
      },
      error);
}

// The offer route's own refusal texts, which browser clients match on.
std::expected<SdpMessage, http::Response> read_offer(const http::Request& request) {
  if (auto checked = http::check_json_request(request); !checked) {
    if (checked.error().status == 415)
      return std::unexpected(http::Response::text(415, "Expected request with `Content-Type: application/json`"));
    return std::unexpected(http::Response::text(checked.error().status, "Failed to buffer the request body: " +
                                                                            checked.error().body));
  }
  auto offer = base::json::from_json<SdpMessage>(request.body);
  if (offer) return std::move(*offer);
  if (offer.error().category() == base::json::Category::data)
    return std::unexpected(http::Response::text(
        422, "Failed to deserialize the JSON body into the target type: " + offer.error().text()));
  return std::unexpected(
      http::Response::text(400, "Failed to parse the request body as JSON: " + offer.error().text()));
}

}  // namespace

std::size_t active_sessions() { return ACTIVE_SESSIONS.load(); }

namespace {

std::string counted_sessions(std::size_t sessions) {
  return fmt::format("{} session{}", sessions, sessions == 1 ? "" : "s");
}

}  // namespace

std::string host_busy_text(const HostBusy& busy) {
  const std::string sessions = counted_sessions(busy.sessions);
  if (busy.others)
    return fmt::format("the host is busy: {}, and other programs take the CPU they need; try again shortly",
                       sessions);
  return fmt::format("the host is busy: {} take{} the CPU it has; try again once one has ended", sessions,
                     busy.sessions == 1 ? "s" : "");
}

std::size_t max_unconnected_relayed(std::size_t max_sessions) { return std::max<std::size_t>(1, max_sessions / 2); }

std::optional<std::string> offer_size_error(std::string_view sdp) {
  std::size_t media = 0;
  std::size_t candidates = 0;
  while (!sdp.empty()) {
    auto end = sdp.find('\n');
    auto line = sdp.substr(0, end);
    if (line.starts_with("m=")) ++media;
    if (line.starts_with("a=candidate:")) ++candidates;
    sdp.remove_prefix(end == std::string_view::npos ? sdp.size() : end + 1);
  }
  if (media > max_offer_media_sections) {
    return fmt::format("{} media sections (at most {})", media, max_offer_media_sections);
  }
  if (candidates > max_offer_candidates) {
    return fmt::format("{} candidates (at most {})", candidates, max_offer_candidates);
  }
  return std::nullopt;
}

asio::awaitable<http::Response> offer_handler(http::Request request) {
  auto offer = read_offer(request);
  if (!offer) co_return std::move(offer.error());
  // (A named object: GCC 12 destroys a braced temporary in a co_await expression twice.)
  AnswerOptions options;
  options.client_address = std::move(request.remote_address);
  auto answered = co_await answer_offer(std::move(offer->sdp), {}, std::nullopt, false, false, std::move(options));
  if (!answered) co_return refusal(answered.error());
  const SdpMessage answer{.type = "answer", .sdp = std::move(*answered)};
  co_return http::Response::json(base::json::to_json(answer));
}

asio::awaitable<std::expected<std::string, AnswerError>> answer_offer(std::string offer_sdp,
                                                                     std::vector<webrtc::IceServer> ice_servers,
                                                                     std::optional<OnEnded> on_ended, bool read_only,
                                                                     bool broker_relayed, AnswerOptions options) {
  using namespace asio::experimental::awaitable_operators;
  base::Clock& clock = *options.clock;
  auto executor = co_await asio::this_coro::executor;
  // Looked at before anything is taken or built: the stack's work grows with both counts.
  if (auto too_large = offer_size_error(offer_sdp)) co_return std::unexpected(AnswerError(InvalidOffer{*too_large}));
  const std::size_t limit = MAX_SESSIONS.load();
  // The whole server's limit first: where every slot is taken, that is what the client is told,
  // whoever holds them.
  auto slot = Slot::take(limit);
  if (!slot) {
    session_limit_repeats().write(clock, executor, base::log::Level::warn, signaling_log_target,
                                  [&] { return fmt::format("session limit reached ({}), rejecting offer", limit); });
    co_return std::unexpected(AnswerError(SessionLimit{limit}));
  }
  // Then the host's room: a session more than the lanes can run makes every session worse. One
  // that replaces a session its address just ended (a reloaded page), or one whose client no
  // longer answers (a crashed tab's, reloaded), adds nothing.
  // The others: this offer's slot is counted already.
  auto verdict = host_room(clock.now(), ACTIVE_SESSIONS.load() - 1);
  const auto room = verdict.room;
  CORVAT_DEBUG(signaling_log_target, "host load: the sessions ran {:.2f} cores; with one more they need {:.2f} of {:.2f}",
               verdict.ran, verdict.need, verdict.limit);
  bool admitted = room == HostRoom::room || ended_sessions().take(options.client_address, clock.now());
  if (!admitted) admitted = co_await replace_unheard_session(options.client_address, clock);
  if (!admitted) {
    // The others: this offer's slot is counted already.
    const HostBusy busy{.sessions = ACTIVE_SESSIONS.load() - 1, .others = room == HostRoom::others};
    host_busy_repeats().write(clock, executor, base::log::Level::warn, signaling_log_target, [&] {
      return fmt::format("the host is busy ({}{}), rejecting offer", counted_sessions(busy.sessions),
                         busy.others ? "; other programs take the CPU they need" : "");
    });
    co_return std::unexpected(AnswerError(busy));
  }
  const std::size_t share = max_sessions_per_client(limit);
  auto from_address = FromAddress::claim(options.client_address, share);
  if (!from_address) {
    client_limit_repeats().write(clock, executor, base::log::Level::warn, signaling_log_target, options.client_address, [&] {
      return fmt::format("{} has {} sessions, rejecting offer", options.client_address, share);
    });
    co_return std::unexpected(AnswerError(ClientLimit{share}));
  }
  const std::shared_ptr<FromAddress> address_claim = *from_address;
  Claims claims{.by_address = std::move(*from_address), .relayed = nullptr, .newcomer = std::move(verdict.newcomer)};
  if (broker_relayed) {
    const std::size_t relayed_share = max_unconnected_relayed(limit);
    claims.relayed = RelayedUnconnected::claim(relayed_share);
    if (!claims.relayed) {
      relayed_limit_repeats().write(clock, executor, base::log::Level::warn, signaling_log_target, [&] {
        return fmt::format("{} relayed sessions waiting to connect, rejecting relayed offer", relayed_share);
      });
      co_return std::unexpected(AnswerError(RelayedLimit{relayed_share}));
    }
  }
  // A relayed session's lines carry the hub's id for it, so one hub session can be followed.
  const std::string prefix =
      broker_relayed ? fmt::format("relayed session {}: ", base::loggable(options.relayed_session_id)) : std::string();
  CORVAT_INFO(signaling_log_target, "{}negotiating answer for incoming offer", prefix);
  // Each session on a strand of its own over the runtime, whoever answers its offer: inside
  // the caller's (the cloud uplink's, an HTTP/2 connection's) every session would wait for the
  // others and for the caller's own reads, and the caller for them.
  executor = base::own_strand(executor);

  // Data channels only, host candidates over UDP/IPv4 with plain addresses (no multicast DNS
  // names), and the caller's STUN/TURN servers.
  webrtc::Configuration configuration;
  configuration.ice_servers = std::move(ice_servers);
  configuration.local_addresses = options.local_addresses;
  auto pc = webrtc::PeerConnection::create(executor, std::move(configuration));
  CORVAT_INFO(signaling_log_target, "{}active sessions: {}", prefix, ACTIVE_SESSIONS.load());

  auto session = std::make_shared<PeerSession>(executor, clock);
  session->read_only.store(read_only);
  session->broker_relayed.store(broker_relayed);
  if (broker_relayed) session->dsp_mode.store(true);
  session->peer_connection.set(std::weak_ptr(pc));

  auto dc_opened = std::make_shared<std::atomic<bool>>(false);
  pc->on_data_channel([dc_opened, session](webrtc::DataChannel channel) {
    on_data_channel(dc_opened, session, std::move(channel));
  });

  if (auto remote = pc->set_remote_description(offer_sdp); !remote) {
    // An offer that parses but cannot make a session (no data-channel section, no ICE
    // credentials, no fingerprint) is as much the client's fault as one that does not parse.
    const auto kind = remote.error().kind;
    if (kind == webrtc::Error::Kind::invalid_sdp || kind == webrtc::Error::Kind::unusable_sdp)
      co_return std::unexpected(AnswerError(InvalidOffer{remote.error().text()}));
    co_return std::unexpected(AnswerError(Internal{"set remote description error: " + remote.error().text()}));
  }
  if (auto local = pc->set_local_description(); !local)
    co_return std::unexpected(AnswerError(Internal{"set local description error: " + local.error().text()}));
  auto gathered = co_await (pc->gathering_complete() || clock.sleep_for(gathering_limit));
  if (gathered.index() == GatheringEnd::timed_out) co_return std::unexpected(AnswerError(GatheringTimeout{}));
  auto answer = pc->local_description();
  if (!answer) co_return std::unexpected(AnswerError(Internal{"no local description after ICE gathering"}));
  CORVAT_INFO(signaling_log_target, "{}SDP answer ready with ICE candidates", prefix);
  slot->hand_to_session();

  auto end = std::make_shared<SessionEnd>();
  end->log_prefix = prefix;
  end->on_ended = std::move(on_ended);
  const std::weak_ptr<webrtc::PeerConnection> weak = pc;
  const webrtc::PeerConnection* key = pc.get();
  pc->on_state_change([executor, weak, end, key, &clock, claims = std::move(claims)](webrtc::PeerConnectionState state) {
    CORVAT_INFO(signaling_log_target, "{}peer connection state: {}", end->log_prefix, webrtc::to_string(state));
    // Connected (or over): no longer counted among the relayed sessions waiting to connect;
    // over: no longer counted against its address either.
    if (claims.relayed && (state == webrtc::PeerConnectionState::connected || is_terminal(state)))
      claims.relayed->release();
    if (claims.by_address && is_terminal(state)) claims.by_address->release_ended(clock.now());
    asio::co_spawn(executor, end_on_terminal_state(state, weak, end), asio::detached);
    // Closed is final: the connection is no longer kept (dropped outside its own callback).
    if (state == webrtc::PeerConnectionState::closed) asio::post(executor, [key] { drop_owner(key); });
  });
  asio::co_spawn(executor, stale_session_watchdog(end, weak, dc_opened, clock), asio::detached);
  auto owned = std::make_shared<OwnedPeer>(pc, session, address_claim);
  {
    std::lock_guard lock(owners().mutex);
    owners().peers.emplace(key, owned);
  }
  // A connection that closed before the state handler was installed reported to no one.
  if (pc->state() == webrtc::PeerConnectionState::closed) drop_owner(key);
  SESSIONS.add(SessionEntry{.peer = owned, .radio = session->registry_radio});
  co_return std::move(*answer);
}

void on_data_channel(const std::shared_ptr<std::atomic<bool>>& dc_opened, const Session& session,
                     webrtc::DataChannel channel) {
  const std::string label = channel.label();
  CORVAT_INFO(signaling_log_target, "received data channel '{}' (id={})", base::loggable(label), channel.id());
  dc_opened->store(true);
  if (label == "corvat-control")
    relay::install_control_channel(session, std::move(channel));
  else if (label == "corvat-media")
    relay::install_media_channel(session, std::move(channel));
  else
    session->unknown_channels.write(session->clock, session->executor, base::log::Level::warn, signaling_log_target, [&] {
      return fmt::format("unknown DataChannel label '{}' — ignored", base::loggable(label));
    });
}

void fire_on_ended(SessionEnd& end) {
  std::lock_guard lock(end.holder_mutex);
  if (auto callback = std::exchange(end.on_ended, std::nullopt)) (*callback)();
}

bool end_once(SessionEnd& end) {
  bool expected = false;
  if (!end.ended.compare_exchange_strong(expected, true)) return false;
  ACTIVE_SESSIONS.fetch_sub(1);
  fire_on_ended(end);
  return true;
}

asio::awaitable<void> end_on_terminal_state(webrtc::PeerConnectionState state, std::weak_ptr<webrtc::PeerConnection> pc,
                                            std::shared_ptr<SessionEnd> end) {
  if (!is_terminal(state)) co_return;
  if (!end_once(*end)) co_return;
  CORVAT_INFO(signaling_log_target, "{}session ended ({}), active sessions: {}", end->log_prefix,
              webrtc::to_string(state), ACTIVE_SESSIONS.load());
  if (auto live = pc.lock()) co_await live->close();
}

asio::awaitable<void> stale_session_watchdog(std::shared_ptr<SessionEnd> end, std::weak_ptr<webrtc::PeerConnection> pc,
                                             std::shared_ptr<std::atomic<bool>> dc_opened, base::Clock& clock) {
  co_await clock.sleep_for(stale_after);
  if (end->ended.load()) co_return;
  auto live = pc.lock();
  if (!live) {
    end_once(*end);
    co_return;
  }
  const auto state = live->state();
  const bool announced = dc_opened->load();
  if (announced && state == webrtc::PeerConnectionState::connected) co_return;
  CORVAT_WARN(signaling_log_target,
              "{}session watchdog: state={} dc_opened={} after {}, force-closing stale session to free slot",
              end->log_prefix, webrtc::to_string(state), announced, "30s");
  if (end_once(*end))
    CORVAT_INFO(signaling_log_target, "{}stale session freed, active sessions: {}", end->log_prefix,
                ACTIVE_SESSIONS.load());
  co_await live->close();
}

asio::awaitable<std::size_t> force_disconnect_sessions(EndsSession ends) {
  std::size_t closed = 0;
  for (auto& ending : SESSIONS.take_ending(ends)) {
    auto peer = ending.entry.peer.lock();
    if (!peer) continue;
    // A failed close changes nothing: the session is going away either way.
    try {
      co_await peer->end(std::move(ending.why));
    } catch (const std::exception&) {
    }
    ++closed;
  }
  co_return closed;
}

}  // namespace corvat::proxy::signaling
