/*
 * Builds the flat list of configured radios, giving each a kind, an index within that kind, a
 * label and a made-up address and MAC. snapshot walks the four configured lists one after another.
 * The listing_name overloads pick the label, while the address text and device_mac both encode the
 * same kind and index.
 */
#include "corvat/devices/device_listing.hpp"

#include <fmt/format.h>

namespace corvat::devices {
namespace {

std::optional<std::string> non_blank(const std::optional<std::string>& name) { return config::persist::trimmed_non_empty(name); }

}  // namespace

std::string_view kind_tag(DeviceKind kind) noexcept {
  switch (kind) {
    case DeviceKind::Cat: return "CAT";
    case DeviceKind::Composite: return "COMPOSITE";
    case DeviceKind::Rtl: return "RTL";
    case DeviceKind::Flex: return "FLEX";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "CAT";
}

std::string listing_name(const config::TraditionalCfg& entry) { return entry.display_name(); }

std::string listing_name(const config::RtlEntry& entry) {
  // A missing or blank name falls through to the generated one: device_index 2 without a name is
  // listed as "RTL-SDR [#2]".
  if (auto name = non_blank(entry.name)) return *name;
  return fmt::format("RTL-SDR [#{}]", entry.device_index);
}

std::string listing_name(const config::FlexEntry& entry) {
  if (auto name = non_blank(entry.name)) return *name;
  return "FLEX-1500";
}

namespace registry {

config::MacAddress device_mac(DeviceKind kind, std::size_t index) {
  return config::MacAddress{{0, 0, static_cast<std::uint8_t>(kind), 0, 0, static_cast<std::uint8_t>(index)}};
}

std::vector<DeviceListing> snapshot() {
  std::vector<DeviceListing> rows;
  auto add = [&rows](DeviceKind kind, std::size_t index, std::string name) {
    rows.push_back(DeviceListing{
        .kind = kind,
        .index = index,
        .display_name = std::move(name),
        .addr = fmt::format("0.0.{}.{}:0", static_cast<unsigned>(kind), static_cast<std::uint8_t>(index)),
        .mac = device_mac(kind, index).to_string(),
    });
  };
  auto cats = cat_entries();
  // The index restarts at 0 for each kind, so a row is identified by kind and index together.
  for (std::size_t i = 0; i < cats.size(); ++i) add(DeviceKind::Cat, i, listing_name(cats[i]));
  auto composite_list = composites();
  for (std::size_t i = 0; i < composite_list.size(); ++i) add(DeviceKind::Composite, i, composite_list[i].display_name());
  auto rtls = rtl_entries();
  for (std::size_t i = 0; i < rtls.size(); ++i) add(DeviceKind::Rtl, i, listing_name(rtls[i]));
  auto flexes = flex_entries();
  for (std::size_t i = 0; i < flexes.size(); ++i) add(DeviceKind::Flex, i, listing_name(flexes[i]));
  return rows;
}

}  // namespace registry
}  // namespace corvat::devices
