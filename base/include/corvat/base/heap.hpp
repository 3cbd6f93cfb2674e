// Gives the allocator's free pages back to the system, for the few places that free a lot
// at once (idle blocking threads ending, request bodies let go, a DSP session shut down).
//
//   base::trim_heap();
#pragma once

namespace corvat::base {

// glibc's malloc_trim. Under AddressSanitizer the allocator is the sanitizer's and glibc's
// own arenas may never have been set up (malloc_trim then faults), so it does nothing there.
void trim_heap() noexcept;

}  // namespace corvat::base
