/*
 * Replaces the global operator new and delete so that a test can read how many allocations its own
 * thread has made. The forms of new go through two helpers that raise a thread-local count and
 * take memory from malloc or aligned_alloc. Under AddressSanitizer a malloc hook feeds a second
 * count, which also sees C-level allocations that bypass operator new. Neither count is ever
 * lowered here, so a stretch of code is measured by the difference between two readings.
 */
#include "corvat/testing/allocation_counter.hpp"

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define CORVAT_COUNTS_HEAP 1
// From <sanitizer/allocator_interface.h>, which GCC does not install.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
#else
#define CORVAT_COUNTS_HEAP 0
#endif

namespace corvat::testing {
namespace {

// Per thread, so other threads cannot disturb a reading and the increment needs no atomic.
thread_local std::size_t allocations = 0;
thread_local std::size_t heap_allocations = 0;

#if CORVAT_COUNTS_HEAP
// Runs inside the allocator, so it must not allocate itself: that would enter the hook again.
void count_heap_allocation(const volatile void*, std::size_t) { ++heap_allocations; }
void ignore_free(const volatile void*) {}
// Installed before main, so every allocation of the test is seen.
const bool heap_hooks_installed = __sanitizer_install_malloc_and_free_hooks(count_heap_allocation, ignore_free) != 0;
#endif

// malloc(0) may return null, which the throwing forms would take for exhaustion, so a zero size
// asks for one byte.
void* allocate(std::size_t size) {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}

// Size 100 at alignment 64 becomes (100 + 63) / 64 * 64 = 128; size 0 becomes one full alignment
// unit, 64.
void* allocate_aligned(std::size_t size, std::align_val_t align) {
  ++allocations;
  const auto a = static_cast<std::size_t>(align);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = (size == 0 ? a : (size + a - 1) / a * a);
  return std::aligned_alloc(a, rounded);
}

}  // namespace

std::size_t allocations_on_this_thread() noexcept { return allocations; }
std::size_t heap_allocations_on_this_thread() noexcept { return heap_allocations; }

// Tells a heap count of 0 that means no allocations from one that means nothing was counting.
bool heap_allocations_counted() noexcept {
#if CORVAT_COUNTS_HEAP
  return heap_hooks_installed;
#else
  return false;
#endif
}

}  // namespace corvat::testing

using corvat::testing::allocate;
using corvat::testing::allocate_aligned;

// Throwing forms turn the helper's null into bad_alloc; the nothrow forms return it as it is.
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  if (void* p = allocate_aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t align) {
  if (void* p = allocate_aligned(size, align)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  return allocate_aligned(size, align);
}
// free takes blocks from both malloc and aligned_alloc, and null, so size and alignment can be
// ignored. A helper that used another allocator would break every form below.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
