/*
 * Moves float samples from one writer to one reader through a fixed-size lock-free queue that both
 * ends own together. An end that holds no ring reports zero and transfers nothing.
 */
#include "corvat/audio/ring.hpp"

#include <boost/lockfree/spsc_queue.hpp>

namespace corvat::audio {

namespace detail {
struct SampleRing {
  explicit SampleRing(std::size_t n) : queue(n), capacity(n) {}
  boost::lockfree::spsc_queue<float> queue;
  std::size_t capacity;
};
}  // namespace detail

std::pair<SampleProducer, SampleConsumer> make_sample_ring(std::size_t capacity) {
  auto ring = std::make_shared<detail::SampleRing>(capacity);
  return {SampleProducer(ring), SampleConsumer(ring)};
}

std::size_t SampleConsumer::available() const noexcept { return ring_ ? ring_->queue.read_available() : 0; }
std::size_t SampleConsumer::capacity() const noexcept { return ring_ ? ring_->capacity : 0; }
std::size_t SampleConsumer::pop(std::span<float> out) noexcept {
  return ring_ ? ring_->queue.pop(out.data(), out.size()) : 0;
}

// When the ring is nearly full the leading samples that fit go in, and the return value tells the
// caller how many, so the rest can be counted as dropped.
std::size_t SampleProducer::push(std::span<const float> samples) noexcept {
  return ring_ ? ring_->queue.push(samples.data(), samples.size()) : 0;
}
std::size_t SampleProducer::room() const noexcept { return ring_ ? ring_->queue.write_available() : 0; }

}  // namespace corvat::audio
