/*
 * Runs one ICE session on a libnice agent with a single stream and component, using IPv4 addresses
 * and UDP candidates. Creation resolves the servers and then builds the agent on the GLib thread;
 * gather and set_remote drive it from there, and libnice's signals come back as gathering, state
 * and packet callbacks. The transport and its GLib handlers share a reference-counted IceLink,
 * whose alive flag the destructor clears so that no callback reaches the owner afterwards. The
 * agent itself is taken down on the GLib thread and may outlive the transport.
 */
#include "ice_transport.hpp"

#include <algorithm>
#include <string_view>

#include <agent.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "glib_loop.hpp"
#include "ice_link.hpp"
#include "ice_servers.hpp"
#include "selected_socket_reader.hpp"
#include "udp_sender.hpp"

namespace corvat::webrtc {
namespace {

constexpr std::string_view ice_log_target = "corvat_webrtc::ice";

std::vector<std::string> interface_addresses() {
  std::vector<std::string> out;
  std::vector<std::string> loopback;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    ((i->ifa_flags & IFF_LOOPBACK) ? loopback : out).emplace_back(text);
  }
  freeifaddrs(list);
  return out.empty() ? loopback : out;
}

NiceRelayType relay_type(ServerAddress::Relay relay) {
  switch (relay) {
    case ServerAddress::Relay::udp: return NICE_RELAY_TYPE_TURN_UDP;
    case ServerAddress::Relay::tcp: return NICE_RELAY_TYPE_TURN_TCP;
    case ServerAddress::Relay::tls: return NICE_RELAY_TYPE_TURN_TLS;
  }
  return NICE_RELAY_TYPE_TURN_UDP;
}

}  // namespace

struct IceTransport::Impl {
  NiceAgent* agent = nullptr;
  guint stream = 0;
  LinkPtr link = std::make_shared<IceLink>();
  // Each GLib callback holds a copy of `link` on the heap: the signals' copies are freed with
  // their connections, the receive callback's when it is detached.
  std::vector<gulong> signals;
  LinkPtr* receive_link = nullptr;
};

