// The device registry's lists of CAT, RTL-SDR and FLEX-1500 radios (composites live in
// registry.hpp) and the listing rows that clients see for every configured radio.
//
// Each list is replaced whole and read by copy; its lock is held for one swap or copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/config/device_entries.hpp"
#include "corvat/config/ids.hpp"

namespace corvat::devices {

// The kind number is the third byte of a device's synthetic address and MAC.
enum class DeviceKind : std::uint8_t { Cat = 0, Composite = 1, Rtl = 2, Flex = 3 };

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

void set_cat_entries(std::vector<config::TraditionalCfg> entries);
void set_rtl_entries(std::vector<config::RtlEntry> entries);
void set_flex_entries(std::vector<config::FlexEntry> entries);
std::vector<config::TraditionalCfg> cat_entries();
std::vector<config::RtlEntry> rtl_entries();
std::vector<config::FlexEntry> flex_entries();

// The synthetic MAC of device `index` of `kind`: 00:00:K:00:00:I.
config::MacAddress device_mac(DeviceKind kind, std::size_t index);

// One row per configured radio: CAT radios, composites, RTL-SDR dongles, FLEX-1500s.
std::vector<DeviceListing> snapshot();

}  // namespace registry

// How a registry radio is named in the listing: a CAT radio by its trimmed name, else
// "<model label> [<port's last component>]"; an RTL-SDR dongle by its name, else
// "RTL-SDR [#<index>]"; a FLEX-1500 by its name, else "FLEX-1500".
std::string listing_name(const config::TraditionalCfg& entry);
std::string listing_name(const config::RtlEntry& entry);
std::string listing_name(const config::FlexEntry& entry);

}  // namespace corvat::devices
