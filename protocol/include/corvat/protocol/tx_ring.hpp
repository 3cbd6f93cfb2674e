// The transmit ring: one producer (the radio core's transmit path) writes complex samples,
// one consumer (the streaming task) takes them. Neither side ever waits; a full ring refuses.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>
#include <vector>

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

 private:
  friend std::pair<TxIqProducer, TxIqConsumer> make_tx_ring(std::size_t);
  explicit TxIqConsumer(std::shared_ptr<TxRing> ring) : ring_(std::move(ring)) {}
  std::shared_ptr<TxRing> ring_;
};

std::pair<TxIqProducer, TxIqConsumer> make_tx_ring(std::size_t capacity = tx_ring_capacity);

}  // namespace corvat::protocol