namespace {

using Callbacks = IceTransport::Callbacks;

LinkPtr& link_of(gpointer data) { return *static_cast<LinkPtr*>(data); }

void drop_link(gpointer data, GClosure*) { delete static_cast<LinkPtr*>(data); }

// Runs f on the owner's callbacks with the link's mutex held. Since the destructor takes the same
// mutex to clear alive, it waits for a running callback and none starts after it. The mutex is not
// recursive, so a callback must not destroy the transport or call set_remote on it: either would
// lock the mutex again on the same thread.
template <class F>
void call(gpointer data, F&& f) {
  auto& link = link_of(data);
  std::lock_guard lock(link->mutex);
  if (link->alive) f(link->callbacks);
}

void on_gathering_done(NiceAgent*, guint, gpointer data) {
  CORVAT_DEBUG(ice_log_target, "gathering done");
  call(data, [](Callbacks& c) {
    if (c.on_gathering_done) c.on_gathering_done();
  });
}

// One GLib thread reads every agent's sockets: a few milliseconds without a CPU on a busy host
// would overflow the default receive buffer of a connection carrying a few thousand datagrams
// a second, and every loss costs SCTP a retransmission. The kernel caps the size at
// net.core.rmem_max.
void enlarge_receive_buffer(NiceAgent* agent, guint stream) {
  // That is 1048576 bytes. A pair that is not a plain UDP socket of ours has no descriptor to set,
  // and when setsockopt fails the socket just keeps the size it had.
  constexpr int bytes = 1024 * 1024;
  if (const auto selected = selected_udp_socket(agent, stream))
    setsockopt(selected->fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void on_component_state(NiceAgent* agent, guint stream, guint, guint state, gpointer data) {
  // A change of state can come with a change of path, so the remembered route is dropped first and
  // the next datagram does not go by a stale one.
  forget_route(*link_of(data));
  IceTransport::State mapped;
  switch (state) {
    case NICE_COMPONENT_STATE_GATHERING: mapped = IceTransport::State::gathering; break;
    case NICE_COMPONENT_STATE_CONNECTING: mapped = IceTransport::State::checking; break;
    case NICE_COMPONENT_STATE_CONNECTED:
    // libnice passes through both states on the way up; both map to connected, so on_state can
    // hear connected twice in a row.
    case NICE_COMPONENT_STATE_READY:
      mapped = IceTransport::State::connected;
      enlarge_receive_buffer(agent, stream);
      break;
    case NICE_COMPONENT_STATE_FAILED: mapped = IceTransport::State::failed; break;
    case NICE_COMPONENT_STATE_DISCONNECTED: mapped = IceTransport::State::disconnected; break;
    default: return;
  }
  CORVAT_DEBUG(ice_log_target, "component state {}",
               nice_component_state_to_string(static_cast<NiceComponentState>(state)));
  // Reading is brought in line with the new state before the owner hears of it. This stands
  // outside call(), so the link's mutex is not held here.
  update_reading(link_of(data));
  if (link_of(data)->consent_lost) return;  // already failed
  call(data, [mapped](Callbacks& c) {
    if (c.on_state) c.on_state(mapped);
  });
}

// The selected pair can change while the component's state stays the same, so the route and the
// reading are refreshed here as well.
void on_new_pair(NiceAgent*, guint, guint, gchar*, gchar*, gpointer data) {
  forget_route(*link_of(data));
  update_reading(link_of(data));
}

void on_receive(NiceAgent*, guint, guint, guint length, gchar* buffer, gpointer data) {
  // Called for every datagram that is not STUN: the hot path, so no copy here.
  auto& link = link_of(data);
  // Through a TURN server no consent request of ours proves the peer is there: what it sends does.
  if (!link->consent_ours) {
    link->heard.fetch_add(1, std::memory_order_relaxed);
    link->answered.fetch_add(1, std::memory_order_relaxed);
  }
  // Held for the whole callback, as in call(). on_packet gets a view of libnice's buffer that is
  // good only until it returns, so it must copy whatever it keeps.
  std::lock_guard lock(link->mutex);
  if (link->alive && link->callbacks.on_packet)
    link->callbacks.on_packet({reinterpret_cast<const std::uint8_t*>(buffer), length});
}

}  // namespace

std::expected<std::unique_ptr<IceTransport>, std::string> IceTransport::create(Options options,
                                                                               Callbacks callbacks) {
  // Each usable server in the list's order, with the credentials of the entry it came from.
  struct Server {
    ServerAddress address;
    // Points into options.servers, which create owns by value and does not change, so it holds
    // until the agent has taken the credentials.
    const IceServer* entry;
  };
  std::vector<Server> servers;
  for (const auto& server : options.servers)
    for (const auto& url : server.urls) {
      auto parsed = resolve_server(url);
      if (!parsed) return std::unexpected(parsed.error());
      if (*parsed) servers.push_back(Server{.address = std::move(**parsed), .entry = &server});
    }
  // An agent takes one STUN server: the first usable one, so the offer's primary is the one
  // asked, and the others stay unused.
  const auto stun = std::ranges::find_if(servers, [](const Server& s) { return !s.address.turn; });
  auto impl = std::make_unique<Impl>();
  impl->link->callbacks = std::move(callbacks);
  // Through a TURN server the selected pair may be relayed: libnice then keeps reading it and
  // checks the peer's consent itself.
  impl->link->consent_ours = std::none_of(servers.begin(), servers.end(), [](const auto& s) { return s.address.turn; });
  impl->link->consent_timeout = options.consent_timeout;
  bool ok = true;
  // The call waits for the work to end, which is why the lambda may capture locals by reference
  // and report failure through ok.
  run_on_glib_thread([&] {
    impl->agent = nice_agent_new_full(glib_context(), NICE_COMPATIBILITY_RFC5245,
                                      impl->link->consent_ours ? NICE_AGENT_OPTION_NONE
                                                               : NICE_AGENT_OPTION_CONSENT_FRESHNESS);
    g_object_set(impl->agent, "controlling-mode", options.controlling ? TRUE : FALSE, "ice-tcp", FALSE, "ice-udp",
                 TRUE, "upnp", FALSE, nullptr);
    // Addresses given in the options replace the interface scan entirely; those that do not parse
    // as IPv4 are passed over without an error.
    auto addresses = options.local_addresses.empty() ? interface_addresses() : options.local_addresses;
    for (const auto& a : addresses) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, a.c_str()) && nice_address_ip_version(&address) == 4)
        nice_agent_add_local_address(impl->agent, &address);
    }
    if (stun != servers.end())
      g_object_set(impl->agent, "stun-server", stun->address.host.c_str(), "stun-server-port",
                   guint(stun->address.port), nullptr);
    impl->stream = nice_agent_add_stream(impl->agent, 1);
    // libnice numbers streams from 1, so 0 means that none was added.
    if (impl->stream == 0) {
      ok = false;
      return;
    }
    // Filled in before any handler is connected, because the handlers work from the link and may
    // need both.
    impl->link->agent = impl->agent;
    impl->link->stream = impl->stream;
    for (const auto& s : servers)
      if (s.address.turn)
        nice_agent_set_relay_info(impl->agent, impl->stream, 1, s.address.host.c_str(), s.address.port,
                                  s.entry->username.c_str(), s.entry->credential.c_str(), relay_type(s.address.relay));
    // Each connection gets its own heap copy of the shared pointer, so the link lives as long as a
    // handler can still run. GLib calls drop_link when the connection goes.
    auto connect = [&](const char* name, GCallback handler) {
      impl->signals.push_back(g_signal_connect_data(impl->agent, name, handler, new LinkPtr(impl->link), &drop_link,
                                                    GConnectFlags(0)));
    };
    connect("candidate-gathering-done", G_CALLBACK(&on_gathering_done));
    connect("component-state-changed", G_CALLBACK(&on_component_state));
    connect("new-selected-pair", G_CALLBACK(&on_new_pair));
    // Attaching a receive callback takes no destroy function, unlike a signal, so this copy is
    // remembered and deleted by hand once the callback is detached.
    impl->receive_link = new LinkPtr(impl->link);
    nice_agent_attach_recv(impl->agent, impl->stream, 1, glib_context(), &on_receive, impl->receive_link);
  });
  if (!ok) return std::unexpected(std::string("cannot add an ICE stream"));
  return std::unique_ptr<IceTransport>(new IceTransport(std::move(impl)));
}

