/*
 * Turns the discovery section of the configuration, which is keyed by text, into tables keyed by
 * parsed MAC or IPv4 addresses. `discovery_tables` runs the conversions one after another; they
 * share no state, and each that logs has its own WarningSummary. Malformed keys and addresses are
 * left out instead of failing the whole section. The list of manual hosts is read by several
 * functions, but only `manual_host_addrs` reports the bad addresses in it.
 */
#include "corvat/config/discovery_settings.hpp"

#include "corvat/base/log.hpp"
#include "warning_summary.hpp"
#include "corvat/base/text.hpp"

namespace corvat::config {
namespace {

constexpr std::string_view discovery_settings_log_target = "corvat_proxy::config";

std::optional<std::string> display_name_of(const ManualHost& host) {
  return persist::trimmed_non_empty(host.name);
}

// Maps keyed by MAC text: keys iterate in byte order, so where several spellings name
// one radio the one that sorts last overwrites the others.
template <typename Value, typename Convert>
std::map<MacAddress, Value> by_mac(const std::map<std::string, typename Convert::Input>& in, Convert convert,
                                   std::string_view what, std::string_view summary) {
  std::map<MacAddress, Value> out;
  WarningSummary warnings(discovery_settings_log_target, summary);
  for (const auto& [key, value] : in) {
    const auto mac = MacAddress::parse(key);
    if (!mac) {
      if (warnings.next()) CORVAT_WARN(discovery_settings_log_target, "config: ignoring {} for malformed MAC {}", what, key);
      continue;
    }
    // A value that converts to nothing is dropped without a warning and doesn't erase an earlier
    // one: if one spelling of a MAC has the name "Hall" and a later spelling a blank name, "Hall"
    // stays.
    if (auto v = convert(value)) out.insert_or_assign(*mac, std::move(*v));
  }
  return out;
}

struct NameOf {
  using Input = std::string;
  std::optional<std::string> operator()(const std::string& name) const {
    return persist::trimmed_non_empty(name);
  }
};

// An empty band list counts as no entry, so the resulting map holds only radios with at least one
// band.
struct BandsOf {
  using Input = BandList;
  std::optional<BandList> operator()(const BandList& bands) const {
    if (bands.empty()) return std::nullopt;
    return bands;
  }
};

}  // namespace

std::optional<Ipv4Address> manual_host_address(const ManualHost& host) {
  const std::string_view addr = base::trim(host.addr);
  return persist::parse_ipv4(addr.substr(0, addr.find(':')));
}

std::string radio_id(const ManualHost& host) {
  if (auto id = persist::trimmed_non_empty(host.id)) return persist::slugify(*id);
  if (auto name = persist::trimmed_non_empty(host.name)) return persist::slugify(*name);
  return persist::slugify(base::trim(host.addr));
}

// Order and duplicates are kept; only malformed texts are left out.
std::vector<MacAddress> disabled_macs(const std::vector<std::string>& disabled) {
  std::vector<MacAddress> out;
  out.reserve(disabled.size());
  WarningSummary warnings(discovery_settings_log_target, "malformed disabled MACs");
  for (const auto& text : disabled) {
    if (const auto mac = MacAddress::parse(text)) {
      out.push_back(*mac);
    } else if (warnings.next()) {
      CORVAT_WARN(discovery_settings_log_target, "config: ignoring malformed disabled MAC {}", text);
    }
  }
  return out;
}

std::map<MacAddress, std::string> discovery_names(const std::map<std::string, std::string>& names) {
  return by_mac<std::string>(names, NameOf{}, "name", "names for malformed MACs");
}

std::map<MacAddress, BandList> rx_only_by_mac(const std::map<std::string, BandList>& rx_only) {
  return by_mac<BandList>(rx_only, BandsOf{}, "rx_only", "rx_only entries for malformed MACs");
}

// When two hosts share an address, the later one with bands replaces the earlier list; the lists
// are not merged, and a host without bands changes nothing.
std::map<Ipv4Address, BandList> manual_host_rx_only(const std::vector<ManualHost>& hosts) {
  std::map<Ipv4Address, BandList> out;
  for (const auto& host : hosts) {
    if (host.rx_only_bands.empty()) continue;
    // An unusable address is reported once, by manual_host_addrs.
    if (const auto addr = manual_host_address(host)) out.insert_or_assign(*addr, host.rx_only_bands);
  }
  return out;
}

std::map<Ipv4Address, HermesHooks> discovery_hooks(const std::map<std::string, HermesHooks>& hooks) {
  std::map<Ipv4Address, HermesHooks> out;
  WarningSummary warnings(discovery_settings_log_target, "discovery.hooks keys that are not IPv4 addresses");
  for (const auto& [key, value] : hooks) {
    // The whole trimmed key is parsed here; no port is cut off as it is for manual hosts.
    const auto addr = persist::parse_ipv4(base::trim(key));
    if (!addr) {
      if (warnings.next())
        CORVAT_WARN(discovery_settings_log_target, "config: discovery.hooks key {} is not an IPv4 address — skipping", key);
      continue;
    }
    HermesHooks h{
        .pre_connect = persist::trimmed_non_empty(value.pre_connect),
        .post_disconnect = persist::trimmed_non_empty(value.post_disconnect),
        .hook_timeout_secs = value.hook_timeout_secs,
    };
    // A timeout alone has nothing to time, so such an entry is dropped. It also leaves alone any
    // hooks already stored for the same address, which a later key with a hook would replace as a
    // whole.
    if (!h.pre_connect && !h.post_disconnect) continue;
    out.insert_or_assign(*addr, std::move(h));
  }
  return out;
}

std::vector<std::pair<Ipv4Address, std::optional<std::string>>> manual_host_addrs(
    const std::vector<ManualHost>& hosts) {
  std::vector<std::pair<Ipv4Address, std::optional<std::string>>> out;
  out.reserve(hosts.size());
  WarningSummary warnings(discovery_settings_log_target, "manual Hermes hosts with invalid IPs");
  for (const auto& host : hosts) {
    if (const auto addr = manual_host_address(host)) {
      out.emplace_back(*addr, display_name_of(host));
    } else if (warnings.next()) {
      CORVAT_WARN(discovery_settings_log_target, "config: ignoring manual Hermes host with invalid IP {}", base::trim(host.addr));
    }
  }
  return out;
}

// Skips unusable addresses silently. It applies the same test as `manual_host_addrs`, so both
// return the same hosts in the same order.
std::vector<ManualHostEntry> manual_hosts(const std::vector<ManualHost>& hosts) {
  std::vector<ManualHostEntry> out;
  out.reserve(hosts.size());
  for (const auto& host : hosts) {
    if (const auto addr = manual_host_address(host)) {
      out.push_back(ManualHostEntry{radio_id(host), display_name_of(host), *addr});
    }
  }
  return out;
}

namespace persist {

DiscoveryTables discovery_tables(const config::DiscoveryConfig& d) {
  DiscoveryTables t;
  t.disabled = config::disabled_macs(d.disabled);
  t.names = config::discovery_names(d.names);
  t.rx_only = config::rx_only_by_mac(d.rx_only);
  t.manual_host_rx_only = config::manual_host_rx_only(d.hosts);
  t.hooks = config::discovery_hooks(d.hooks);
  t.manual_hosts = config::manual_host_addrs(d.hosts);
  return t;
}

}  // namespace persist
}  // namespace corvat::config
