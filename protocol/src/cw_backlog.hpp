// The keyed CW stream between the transmit ring and the packets, on a host that runs the radio
// task late now and then.
//
//   CwBacklog cw;
//   cw.refill(ring);                                   // what the producer brought
//   cw.ran_dry(staging, -fifo_level);                  // the host stopped this task
//   cw.feed(staging, spp, fifo_level, ceiling);        // the next packet's samples
//   if (starved_and_the_radio_ran_dry) cw.pad(staging, spp);
//   cw.note_sent(staging, spp);                        // the packet about to be built
//   cw.flush(staging, fifo_level);                     // a key-up plays the rest out
//
// A producer that stalls inside a mark would leave the radio a hole in it (silence, then the
// carrier again: two elements for one). A CW carrier is a steady level between its ramps, so the
// packet the radio needs while the producer is away carries on at the level last sent, and the
// samples it stood in for are skipped when they come, as long as they are that level: the mark
// keeps its length. What the producer then brings in a burst is a backlog that would delay every
// later edge by the stall for the rest of the over. It shrinks in the spaces only, as they reach
// the packets: while the radio's FIFO and what waits here hold more than `ceiling`, one zero in
// four of a space is dropped. A space so keeps at least three quarters of its length (a
// character space stays longer than two dits, a word space longer than five), and no Morse
// element is touched; neither the lead before the first element nor the trail after the last one, played
// out by the key-up, is ever shortened.
//
// A producer gone for longer than the hold has lost the element it was in: the carrier fades
// out over `fade`. When the producer comes back, the late rest of that element and the space
// after it are dropped down to the ceiling (never the next element), and a key still down comes
// back on a rising edge of `fade`: the radio must not stay keyed and silent while the operator
// holds the key. A host that stopped this task itself left the radio's FIFO empty: the carrier
// is gone from the air as well, and comes back the same way, the stopped time lost on the air
// rather than played late.
//
// However the host stalled, the stream never gets further behind the key than `max_behind`: past
// it, a sample the same as the one before it (a held mark's level, a space's zero) is dropped, and
// a key held steady for over a second (no Morse element) sheds its steady samples down to the
// ceiling, so a long key-down that stalled again and again still ends on the air within that of
// its key-up. Ramps are never touched, so no edge is steeper than a keyed one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>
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
  // The fade at the end of a hold, and the rise of a key still down after it, 5 ms: no step on
  // the air larger than a keying ramp's.
  static constexpr std::size_t fade = 240;
  // A carrier steady for longer than this, 1 s, is a key held down (tuning), no Morse element
  // whose length is heard: above the ceiling its steady samples are dropped.
  static constexpr std::size_t held_key = 48'000;
  // The most the keyed stream is behind the key, the radio's FIFO included: 150 ms. A stall the
  // spaces work off (a pad's late samples, a burst of a few dozen ms) stays below it; a key-up
  // ends on the air within it and its ramp.
  static constexpr double max_behind = 7'200.0;
  // A radio's FIFO empty for up to this long, 20 ms (what the producer keeps in hand), is a late
  // wake-up, and the element carries on; longer, the host stopped this task, and the carrier the
  // radio was playing is gone.
  static constexpr double dry_allowance = 960.0;

  // A transmission starts or ends: nothing is held, owed or waiting.
  void reset() noexcept {
    held_ = {};
    borrowed_ = 0;
    lost_ = false;
    lost_gap_ = false;
    rise_at_ = fade;
    zero_run_ = 0;
    steady_run_ = 0;
    marked_ = false;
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

  // The radio's FIFO ran dry `samples` ago (the host stopped this task): the carrier it was
  // playing is gone, and comes back on a rising edge once the producer has caught up; what
  // waits here of the element under way is late already.
  void ran_dry(TxStaging& staging, double samples) {
    if (samples <= dry_allowance || !marked_) return;
    lose();
    while (!staging.empty() && lost_sample(same_on_the_wire(staging[0], IqSample{}))) staging.consume(1);
    while (head_ < waiting_.size() && lost_sample(same_on_the_wire(waiting_[head_], IqSample{}))) ++head_;
  }

  // Moves samples to `staging` until it holds a packet's `spp`, dropping one zero in four of a
  // space while the backlog (`fifo_level`, what the radio still holds, and all that waits to be
  // sent) is above `ceiling`, a held key's steady samples too, and every sample the same as the
  // one before it while the backlog is above `max_behind`. After a lost element, its late
  // samples and the space after it are dropped down to `ceiling`, and a key still down comes
  // back on a rising edge.
  void feed(TxStaging& staging, std::size_t spp, double fifo_level, double ceiling) {
    move(staging, spp, fifo_level, ceiling, waiting_.size());
  }

  // Everything waiting goes to `staging` (a key-up plays the over out), all of it but what puts
  // it more than `max_behind` behind the key: the ramps and elements are sent, the held levels
  // and spaces between them shortened. The trail after the last element is sent whole.
  void flush(TxStaging& staging, double fifo_level) {
    std::size_t trail = waiting_.size();
    while (trail > head_ && waiting_[trail - 1] == IqSample{}) --trail;
    move(staging, std::numeric_limits<std::size_t>::max(), fifo_level, std::numeric_limits<double>::infinity(), trail);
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
  // the element is lost. While it is lost, the pads are silence.
  void pad(TxStaging& staging, std::size_t spp) {
    if (staging.size() >= spp) return;
    if (!staging.empty()) held_ = staging[staging.size() - 1];
    const std::size_t add = spp - staging.size();
    if (lost_) return;
    if (held_ != IqSample{} && borrowed_ + add > max_hold) {
      incoming_.resize(fade);
      for (std::size_t k = 0; k < fade; ++k) incoming_[k] = held_ * falling_gain(k, fade);
      staging.append(incoming_);
      lose();
      return;
    }
    if (borrowed_ == 0) owed_ = held_;
    borrowed_ += add;
    if (held_ == IqSample{}) return;
    incoming_.assign(add, held_);
    staging.append(incoming_);
  }

 private:
  // `feed` and `flush`: nothing from `keep_from` on is dropped.
  void move(TxStaging& staging, std::size_t spp, double fifo_level, double ceiling, std::size_t keep_from) {
    const double backlog = std::max(0.0, fifo_level) + static_cast<double>(staging.size() + queued());
    double excess = backlog - ceiling;
    double behind = backlog - max_behind;
    IqSample last = staging.empty() ? held_ : staging[staging.size() - 1];
    incoming_.clear();
    while (head_ < waiting_.size() && staging.size() + incoming_.size() < spp) {
      const bool kept = head_ >= keep_from;
      const IqSample x = waiting_[head_++];
      const bool zero = same_on_the_wire(x, IqSample{});
      const bool steady = same_on_the_wire(x, last);
      steady_run_ = steady ? steady_run_ + 1 : 0;
      // The lead's silence before the first element is the relays' settling time: kept whole.
      const bool droppable = !kept && (marked_ || !zero);
      if (droppable && (lost_ ? lost_sample(zero) && excess > 0.0
                              : steady && (behind > 0.0 || (excess > 0.0 && steady_run_ > held_key)))) {
        --behind;
        --excess;
        continue;
      }
      if (zero) {
        if (++zero_run_ % space_share == 0 && excess > 0.0 && marked_ && !kept) {
          --excess;
          --behind;
          continue;
        }
      } else {
        zero_run_ = 0;
        marked_ = true;
      }
      incoming_.push_back(rise(x));
      last = x;
    }
    staging.append(incoming_);
  }

  // Packed to the same 16-bit values.
  static bool same_on_the_wire(IqSample a, IqSample b) noexcept {
    constexpr double lsb = 1.0 / 32767.0;
    return std::abs(a.real() - b.real()) < lsb / 2 && std::abs(a.imag() - b.imag()) < lsb / 2;
  }

  // The element under way is gone from the air (faded out, or the radio ran dry): the radio is
  // silent until the stream has caught up.
  void lose() noexcept {
    lost_ = true;
    lost_gap_ = false;
    borrowed_ = 0;
    held_ = {};
    rise_at_ = fade;
  }

  // Whether the next sample of a lost element's stream is late: the rest of the element and the
  // space after it are, not the next element (keyed whole, a little late, rather than cut into).
  bool lost_sample(bool zero) noexcept {
    lost_gap_ = lost_gap_ || zero;
    return zero || !lost_gap_;
  }

  // The first sample kept after a lost element ends the loss; when the key is still down on it
  // it opens a rising edge that shapes the samples after it (the next element rises on its own).
  IqSample rise(IqSample x) noexcept {
    if (std::exchange(lost_, false) && !lost_gap_ && !same_on_the_wire(x, IqSample{})) rise_at_ = 0;
    return rise_at_ < fade ? x * rising_gain(rise_at_++, fade) : x;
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
  // The element under way went off the air: its late samples, and the space after it, are
  // dropped down to the ceiling, and the carrier rises again if the key is still down.
  bool lost_ = false;
  // A silence came since the element was lost: it has ended.
  bool lost_gap_ = false;
  // Where the rising edge stands (`fade` when none is under way).
  std::size_t rise_at_ = fade;
  // Zeros in a row so far: the space being passed.
  std::size_t zero_run_ = 0;
  // Samples in a row the same as the one before: a held level.
  std::size_t steady_run_ = 0;
  // An element has been sent: the zeros since are spaces, not the lead.
  bool marked_ = false;
};

}  // namespace corvat::protocol::protocol1
