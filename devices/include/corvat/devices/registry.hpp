// The process-wide lists of configured radios that sessions open devices from, one list per
// kind, and the synthetic addresses (0.0.K.I) that name their entries.
//
//   registry::set_rtl_entries(std::move(rtls));                  // start-up, each applied change
//   if (auto target = registry::decode_device_addr(ip))           // a client's "connect:" target
//     if (auto entry = registry::rtl_entry(target->index)) ...    // a copy, the list left alone
//
// Each list is replaced whole and read by copy; its lock is held for one swap or one copy
// only, so nothing that can fail runs under it and a failing reader or writer leaves the
// list whole and usable. An index is one byte of the synthetic address and MAC, so a list
// keeps at most 256 entries: more would give two radios one address.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvat/config/composite.hpp"
#include "corvat/config/device_entries.hpp"

namespace corvat::devices {

// The kind number is the third byte of a device's synthetic address and MAC.
enum class DeviceKind : std::uint8_t { Cat = 0, Composite = 1, Rtl = 2, Flex = 3 };

namespace registry {

// Entries 0 to 255 of each kind; the index is the last byte of the synthetic identities.
inline constexpr std::size_t max_entries = 256;

// Replace the whole list of one kind. Entries past the first 256 are left out, with one
// warning.
void set_cat_entries(std::vector<config::TraditionalCfg> entries);
void set_composites(std::vector<config::CompositeEntry> entries);
void set_rtl_entries(std::vector<config::RtlEntry> entries);
void set_flex_entries(std::vector<config::FlexEntry> entries);

// A copy of the whole list.
std::vector<config::TraditionalCfg> cat_entries();
std::vector<config::CompositeEntry> composites();
std::vector<config::RtlEntry> rtl_entries();
std::vector<config::FlexEntry> flex_entries();

// A copy of the entry at `index`; nothing when the list is shorter.
std::optional<config::TraditionalCfg> cat_entry(std::size_t index);
std::optional<config::CompositeEntry> composite_entry(std::size_t index);
std::optional<config::RtlEntry> rtl_entry(std::size_t index);
std::optional<config::FlexEntry> flex_entry(std::size_t index);

struct DeviceAddr {
  DeviceKind kind;
  std::size_t index;
  bool operator==(const DeviceAddr&) const = default;
};

// 0.0.K.I with K 0 to 3 names entry I of kind K; any other address is a real radio's.
std::optional<DeviceAddr> decode_device_addr(const std::array<std::uint8_t, 4>& octets) noexcept;

}  // namespace registry
}  // namespace corvat::devices
