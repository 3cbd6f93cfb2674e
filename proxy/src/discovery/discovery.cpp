#include "discovery.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvat/http/address.hpp"
#include "corvat/base/json.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/log_repeats.hpp"
#include "corvat/base/shared_table.hpp"
#include "corvat/base/text.hpp"
#include "corvat/devices/device_listing.hpp"
#include "shared_discovery.hpp"

namespace corvat::proxy {

namespace hooks {
HookEnv radio_env(const std::string& id, const std::optional<std::string>& name, const std::string& model) {
  return {{"CORVAT_RADIO_ID", id}, {"CORVAT_RADIO_NAME", name.value_or(id)}, {"CORVAT_RADIO_MODEL", model}};
}
}  // namespace hooks

namespace discovery {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using protocol::DiscoveredDevice;
using protocol::DiscoveryResult;

constexpr std::string_view discovery_log_target = "corvat_proxy::discovery";

// Each table is its own process-wide slot, made on first use by a reader or a writer.
template <class T, int Slot>
base::SharedTable<T>& table() {
  static base::SharedTable<T> instance;
  return instance;
}

auto& disabled_table() { return table<std::vector<MacAddress>, 1>(); }
auto& names_table() { return table<std::map<MacAddress, std::string>, 2>(); }
auto& rx_only_table() { return table<std::map<MacAddress, BandList>, 3>(); }
auto& host_rx_only_table() { return table<std::map<Ipv4Address, BandList>, 4>(); }
auto& hooks_table() { return table<std::map<Ipv4Address, HermesHooks>, 5>(); }
auto& manual_hosts_table() { return table<ManualHosts, 6>(); }

template <class Map, class Key>
auto lookup(const base::SharedTable<Map>& slot, const Key& key) -> std::optional<typename Map::mapped_type> {
  return slot.read([&](const Map& map) -> std::optional<typename Map::mapped_type> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

Ipv4Address to_ipv4(const asio::ip::address_v4& address) { return Ipv4Address{address.to_bytes()}; }

// One row of GET /api/devices.
struct DeviceItem {
  std::string hw_type;
  std::string protocol;
  std::string addr;
  unsigned firmware_version = 0;
  std::string mac;
};

constexpr auto json_describe(base::json::Tag<DeviceItem>) {
  namespace json = base::json;
  return json::record<DeviceItem>("DeviceItem", json::field("hw_type", &DeviceItem::hw_type),
                                  json::field("protocol", &DeviceItem::protocol), json::field("addr", &DeviceItem::addr),
                                  json::field("firmware_version", &DeviceItem::firmware_version),
                                  json::field("mac", &DeviceItem::mac));
}

DeviceItem item(std::string hw_type, std::string_view protocol, std::string addr, unsigned firmware, std::string mac) {
  return DeviceItem{std::move(hw_type), std::string(protocol), std::move(addr), firmware, std::move(mac)};
}

std::string hw_type_text(const DiscoveredDevice& device) {
  if (auto name = name_for(device.mac)) return *name;
  if (device.addr.address().is_v4()) {
    if (auto name = manual_host_name(to_ipv4(device.addr.address().to_v4()))) return *name;
  }
  return device.hw_type.to_string();
}

http::Response refuse(unsigned status, std::string text) { return http::Response::text(status, std::move(text)); }

// The `ip` parameter, or a refusal when the query cannot be read.
std::expected<std::optional<std::string>, std::string> read_ip_param(std::string_view query) {
  auto pairs = http::parse_query(query);
  if (!pairs) return std::unexpected("malformed percent-escape");
  std::optional<std::string> ip;
  for (auto& [name, value] : *pairs) {
    if (name != "ip") continue;
    if (ip) return std::unexpected("duplicate field `ip`");
    ip = std::move(value);
  }
  return ip;
}

// What a handler's discoveries reach the radios with, and the summaries of the discoveries
// that keep failing: when the host runs out of sockets every discovery fails at once, one
// after another for as long as requests come.
struct Reach {
  // A failure lasts as long as its cause (the host out of descriptors, its only address
  // gone) and recurs with every discovery meanwhile: one line in ten seconds tells it.
  static constexpr std::chrono::seconds failure_window{10};

  explicit Reach(Probes p) : probes(std::move(p)) {}
  Probes probes;
  base::log::Repeats broadcast_failures{failure_window};
  base::log::Repeats targeted_failures{failure_window};
};

// The radios a discovery found: the broadcast's, then those only the manual hosts' probes
// found (a radio that answers both is listed once, as the broadcast found it). None when a
// targeted discovery failed: the listing then holds the registry's radios alone.
std::optional<std::vector<DiscoveredDevice>> radios_of(const Target& target, const Discovered& discovered) {
  if (!discovered.found && target) return std::nullopt;
  std::vector<DiscoveredDevice> found;
  if (discovered.found) found = *discovered.found;
  for (const auto& device : discovered.manual) {
    bool known = std::ranges::any_of(found, [&](const DiscoveredDevice& d) { return d.mac == device.mac; });
    if (!known) found.push_back(device);
  }
  return found;
}

// Logged once per discovery, not once per request that shares it.
asio::awaitable<void> log_discovered(const Target& target, const Discovered& discovered, Reach& reach) {
  if (!discovered.found) {
    auto& repeats = target ? reach.targeted_failures : reach.broadcast_failures;
    const auto executor = co_await asio::this_coro::executor;
    repeats.write(*reach.probes.clock, executor, base::log::Level::warn, discovery_log_target, [&] {
      return target ? fmt::format("hermes discovery error: {}", discovered.found.error())
                    : fmt::format("broadcast discovery failed: {}", discovered.found.error());
    });
  }
  auto found = radios_of(target, discovered);
  if (!found) co_return;
  const auto hidden = std::ranges::count_if(*found, [](const DiscoveredDevice& d) { return is_hidden(d.mac); });
  if (hidden == 0) {
    CORVAT_INFO(discovery_log_target, "discovered {} hermes device(s)", found->size());
  } else {
    CORVAT_INFO(discovery_log_target, "discovered {} hermes device(s), {} hidden by config", found->size(), hidden);
  }
}

// One discovery for the requests that share it: every network and the manual hosts side by
// side, or the one address.
asio::awaitable<Discovered> discover_for_listing(Target target, std::shared_ptr<Reach> reach) {
  const Probes& probes = reach->probes;
  Discovered discovered;
  if (target) {
    CORVAT_INFO(discovery_log_target, "targeted discovery at {}", target->to_string());
    discovered.found = co_await probes.targeted(*target, probes.timeout);
  } else {
    CORVAT_INFO(discovery_log_target, "broadcast discovery");
    auto [broadcast, manual] = co_await (probes.broadcast(probes.timeout) && probe_manual_hosts(probes.timeout, probes));
    discovered.found = std::move(broadcast);
    discovered.manual = std::move(manual);
  }
  co_await log_discovered(target, discovered, *reach);
  // The registry's radios are listed beside every discovery's: said once with it, not once
  // per request that shares it (a client asking in a loop made a line per radio per request).
  for (const auto& row : devices::registry::snapshot()) {
    CORVAT_INFO(discovery_log_target, "advertising {} radio ({}) at {}", devices::kind_tag(row.kind),
                base::loggable(row.display_name), base::loggable(row.addr));
  }
  co_return discovered;
}

// The target a request names: every network without `ip`, else the one address, or the refusal.
std::expected<Target, http::Response> target_of(std::string_view query) {
  auto ip_param = read_ip_param(query);
  if (!ip_param) return std::unexpected(refuse(400, "could not read the query string: " + ip_param.error()));
  if (!*ip_param) return Target{};
  auto ip = http::parse_ipv4(**ip_param);
  if (!ip) return std::unexpected(refuse(400, "invalid IP address: " + ip.error()));
  if (!is_radio_address(to_ipv4(*ip))) {
    return std::unexpected(refuse(403, "discovery target must be on the local network or a configured manual host"));
  }
  return Target{*ip};
}

asio::awaitable<http::Response> list_devices(http::Request request, std::shared_ptr<SharedDiscovery> shared) {
  auto target = target_of(request.query);
  if (!target) co_return std::move(target.error());
  std::shared_ptr<const Discovered> discovered;
  {
    // The discovery runs as a task of its own: this request only waits for its result.
    http::SharedWait waiting(request);
    discovered = co_await shared->get(*target);
  }

  std::vector<DeviceItem> items;
  if (auto found = radios_of(*target, *discovered)) {
    for (const auto& device : *found) {
      if (is_hidden(device.mac)) continue;
      items.push_back(item(hw_type_text(device), protocol::to_string(device.protocol),
                           protocol::endpoint_to_string(device.addr), device.firmware_version,
                           device.mac.to_string()));
    }
  }

  for (auto& row : devices::registry::snapshot()) {
    auto tag = devices::kind_tag(row.kind);
    items.push_back(item(std::move(row.display_name), tag, std::move(row.addr), 0, std::move(row.mac)));
  }
  co_return http::Response::json(base::json::to_json(items));
}

}  // namespace

void set_disabled(std::vector<MacAddress> macs) { disabled_table().replace(std::move(macs)); }
void set_names(std::map<MacAddress, std::string> names) { names_table().replace(std::move(names)); }
void set_rx_only(std::map<MacAddress, BandList> bands) { rx_only_table().replace(std::move(bands)); }
void set_manual_host_rx_only(std::map<Ipv4Address, BandList> bands) {
  host_rx_only_table().replace(std::move(bands));
}
void set_hooks(std::map<Ipv4Address, HermesHooks> hooks) { hooks_table().replace(std::move(hooks)); }
void set_manual_hosts(ManualHosts hosts) { manual_hosts_table().replace(std::move(hosts)); }

bool is_manual_host(const Ipv4Address& ip) {
  return manual_hosts_table().read([&](const ManualHosts& hosts) {
    return std::ranges::any_of(hosts, [&](const auto& host) { return host.first == ip; });
  });
}

bool is_radio_address(const Ipv4Address& ip) { return base::is_local_ipv4(ip.octets) || is_manual_host(ip); }

std::vector<Ipv4Address> manual_host_ips() {
  return manual_hosts_table().read([](const ManualHosts& hosts) {
    std::vector<Ipv4Address> ips;
    ips.reserve(hosts.size());
    for (const auto& host : hosts) ips.push_back(host.first);
    return ips;
  });
}

std::optional<std::string> manual_host_name(const Ipv4Address& ip) {
  return manual_hosts_table().read([&](const ManualHosts& hosts) -> std::optional<std::string> {
    auto it = std::ranges::find_if(hosts, [&](const auto& host) { return host.first == ip; });
    if (it == hosts.end()) return std::nullopt;
    return it->second;  // only the first entry for an address counts
  });
}

bool is_hidden(const MacAddress& mac) {
  return disabled_table().read([&](const std::vector<MacAddress>& macs) { return std::ranges::find(macs, mac) != macs.end(); });
}

std::optional<std::string> name_for(const MacAddress& mac) { return lookup(names_table(), mac); }

BandList rx_only_for_mac(const MacAddress& mac) { return lookup(rx_only_table(), mac).value_or(BandList{}); }

BandList rx_only_for_manual_host(const Ipv4Address& ip) {
  return lookup(host_rx_only_table(), ip).value_or(BandList{});
}

std::optional<HookTarget> hermes_hook_target(const std::optional<Ipv4Address>& ip) {
  if (!ip) return std::nullopt;
  HookTarget target;
  target.id = ip->to_string();
  target.env = hooks::radio_env(target.id, std::nullopt, "hermes");
  if (auto entry = lookup(hooks_table(), *ip)) {
    target.pre_connect = entry->pre_connect;
    target.post_disconnect = entry->post_disconnect;
    target.hook_timeout_secs = entry->hook_timeout_secs;
  }
  return target;
}

Probes Probes::protocol1(base::Clock& clock) {
  return Probes{
      .broadcast = [&clock](protocol::Timeout timeout) { return protocol::protocol1::discover(timeout, clock); },
      .targeted = [&clock](asio::ip::address_v4 ip, protocol::Timeout timeout) {
        return protocol::protocol1::discover_at(ip, timeout, clock);
      },
      .clock = &clock,
  };
}

asio::awaitable<std::vector<DiscoveredDevice>> probe_manual_hosts(protocol::Timeout timeout, const Probes& probes) {
  std::vector<DiscoveredDevice> combined;
  auto ips = manual_host_ips();
  if (ips.empty()) co_return combined;

  auto executor = co_await asio::this_coro::executor;
  using Probe = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<DiscoveryResult>>(), asio::deferred));
  std::vector<Probe> tasks;
  std::vector<asio::ip::address_v4> addresses;
  for (const auto& ip : ips) {
    asio::ip::address_v4 address(ip.octets);
    addresses.push_back(address);
    tasks.push_back(asio::co_spawn(executor, probes.targeted(address, timeout), asio::deferred));
  }
  // Cancelling this coroutine cancels the probes still running.
  auto [order, failures, results] =
      co_await asio::experimental::make_parallel_group(std::move(tasks))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t index : order) {
    const auto& address = addresses[index];
    if (failures[index]) {
      try {
        std::rethrow_exception(failures[index]);
      } catch (const std::exception& e) {
        CORVAT_WARN(discovery_log_target, "manual host probe task panicked: {}", e.what());
      } catch (...) {
        CORVAT_WARN(discovery_log_target, "manual host probe task panicked: {}", "unknown exception");
      }
      continue;
    }
    auto& result = results[index];
    if (!result) {
      CORVAT_DEBUG(discovery_log_target, "manual host probe {} failed: {}", address.to_string(), result.error());
    } else if (result->empty()) {
      CORVAT_DEBUG(discovery_log_target, "manual host {} did not answer the discovery probe", address.to_string());
    } else {
      for (auto& device : *result) combined.push_back(std::move(device));
    }
  }
  co_return combined;
}

http::Handler devices_handler(Probes probes) {
  auto reach = std::make_shared<Reach>(std::move(probes));
  auto shared = SharedDiscovery::create([reach](Target target) { return discover_for_listing(target, reach); },
                                        *reach->probes.clock);
  return [shared](http::Request request) { return list_devices(std::move(request), shared); };
}

}  // namespace discovery
}  // namespace corvat::proxy
