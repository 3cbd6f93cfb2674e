// The process-wide lists of configured radios that sessions open devices from.
//
// Each list is replaced whole when a configuration is applied and read by copy; its
// lock is held for one swap or one copy only.
#pragma once

#include <vector>

#include "corvat/config/composite.hpp"

namespace corvat::devices::registry {

// Replaces the composite list.
void set_composites(std::vector<config::CompositeEntry> composites);
// A copy of the composite list.
std::vector<config::CompositeEntry> composites();

}  // namespace corvat::devices::registry
