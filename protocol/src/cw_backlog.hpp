// The keyed CW stream between the transmit ring and the packets, on a host that runs the radio
// task late now and then.
//
//   CwBacklog cw;
//   cw.refill(ring);                                   // what the producer brought
//   cw.feed(staging, spp, fifo_level, ceiling);        // the next packet's samples
//   if (starved_and_the_radio_ran_dry) cw.pad(staging, spp);
//   cw.note_sent(staging, spp);                        // the packet about to be built
//   cw.flush(staging);                                 // a key-up plays the rest out whole
//
// A producer that stalls inside a mark would leave the radio a hole in it (silence, then the
// carrier again: two elements for one). A CW carrier is a steady level between its ramps, so the
// packet the radio needs while the producer is away carries on at the level last sent, and the
// samples it stood in for are skipped when they come, as long as they are that level: the mark
// keeps its length. What the producer then brings in a burst is a backlog that would delay every
// later edge by the stall for the rest of the over. It shrinks in the spaces only, as they reach
// the packets: while the radio's FIFO and what waits here hold more than `ceiling`, one zero in
// four of a space is dropped. A space so keeps at least three quarters of its length (a
// character space stays longer than two dits, a word space longer than five), and no mark is
// touched; neither the lead before the first element nor the trail after the last one, played
// out by the key-up, is ever shortened.
//
// A producer gone for longer than the hold has lost the element it was in: the carrier fades
// out over `fade`, and when the producer comes back the rest of that element is skipped
// (restarting the carrier would make two elements of one, the second starting on a step) and
// the silence the pads sent since stands for the zeros of the space after it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "corvat/protocol/protocol1.hpp"
#include "corvat/protocol/tx_ring.hpp"
#include "fade.hpp"

namespace corvat::protocol::protocol1 {

class CwBacklog {
 public:
  // One zero of a space in this many may be dropped.
  static constexpr std::size_t space_share = 4;
  // The longest a pad carries a level on, 200 ms: a producer gone for longer is not coming back
  // inside this element, and the carrier fades out instead of standing there.
  static constexpr std::size_t max_hold = 9'600;
  // The fade at the end of a hold, 5 ms: no step on the air larger than a keying ramp's.
  static constexpr std::size_t fade = 240;

  // A transmission starts or ends: nothing is held, owed or waiting.
  void reset() noexcept {
    held_ = {};
    borrowed_ = 0;
    zero_run_ = 0;
    marked_ = false;
    lost_ = false;
    waiting_.clear();
    head_ = 0;
  }

  // Samples waiting here for a packet.
  std::size_t queued() const noexcept { return waiting_.size() - head_; }

  // Takes what `ring` holds; the samples the pads stood in for are skipped.
  void refill(TxIqConsumer& ring) {
    compact();
    const std::size_t from = waiting_.size();
    if (ring.drain_into(waiting_) == 0) return;
    std::size_t kept = from;
    for (std::size_t k = from; k < waiting_.size(); ++k) {
      const IqSample x = waiting_[k];
      if (lost_) {
        if (!same_on_the_wire(x, IqSample{})) continue;
        lost_ = false;
      }
      if (borrowed_ > 0) {
        if (same_on_the_wire(x, owed_)) {
          --borrowed_;
          continue;
        }
        borrowed_ = 0;
      }
      waiting_[kept++] = x;
    }
    waiting_.resize(kept);
  }

  // Moves samples to `staging` until it holds a packet's `spp`, dropping one zero in four of a
  // space while the backlog (`fifo_level`, what the radio still holds, and all that waits to be
  // sent) is above `ceiling`.
  void feed(TxStaging& staging, std::size_t spp, double fifo_level, double ceiling) {
    double excess = std::max(0.0, fifo_level) + static_cast<double>(staging.size() + queued()) - ceiling;
    incoming_.clear();
    while (head_ < waiting_.size() && staging.size() + incoming_.size() < spp) {
      const IqSample x = waiting_[head_++];
      if (x == IqSample{}) {
        // The lead's silence before the first element is the relays' settling time: kept whole.
        if (++zero_run_ % space_share == 0 && excess > 0.0 && marked_) {
          --excess;
          continue;
        }
      } else {
        zero_run_ = 0;
        marked_ = true;
      }
      incoming_.push_back(x);
    }
    staging.append(incoming_);
  }

  // Everything waiting goes to `staging` as it is (a key-up plays the over out whole).
  void flush(TxStaging& staging) {
    staging.append(std::span(waiting_).subspan(head_));
    head_ = waiting_.size();
  }

  // A released transmitter: nothing waiting here goes out, and `staging` (emptied first) gets
  // the carrier's fade from the level last sent to silence over `ramp` samples, shaped as a
  // keying edge; none when the radio was last sent silence.
  void fade_out(TxStaging& staging, std::size_t ramp) {
    const IqSample from = held_;
    reset();
    staging.clear();
    if (from == IqSample{} || ramp == 0) return;
    incoming_.resize(ramp);
    for (std::size_t k = 0; k < ramp; ++k)
      incoming_[k] = from * falling_gain(k, ramp);
    staging.append(incoming_);
  }

  // The packet about to be built: the level it ends on is what a pad carries on.
  void note_sent(const TxStaging& staging, std::size_t spp) noexcept {
    if (!staging.empty()) held_ = staging[std::min(staging.size(), spp) - 1];
  }

  // Tops `staging` up to `spp` samples with the level last sent or about to be (silence in a
  // space: the packet's own zeros), owing the producer what it stood in for; past `max_hold` the
  // level fades out over `fade` samples (the packets after this one carry the rest of it) and
  // the element is lost.
  void pad(TxStaging& staging, std::size_t spp) {
    if (staging.size() >= spp) return;
    if (!staging.empty()) held_ = staging[staging.size() - 1];
    const std::size_t add = spp - staging.size();
    if (held_ != IqSample{} && borrowed_ + add > max_hold) {
      incoming_.resize(fade);
      for (std::size_t k = 0; k < fade; ++k) incoming_[k] = held_ * falling_gain(k, fade);
      staging.append(incoming_);
      held_ = {};
      borrowed_ = 0;
      lost_ = true;
      return;
    }
    if (borrowed_ == 0) owed_ = held_;
    borrowed_ += add;
    if (held_ == IqSample{}) return;
    incoming_.assign(add, held_);
    staging.append(incoming_);
  }

 private:
  // Packed to the same 16-bit values.
  static bool same_on_the_wire(IqSample a, IqSample b) noexcept {
    constexpr double lsb = 1.0 / 32767.0;
    return std::abs(a.real() - b.real()) < lsb / 2 && std::abs(a.imag() - b.imag()) < lsb / 2;
  }

  // Moves the waiting samples to the front once they are at most half of what is stored, so a
  // backlog is not moved for every packet.
  void compact() {
    if (head_ == waiting_.size()) {
      waiting_.clear();
      head_ = 0;
      return;
    }
    if (head_ < waiting_.size() / 2) return;
    waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }

  std::vector<IqSample> waiting_;
  std::size_t head_ = 0;
  std::vector<IqSample> incoming_;
  IqSample held_{};
  // The level the pads carried on, and how many samples of it they stood in for.
  IqSample owed_{};
  std::size_t borrowed_ = 0;
  // Zeros in a row so far: the space being passed.
  std::size_t zero_run_ = 0;
  // An element has been sent: the zeros since are spaces, not the lead.
  bool marked_ = false;
  // The hold gave up on the element the producer was in: what is left of it is not sent.
  bool lost_ = false;
};

}  // namespace corvat::protocol::protocol1
