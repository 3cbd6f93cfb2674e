// The heap the whole process has in use, for tests that judge memory by what is allocated
// rather than by the resident size (which keeps freed pages).
//
//   const auto before = testing::heap_in_use();
//   flood(server);
//   EXPECT_LT(testing::heap_in_use() - before, 8u << 20);
#pragma once

#include <cstddef>

namespace corvat::testing {

// Bytes allocated and not yet freed, by every thread (the sanitizer's count under
// AddressSanitizer, glibc's otherwise).
std::size_t heap_in_use();

}  // namespace corvat::testing
