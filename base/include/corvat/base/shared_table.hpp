// A process-wide table that is replaced whole and read by copy: its lock is held for one
// swap, one copy or one short look, never across a wait.
//
//   inline base::SharedTable<std::vector<RtlEntry>> RTL_ENTRIES;
//   RTL_ENTRIES.replace(std::move(next));           // the old content dies outside the lock
//   auto entries = RTL_ENTRIES.copy();
//   auto n = RTL_ENTRIES.read([](const auto& v) { return v.size(); });
//
// Tests reset a table with replace({}).
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace corvat::base {

template <class T>
class SharedTable {
 public:
  SharedTable() = default;
  explicit SharedTable(T initial) : value_(std::move(initial)) {}
  SharedTable(const SharedTable&) = delete;
  SharedTable& operator=(const SharedTable&) = delete;

  // A whole copy, taken under the read lock.
  T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  // Runs `f` on the content under the read lock, for a look that needs no copy. `f` must
  // not wait or touch this table again.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  // Replaces the whole content.
  void replace(T next) {
    {
      std::unique_lock lock(mutex_);
      std::swap(value_, next);
    }
    // `next` now holds the previous content, destroyed here outside the lock.
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

}  // namespace corvat::base
