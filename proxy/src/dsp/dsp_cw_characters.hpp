// A client's straight keying on its way to the air: each key change at its place a delay behind
// the key, the delay as short as the lines' lateness allows, and characters held whole once
// lateness needs more than that.
//
//   CwCharacters chars;
//   chars.key(down, stamp_ms, target, now);         // each key change and its target instant
//   chars.end(now);                                  // a PTT change: the over is over
//   if (auto at = chars.deadline()) …                // look again then: chars.due(now)
//   for (const auto& change : chars.take_ready()) …  // each change and the instant it goes on the air
//   const auto lost = chars.take_left_out();         // characters the operator must be told of
//   const auto hit = chars.take_changed();
//
// A key change's target is its place on the client's timeline, the jitter allowance after the
// arrival of the first change of its burst. On a healthy path every line is here before its target,
// and each change goes on the air at its target: the whole over the allowance behind the key, every
// mark and space as keyed, a held key for as long as it was held, a break-in operator hearing the
// band between his characters.
//
// A line that comes after its place (its lateness: how long after its target it arrived) is handled
// where it happens. Its character is on the air already: the change goes at once, the rest of the
// character keeps its keyed spacing from it (the over slides that much later), and a character one
// of whose elements that stretched by more than a quarter of a unit is changed on the air, and
// counted as such. A key-down that begins a character is never late: at each space between
// characters (two units or more after a key-up, the unit being the shortest mark or element space
// of the over) the delay grows to what the lateness seen needs (a quarter more, and 50 ms), never
// inside a character. A line stamped no later than the one before carries no moment of its own, and
// is never late.
//
// When the lateness needs as long a delay as keeping whole characters does (19 units, the figure 0
// and the longest signs, two more to hear a character end, 150 ms for a late line and 50 ms to reach
// the radio), the over holds its characters instead, from a space between characters on: a
// character goes to the radio once all of it is here, one delay (`lead`) after its target, the delay
// sized for the longest characters under the lateness seen, at most `max_lead`. A character is
// complete only once a line shows its end: the next key-down two units or more after its last key-up,
// the client's PTT change or a new burst (five seconds without a key change end one); never because
// some of its lines are missing. One complete more than `max_behind` after its place is left out
// whole and counted, unless the pause keyed after it is long enough to take it in (it then goes late,
// the pause shorter, never under a word space), or it ends the over no more than `max_lead` late.
// Once the longer delay is in force no letter is changed.
//
// The lateness seen is kept from over to over, and halves over each over that brings none: the delay
// comes back down over quiet overs, to the allowance alone.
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

  // While characters are held whole: the least lateness of a line their delay is sized for, and the
  // most a character may come after its place on the air and still go (past it the character is
  // left out whole rather than the over fall further behind the operator).
  static constexpr std::chrono::milliseconds late_allowance{150};
  static constexpr std::chrono::milliseconds max_behind{150};
  // A key down this long, and five units, is held (tuning), not a Morse mark, while characters are
  // held whole: it goes on then. A key-up that comes this late (a stall of over a second) cannot be
  // told from one.
  static constexpr std::chrono::milliseconds held_after{2000};
  // The shortest unit a character's end is judged by: a dit at 60 wpm.
  static constexpr std::int64_t min_unit_ms = 20;
  // The longest characters a reader copies (the figure 0, the comma, the apostrophe) are 19 units
  // from their first key-down to their last key-up: held whole, they are what the delay is judged for.
  static constexpr std::int64_t long_character_units = 19;
  // On top of what a held character needs: its way to the radio's task and that task's next block.
  static constexpr std::chrono::milliseconds delivery_margin{50};
  // The longest delay an over is given.
  static constexpr std::chrono::milliseconds max_lead{2500};
  // The most key changes one held character holds: the longest signs have a dozen; a client that
  // keys on without ever leaving a character's space has its "character" left out, never held
  // without bound.
  static constexpr std::size_t max_changes = 64;
  // The delay a lateness needs: the lateness, a quarter more, and this (the next late line may be a
  // little later still).
  static constexpr std::chrono::milliseconds lateness_margin{50};
  // Lateness halved below this over a quiet over is gone.
  static constexpr std::chrono::milliseconds lateness_floor{10};
  // The unit judged for an over before any of its marks has ended, when no over before it had one:
  // a dit at 20 wpm.
  static constexpr std::int64_t default_unit_ms = 60;
  // No key change for longer than this ends a burst: a held character whose end no line has shown
  // goes (or is left out) then.
  static constexpr std::chrono::seconds burst_idle{5};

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
  // Forgets everything not yet given out (a reset): nothing of it goes on the air. The lateness seen
  // is kept.
  void forget();
  // When a held key-down is known to be a held key unless its key-up comes first, or a held
  // character's burst is over unless a line comes first.
  std::optional<time_point> deadline() const;
  // Carries out what is due at `now`.
  void due(time_point now);

  // The changes to key, in order, each with its instant on the air; taken once.
  std::vector<Change> take_ready() { return std::exchange(ready_, {}); }
  // Characters left out, and characters changed on the air, since the last call.
  std::size_t take_left_out() { return std::exchange(left_out_, 0); }
  std::size_t take_changed() { return std::exchange(changed_, 0); }
  // How far behind its target each change goes on the air now.
  duration delay() const noexcept { return whole_ ? lead_.value_or(extra_) : extra_; }
  // Whether the over holds its characters whole.
  bool whole() const noexcept { return whole_; }

 private:
  struct Pending {
    bool down = false;
    std::int64_t stamp = 0;
    time_point target{};
  };
  // What became of the last held character complete: its last key-up's stamp and whether it went out.
  struct LastCharacter {
    std::int64_t up_stamp = 0;
    bool sent = false;
  };

  std::int64_t unit_ms() const noexcept;
  std::int64_t end_gap_ms() const noexcept { return 2 * unit_ms(); }
  // The delay the lateness seen (this over's and the overs' before) needs.
  duration needed() const noexcept;
  // The delay that keeps characters whole under the lateness seen.
  duration whole_lead() const noexcept;
  // The delay that keeps characters whole under no more than the allowance: a delay as long as
  // this is what the over holds characters whole for.
  duration least_whole_lead() const noexcept;
  void note_lateness(duration late) noexcept;
  void note_mark(bool down, std::int64_t stamp) noexcept;

  // Each change at its place; `starts` a character.
  void key_at_place(bool down, std::int64_t stamp, time_point target, time_point now, bool starts);
  void give(bool down, time_point at, std::int64_t stamp);
  // The character under way is changed on the air (counted once).
  void count_changed() noexcept;
  // Characters held whole.
  void key_whole(bool down, std::int64_t stamp, time_point target, time_point now);
  // The held character is complete at `now`; `space_after` is the keyed space after it, in ms, when
  // the next key-down showed its end (none: nothing of this over follows it).
  void release(time_point now, std::optional<std::int64_t> space_after);
  void release_held(time_point now);
  void leave_out();
  // What is judged for each over is forgotten: the next key change starts one. With `over_ends`
  // (not a pause within it), the over's lateness joins what the next ones are judged by, and the
  // next one may place its changes again.
  void end_over(bool over_ends);
  // A key-down at `target` after everything keyed before it is on the air starts a new over.
  bool after_a_pause(time_point target) const noexcept;
  // A key-down that belongs to the held character complete before it (its space is too short).
  bool continues_last(std::int64_t stamp) const noexcept;
  // Where an over's first change may go at the earliest: a word space after the last change the
  // overs before it gave out (none: anywhere, or the over has given out a change already).
  std::optional<time_point> after_last_given() const noexcept;

  std::vector<Pending> pending_;
  std::vector<Change> ready_;
  // The lateness of lines (after their targets) that the delay is sized for: the overs' before, and
  // this over's.
  duration late_{};
  duration over_late_{};
  // The over's: its unit (the last over's before a mark ends), its delay beyond the target, whether
  // it holds characters whole and their delay, and the target of the last key-up given out or left
  // out (as late as it went).
  std::int64_t unit_ms_ = 0;
  std::int64_t last_unit_ms_ = 0;
  duration extra_{};
  bool whole_ = false;
  std::optional<duration> lead_;
  std::optional<time_point> last_up_;
  // The instant of the last change given out (an over's first change never goes before it), and
  // whether this over gave one out.
  std::optional<time_point> last_given_;
  bool given_in_over_ = false;
  // When the last key change came, and its stamp.
  time_point last_arrival_{};
  std::optional<std::int64_t> last_stamp_;
  // The client's key as its lines last said, and the stamps of its last edges.
  bool down_ = false;
  bool first_of_over_ = true;
  std::int64_t down_stamp_ = 0;
  std::int64_t up_stamp_ = 0;
  // The key as given to the radio (down: an element on the air); the character under way was
  // counted as changed already.
  bool on_air_ = false;
  bool character_changed_ = false;
  std::optional<LastCharacter> last_;
  // The rest of a character left out: its key changes are dropped until its space comes.
  bool skipping_ = false;
  // A held key is down on the air: its key-up goes as it comes.
  bool held_ = false;
  // The over ended while the key was down on the air: it ends behind the key-up.
  bool ending_ = false;
  std::size_t left_out_ = 0;
  std::size_t changed_ = 0;
};

}  // namespace corvat::proxy::dsp
