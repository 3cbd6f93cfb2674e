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
// Catching up must never change the message: a reader copies Morse by the length of each mark
// and space against the sender's unit, so a dah shortened is a dit, a character space taken out
// merges two letters, and a mark cut by a hole is two elements. Here every mark keeps its length.
// What the stream may lose is space, and whole characters:
//
// - While the radio's FIFO and what waits here hold more than `ceiling`, a space is shortened to
//   three of the over's shortest mark, no shorter: a character space (three units) is never
//   touched, a word space or a pause becomes a character space a little long. The shortest mark
//   is the sender's dit and its ramps (the keyer's or the operator's own on a straight key), so
//   an over whose first mark was a dah only shortens less.
// - Behind the key by more than `max_behind`, the next character goes out not at all, whole, once
//   all of it is here (from its first mark to the character space after its last): the stream
//   picks up at the space after it. `dropped` counts them for the operator's log.
//
// A producer that stalls inside a mark would leave the radio a hole in it (two elements for one).
// A CW carrier is a steady level between its ramps, so the packet the radio needs while the
// producer is away carries on at the level last sent, and the samples it stood in for are skipped
// when they come, as long as they are that level. A producer gone for longer than the hold has
// lost the element it was in: the carrier fades out over `fade`, and the late rest of that
// element is dropped when it comes, or sent as silence where the stream is not behind (a rise
// inside it would make it two). A key held down
// (tuning, no Morse element) comes back on a rising edge of `fade` once it has been down for
// `held_key`: the radio must not stay keyed and silent while the operator holds the key.
//
// A host that stopped this task itself left the radio's FIFO empty: the radio's own hole in the
// element under way. The element's rest follows at its level, so what the radio is sent keeps
// every mark whole, and the stopped time is worked off as above. A key held down is the
// exception: its carrier comes back on a rising edge, and its steady samples above the ceiling
// are dropped (no element whose length is heard), so a long key-down that stalled again and
// again still ends on the air within the ceiling of its key-up.
//
// Neither the lead before the first element nor the trail after the last one, played out by the
// key-up, is ever shortened.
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
  // The longest a pad carries a level on, 200 ms: a producer gone for longer is not coming back
  // inside this element, and the carrier fades out instead of standing there.
  static constexpr std::size_t max_hold = 9'600;
  // The fade at the end of a hold, and the rise of a key still down after it, 5 ms: no step on
  // the air larger than a keying ramp's.
  static constexpr std::size_t fade = 240;
  // A carrier steady for longer than this, 1 s, is a key held down (tuning), no Morse element
  // whose length is heard: above the ceiling its steady samples are dropped.
  static constexpr std::size_t held_key = 48'000;
  // The most the keyed stream is behind the key, the radio's FIFO included, before whole
  // characters are left out: 150 ms.
  static constexpr double max_behind = 7'200.0;
  // A radio's FIFO empty for up to this long, 20 ms (what the producer keeps in hand), is a late
  // wake-up; longer, the host stopped this task.
  static constexpr double dry_allowance = 960.0;

  // A transmission starts or ends: nothing is held, owed or waiting.
  void reset() noexcept {
    held_ = {};
    last_ = {};
    borrowed_ = 0;
    lost_ = false;
    lost_run_ = 0;
    rise_at_ = fade;
    zero_run_ = 0;
    mark_run_ = 0;
    steady_run_ = 0;
    shortest_mark_ = 0;
    marked_ = false;
    dropped_ = 0;
    waiting_.clear();
    head_ = 0;
  }

  // Samples waiting here for a packet.
  std::size_t queued() const noexcept { return waiting_.size() - head_; }
  // Characters left out since the transmission started.
  std::size_t dropped() const noexcept { return dropped_; }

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

  // The radio's FIFO ran dry `samples` ago (the host stopped this task). A key held down comes
  // back on a rising edge once the stream has caught up; a Morse element goes on whole.
  void ran_dry(TxStaging& staging, double samples) {
    if (samples <= dry_allowance || mark_run_ < held_key) return;
    lose();
    while (!staging.empty() && !same_on_the_wire(staging[0], IqSample{})) staging.consume(1);
  }

  // Moves samples to `staging` until it holds a packet's `spp`: a space shortened while the
  // backlog (`fifo_level`, what the radio still holds, and all that waits to be sent) is above
  // `ceiling`, a held key's steady samples too, and whole characters left out while it is more
  // than `max_behind`. A lost element's late rest is dropped.
  void feed(TxStaging& staging, std::size_t spp, double fifo_level, double ceiling) {
    move(staging, spp, fifo_level, ceiling, waiting_.size(), false);
  }

  // Everything waiting goes to `staging` (a key-up plays the over out), all of it but what puts
  // it more than `max_behind` behind the key: spaces shortened, then whole characters left out.
  // The trail after the last element is sent whole.
  void flush(TxStaging& staging, double fifo_level) {
    std::size_t trail = waiting_.size();
    while (trail > head_ && waiting_[trail - 1] == IqSample{}) --trail;
    move(staging, std::numeric_limits<std::size_t>::max(), fifo_level, max_behind, trail, true);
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
  // the element is lost: true then, the producer has been away for longer than the hold. While
  // it is lost, the pads are silence.
  bool pad(TxStaging& staging, std::size_t spp) {
    if (staging.size() >= spp) return false;
    if (!staging.empty()) held_ = staging[staging.size() - 1];
    const std::size_t add = spp - staging.size();
    if (lost_) return false;
    if (held_ != IqSample{} && borrowed_ + add > max_hold) {
      incoming_.resize(fade);
      for (std::size_t k = 0; k < fade; ++k) incoming_[k] = held_ * falling_gain(k, fade);
      staging.append(incoming_);
      lose();
      return true;
    }
    if (borrowed_ == 0) owed_ = held_;
    borrowed_ += add;
    if (held_ == IqSample{}) return false;
    mark_run_ += add;
    last_ = held_;
    incoming_.assign(add, held_);
    staging.append(incoming_);
    return false;
  }

 private:
  // `feed` and `flush`: nothing from `keep_from` on is dropped; `over_ended` at a key-up, when
  // all of the over is here.
  void move(TxStaging& staging, std::size_t spp, double fifo_level, double ceiling, std::size_t keep_from,
            bool over_ended) {
    const double backlog = std::max(0.0, fifo_level) + static_cast<double>(staging.size() + queued());
    double excess = backlog - ceiling;
    double behind = backlog - max_behind;
    incoming_.clear();
    const auto drop = [&](std::size_t n) {
      head_ += n;
      excess -= static_cast<double>(n);
      behind -= static_cast<double>(n);
    };
    while (head_ < waiting_.size() && staging.size() + incoming_.size() < spp) {
      const bool kept = head_ >= keep_from;
      IqSample x = waiting_[head_];
      bool zero = same_on_the_wire(x, IqSample{});
      if (lost_ && !zero) {
        // The late rest of the element that went off the air: dropped down to the ceiling, and
        // silence in its place below it (keyed again it would be a second element). A key held
        // down comes back once it has been down for `held_key`.
        const bool held = ++lost_run_ >= held_key;
        if (excess > 0.0 && !kept) {
          drop(1);
          continue;
        }
        if (held) {
          lost_ = false;
          rise_at_ = 0;
          mark_run_ = steady_run_ = lost_run_;
          last_ = x;
        } else {
          x = IqSample{};
          zero = true;
        }
      } else if (lost_) {
        lost_ = false;
      }
      if (zero) {
        if (mark_run_ > 0) end_mark();
        // A space down to three dits, the lead and the trail whole.
        if (marked_ && !kept && excess > 0.0 && shortest_mark_ > 0 && zero_run_ >= 3 * shortest_mark_) {
          drop(1);
          continue;
        }
        ++zero_run_;
        steady_run_ = 0;
      } else {
        if (mark_run_ == 0 && behind > 0.0 && !kept) {
          // A character's first mark, far behind the key: the character is left out, whole.
          if (const std::size_t n = character_at_head(keep_from, over_ended); n > 0) {
            drop(n);
            ++dropped_;
            continue;
          }
        }
        const bool steady = same_on_the_wire(x, last_);
        steady_run_ = steady ? steady_run_ + 1 : 0;
        if (steady && !kept && excess > 0.0 && steady_run_ > held_key) {
          drop(1);
          continue;
        }
        zero_run_ = 0;
        ++mark_run_;
        marked_ = true;
      }
      ++head_;
      incoming_.push_back(rise(x));
      last_ = x;
    }
    staging.append(incoming_);
  }

  // A mark has ended: a Morse element's length is the over's unit when it is the shortest.
  void end_mark() noexcept {
    if (mark_run_ < held_key && (shortest_mark_ == 0 || mark_run_ < shortest_mark_)) shortest_mark_ = mark_run_;
    mark_run_ = 0;
  }

  // The over's unit: its shortest mark so far, or before one has ended, the shortest whole mark
  // waiting here (a key-up that comes before the first element went out); 0 for none.
  std::size_t unit() const noexcept {
    if (shortest_mark_ > 0) return shortest_mark_;
    std::size_t shortest = 0, mark = 0;
    for (std::size_t k = head_; k < waiting_.size(); ++k) {
      if (!same_on_the_wire(waiting_[k], IqSample{})) {
        ++mark;
        continue;
      }
      if (mark > 0 && mark < held_key && (shortest == 0 || mark < shortest)) shortest = mark;
      mark = 0;
    }
    return shortest;
  }

  // How many samples the character starting at the head takes, up to the character space after
  // it (or, at a key-up, up to `keep_from`, where the over's trail begins); 0 when it is not all
  // here yet, when no character space came before it, or when it holds a key held down.
  std::size_t character_at_head(std::size_t keep_from, bool over_ended) const noexcept {
    const std::size_t dit = unit();
    if (dit == 0 || (marked_ && zero_run_ < 2 * dit)) return 0;
    const std::size_t end = std::min(keep_from, waiting_.size());
    std::size_t zeros = 0, mark = 0;
    for (std::size_t k = head_; k < end; ++k) {
      if (!same_on_the_wire(waiting_[k], IqSample{})) {
        zeros = 0;
        if (++mark >= held_key) return 0;
        continue;
      }
      mark = 0;
      if (++zeros >= 2 * dit) return k + 1 - zeros - head_;
    }
    return over_ended ? end - zeros - head_ : 0;
  }

  // Packed to the same 16-bit values.
  static bool same_on_the_wire(IqSample a, IqSample b) noexcept {
    constexpr double lsb = 1.0 / 32767.0;
    return std::abs(a.real() - b.real()) < lsb / 2 && std::abs(a.imag() - b.imag()) < lsb / 2;
  }

  // The element under way is gone from the air (faded out, or the radio ran dry under a key
  // held down): the radio is silent until its late rest has passed.
  void lose() noexcept {
    lost_ = true;
    lost_run_ = mark_run_;
    mark_run_ = 0;
    borrowed_ = 0;
    held_ = {};
    last_ = {};
    rise_at_ = fade;
  }

  // A rising edge under way shapes the samples it covers.
  IqSample rise(IqSample x) noexcept { return rise_at_ < fade ? x * rising_gain(rise_at_++, fade) : x; }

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
  // The last sample sent as the producer made it (a rising edge's unshaped).
  IqSample last_{};
  // The level the pads carried on, and how many samples of it they stood in for.
  IqSample owed_{};
  std::size_t borrowed_ = 0;
  // The element under way went off the air: its late samples are dropped or silenced, and the
  // carrier rises again once the key has been down for `held_key`.
  bool lost_ = false;
  // How long the lost element's key has been down, its dropped samples included.
  std::size_t lost_run_ = 0;
  // Where the rising edge stands (`fade` when none is under way).
  std::size_t rise_at_ = fade;
  // Zeros in a row sent so far: the space being passed.
  std::size_t zero_run_ = 0;
  // Samples of the mark being passed sent so far, the pads' included.
  std::size_t mark_run_ = 0;
  // Samples in a row the same as the one before: a held level.
  std::size_t steady_run_ = 0;
  // The shortest mark sent in this transmission: the sender's dit with its ramps.
  std::size_t shortest_mark_ = 0;
  // An element has been sent: the zeros since are spaces, not the lead.
  bool marked_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace corvat::protocol::protocol1