IceTransport::IceTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

IceTransport::~IceTransport() {
  {
    // Both mutexes are taken because alive may be read under either one. Any code that needs the
    // two together must lock them in this order, mutex before out_mutex, or it can deadlock with
    // this.
    std::lock_guard lock(impl_->link->mutex);
    std::lock_guard out_lock(impl_->link->out_mutex);
    impl_->link->alive = false;
  }
  // Detached and freed on the GLib thread, where its sources run.
  struct Gone {
    NiceAgent* agent;
    guint stream;
    std::vector<gulong> signals;
    LinkPtr* receive_link;
    LinkPtr link;
  };
  // g_main_context_invoke does not wait when called from another thread, and impl_ may be gone by
  // the time the work runs. The work therefore owns copies of all it needs, including a reference
  // that keeps the link alive.
  auto* gone = new Gone{impl_->agent, impl_->stream, impl_->signals, impl_->receive_link, impl_->link};
  g_main_context_invoke(
      glib_context(),
      [](gpointer data) -> gboolean {
        auto* g = static_cast<Gone*>(data);
        stop_reading(*g->link);  // before libnice closes the socket
        // The order matters from here: handlers and the receive callback are detached first, and
        // only then is the receive copy deleted, since a datagram could otherwise arrive with a
        // dangling pointer. The stream goes after that.
        for (const auto id : g->signals) g_signal_handler_disconnect(g->agent, id);
        nice_agent_attach_recv(g->agent, g->stream, 1, nullptr, nullptr, nullptr);
        delete g->receive_link;
        nice_agent_remove_stream(g->agent, g->stream);
        // Closing finishes later on the same context, so the last reference is dropped in its
        // completion callback and not here.
        nice_agent_close_async(
            g->agent, [](GObject* source, GAsyncResult*, gpointer) { g_object_unref(source); }, nullptr);
        delete g;
        return G_SOURCE_REMOVE;
      },
      gone);
}

std::pair<std::string, std::string> IceTransport::local_credentials() const {
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  // Both strings are allocated for the caller, hence the g_free calls below; one that stays null
  // is returned as an empty string.
  nice_agent_get_local_credentials(impl_->agent, impl_->stream, &ufrag, &pwd);
  std::pair<std::string, std::string> out{ufrag ? ufrag : "", pwd ? pwd : ""};
  g_free(ufrag);
  g_free(pwd);
  return out;
}

