// The listing rows that clients see for every configured radio of the registry: its
// synthetic address 0.0.K.I:0 and MAC 00:00:KK:00:00:II beside the discovered radios.
//
//   for (auto& row : registry::snapshot()) advertise(kind_tag(row.kind), row.display_name, row.addr);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/config/device_entries.hpp"
#include "corvat/config/ids.hpp"
#include "corvat/devices/registry.hpp"

namespace corvat::devices {

// "CAT", "COMPOSITE", "RTL", "FLEX".
std::string_view kind_tag(DeviceKind kind) noexcept;

// One configured radio as clients list it.
struct DeviceListing {
  DeviceKind kind;
  std::size_t index;         // position in its list
  std::string display_name;
  std::string addr;          // "0.0.K.I:0"
  std::string mac;           // "00:00:0K:00:00:0I"

  bool operator==(const DeviceListing&) const = default;
};

namespace registry {

// The synthetic MAC of entry `index` (below 256) of `kind`: 00:00:KK:00:00:II.
config::MacAddress device_mac(DeviceKind kind, std::size_t index);

// One row per configured radio: CAT radios, composites, RTL-SDR dongles, FLEX-1500s, each
// kind in list order. Each list is copied on its own, so a list replaced meanwhile shows
// whole, old or new.
std::vector<DeviceListing> snapshot();

}  // namespace registry

// How a registry radio is named in the listing: a CAT radio by its trimmed name, else
// "<model label> [<port's last component>]"; an RTL-SDR dongle by its name, else
// "RTL-SDR [#<index>]"; a FLEX-1500 by its name, else "FLEX-1500".
std::string listing_name(const config::TraditionalCfg& entry);
std::string listing_name(const config::RtlEntry& entry);
std::string listing_name(const config::FlexEntry& entry);

}  // namespace corvat::devices
