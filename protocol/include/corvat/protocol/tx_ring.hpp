// The transmit ring: one producer (the radio core's transmit path) writes complex samples,
// one consumer (the streaming task) takes them. Neither side ever waits; a full ring refuses.
// A consumer short of samples may wait for them in a select (`arrival`): the push that
// brings them wakes it, so a starved transmitter needs no polling. The consumer tells the
// producer back how many CW characters it left out catching up, for the operator.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "corvat/base/notify.hpp"
#include "corvat/base/waiter.hpp"
#include "corvat/protocol/link_types.hpp"

namespace corvat::protocol {

// About 5.5 s at 48 kHz.
inline constexpr std::size_t tx_ring_capacity = 262'144;

struct TxRing;

class TxIqProducer {
 public:
  // A producer of no ring: takes nothing.
  TxIqProducer() = default;
  // Writes as many samples as fit, in order; returns how many were taken.
  std::size_t push(std::span<const IqSample> samples);
  std::size_t write_available() const;
  // The CW characters the consumer left out since the last call (none for no ring).
  std::size_t take_characters_left_out();

 private:
  friend std::pair<TxIqProducer, class TxIqConsumer> make_tx_ring(std::size_t);
  explicit TxIqProducer(std::shared_ptr<TxRing> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<TxRing> ring_;
};

class TxIqConsumer {
 public:
  std::size_t read_available() const;
  // Moves every sample the ring holds, oldest first, to the end of `out`; returns how many.
  std::size_t drain_into(std::vector<IqSample>& out);
  // Moves up to out.size() samples, oldest first, into `out`; returns how many.
  std::size_t read(std::span<IqSample> out);
  // Drops every sample the ring holds; returns how many.
  std::size_t discard();
  // `n` more whole CW characters were left out of what the producer made.
  void tell_characters_left_out(std::size_t n);

  // A select source, ready once the ring holds at least `samples`. While one exists, the
  // producer's push that reaches that count wakes the select; a default one is never ready.
  // One at a time (it is the consumer's).
  class Arrival {
   public:
    using result_type = base::Notified;
    Arrival() = default;
    Arrival(Arrival&& other) noexcept = default;
    Arrival& operator=(Arrival&&) = delete;
    ~Arrival();
    std::optional<base::Notified> try_take();
    void subscribe(const base::WaiterPtr& waiter);
    void unsubscribe(const base::Waiter* waiter);

   private:
    friend class TxIqConsumer;
    Arrival(std::shared_ptr<TxRing> ring, std::size_t samples);
    void arm();
    bool ready() const;
    std::shared_ptr<TxRing> ring_;
    std::size_t samples_ = 0;
    std::optional<base::Notify::Branch> pushed_;
  };
  Arrival arrival(std::size_t samples) const { return Arrival(ring_, samples); }

 private:
  friend std::pair<TxIqProducer, TxIqConsumer> make_tx_ring(std::size_t);
  explicit TxIqConsumer(std::shared_ptr<TxRing> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<TxRing> ring_;
};

std::pair<TxIqProducer, TxIqConsumer> make_tx_ring(std::size_t capacity = tx_ring_capacity);

}  // namespace corvat::protocol
