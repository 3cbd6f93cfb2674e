// The cloud uplink's parts, for cloud.cpp and the tests: one connection (`run_uplink`),
// the supervisor that repeats it (`uplink_loop`), the offer admission by hub-signed token,
// the relayed offer task and the radio report task, and the seams the tests replace.
// Log lines go to "corvat_proxy::cloud".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "cloud_link.hpp"
#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/log_repeats.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/broker-protocol/hub_messages.hpp"
#include "corvat/config/config.hpp"
#include "corvat/devices/device_listing.hpp"
#include "discovery/discovery.hpp"
#include "identity/identity.hpp"
#include "corvat/webrtc/peer_connection.hpp"
#include "signaling/signaling_internal.hpp"

namespace corvat::proxy::cloud {

using namespace std::chrono_literals;

// The hub's wire messages, by the names the uplink uses.
namespace json = base::json;
namespace from_hub = broker_protocol::from_hub;
namespace to_hub = broker_protocol::to_hub;
using broker_protocol::decode;
using broker_protocol::encode;
using broker_protocol::HubRadio;
using broker_protocol::IceServer;
using broker_protocol::protocol_version;
using broker_protocol::ProxyToServer;
using broker_protocol::ServerToProxy;
using broker_protocol::SessionClaims;
using broker_protocol::SignedSessionToken;

inline constexpr std::string_view cloud_log_target = "corvat_proxy::cloud";
inline constexpr std::size_t outgoing_capacity = 256;
// The hub pings well within this; the same bound holds every connect and frame write.
inline constexpr base::Clock::duration stale_limit = 60s;
inline constexpr base::Clock::duration report_period = 30s;
// A link that lasted this long and was then closed by the hub is retried at once (1 s).
inline constexpr base::Clock::duration settled_link = 10s;
inline constexpr base::Clock::duration first_backoff = 1s;
inline constexpr base::Clock::duration max_backoff = 30s;

using Outgoing = base::Sender<ProxyToServer>;

// Opens a session for a relayed offer: (session id, sdp, ICE servers, end-of-session callback,
// read-only).
using Answerer = std::function<boost::asio::awaitable<std::expected<std::string, signaling::AnswerError>>(
    std::string, std::string, std::vector<webrtc::IceServer>, std::optional<signaling::OnEnded>, bool)>;

// The ids of the relayed sessions that live. A hub token admits one session: whoever saw an
// offer (on a plain ws:// uplink, anyone on the path) must not open a second session with its
// id and token and so get its role.
class LiveSessions {
 public:
  // A session's hold on its id, given back when the last copy goes.
  class Claim {
   public:
    Claim(std::shared_ptr<LiveSessions> table, std::string id) : table_(std::move(table)), id_(std::move(id)) {}
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

   private:
    std::shared_ptr<LiveSessions> table_;
    std::string id_;
  };

  // None when a session with this id lives.
  static std::shared_ptr<Claim> claim(const std::shared_ptr<LiveSessions>& table, const std::string& session_id);

 private:
  std::mutex mutex_;
  std::vector<std::string> ids_;  // few: one per live relayed session
};

// Wakes the radio reports of every connection when what they tell the hub changed (a radio
// of the device registry added, removed or renamed): the hub hears it at once, not at the next
// 30 s report. Each report task holds a one-place queue of its own, so a change while it
// collects is not lost.
class RadioReportNudge {
 public:
  // A new report task's wake-ups.
  base::Receiver<bool> subscribe();
  // Wakes every report task that still runs.
  void nudge();

 private:
  std::mutex mutex_;
  std::vector<base::Sender<bool>> tasks_;  // few: one per connection
};

// What the uplink reaches outside itself; the tests put their own here.
struct Environment {
  base::Clock* clock = &base::default_clock();
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] { return std::chrono::system_clock::now(); };
  TlsTrust trust;
  Answerer answer;
  discovery::Probes probes = discovery::Probes::protocol1();
  std::function<std::vector<devices::DeviceListing>()> registry = [] { return devices::registry::snapshot(); };
  // Where the default identity seed lives when neither a file nor a key is configured.
  std::function<std::filesystem::path()> default_identity_file;
  // Outlives each connection: a session relayed over one link lives on after it.
  std::shared_ptr<LiveSessions> live_sessions = std::make_shared<LiveSessions>();
  std::shared_ptr<RadioReportNudge> radios_changed = std::make_shared<RadioReportNudge>();

  // The running proxy's: real clocks, the system's roots, the session answerer, discovery.
  static std::shared_ptr<const Environment> system();
};

