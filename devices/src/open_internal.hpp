// What the starters and the openers share: their log target.
#pragma once

#include <string_view>

namespace corvat::devices {

inline constexpr std::string_view open_log_target = "corvat_devices::open";

}  // namespace corvat::devices
