// Signs that a peer's path loses packets, read from the SCTP packets that pass between us: a
// chunk of the peer's that comes out of turn (one before it was lost) or again (it, or our
// acknowledgement of it, was lost), an acknowledgement of the peer's that reports a hole or a
// duplicate in what we sent, and a chunk of ours that the association sends again. A peer on
// such a path may be waiting on its own retransmission timer, which nothing on our side shows.
// Read from the same chunks, what the peer's packets say of the way to it: its acknowledgements
// that take in more of what we sent (each a proof that our data reaches it), its data we had
// not had, and its data we had already acknowledged (our acknowledgement did not reach it).
//
//   SctpLossSigns signs;
//   signs.received(packet);   // each packet from the peer
//   signs.sent(packet);       // each packet to it
//   if (signs.count() != before) … the path lost something since …
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace corvat::webrtc {

class SctpLossSigns {
 public:
  // The peer's packet, before the association takes it (any thread, one at a time).
  void received(std::span<const std::uint8_t> packet) noexcept;
  // Our packet, as the association hands it out (any thread, one at a time).
  void sent(std::span<const std::uint8_t> packet) noexcept;
  // Signs of loss so far; only grows. Any thread.
  std::uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
  // The peer's acknowledgements so far that took in more of ours; only grows. Any thread.
  std::uint64_t acknowledged() const noexcept { return acknowledged_.load(std::memory_order_relaxed); }
  // The peer's data chunks so far with a sequence number past any it sent before; only grows.
  std::uint64_t fresh() const noexcept { return fresh_.load(std::memory_order_relaxed); }
  // The peer's data chunks so far that our latest acknowledgement had already taken in; only
  // grows. Any thread.
  std::uint64_t repeated() const noexcept { return repeated_.load(std::memory_order_relaxed); }

 private:
  // The highest data sequence number (TSN) seen one way; a number at or below it comes again.
  struct Highest {
    std::uint32_t tsn = 0;
    bool seen = false;
  };
  enum class Way : std::uint8_t { in, out };
  void read(std::span<const std::uint8_t> packet, Way way) noexcept;
  void data_chunk(std::uint32_t tsn, Way way) noexcept;
  void acknowledgement(std::uint32_t cumulative_tsn, Way way) noexcept;
  void sign() noexcept { count_.fetch_add(1, std::memory_order_relaxed); }

  Highest in_;     // the receiving thread's only
  Highest out_;    // the sending thread's only
  Highest acked_;  // the receiving thread's only: the peer's highest cumulative acknowledgement
  // Our latest cumulative acknowledgement (written by the sending thread, read by the
  // receiving one): the TSN in the low 32 bits, bit 32 set once there is one.
  std::atomic<std::uint64_t> ours_acked_{0};
  std::atomic<std::uint64_t> count_{0};
  std::atomic<std::uint64_t> acknowledged_{0};
  std::atomic<std::uint64_t> fresh_{0};
  std::atomic<std::uint64_t> repeated_{0};
};

}  // namespace corvat::webrtc
