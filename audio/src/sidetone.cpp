/*
 * Passes key edges to a reader through a lock-free ring that a later attach replaces. The mutex
 * lets several threads push, since the queue itself allows one producer at a time.
 */
#include "corvat/audio/sidetone.hpp"

#include <utility>

#include <boost/lockfree/spsc_queue.hpp>

namespace corvat::audio {

namespace detail {
struct EdgeRing {
  boost::lockfree::spsc_queue<KeyEdge> queue{Sidetone::edge_capacity};
};
}  // namespace detail

std::optional<KeyEdge> KeyEdgeConsumer::pop() noexcept {
  KeyEdge edge;
  if (ring_ && ring_->queue.pop(edge)) return edge;
  return std::nullopt;
}

std::shared_ptr<Sidetone> Sidetone::create(double frequency_hz, float volume) {
  return std::make_shared<Sidetone>(frequency_hz, volume);
}

void Sidetone::push_key_edge(std::uint32_t ticks, bool down) {
  std::lock_guard lock(edge_mutex_);
  if (edge_producer_) edge_producer_->queue.push(KeyEdge{ticks, down});
}

KeyEdgeConsumer Sidetone::attach_edge_ring() {
  auto ring = std::make_shared<detail::EdgeRing>();
  // Declared outside the locked block so that a replaced ring is let go after the mutex is
  // released.
  std::shared_ptr<detail::EdgeRing> old;
  {
    std::lock_guard lock(edge_mutex_);
    old = std::exchange(edge_producer_, ring);
  }
  return KeyEdgeConsumer(std::move(ring));
}

}  // namespace corvat::audio