std::vector<std::string> IceTransport::local_candidates() const {
  std::vector<std::string> out;
  GSList* list = nice_agent_get_local_candidates(impl_->agent, impl_->stream, 1);
  for (GSList* i = list; i != nullptr; i = i->next) {
    auto* candidate = static_cast<NiceCandidate*>(i->data);
    if (nice_address_ip_version(&candidate->addr) != 4) continue;
    gchar* line = nice_agent_generate_local_candidate_sdp(impl_->agent, candidate);
    std::string text = line ? line : "";
    g_free(line);
    // Candidates are handed out without the SDP attribute prefix: "a=candidate:1 ..." becomes
    // "candidate:1 ...". set_remote puts the prefix back before parsing.
    if (text.starts_with("a=")) text.erase(0, 2);
    if (!text.empty()) out.push_back(std::move(text));
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  return out;
}

// True means only that gathering has begun; its end is reported through on_gathering_done.
bool IceTransport::gather() { return nice_agent_gather_candidates(impl_->agent, impl_->stream); }

// Returns false only when libnice refuses the credentials. Candidates that are malformed, not UDP
// or not IPv4 are skipped, and the result is still true when none is left.
bool IceTransport::set_remote(const std::string& ufrag, const std::string& pwd,
                              const std::vector<std::string>& candidates) {
  if (!nice_agent_set_remote_credentials(impl_->agent, impl_->stream, ufrag.c_str(), pwd.c_str())) return false;
  {
    // The GLib thread reads these two strings under the same mutex, so they are stored together
    // and it cannot see a new ufrag with an old password.
    std::lock_guard lock(impl_->link->mutex);
    impl_->link->remote_ufrag = ufrag;
    impl_->link->remote_pwd = pwd;
  }
  GSList* list = nullptr;
  for (const auto& c : candidates) {
    const std::string line = "a=" + c;
    NiceCandidate* candidate = nice_agent_parse_remote_candidate_sdp(impl_->agent, impl_->stream, line.c_str());
    if (candidate == nullptr) {
      CORVAT_DEBUG(ice_log_target, "skipping remote candidate '{}'", base::loggable(c));
      continue;
    }
    if (candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP || nice_address_ip_version(&candidate->addr) != 4) {
      nice_candidate_free(candidate);
      continue;
    }
    list = g_slist_append(list, candidate);
  }
  // With no usable candidate the peer's checks still reach us (peer-reflexive).
  const int added = list != nullptr ? nice_agent_set_remote_candidates(impl_->agent, impl_->stream, 1, list) : 0;
  CORVAT_DEBUG(ice_log_target, "remote credentials set, {} of {} candidates usable", added, candidates.size());
  // The parsed candidates still belong to this function after being handed to the agent, so the
  // list is freed with its elements.
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  return true;
}

bool IceTransport::reading_directly() const { return impl_->link->reading; }

void IceTransport::watch_peer(bool closely) {
  auto& watchers = impl_->link->watchers;
  if (closely) {
    watchers.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // An end without a beginning (a watch begun before the link was up) ends nothing.
  int now = watchers.load(std::memory_order_relaxed);
  // A failed exchange reloads now, so the test for zero is made again on the fresh value and the
  // count cannot drop below 0. With two watchers ending at once, both may read 2: one stores 1,
  // the other fails, sees 1 and stores 0.
  while (now > 0 && !watchers.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
}

// These three counts are running totals, so a caller learns something by comparing two readings.
// Relaxed order is enough because no other data is published through them.
std::uint64_t IceTransport::heard_from_peer() const { return impl_->link->heard.load(std::memory_order_relaxed); }
std::uint64_t IceTransport::answers_from_peer() const {
  return impl_->link->answered.load(std::memory_order_relaxed);
}
std::uint64_t IceTransport::checks_from_peer() const { return impl_->link->checked.load(std::memory_order_relaxed); }

bool IceTransport::send(std::span<const std::uint8_t> datagram) { return send_on_link(impl_->link, datagram); }

}  // namespace corvat::webrtc
