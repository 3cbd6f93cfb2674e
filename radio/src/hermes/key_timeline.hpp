// The keyer's events placed on the transmit stream by the time they carry. Private to the radio
// library.
//
//   KeyTimeline keys;
//   keys.place(timed_event);                           // as the keyer's events are read
//   while (auto e = keys.take_due()) apply(*e);        // those the stream has reached
//   const std::size_t part = keys.until_next(n);       // samples to make before the next one
//   keys.advance(part);
//
// The run loop reads the keyer's events when it gets to them: a loop that a busy host held back
// for 80 ms reads a dit's KeyDown and KeyUp together, and applied then they would make no dit at
// all. Each event keeps its distance from the one before it instead, counted in transmit samples
// at 48 kHz: the KeyUp goes 60 ms of samples after its KeyDown, wherever the KeyDown went. An
// event never goes before the stream's head (what is made is made: an edge read too late for its
// place goes where the stream stands, and the ones after it keep their spacing from it), so
// placing adds no delay of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "corvat/keyer/handle.hpp"

namespace corvat::radio::detail {

class KeyTimeline {
 public:
  // Two events keep their spacing only this close together: further apart (a pause between
  // overs), the later one goes where the stream stands, so the radio's and the host's clocks
  // drifting apart never builds up a delay.
  static constexpr std::chrono::seconds span{2};
  // More events than this waiting (a stream that stopped moving) are applied as they come.
  static constexpr std::size_t max_waiting = 256;

  void place(const keyer::TimedKeyerEvent& e);
  // The next event whose place the stream has reached.
  std::optional<keyer::KeyerEvent> take_due();
  // The next event waiting, wherever it is placed (the stream is gone).
  std::optional<keyer::KeyerEvent> take_any();
  // How many of the next `n` samples come before the next event's place.
  std::size_t until_next(std::size_t n) const;
  void advance(std::size_t n) noexcept { head_ += n; }

 private:
  struct Placed {
    keyer::KeyerEvent event;
    std::uint64_t at;  // transmit samples since the loop started
  };
  std::deque<Placed> waiting_;
  std::uint64_t head_ = 0;
  // The last event placed: where and when.
  std::optional<std::pair<std::uint64_t, keyer::Instant>> last_;
};

}  // namespace corvat::radio::detail
