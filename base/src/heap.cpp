/*
 * Hands unused heap memory back to the system, except in AddressSanitizer builds.
 */
#include "corvat/base/heap.hpp"

#include <malloc.h>

namespace corvat::base {

void trim_heap() noexcept {
#if !defined(__SANITIZE_ADDRESS__)
  ::malloc_trim(0);
#endif
}

}  // namespace corvat::base
