#include "corvat/protocol/tx_ring.hpp"

#include <boost/lockfree/spsc_queue.hpp>

namespace corvat::protocol {

struct TxRing {
  explicit TxRing(std::size_t capacity) : queue(capacity) {}
  boost::lockfree::spsc_queue<IqSample> queue;
};

std::size_t TxIqProducer::push(std::span<const IqSample> samples) {
  return ring_ ? ring_->queue.push(samples.data(), samples.size()) : 0;
}

std::size_t TxIqProducer::write_available() const { return ring_ ? ring_->queue.write_available() : 0; }

std::size_t TxIqConsumer::read_available() const { return ring_->queue.read_available(); }

std::size_t TxIqConsumer::drain_into(std::vector<IqSample>& out) {
  const std::size_t available = ring_->queue.read_available();
  if (available == 0) return 0;
  const std::size_t old = out.size();
  out.resize(old + available);
  const std::size_t taken = ring_->queue.pop(out.data() + old, available);
  out.resize(old + taken);
  return taken;
}

std::size_t TxIqConsumer::read(std::span<IqSample> out) { return ring_->queue.pop(out.data(), out.size()); }

std::size_t TxIqConsumer::discard() {
  return ring_->queue.consume_all([](const IqSample&) {});
}

std::pair<TxIqProducer, TxIqConsumer> make_tx_ring(std::size_t capacity) {
  auto ring = std::make_shared<TxRing>(capacity);
  return {TxIqProducer(ring), TxIqConsumer(ring)};
}

}  // namespace corvat::protocol