// What one uplink task connects with; the name stays as the task was started with it.
struct UplinkSettings {
  std::string url;
  std::optional<std::string> name;
  std::shared_ptr<const identity::SigningKey> identity;
  std::optional<identity::PublicKey> hub_key;  // none: open mode
};

// One connection, from the connect to its end: success only after a close handshake.
boost::asio::awaitable<std::expected<void, std::string>> run_uplink(UplinkSettings settings,
                                                                    std::shared_ptr<const Environment> env);

// Connection after connection with back-off; ends only when its task is aborted.
boost::asio::awaitable<void> uplink_loop(UplinkSettings settings, std::shared_ptr<const Environment> env);

// The wait after a connection that lasted `lasted` and ended as `ok`, given the last wait.
base::Clock::duration next_backoff(base::Clock::duration previous, bool ok, base::Clock::duration lasted);

// Whether a relayed offer may open a session: its read_only flag, or none when refused
// (logged, and a session_error queued without waiting). Refusals come as fast as a hub sends
// offers: their lines are summarised through `refusals` on `clock`.
struct AdmissionContext {
  std::string_view proxy_id;  // our public key, 64 lower-case hex digits
  const std::optional<identity::PublicKey>& hub_key;
  const std::function<std::chrono::system_clock::time_point()>& wall_clock;
  base::Clock* clock = &base::default_clock();
  base::log::Repeats* refusals = nullptr;  // none: every refusal is written
  // Where the count of refusals left out is written when they stop (with `refusals`).
  boost::asio::any_io_executor executor{};
};
std::optional<bool> admit_offer(const from_hub::Offer& offer, const AdmissionContext& context, Outgoing& outgoing);

// An admitted offer's hold on its session id, or none when a session with that id lives
// (refused like a bad token, with this text).
inline constexpr std::string_view live_session_refusal =
    "a session with this id is already live; a session token admits one session";
std::shared_ptr<LiveSessions::Claim> claim_session_id(const from_hub::Offer& offer, const AdmissionContext& context,
                                                      const std::shared_ptr<LiveSessions>& live, Outgoing& outgoing);

// The ICE servers a relayed session may use: only acceptable URLs, the default STUN server
// when nothing is left.
std::vector<webrtc::IceServer> session_ice_servers(const std::vector<IceServer>& offered);
inline constexpr std::string_view default_stun_url = "stun:stun.l.google.com:19302";

// The task of one admitted offer holding its id: answer or session_error, later
// session_ended, when the id is given back.
boost::asio::awaitable<void> handle_offer(std::string session_id, std::string sdp,
                                          std::vector<webrtc::IceServer> ice_servers, Outgoing outgoing,
                                          bool read_only, std::shared_ptr<const Environment> env,
                                          std::shared_ptr<LiveSessions::Claim> live);

// The radios of this proxy for the hub: discovered ones, then the registry's rows.
boost::asio::awaitable<std::vector<HubRadio>> collect_radios(const Environment& env);
// Sends the list at once, every 30 s and whenever `radios_changed` is nudged, until the
// connection's queue closes.
boost::asio::awaitable<void> report_radios(Outgoing outgoing, std::shared_ptr<const Environment> env);

// The uplink of one process: the settings last applied, the identity and the task.
class Uplink {
 public:
  explicit Uplink(std::shared_ptr<const Environment> env) : env_(std::move(env)) {}
  ~Uplink();

  // Starts, keeps, replaces or stops the uplink task for these settings; logs every outcome.
  // Without an executor (the caller is not on the runtime) nothing is spawned.
  void apply(const config::CloudConfig& config, std::optional<boost::asio::any_io_executor> executor);
  std::optional<std::string> identity_public_key(const config::CloudConfig& config) const;
  // What to tell when the seed file of these settings no longer holds the key in force.
  std::optional<std::string> identity_file_note(const config::CloudConfig& config) const;
  bool running() const;
  // What the uplink tells the hub of its radios changed: each connection reports them now.
  void radios_changed() const { env_->radios_changed->nudge(); }

 private:
  std::optional<std::string> running_key(const config::CloudConfig& config) const;
  void start(const config::CloudConfig& config, std::optional<boost::asio::any_io_executor> executor);

  std::shared_ptr<const Environment> env_;
  mutable std::mutex mutex_;
  std::optional<std::string> proxy_id_;
  std::optional<config::CloudConfig> applied_;
  std::optional<base::JoinHandle<void>> task_;
  // The seed file beside which the running task's key is noted (identity::note_key_in_use).
  std::optional<std::filesystem::path> noted_seed_;
};

}  // namespace corvat::proxy::cloud
