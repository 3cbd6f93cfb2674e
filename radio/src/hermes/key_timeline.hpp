// The key changes placed on the transmit stream by the time they carry: the keyer's events and
// a client's straight key. Private to the radio library.
//
//   KeyTimeline keys;
//   keys.place(timed_event);                           // as the keyer's events are read
//   keys.place(StraightKey{true}, at, now);            // a client's key change (`at` optional)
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
// placing adds no delay of its own. A client's key change comes ahead of its place instead: the
// session's CW scheduler sends each straight-keyed change as it comes, the jitter allowance before
// it is due (or a character held whole, a longer delay before), and the over's first change (or
// one after a pause) goes as far ahead of the stream's head as its instant lies ahead, so that the
// over keeps its delay and every space its length, and a tuning carrier keeps its length up to its
// key-up. A change without a time goes where the
// stream stands, behind those still waiting, so it never overtakes a change sent before it (a
// key-up that would otherwise leave the key down behind it).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>

#include "corvat/keyer/handle.hpp"

namespace corvat::radio::detail {

// A client's straight key going down or up.
struct StraightKey {
  bool down = false;
  friend bool operator==(const StraightKey&, const StraightKey&) = default;
};
// A client's PTT that came behind key changes still waiting for their places: it takes effect
// where the last of them falls, so a `ptt:off` sent right after the last key-up lets that
// element end whole before the release starts.
struct PttBehindKeys {
  bool on = false;
  friend bool operator==(const PttBehindKeys&, const PttBehindKeys&) = default;
};
// What waits for its place: a keyer event, a client's key change or the client's PTT.
using KeyChange = std::variant<keyer::KeyerEvent, StraightKey, PttBehindKeys>;

class KeyTimeline {
 public:
  // Two events keep their spacing only this close together: further apart (a pause between
  // overs), the later one goes where the stream stands, so the radio's and the host's clocks
  // drifting apart never builds up a delay.
  static constexpr std::chrono::seconds span{2};
  // More events than this waiting (a stream that stopped moving) are applied as they come.
  static constexpr std::size_t max_waiting = 256;
  // The furthest ahead of the stream's head a change is placed by its instant: one further ahead
  // (a clock that jumped) waits no longer than this.
  static constexpr std::chrono::seconds max_ahead{5};

  void place(const keyer::TimedKeyerEvent& e) { place(e.event, e.at); }
  // `now`, on the clock of `at`, places a change that has nothing to keep its spacing from as far
  // ahead of the stream as `at` lies ahead of it; without it such a change goes where the stream
  // stands (the keyer's events, whose instants have passed when they are read).
  void place(KeyChange change, std::optional<keyer::Instant> at, std::optional<keyer::Instant> now = std::nullopt);
  // The next change whose place the stream has reached.
  std::optional<KeyChange> take_due();
  // The next change waiting, wherever it is placed (the stream is gone).
  std::optional<KeyChange> take_any();
  // How many of the next `n` samples come before the next event's place.
  std::size_t until_next(std::size_t n) const;
  void advance(std::size_t n) noexcept { head_ += n; }
  // Whether a change waits for a place the stream has not reached.
  bool waiting() const noexcept { return !waiting_.empty(); }
  // Forgets the PTT changes still waiting (an SWR trip has cut the transmitter meanwhile).
  void drop_ptt();
  // Forgets every change still waiting (the session's transmitter is released: nothing placed
  // before the decision may key it again).
  void drop_all() noexcept { waiting_.clear(); }

 private:
  struct Placed {
    KeyChange change;
    std::uint64_t at;  // transmit samples since the loop started
  };
  std::deque<Placed> waiting_;
  std::uint64_t head_ = 0;
  // The last timed change placed: where and when.
  std::optional<std::pair<std::uint64_t, keyer::Instant>> last_;
};

}  // namespace corvat::radio::detail
