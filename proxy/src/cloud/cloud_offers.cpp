// The work beside the uplink connection: answering one relayed offer, and telling the hub
// which radios this proxy has. Both reach the hub only through the connection's queue, so
// neither ever holds up its receive loop.
#include <map>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "cloud_internal.hpp"
#include "corvat/base/log.hpp"
#include "corvat/broker-protocol/ice_url.hpp"

namespace corvat::proxy::cloud {
namespace {

namespace asio = boost::asio;

std::string answer_failure_text(const signaling::AnswerError& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, signaling::SessionLimit>)
          return fmt::format("session limit reached (max {})", e.limit);
        else if constexpr (std::is_same_v<E, signaling::ClientLimit>)
          return fmt::format("too many sessions from this address (max {})", e.limit);
        else if constexpr (std::is_same_v<E, signaling::RelayedLimit>)
          return fmt::format("too many relayed sessions waiting to connect (max {})", e.limit);
        else if constexpr (std::is_same_v<E, signaling::HostBusy>)
          return signaling::host_busy_text(e);
        else if constexpr (std::is_same_v<E, signaling::InvalidOffer>)
          return fmt::format("invalid offer: {}", e.message);
        else if constexpr (std::is_same_v<E, signaling::GatheringTimeout>)
          return "ICE gathering timed out";
        else
          return e.message;
      },
      error);
}

HubRadio hub_radio(const protocol::DiscoveredDevice& device) {
  return {.addr = protocol::endpoint_to_string(device.addr), .hw_type = device.hw_type.to_string(),
          .mac = device.mac.to_string()};
}

}  // namespace

std::vector<webrtc::IceServer> session_ice_servers(const std::vector<IceServer>& offered) {
  std::vector<webrtc::IceServer> servers;
  for (const IceServer& server : offered) {
    webrtc::IceServer kept{.urls = {}, .username = server.username.value_or(""), .credential = server.credential.value_or("")};
    for (const std::string& url : server.urls)
      if (broker_protocol::pick_ice_url(url)) kept.urls.push_back(url);
    if (!kept.urls.empty()) servers.push_back(std::move(kept));
  }
  if (servers.empty()) servers.push_back(webrtc::IceServer{.urls = {std::string(default_stun_url)}, .username = "", .credential = ""});
  return servers;
}

asio::awaitable<void> handle_offer(std::string session_id, std::string sdp, std::vector<webrtc::IceServer> ice_servers,
                                   Outgoing outgoing, bool read_only, std::shared_ptr<const Environment> env,
                                   std::shared_ptr<LiveSessions::Claim> live) {
  // Outlives this connection with the session; once the connection is gone its notice is lost.
  // The id is free again before the hub hears of the end, so it may offer under it at once.
  // A session never answered drops the callback, and the id with it.
  signaling::OnEnded on_ended = [session_id, ended_out = outgoing, live = std::move(live)]() mutable {
    live.reset();
    (void)ended_out.try_send(to_hub::SessionEnded{.session_id = session_id});
  };
  // The call's arguments are built outside the co_await: GCC 12 copies a temporary that
  // lives across the suspension byte for byte.
  auto answering = env->answer(session_id, std::move(sdp), std::move(ice_servers), std::move(on_ended), read_only);
  auto answered = co_await std::move(answering);
  // Built as a named value first: GCC 12 copies an aggregate temporary inside a co_await
  // expression byte for byte, leaving its short strings pointing into the old frame.
  ProxyToServer reply = answered ? ProxyToServer(to_hub::Answer{.session_id = session_id, .sdp = std::move(*answered)})
                                 : ProxyToServer(to_hub::SessionError{
                                       .session_id = session_id, .message = answer_failure_text(answered.error())});
  (void)co_await outgoing.send(std::move(reply));
}

asio::awaitable<std::vector<HubRadio>> collect_radios(const Environment& env) {
  using namespace asio::experimental::awaitable_operators;
  const auto& probes = env.probes;
  auto [broadcast, loopback, manual] =
      co_await (probes.broadcast(probes.timeout) && probes.targeted(asio::ip::address_v4::loopback(), probes.timeout) &&
                discovery::probe_manual_hosts(probes.timeout, probes));

  std::map<std::string, HubRadio> by_mac;  // fresh for every report
  if (broadcast) {
    for (const auto& device : *broadcast) by_mac.insert_or_assign(device.mac.to_string(), hub_radio(device));
  } else {
    CORVAT_WARN(cloud_log_target, "radio discovery for hub report failed: {}", broadcast.error());
  }
  // A radio answering on this host is better reached at the loopback address.
  if (loopback) {
    for (const auto& device : *loopback) by_mac.insert_or_assign(device.mac.to_string(), hub_radio(device));
  } else {
    CORVAT_DEBUG(cloud_log_target, "loopback radio probe failed: {}", loopback.error());
  }
  for (const auto& device : manual) by_mac.try_emplace(device.mac.to_string(), hub_radio(device));

  std::vector<HubRadio> radios;
  for (auto& [mac, radio] : by_mac) radios.push_back(std::move(radio));
  for (auto& row : env.registry())
    radios.push_back(HubRadio{.addr = std::move(row.addr), .hw_type = std::move(row.display_name), .mac = std::move(row.mac)});
  co_return radios;
}

base::Receiver<bool> RadioReportNudge::subscribe() {
  auto [tx, rx] = base::channel<bool>(1);
  std::lock_guard lock(mutex_);
  std::erase_if(tasks_, [](const base::Sender<bool>& t) { return t.is_closed(); });
  tasks_.push_back(std::move(tx));
  return std::move(rx);
}

void RadioReportNudge::nudge() {
  std::lock_guard lock(mutex_);
  // A task already woken and not yet collecting has a wake-up waiting: one is enough.
  for (auto& task : tasks_) (void)task.try_send(true);
}

asio::awaitable<void> report_radios(Outgoing outgoing, std::shared_ptr<const Environment> env) {
  auto changes = env->radios_changed->subscribe();
  for (;;) {
    auto radios = co_await collect_radios(*env);
    CORVAT_DEBUG(cloud_log_target, "reporting {} radio(s) to hub", radios.size());
    ProxyToServer report = to_hub::Radios{.radios = std::move(radios)};
    auto sent = co_await outgoing.send(std::move(report));
    if (!sent) co_return;
    auto period_over = base::deadline_after(*env->clock, report_period);
    (void)co_await base::select(changes, period_over);
  }
}

}  // namespace corvat::proxy::cloud
