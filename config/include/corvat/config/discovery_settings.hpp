// The discovery section of the configuration turned into the typed tables the
// running system uses: hidden radios, names, receive-only bands, hooks and manual
// hosts, keyed by MAC or IPv4 address.
//
// Several spellings of one MAC (case, separators) or one address are the same radio;
// where they collide the key that sorts last in byte order wins (for hosts, the later
// host). Malformed entries are skipped with a warning and never stop the pass.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvat/config/config.hpp"
#include "corvat/config/ids.hpp"

namespace corvat::config {

// One manual Hermes host with a usable address.
struct ManualHostEntry {
  std::string key;  // the host's radio id
  std::optional<std::string> name;
  Ipv4Address addr;

  bool operator==(const ManualHostEntry&) const = default;
};

// The six tables of the discovery registry, in the order they are handed over.
struct DiscoveryTables {
  std::vector<MacAddress> disabled;
  std::map<MacAddress, std::string> names;
  std::map<MacAddress, config::BandList> rx_only;
  std::map<Ipv4Address, config::BandList> manual_host_rx_only;
  std::map<Ipv4Address, config::HermesHooks> hooks;
  std::vector<std::pair<Ipv4Address, std::optional<std::string>>> manual_hosts;

  bool operator==(const DiscoveryTables&) const = default;
};

std::vector<MacAddress> disabled_macs(const std::vector<std::string>& disabled);
std::map<MacAddress, std::string> discovery_names(const std::map<std::string, std::string>& names);
std::map<MacAddress, BandList> rx_only_by_mac(const std::map<std::string, BandList>& rx_only);
std::map<Ipv4Address, BandList> manual_host_rx_only(const std::vector<ManualHost>& hosts);
// Hook commands trimmed; an entry with no command left is dropped.
std::map<Ipv4Address, HermesHooks> discovery_hooks(const std::map<std::string, HermesHooks>& hooks);
std::vector<std::pair<Ipv4Address, std::optional<std::string>>> manual_host_addrs(
    const std::vector<ManualHost>& hosts);
std::vector<ManualHostEntry> manual_hosts(const std::vector<ManualHost>& hosts);

// The address of a manual host: the trimmed "addr" up to its first ':'.
std::optional<Ipv4Address> manual_host_address(const ManualHost& host);
// The radio id of a manual host: its id, else its name, else its whole "addr", slugified.
std::string radio_id(const ManualHost& host);

namespace persist {

// All six tables, computed in hand-over order (so their warnings come in that order).
DiscoveryTables discovery_tables(const config::DiscoveryConfig& discovery);

}  // namespace persist
}  // namespace corvat::config
