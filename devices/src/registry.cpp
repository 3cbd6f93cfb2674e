/*
 * Keeps the configured radios in process-wide lists, a separate one for each entry type, and
 * serves them as copies. A setter replaces its whole list after cutting it to max_entries, so a
 * position means nothing across two calls of the setter. Decoding an address yields a kind and an
 * index without looking at the lists; whether that index exists shows when the matching lookup
 * returns an entry or nothing.
 */
#include "corvat/devices/registry.hpp"

#include <string_view>

#include "corvat/base/log.hpp"
#include "corvat/base/shared_table.hpp"

namespace corvat::devices::registry {
namespace {

constexpr std::string_view registry_log_target = "corvat_devices::registry";

// The entry type selects the list, so two radio kinds sharing a type would overwrite each other's
// entries.
template <class Entry>
base::SharedTable<std::vector<Entry>>& registry_list() {
  static base::SharedTable<std::vector<Entry>> instance;  // created on first use
  return instance;
}

// Keeps the first 256 entries: entry 256 would carry entry 0's address and MAC, and a client
// choosing it would be handed entry 0, another radio than the one it chose.
template <class Entry>
void set_list(std::string_view what, std::vector<Entry> entries) {
  if (entries.size() > max_entries) {
    // Logged before the cut because the counts come from the full list: 300 entries with room for
    // 256 report 44 left out.
    CORVAT_WARN(registry_log_target,
                "{} {} radios configured; only the first {} can be listed and opened, the other {} are left out",
                entries.size(), what, max_entries, entries.size() - max_entries);
    entries.resize(max_entries);
  }
  registry_list<Entry>().replace(std::move(entries));
}

template <class Entry>
std::optional<Entry> entry_at(std::size_t index) {
  // Bounds check and copy happen inside one read, against the same list; the result stays valid
  // after a later replacement.
  return registry_list<Entry>().read([index](const std::vector<Entry>& list) -> std::optional<Entry> {
    if (index >= list.size()) return std::nullopt;
    return list[index];
  });
}

}  // namespace

void set_cat_entries(std::vector<config::TraditionalCfg> entries) { set_list("CAT", std::move(entries)); }
void set_composites(std::vector<config::CompositeEntry> entries) { set_list("composite", std::move(entries)); }
void set_rtl_entries(std::vector<config::RtlEntry> entries) { set_list("RTL-SDR", std::move(entries)); }
void set_flex_entries(std::vector<config::FlexEntry> entries) { set_list("FLEX-1500", std::move(entries)); }

std::vector<config::TraditionalCfg> cat_entries() { return registry_list<config::TraditionalCfg>().copy(); }
std::vector<config::CompositeEntry> composites() { return registry_list<config::CompositeEntry>().copy(); }
std::vector<config::RtlEntry> rtl_entries() { return registry_list<config::RtlEntry>().copy(); }
std::vector<config::FlexEntry> flex_entries() { return registry_list<config::FlexEntry>().copy(); }

std::optional<config::TraditionalCfg> cat_entry(std::size_t index) { return entry_at<config::TraditionalCfg>(index); }
std::optional<config::CompositeEntry> composite_entry(std::size_t index) { return entry_at<config::CompositeEntry>(index); }
std::optional<config::RtlEntry> rtl_entry(std::size_t index) { return entry_at<config::RtlEntry>(index); }
std::optional<config::FlexEntry> flex_entry(std::size_t index) { return entry_at<config::FlexEntry>(index); }

std::optional<DeviceAddr> decode_device_addr(const std::array<std::uint8_t, 4>& octets) noexcept {
  // Octets {0, 0, kind, index}: a non-zero lead or a kind above Flex is refused before the cast to
  // the enum.
  if (octets[0] != 0 || octets[1] != 0 || octets[2] > static_cast<std::uint8_t>(DeviceKind::Flex)) return std::nullopt;
  return DeviceAddr{static_cast<DeviceKind>(octets[2]), octets[3]};
}

}  // namespace corvat::devices::registry
