// A FIFO of samples on one growable buffer: appends at the back, takes from the front,
// and moves the unread rest down only when the buffer would otherwise grow, so a queue
// that stays within its capacity never allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace corvat::dsp::detail {

template <class T>
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t capacity) { data_.reserve(capacity); }

  std::size_t size() const { return data_.size() - head_; }
  const T* front() const { return data_.data() + head_; }

  void push(std::span<const T> values) {
    if (head_ > 0 && data_.size() + values.size() > data_.capacity()) {
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    data_.insert(data_.end(), values.begin(), values.end());
  }
  void push(T value) { push(std::span<const T>(&value, 1)); }

  // Drops n values (at most size()) from the front.
  void pop(std::size_t n) {
    head_ += std::min(n, size());
    if (head_ == data_.size()) clear();
  }

  void clear() {
    data_.clear();
    head_ = 0;
  }

 private:
  std::vector<T> data_;
  std::size_t head_ = 0;
};

}  // namespace corvat::dsp::detail
