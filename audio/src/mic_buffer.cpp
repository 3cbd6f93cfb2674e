#include "corvat/audio/mic_buffer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace corvat::audio {
namespace mic {

// A ring of `capacity` samples. Storage is fixed at creation, so a push on the
// session's media task never allocates and the lock is held only for the copies.
struct Queue {
  explicit Queue(std::size_t capacity) : ring(capacity) {}

  std::mutex mutex;
  std::vector<float> ring;
  std::size_t head = 0;  // index of the oldest sample
  std::size_t size = 0;
  // A MicDelay in one word, read once per transmit block without the lock and never torn:
  // its milliseconds above the lowest bit, `late` in it.
  std::atomic<std::uint64_t> delay{0};

  // Copies `n` samples from `src` into the ring starting at logical position `at`.
  void copy_in(std::size_t at, const float* src, std::size_t n) {
    const std::size_t cap = ring.size();
    std::size_t pos = (head + at) % cap;
    const std::size_t first = std::min(n, cap - pos);
    std::copy_n(src, first, ring.begin() + static_cast<std::ptrdiff_t>(pos));
    std::copy_n(src + first, n - first, ring.begin());
  }
};

}  // namespace mic

MicBuffer::Parts MicBuffer::create() {
  auto queue = std::make_shared<mic::Queue>(default_capacity);
  MicReader reader(queue);
  return Parts{MicBuffer(std::move(queue), default_capacity), default_capacity, std::move(reader)};
}

MicBuffer::PushResult MicBuffer::push(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n == 0) return {};
  mic::Queue& q = *queue_;
  std::lock_guard lock(q.mutex);
  const std::size_t cap = q.ring.size();
  if (n >= cap) {
    // The block alone fills the queue: everything queued goes, and so does the front of
    // the block.
    const std::size_t dropped = q.size + (n - cap);
    q.head = 0;
    q.size = 0;
    q.copy_in(0, samples.data() + (n - cap), cap);
    q.size = cap;
    return {n, dropped};
  }
  const std::size_t dropped = q.size + n > cap ? q.size + n - cap : 0;
  q.head = (q.head + dropped) % cap;
  q.size -= dropped;
  q.copy_in(q.size, samples.data(), n);
  q.size += n;
  return {n, dropped};
}

void MicBuffer::set_delay(MicDelay delay) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(delay.may_lag.count(), 0));
  queue_->delay.store((ms << 1) | (delay.late ? 1 : 0), std::memory_order_relaxed);
}

MicDelay MicReader::delay() const {
  const std::uint64_t word = queue_->delay.load(std::memory_order_relaxed);
  return {.late = (word & 1) != 0, .may_lag = std::chrono::milliseconds(static_cast<std::int64_t>(word >> 1))};
}

std::size_t MicReader::available() const {
  std::lock_guard lock(queue_->mutex);
  return queue_->size;
}

std::size_t MicReader::read(std::span<float> dest) const {
  mic::Queue& q = *queue_;
  std::lock_guard lock(q.mutex);
  const std::size_t n = std::min(dest.size(), q.size);
  if (n == 0) return 0;
  const std::size_t cap = q.ring.size();
  const std::size_t first = std::min(n, cap - q.head);
  std::copy_n(q.ring.begin() + static_cast<std::ptrdiff_t>(q.head), first, dest.begin());
  std::copy_n(q.ring.begin(), n - first, dest.begin() + static_cast<std::ptrdiff_t>(first));
  q.head = (q.head + n) % cap;
  q.size -= n;
  return n;
}

namespace mic {
namespace {

class BufferSource final : public MicSource {
 public:
  explicit BufferSource(MicReader reader) : reader_(std::move(reader)) {}
  std::size_t available() override { return reader_.available(); }
  std::size_t read(std::span<float> dest) override { return reader_.read(dest); }
  MicDelay delay() override { return reader_.delay(); }

 private:
  MicReader reader_;
};

}  // namespace

std::unique_ptr<MicSource> buffer_source(MicReader reader) {
  return std::make_unique<BufferSource>(std::move(reader));
}

void install_buffer_source(MicOptions& options, MicReader reader) {
  options.mic_source = buffer_source(std::move(reader));
}

}  // namespace mic
}  // namespace corvat::audio
