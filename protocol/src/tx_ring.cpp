#include "corvat/protocol/tx_ring.hpp"

#include <atomic>

#include <boost/lockfree/spsc_queue.hpp>

namespace corvat::protocol {

struct TxRing {
  explicit TxRing(std::size_t capacity) : queue(capacity), capacity(capacity) {}
  boost::lockfree::spsc_queue<IqSample> queue;
  const std::size_t capacity;
  // The samples a waiting consumer needs before it can go on; 0 while none waits. The push
  // that reaches the count clears it and wakes the consumer, once.
  std::atomic<std::size_t> wanted{0};
  base::Notify pushed;
  // Whole CW characters the consumer left out, not yet taken by the producer.
  std::atomic<std::size_t> characters_left_out{0};

  // Producer side, after a push. The fences pair with the consumer's in `Arrival::arm`: either
  // the producer sees what the consumer wants, or the consumer sees the samples pushed.
  void tell_consumer() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::size_t need = wanted.load(std::memory_order_relaxed);
    if (need == 0 || capacity - queue.write_available() < need) return;
    if (wanted.compare_exchange_strong(need, 0)) pushed.notify_waiters();
  }
};

std::size_t TxIqProducer::push(std::span<const IqSample> samples) {
  if (!ring_) return 0;
  const std::size_t taken = ring_->queue.push(samples.data(), samples.size());
  if (taken > 0) ring_->tell_consumer();
  return taken;
}

std::size_t TxIqProducer::write_available() const { return ring_ ? ring_->queue.write_available() : 0; }

std::size_t TxIqProducer::take_characters_left_out() {
  return ring_ ? ring_->characters_left_out.exchange(0, std::memory_order_relaxed) : 0;
}

void TxIqConsumer::tell_characters_left_out(std::size_t n) {
  ring_->characters_left_out.fetch_add(n, std::memory_order_relaxed);
}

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

TxIqConsumer::Arrival::Arrival(std::shared_ptr<TxRing> ring, std::size_t samples)
    : ring_(std::move(ring)), samples_(samples) {
  if (ring_ && samples_ > 0) arm();
}

TxIqConsumer::Arrival::~Arrival() {
  // Nobody waits any more: pushes need not look.
  if (ring_ && samples_ > 0) ring_->wanted.store(0, std::memory_order_relaxed);
}

void TxIqConsumer::Arrival::arm() {
  // The notification is armed before the wish is published, so a push in between is seen.
  pushed_.emplace(ring_->pushed.select_branch());
  ring_->wanted.store(samples_, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

bool TxIqConsumer::Arrival::ready() const { return ring_->queue.read_available() >= samples_; }

std::optional<base::Notified> TxIqConsumer::Arrival::try_take() {
  if (!ring_ || samples_ == 0) return std::nullopt;
  if (ready()) return base::Notified{};
  // A wake-up that came without the samples (a wish of an earlier select): wait afresh.
  if (pushed_ && pushed_->try_take()) {
    arm();
    if (ready()) return base::Notified{};
  }
  return std::nullopt;
}

void TxIqConsumer::Arrival::subscribe(const base::WaiterPtr& waiter) {
  if (pushed_) pushed_->subscribe(waiter);
}

void TxIqConsumer::Arrival::unsubscribe(const base::Waiter* waiter) {
  if (pushed_) pushed_->unsubscribe(waiter);
}

std::pair<TxIqProducer, TxIqConsumer> make_tx_ring(std::size_t capacity) {
  auto ring = std::make_shared<TxRing>(capacity);
  return {TxIqProducer(ring), TxIqConsumer(ring)};
}

}  // namespace corvat::protocol
