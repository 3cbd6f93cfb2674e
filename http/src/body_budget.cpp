#include "body_budget.hpp"

#include "corvat/base/heap.hpp"

namespace corvat::http {
namespace {

// Large bodies are freed into the allocator's heaps, which keep the pages: after a burst of
// held bodies the process would stay hundreds of megabytes larger than it needs. Each time
// this much has been freed (and whenever the last held body goes) the free pages are handed
// back; trimming walks the heaps, so it is not done for every small body.
constexpr std::size_t trim_after_bytes = 4 * 1024 * 1024;

}  // namespace

bool BodyBudget::take(std::size_t n) {
  auto held = held_.load();
  do {
    if (n > max_bytes_ || held > max_bytes_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n));
  return true;
}

void BodyBudget::give_back(std::size_t n) {
  const std::size_t left = held_.fetch_sub(n) - n;
  const std::size_t freed = freed_since_trim_.fetch_add(n) + n;
  if (freed < trim_after_bytes && !(left == 0 && freed >= trim_after_bytes / 16)) return;
  // One trim at a time; bodies freed meanwhile count toward the next.
  if (trimming_.exchange(true)) return;
  freed_since_trim_.store(0);
  base::trim_heap();
  trimming_.store(false);
}

}  // namespace corvat::http
