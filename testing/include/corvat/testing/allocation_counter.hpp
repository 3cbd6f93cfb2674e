// Counts heap allocations, to check that a hot path allocates nothing per block.
//
//   testing::AllocationCounter counter;
//   chain.process(block);
//   EXPECT_EQ(counter.count(), 0u);
//
// Linking this replaces the global operator new and delete of the test executable
// (with malloc and free plus a per-thread count); only allocations made by the
// counting thread are counted.
#pragma once

#include <cstddef>

namespace corvat::testing {

// Allocations through operator new by the calling thread since the thread started.
std::size_t allocations_on_this_thread() noexcept;

class AllocationCounter {
 public:
  AllocationCounter() noexcept : start_(allocations_on_this_thread()) {}
  // Allocations by this thread since construction (or the last reset).
  std::size_t count() const noexcept { return allocations_on_this_thread() - start_; }
  void reset() noexcept { start_ = allocations_on_this_thread(); }

 private:
  std::size_t start_;
};

}  // namespace corvat::testing
