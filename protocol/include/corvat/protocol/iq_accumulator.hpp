// Re-blocks I/Q samples: blocks of any length in, blocks of exactly `block_size` out.
//
// When the consumer falls behind, the oldest samples beyond 16 blocks are dropped with a
// warning, which bounds the latency; right after a re-blocking (`move_into`), what the new block
// length's cap cannot hold of the samples handed over is dropped as expected (at debug level). Room for four blocks is reserved up front and the storage
// only ever grows to the cap, so the steady state allocates nothing. One owner, no locks.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "corvat/protocol/link_types.hpp"

namespace corvat::protocol {

class IqAccumulator {
 public:
  static constexpr std::size_t cap_blocks = 16;

  explicit IqAccumulator(std::size_t block_size);

  // Appends in order, then drops the oldest samples beyond the cap.
  void push(std::span<const IqSample> samples);

  // Copies the `block_size` oldest samples into the front of `out` (which must have room for
  // them) and removes them; false, with nothing changed, while fewer are buffered.
  bool pop_block(std::span<IqSample> out);

  // Passes the samples buffered, oldest first, to `next` (of another block size) and empties
  // this one: a re-blocking loses none of them.
  void move_into(IqAccumulator& next);

  std::size_t block_size() const noexcept { return block_size_; }
  std::size_t buffered() const noexcept { return size_; }

 private:
  void grow(std::size_t needed);
  void drop_front(std::size_t n) noexcept;

  std::size_t block_size_;
  std::vector<IqSample> ring_;  // storage; the queue is size_ samples from head_, wrapping
  std::size_t head_ = 0;
  std::size_t size_ = 0;
  // The oldest of the buffered samples that came from another block length and are still here.
  std::size_t carried_ = 0;
};

}  // namespace corvat::protocol
