// The CPUs this process may run on (its affinity: `taskset -c 0 corvat-proxy` makes it one).
//
//   const std::size_t lanes = std::max<std::size_t>(2, base::available_cores());
#pragma once

#include <cstddef>

namespace corvat::base {

// At least 1.
std::size_t available_cores();

}  // namespace corvat::base
