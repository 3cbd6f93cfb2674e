/*
 * Turns sample spans of any length into blocks of one fixed length, in arrival order, by way of a
 * ring buffer. push writes behind the newest sample and pop_block copies the oldest block out, so
 * a caller pops until it gets false. When pushes outrun pops, the oldest samples are dropped to
 * keep the total within cap_blocks blocks. Nothing here locks, so calls on one accumulator must
 * not overlap.
 */
#include "corvat/protocol/iq_accumulator.hpp"

#include <algorithm>

#include "corvat/base/log.hpp"

namespace corvat::protocol {

namespace {
constexpr std::string_view iq_accumulator_log_target = "corvat_protocol::iq_accumulator";
}

// A block size of zero becomes one, so the ring is never empty and the modulo by its size stays
// defined.
IqAccumulator::IqAccumulator(std::size_t block_size)
    : block_size_(std::max<std::size_t>(block_size, 1)), ring_(4 * block_size_) {}

void IqAccumulator::push(std::span<const IqSample> samples) {
  if (samples.empty()) return;
  const std::size_t cap = cap_blocks * block_size_;
  const std::size_t len = size_ + samples.size();
  if (len > cap) {
    const std::size_t excess = len - cap;
    // Samples handed over at a re-blocking (a mode change) may be more than the new block length's
    // cap holds beside the next push: that drain is expected, not a consumer falling behind.
    if (carried_ > 0)
      CORVAT_DEBUG(iq_accumulator_log_target,
                   "IqAccumulator re-blocked: {} samples buffered (cap {}) with {} carried over from the last block "
                   "length, draining {} excess",
                   len, cap, carried_, excess);
    else
      CORVAT_WARN(iq_accumulator_log_target, "IqAccumulator overflow: {} samples buffered (cap {}), draining {} excess", len,
                  cap, excess);
    // The oldest samples go first: buffered ones, then the front of this push.
    const std::size_t from_buffer = std::min(excess, size_);
    // With blocks of 100 and a cap of 1600, 1500 buffered and 300 pushed give an excess of 200,
    // all taken from the buffer: 1300 + 300 = 1600 remain.
    drop_front(from_buffer);
    samples = samples.subspan(excess - from_buffer);
  }
  if (size_ + samples.size() > ring_.size()) grow(size_ + samples.size());

  const std::size_t storage = ring_.size();
  const std::size_t tail = (head_ + size_) % storage;
  const std::size_t first = std::min(samples.size(), storage - tail);
  std::copy_n(samples.begin(), first, ring_.begin() + static_cast<std::ptrdiff_t>(tail));
  std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), ring_.begin());
  size_ += samples.size();
}

bool IqAccumulator::pop_block(std::span<IqSample> out) {
  // The caller provides room for at least block_size_ samples in out.
  if (size_ < block_size_) return false;
  const std::size_t storage = ring_.size();
  const std::size_t first = std::min(block_size_, storage - head_);
  const auto head = ring_.begin() + static_cast<std::ptrdiff_t>(head_);
  std::copy_n(head, first, out.begin());
  std::copy_n(ring_.begin(), block_size_ - first, out.begin() + static_cast<std::ptrdiff_t>(first));
  drop_front(block_size_);
  return true;
}

void IqAccumulator::move_into(IqAccumulator& next) {
  const std::size_t first = std::min(size_, ring_.size() - head_);
  // Raised before the pushes, so that a drain they cause is logged as a re-blocking. The ring may
  // wrap, hence two pushes, older part first.
  next.carried_ += size_;
  next.push(std::span<const IqSample>(ring_).subspan(head_, first));
  next.push(std::span<const IqSample>(ring_).first(size_ - first));
  next.carried_ = std::min(next.carried_, next.size_);
  size_ = head_ = carried_ = 0;
}

void IqAccumulator::grow(std::size_t needed) {
  // Never beyond the cap: the storage settles at 16 blocks at most.
  const std::size_t cap = cap_blocks * block_size_;
  // With a ring of 400 and a cap of 1600, a need of 500 gives 800 and a need of 900 gives 900.
  const std::size_t target = std::clamp(2 * ring_.size(), needed, std::max(needed, cap));
  std::vector<IqSample> bigger(target);
  const std::size_t first = std::min(size_, ring_.size() - head_);
  std::copy_n(ring_.begin() + static_cast<std::ptrdiff_t>(head_), first, bigger.begin());
  std::copy_n(ring_.begin(), size_ - first, bigger.begin() + static_cast<std::ptrdiff_t>(first));
  ring_.swap(bigger);
  head_ = 0;
}

void IqAccumulator::drop_front(std::size_t n) noexcept {
  // Carried samples are the oldest, so they are the first counted off.
  carried_ -= std::min(carried_, n);
  size_ -= n;
  head_ = size_ == 0 ? 0 : (head_ + n) % ring_.size();
}

}  // namespace corvat::protocol
