// Counts heap allocations, to check that a hot path allocates nothing per block.
//
//   testing::AllocationCounter counter;
//   chain.process(block);
//   EXPECT_EQ(counter.count(), 0u);
//
// Linking this replaces the global operator new and delete of the test executable
// (with malloc and free plus a per-thread count); only allocations made by the
// counting thread are counted.
//
// C libraries (FFTW, Opus, soxr) allocate with malloc, which operator new never sees:
// `HeapAllocationCounter` counts every malloc-family call of the thread, C++ ones
// included, where the build can see them (under AddressSanitizer, through its allocation
// hooks); elsewhere `available()` is false and a test skips that check.
#pragma once

#include <cstddef>

namespace corvat::testing {

// Allocations through operator new by the calling thread since the thread started.
std::size_t allocations_on_this_thread() noexcept;
// malloc, calloc, realloc and aligned allocations by the calling thread, once
// heap_allocations_counted() holds.
std::size_t heap_allocations_on_this_thread() noexcept;
bool heap_allocations_counted() noexcept;

class AllocationCounter {
 public:
  AllocationCounter() noexcept : start_(allocations_on_this_thread()) {}
  // Allocations by this thread since construction (or the last reset).
  std::size_t count() const noexcept { return allocations_on_this_thread() - start_; }
  void reset() noexcept { start_ = allocations_on_this_thread(); }

 private:
  std::size_t start_;
};

class HeapAllocationCounter {
 public:
  HeapAllocationCounter() noexcept : start_(heap_allocations_on_this_thread()) {}
  static bool available() noexcept { return heap_allocations_counted(); }
  std::size_t count() const noexcept { return heap_allocations_on_this_thread() - start_; }
  void reset() noexcept { start_ = heap_allocations_on_this_thread(); }

 private:
  std::size_t start_;
};

}  // namespace corvat::testing
