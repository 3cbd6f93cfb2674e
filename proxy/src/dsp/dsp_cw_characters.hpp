// A client's straight keying held one character at a time, so that what goes on the air is each
// character as the operator keyed it, or nothing of it.
//
//   CwCharacters chars;
//   chars.key(down, stamp_ms, target, now);         // each key change and its target instant
//   chars.end(now);                                  // a PTT change: the character under way is over
//   if (auto at = chars.deadline()) …                // look again then: chars.due(now)
//   for (const auto& change : chars.take_ready()) …  // each change and the instant it goes on the air
//   const auto lost = chars.take_left_out();         // characters the operator must be told of
//
// A reader copies Morse by the length of each mark and space against the sender's unit: a mark
// stretched by a key-up that came late is a dah or no element at all, and a space inside a
// character that grows past an element space splits it into two. A key change that arrives after
// its place has gone by can change neither without changing the character, so nothing of a
// character is sent before all of it is here. A character ends at a key-up followed by a space of
// two units or more (an element space is one unit, a character space three); the unit is the
// shortest mark keyed in this over (the operator's own dit, or a dah's length, which only makes
// the wait longer), never below 20 ms. A character is complete once the next key-down shows that
// space, or once the replayed timeline has passed its last key-up by that space and the allowance
// a late line gets.
//
// Every character of an over goes on the air one delay (`lead`) after its target, so that every
// mark and every space keeps its keyed length, the first character's included. The delay is what
// the longest characters need to be complete before their place (19 units: the figure 0 and the
// longest signs, the end of a character and the late line's allowance), judged when the over's
// first character is complete from the unit keyed so far, at most `max_lead`. An over ends at the
// client's PTT change or at a pause longer than the delay (everything keyed before it is on the
// air by then); the next one judges its unit and its delay afresh. A character complete more than
// `max_behind` after its place is left out whole and counted; one up to that late moves the rest of
// the over that much later. A key held down longer than a Morse mark (`held_after`) is no element
// whose length is read: it goes on at once, its key-up one delay after its target, so the carrier
// lasts as long as the key was held and what is keyed after it keeps its spacing. An element whose
// character has already gone out (its line came later than the allowance) is left out with the
// rest of that character, and counted too.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvat/base/clock.hpp"

namespace corvat::proxy::dsp {

class CwCharacters {
 public:
  using time_point = base::Clock::time_point;
  using duration = base::Clock::duration;

  // How long after a character's last key-up is due on the timeline a key-down of the same
  // character may still come (a line that late does, on a busy host).
  static constexpr std::chrono::milliseconds late_allowance{150};
  // The most a character may come after its place on the air and still go: past it the character
  // is left out whole rather than the over fall further behind the operator.
  static constexpr std::chrono::milliseconds max_behind{150};
  // A key down this long, and five units, is held (tuning), not a Morse mark: a key-up that comes
  // this late (a stall of over a second) cannot be told from one.
  static constexpr std::chrono::milliseconds held_after{2000};
  // The shortest unit a character's end is judged by: a dit at 60 wpm.
  static constexpr std::int64_t min_unit_ms = 20;
  // The longest characters a reader copies (the figure 0, the comma, the apostrophe) are 19 units
  // from their first key-down to their last key-up: the over's delay is judged for them, so that
  // none comes too late for its place.
  static constexpr std::int64_t long_character_units = 19;
  // On top of what a character needs: its way to the radio's task and that task's next block.
  static constexpr std::chrono::milliseconds delivery_margin{50};
  // The longest delay an over is given (a slow fist, or an over whose first character held only
  // dahs, its unit judged three times too long).
  static constexpr std::chrono::milliseconds max_lead{2500};
  // The most key changes one character holds: the longest signs have a dozen; a client that
  // keys on without ever leaving a character's space has its "character" left out, never held
  // without bound.
  static constexpr std::size_t max_changes = 64;

  struct Change {
    bool down = false;
    time_point at{};         // where it goes on the air
    std::int64_t stamp = 0;  // the client's stamp, for the log
    friend bool operator==(const Change&, const Change&) = default;
  };

  // A key change stamped `stamp` ms on the client's clock, whose place on the replayed timeline is
  // `target`, arriving at `now`.
  void key(bool down, std::int64_t stamp, time_point target, time_point now);
  // The over ends now (the client's PTT changed): the character under way ends, and the next over
  // judges its unit and its delay afresh.
  void end(time_point now);
  // The timeline starts afresh: the over ends, and the next key change belongs to another.
  void new_burst(time_point now);
  // Forgets everything not yet given out (a reset): nothing of it goes on the air.
  void forget();
  // When the character under way is complete (or its key held) unless a change comes first.
  std::optional<time_point> deadline() const;
  // Completes what is due at `now`.
  void due(time_point now);

  // The changes to key, in order, each with its instant on the air; taken once.
  std::vector<Change> take_ready() { return std::exchange(ready_, {}); }
  // Characters left out since the last call.
  std::size_t take_left_out() { return std::exchange(left_out_, 0); }
  // The over's delay, once its first character is out.
  std::optional<duration> lead() const noexcept { return lead_; }

 private:
  struct Pending {
    bool down = false;
    std::int64_t stamp = 0;
    time_point target{};
  };
  // What became of the last character complete: its last key-up's stamp and whether it went out.
  struct LastCharacter {
    std::int64_t up_stamp = 0;
    bool sent = false;
  };

  std::int64_t unit_ms() const noexcept { return unit_ms_ > min_unit_ms ? unit_ms_ : min_unit_ms; }
  std::int64_t end_gap_ms() const noexcept { return 2 * unit_ms(); }
  duration held_for() const noexcept;
  // The least lead: what a character of the longest letters' length needs.
  duration least_lead() const noexcept;
  void release(time_point now);
  void release_held(time_point now);
  void leave_out();
  // What is judged for each over is forgotten: the next key change starts one.
  void end_over();
  // A key-down at `target` after everything keyed before it is on the air starts a new over.
  bool after_a_pause(time_point target) const noexcept;
  // A key-down that belongs to the character complete before it (its space is too short).
  bool continues_last(std::int64_t stamp) const noexcept;

  std::vector<Pending> pending_;
  std::vector<Change> ready_;
  // The over's: its delay, its unit, and the target of its last key-up given out or left out.
  std::optional<duration> lead_;
  std::int64_t unit_ms_ = 0;
  std::optional<time_point> last_up_;
  std::optional<LastCharacter> last_;
  // The rest of a character left out: its key changes are dropped until its space comes.
  bool skipping_ = false;
  // A held key is down on the air: its key-up goes as it comes.
  bool held_ = false;
  std::size_t left_out_ = 0;
};

}  // namespace corvat::proxy::dsp
