// The keyed voice stream between the transmit ring and the packets, on a host that runs the
// radio task late now and then.
//
//   VoiceStream voice;
//   voice.refill(ring);                                // what the producer brought
//   voice.feed(staging, spp, fifo_level, ceiling);     // the next packet's samples
//   if (starved_and_the_radio_ran_dry) voice.pad(staging, spp);
//   voice.note_sent(staging, spp);                     // the packet about to be built
//   voice.flush(staging);                              // a key-up plays the rest out
//
// A producer that stalls past what the radio holds leaves a gap the radio must fill with
// silence. Audio that stops on a sample and starts again on one is a click at each end, so the
// pad mirrors the last few milliseconds sent back on themselves (no step where it joins them)
// and fades them out over `fade`, and the audio that comes after the gap fades in over as long.
//
// What such a producer then brings in a burst (or the microphone audio that queued while a
// busy host held up the key-down) is a backlog that keeps the over late for the rest of it,
// and whose end the key-up's bound on play-out would cut. It shrinks in the quiet parts, as
// they reach the packets: while the radio's FIFO and what waits here hold more than `ceiling`,
// a pause loses what runs past its first `quiet_kept` samples. Speech is never touched, nor
// the lead's silence before the first words (the relays' settling time); what is dropped is
// below `quiet_level` on either side of the join, so no step is heard there.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "corvat/protocol/link_types.hpp"
#include "corvat/protocol/protocol1.hpp"
#include "corvat/protocol/tx_ring.hpp"
#include "fade.hpp"

namespace corvat::protocol::protocol1 {

class VoiceStream {
 public:
  // The fade out of a gap and back in after it, 5 ms.
  static constexpr std::size_t fade = 240;
  // Below this in I and Q (-40 dBFS) a sample is part of a pause.
  static constexpr double quiet_level = 0.01;
  // A pause keeps at least its first 20 ms, so words do not run together while it shrinks.
  static constexpr std::size_t quiet_kept = 960;

  // A transmission starts or ends.
  void reset() noexcept {
    waiting_.clear();
    recent_.fill(IqSample{});
    recent_at_ = 0;
    rising_ = fade;
    faded_ = false;
    quiet_run_ = 0;
    spoken_ = false;
  }

  // Samples waiting here for a packet.
  std::size_t queued() const noexcept { return waiting_.size(); }

  void refill(TxIqConsumer& ring) { waiting_.refill_from(ring); }

  // Moves samples to `staging` until it holds a packet's `spp`, dropping what a pause runs past
  // `quiet_kept` while the backlog (`fifo_level`, what the radio still holds, and all that waits
  // to be sent) is above `ceiling`.
  void feed(TxStaging& staging, std::size_t spp, double fifo_level, double ceiling) {
    double excess = std::max(0.0, fifo_level) + static_cast<double>(staging.size() + queued()) - ceiling;
    incoming_.clear();
    std::size_t taken = 0;
    while (taken < waiting_.size() && staging.size() + incoming_.size() < spp) {
      IqSample x = waiting_[taken++];
      if (quiet(x)) {
        if (++quiet_run_ > quiet_kept && excess > 0.0 && spoken_) {
          --excess;
          continue;
        }
      } else {
        quiet_run_ = 0;
        spoken_ = true;
      }
      // The first samples after a gap.
      if (std::exchange(faded_, false)) rising_ = 0;
      if (rising_ < fade) x *= rise(rising_++);
      incoming_.push_back(x);
    }
    waiting_.consume(taken);
    staging.append(incoming_);
  }

  // Everything waiting goes to `staging` as it is.
  void flush(TxStaging& staging) {
    incoming_.clear();
    for (std::size_t k = 0; k < waiting_.size(); ++k) incoming_.push_back(waiting_[k]);
    waiting_.clear();
    staging.append(incoming_);
  }

  // The packet about to be built: its samples are what a gap's fade starts from.
  void note_sent(const TxStaging& staging, std::size_t spp) noexcept {
    for (std::size_t k = 0; k < std::min(staging.size(), spp); ++k) remember(staging[k]);
  }

  // Tops `staging` up to `spp` samples: the first time since audio was sent, with the fade of
  // what was sent last (the packets after this one carry the rest of it), then with silence.
  void pad(TxStaging& staging, std::size_t spp) {
    if (staging.size() >= spp) return;
    if (!faded_) {
      // The staged samples go out first: the mirror starts from their end. `note_sent` sees
      // them again, so they are forgotten here once the mirror is made.
      const std::size_t at = recent_at_;
      for (std::size_t k = 0; k < staging.size(); ++k) remember(staging[k]);
      const bool audible = std::ranges::any_of(recent_, [](IqSample x) {
        return std::abs(x.real()) >= silent_on_the_wire || std::abs(x.imag()) >= silent_on_the_wire;
      });
      incoming_.resize(fade);
      for (std::size_t k = 0; k < fade; ++k) incoming_[k] = recent_[(recent_at_ + fade - 1 - k) % fade] * rise(fade - 1 - k);
      recent_at_ = at;
      // Silence before the gap needs no fade, nor does what comes after it.
      if (audible) {
        staging.append(incoming_);
        faded_ = true;
      }
    }
    if (staging.size() >= spp) return;
    incoming_.assign(spp - staging.size(), IqSample{});
    staging.append(incoming_);
  }

 private:
  static bool quiet(IqSample x) noexcept { return std::abs(x.real()) < quiet_level && std::abs(x.imag()) < quiet_level; }
  static double rise(std::size_t k) noexcept { return rising_gain(k, fade); }
  void remember(IqSample x) noexcept {
    recent_[recent_at_] = x;
    recent_at_ = (recent_at_ + 1) % fade;
  }

  TxStaging waiting_;
  std::vector<IqSample> incoming_;
  // The last `fade` samples sent, oldest at `recent_at_`.
  std::array<IqSample, fade> recent_{};
  std::size_t recent_at_ = 0;
  // How far the fade-in after a gap has come (`fade`: none under way).
  std::size_t rising_ = fade;
  // A pad faded the audio out: what comes next fades in.
  bool faded_ = false;
  // Quiet samples in a row so far: the pause being passed.
  std::size_t quiet_run_ = 0;
  // Words have been sent: the quiet since is a pause, not the lead.
  bool spoken_ = false;
};

}  // namespace corvat::protocol::protocol1
