// The discovery settings of the running proxy (which Hermes radios are hidden, their names,
// receive-only bands, hooks and the manual hosts outside the broadcast domain) and the
// device listing that uses them.
//
// Six process-wide tables, each behind its own reader-writer lock, each created empty on
// first use. A setter swaps one whole table; readers take the lock for one lookup or copy
// only, so asynchronous code may call them directly. A set of tables is replaced table by
// table: a reader during a configuration update may see some tables new and others old.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/clock.hpp"
#include "corvat/config/config.hpp"
#include "corvat/config/ids.hpp"
#include "corvat/protocol/discovery.hpp"
#include "hooks/hooks.hpp"
#include "corvat/http/http.hpp"

namespace corvat::proxy::discovery {

using config::Ipv4Address;
using config::MacAddress;
using config::BandList;
using config::HermesHooks;

using ManualHosts = std::vector<std::pair<Ipv4Address, std::optional<std::string>>>;

void set_disabled(std::vector<MacAddress> macs);
void set_names(std::map<MacAddress, std::string> names);
void set_rx_only(std::map<MacAddress, BandList> bands);
void set_manual_host_rx_only(std::map<Ipv4Address, BandList> bands);
void set_hooks(std::map<Ipv4Address, HermesHooks> hooks);
void set_manual_hosts(ManualHosts hosts);

// Whether some manual host has exactly this address.
bool is_manual_host(const Ipv4Address& ip);
// Whether the proxy may reach a radio at this address (discovery, DSP and passthrough
// sessions alike): a private, loopback or link-local address, or a configured manual host.
bool is_radio_address(const Ipv4Address& ip);
// The manual hosts' addresses in configured order, duplicates kept.
std::vector<Ipv4Address> manual_host_ips();
// The hook target of the Hermes radio at `ip` (model "hermes"); none without an address.
std::optional<HookTarget> hermes_hook_target(const std::optional<Ipv4Address>& ip);

// Single lookups for the listing and the session's connect.
bool is_hidden(const MacAddress& mac);
std::optional<std::string> name_for(const MacAddress& mac);
// The display name of the first manual host with this address (none when that entry has none).
std::optional<std::string> manual_host_name(const Ipv4Address& ip);
BandList rx_only_for_mac(const MacAddress& mac);
BandList rx_only_for_manual_host(const Ipv4Address& ip);

// How the listing reaches the radios; the defaults are Protocol 1 discovery. `clock` times
// how long a listing's discovery serves later requests and its summarised failures.
struct Probes {
  std::function<boost::asio::awaitable<protocol::DiscoveryResult>(protocol::Timeout)> broadcast;
  std::function<boost::asio::awaitable<protocol::DiscoveryResult>(boost::asio::ip::address_v4, protocol::Timeout)>
      targeted;
  protocol::Timeout timeout = std::chrono::seconds(2);
  base::Clock* clock = &base::default_clock();

  static Probes protocol1(base::Clock& clock = base::default_clock());
};

// Targeted discovery at every manual host at once; radios in the order the probes finish.
// Never fails: a silent or failing host contributes nothing.
boost::asio::awaitable<std::vector<protocol::DiscoveredDevice>> probe_manual_hosts(protocol::Timeout timeout,
                                                                                 const Probes& probes =
                                                                                     Probes::protocol1());

// GET /api/devices: discovered radios (broadcast plus manual hosts, or `?ip=` alone), minus
// the hidden ones and under their configured names, then every radio of the device registry.
// The handler's requests share their discoveries (see shared_discovery.hpp).
http::Handler devices_handler(Probes probes = Probes::protocol1());

}  // namespace corvat::proxy::discovery
