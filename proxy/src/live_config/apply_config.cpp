/*
 * Carries a loaded configuration into the process-wide state: the device registry, the
 * receive-only bands, the discovery tables and CONFIG. Each kind of radio takes the same path: its
 * entries are built from the configuration, logged, then moved into the registry. Cloud calls come
 * last, once registry and CONFIG hold the new values, and a registry snapshot taken at the start
 * decides whether the hub hears of changed radios.
 */
#include "apply_config.hpp"

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/config/composite.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/config/discovery_settings.hpp"
#include "corvat/devices/device_listing.hpp"
#include "corvat/devices/registry.hpp"
#include "cloud/cloud.hpp"
#include "discovery/discovery.hpp"
#include "live_config.hpp"
#include "dsp/rx_only_bands.hpp"

namespace corvat::proxy {
namespace {

constexpr std::string_view apply_config_log_target = "corvat_proxy";

// Joins what `describe` returns for each index and entry, with ", " between them: two named
// composites A and B read "#0 A, #1 B".
template <class Entry, class Describe>
std::string listed(const std::vector<Entry>& entries, Describe describe) {
  std::string text;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ", ";
    text += describe(i, entries[i]);
  }
  return text;
}

void announce_composites(const std::vector<config::CompositeEntry>& composites) {
  if (composites.empty()) return;
  CORVAT_INFO(apply_config_log_target, "composite-radio mode active: {}", listed(composites, [](std::size_t i, const auto& c) {
                return fmt::format("#{} {}", i, c.display_name());
              }));
}

void announce_flexes(const std::vector<config::FlexEntry>& flexes) {
  if (flexes.empty()) return;
  CORVAT_INFO(apply_config_log_target, "FLEX-1500 radios active: {}",
              listed(flexes, [](std::size_t, const auto& flex) { return flex.name.value_or(flex.id); }));
}

// The driver opens the first FLEX-1500 on the USB bus, so only one entry can mean anything.
std::vector<config::FlexEntry> usable_flexes(std::vector<config::FlexEntry> flexes) {
  // The warning comes before the resize because it reports the configured count: with three
  // entries it says 3 and names the first, the one that is kept.
  if (flexes.size() > 1) {
    CORVAT_WARN(apply_config_log_target,
                "{} [[flex1500]] entries configured, but the driver opens the first FLEX-1500 on the USB bus; "
                "ignoring all but '{}'",
                flexes.size(), flexes.front().id);
    flexes.resize(1);
  }
  return flexes;
}

}  // namespace

void announce(const std::vector<config::TraditionalCfg>& cats) {
  if (cats.empty()) return;
  CORVAT_INFO(apply_config_log_target, "traditional-radio mode active: {}", listed(cats, [](std::size_t i, const auto& cat) {
                return fmt::format("#{} {} on {}", i, cat.model.label(), cat.port.string());
              }));
}

void announce(const std::vector<config::RtlEntry>& rtls) {
  if (rtls.empty()) return;
  CORVAT_INFO(apply_config_log_target, "RTL-SDR radios active: {}", listed(rtls, [](std::size_t i, const auto& rtl) {
                // The two numbers differ in meaning: the first is the position in the list, the
                // second the entry's device index. An unnamed first entry with device index 2
                // reads "#0 RTL-SDR #2".
                return rtl.name ? fmt::format("#{} {}", i, *rtl.name) : fmt::format("#{} RTL-SDR #{}", i, rtl.device_index);
              }));
}

void apply_config(const config::ProxyConfig& live, const config::ProxyConfig& document,
                  const config_api::CommandLineEntries& command_line, bool cloud_changed) {
  // Must be taken before the first registry setter runs; taken later, it would already contain
  // some of the changes it is compared against at the end.
  const auto reported = devices::registry::snapshot();
  rx_only::set_rx_only_bands(live.rx_only_bands);
  if (!command_line.cat_port) {
    auto cats = config::persist::cat_entries_from_config(live.traditional);
    // Logged before the move below, which gives the list away; the other kinds keep the same
    // order.
    announce(cats);
    devices::registry::set_cat_entries(std::move(cats));
  }
  auto composites = config::resolve_composites(document);
  announce_composites(composites);
  devices::registry::set_composites(std::move(composites));
  if (!command_line.rtl_device) {
    auto rtls = config::persist::rtl_entries_from_config(live.rtl);
    announce(rtls);
    devices::registry::set_rtl_entries(std::move(rtls));
  }
  // Unlike the CAT and RTL-SDR lists, this one has no command-line guard and is replaced on every
  // call.
  auto flexes = usable_flexes(config::persist::flex_entries_from_config(live.flex1500));
  announce_flexes(flexes);
  devices::registry::set_flex_entries(std::move(flexes));

  auto tables = config::persist::discovery_tables(live.discovery);
  discovery::set_disabled(std::move(tables.disabled));
  discovery::set_names(std::move(tables.names));
  discovery::set_rx_only(std::move(tables.rx_only));
  discovery::set_manual_host_rx_only(std::move(tables.manual_host_rx_only));
  discovery::set_hooks(std::move(tables.hooks));
  discovery::set_manual_hosts(std::move(tables.manual_hosts));

  // Takes `live` whole, including CAT and RTL-SDR entries whose registry lists were left alone
  // above.
  CONFIG.replace(live);
  if (cloud_changed) cloud::apply(live.cloud);
  // The hub lists the registry's radios by name: it hears a change now, not at the next report.
  if (devices::registry::snapshot() != reported) cloud::radios_changed();
}

}  // namespace corvat::proxy
