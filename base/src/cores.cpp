/*
 * Counts the CPUs the calling thread may run on, never fewer than one.
 */
#include "corvat/base/cores.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace corvat::base {

std::size_t available_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // hardware_concurrency() may return 0 when the count is unknown.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
}

}  // namespace corvat::base
