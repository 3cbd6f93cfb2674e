// A process-wide table that is replaced whole and read by copy: its lock is held for one
// pointer swap or one pointer copy, never across a wait or a long look.
//
//   inline base::SharedTable<std::vector<RtlEntry>> RTL_ENTRIES;
//   RTL_ENTRIES.replace(std::move(next));           // readers still holding the old one keep it
//   auto entries = RTL_ENTRIES.copy();
//   auto n = RTL_ENTRIES.read([](const auto& v) { return v.size(); });
//
// Tests reset a table with replace({}).
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace corvat::base {

template <class T>
class SharedTable {
 public:
  SharedTable() : value_(std::make_shared<const T>()) {}
  explicit SharedTable(T initial) : value_(std::make_shared<const T>(std::move(initial))) {}
  SharedTable(const SharedTable&) = delete;
  SharedTable& operator=(const SharedTable&) = delete;

  // The content as it is now; a later replace does not change what this holds.
  std::shared_ptr<const T> snapshot() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // A whole copy.
  T copy() const { return *snapshot(); }

  // Runs `f` on the content as it is now and returns its result by value, for a look that
  // needs no copy.
  template <class F>
  auto read(F&& f) const {
    const auto held = snapshot();
    return std::forward<F>(f)(*held);
  }

  // Replaces the whole content; the previous one goes away with its last reader, outside
  // the lock.
  void replace(T next) {
    auto fresh = std::make_shared<const T>(std::move(next));
    {
      std::lock_guard lock(mutex_);
      value_.swap(fresh);
    }
    // `fresh` now holds the previous content: released here, outside the lock.
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const T> value_;
};

}  // namespace corvat::base
