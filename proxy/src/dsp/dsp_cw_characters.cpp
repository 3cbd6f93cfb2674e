#include "dsp_cw_characters.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace corvat::proxy::dsp {

using std::chrono::milliseconds;

namespace {
// A mark longer than this is a key held down (tuning), no Morse element: it sets no unit.
constexpr std::int64_t longest_element_ms = 1000;

// `to - from` in ms, held to the range of the type: the stamps are the client's, any values at all.
std::int64_t since(std::int64_t from, std::int64_t to) noexcept {
  std::int64_t d = 0;
  if (!__builtin_sub_overflow(to, from, &d)) return d;
  return to > from ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
}  // namespace

std::int64_t CwCharacters::unit_ms() const noexcept {
  const std::int64_t unit = unit_ms_ > 0 ? unit_ms_ : last_unit_ms_ > 0 ? last_unit_ms_ : default_unit_ms;
  return std::max(unit, min_unit_ms);
}

CwCharacters::duration CwCharacters::needed() const noexcept {
  const duration late = std::max(late_, over_late_);
  if (late <= duration::zero()) return duration::zero();
  return std::min<duration>(late + late / 4 + lateness_margin, max_lead);
}

CwCharacters::duration CwCharacters::least_whole_lead() const noexcept {
  const auto longest = milliseconds((long_character_units + 2) * unit_ms());
  return std::min<duration>(longest + late_allowance + delivery_margin, max_lead);
}

CwCharacters::duration CwCharacters::whole_lead() const noexcept {
  const auto longest = milliseconds((long_character_units + 2) * unit_ms());
  return std::min<duration>(longest + std::max<duration>(needed(), late_allowance) + delivery_margin, max_lead);
}

void CwCharacters::note_lateness(duration late) noexcept { over_late_ = std::max(over_late_, late); }

void CwCharacters::note_mark(bool down, std::int64_t stamp) noexcept {
  // The unit is the shortest element of the over: its dit, or the space between two elements (an
  // over that opens with a letter of dahs has a space of one unit before its first dit).
  const auto shortest = [this](std::int64_t length) {
    if (length >= min_unit_ms && length <= longest_element_ms && (unit_ms_ == 0 || length < unit_ms_))
      unit_ms_ = length;
  };
  if (down) {
    if (!first_of_over_) shortest(since(up_stamp_, stamp));
    down_stamp_ = stamp;
    return;
  }
  shortest(since(down_stamp_, stamp));
  up_stamp_ = stamp;
}

bool CwCharacters::after_a_pause(time_point target) const noexcept {
  return lead_ && last_up_ && target - *last_up_ > *lead_;
}

bool CwCharacters::continues_last(std::int64_t stamp) const noexcept {
  return last_ && since(last_->up_stamp, stamp) < end_gap_ms();
}

void CwCharacters::key(bool down, std::int64_t stamp, time_point target, time_point now) {
  last_arrival_ = now;
  // A change stamped no later than the one before carries no moment of its own (a client that
  // stamps nothing): it is not late, however long after the one before it comes.
  const bool timed = !last_stamp_ || stamp > *last_stamp_;
  last_stamp_ = stamp;
  if (timed) note_lateness(now - target);
  if (down == down_) return;  // a repeated edge changes nothing
  // The unit a key-down is judged by is the one its space followed.
  const bool starts = down && (first_of_over_ || since(up_stamp_, stamp) >= end_gap_ms());
  down_ = down;
  note_mark(down, stamp);
  if (starts) first_of_over_ = false;
  // From a space between characters on, an over whose lateness needs as long a delay as whole
  // characters do holds them whole.
  if (!whole_ && starts && !on_air_ && needed() >= least_whole_lead()) whole_ = true;
  if (whole_)
    key_whole(down, stamp, target, now);
  else
    key_at_place(down, stamp, target, now, starts);
  if (ending_ && !on_air_) end_over(true);
}

// ---- each change at its place -------------------------------------------------------------

void CwCharacters::key_at_place(bool down, std::int64_t stamp, time_point target, time_point now, bool starts) {
  if (starts) {
    skipping_ = false;
    character_changed_ = false;
    // Between characters the delay grows to what the lateness seen needs; an over's first change
    // goes a word space after what the over before it gave out, at the earliest.
    extra_ = std::max(extra_, needed());
    if (const auto after = after_last_given(); after && target + extra_ < *after) extra_ = *after - target;
  }
  if (skipping_) {
    if (!down && on_air_) give(false, now, stamp);
    return;
  }
  time_point at = target + extra_;
  if (at < now) {
    // Its character is on the air already: the change goes now and the rest of the character keeps
    // its spacing from it. One element stretched by more than a reader allows is a changed letter.
    const duration late = now - at;
    // The mark or space the change ends, as keyed: one no element (a held key, or no time at all)
    // is no letter to change.
    const std::int64_t keyed = down ? since(up_stamp_, stamp) : since(down_stamp_, stamp);
    const bool element = keyed >= min_unit_ms && keyed <= longest_element_ms;
    if (extra_ + late > max_lead) {
      // Later than the longest delay: what is left of the character goes nowhere, its key lifted.
      if (element) count_changed();
      skipping_ = true;
      if (!down && on_air_) give(false, now, stamp);
      return;
    }
    extra_ += late;
    at = now;
    if (!starts && element && late > milliseconds(unit_ms()) / 4) count_changed();
  }
  give(down, at, stamp);
}

void CwCharacters::count_changed() noexcept {
  if (character_changed_) return;
  character_changed_ = true;
  ++changed_;
}

void CwCharacters::give(bool down, time_point at, std::int64_t stamp) {
  ready_.push_back({down, at, stamp});
  on_air_ = down;
  last_given_ = at;
  given_in_over_ = true;
}

// ---- characters held whole ----------------------------------------------------------------

void CwCharacters::key_whole(bool down, std::int64_t stamp, time_point target, time_point now) {
  if (held_) {  // the held key's key-up
    held_ = false;
    give(false, target + lead_.value_or(extra_), stamp);
    last_up_ = target;
    return;
  }
  if (skipping_) {
    if (!down) {
      if (last_) last_->up_stamp = stamp;
      return;
    }
    if (continues_last(stamp)) return;
    skipping_ = false;
  }
  if (pending_.empty()) {
    if (!down) return;  // the key is up already
    if (continues_last(stamp)) {
      // Its character has gone out: on the air it is now another one, so its rest is left out and
      // the operator told (a character left out whole was told already).
      if (last_->sent) ++changed_;
      skipping_ = true;
      return;
    }
  } else if (down) {
    const std::int64_t space = since(pending_.back().stamp, stamp);
    if (space >= end_gap_ms()) release(now, space);
  }
  if (down && pending_.empty() && after_a_pause(target)) end_over(false);
  pending_.push_back({down, stamp, target});
  if (!down && pending_.size() >= max_changes) {
    leave_out();
    skipping_ = true;
  }
}

void CwCharacters::release(time_point now, std::optional<std::int64_t> space_after) {
  if (pending_.empty()) return;
  if (pending_.back().down) {
    release_held(now);
    return;
  }
  const time_point first = pending_.front().target;
  // On time, every line of the character is here once its space and a late line's allowance have
  // passed on the timeline. The delay grows here, between characters, for the longest characters
  // (or for this one, when it is longer still), and never goes back before what was given out.
  const duration needs =
      pending_.back().target + milliseconds(end_gap_ms()) + late_allowance - first + delivery_margin;
  duration lead = std::max({lead_.value_or(duration::zero()), extra_, whole_lead(), needs});
  if (const auto after = after_last_given(); after && first + lead < *after) lead = *after - first;
  lead_ = lead;
  const duration late = now - (first + lead);
  duration shift{};
  if (late > max_behind) {
    // Too late for its place. The pause keyed after it may take it in (the pause goes that much
    // shorter, never under a word space), or the over's end: else it is left out.
    const bool room = space_after ? *space_after - 7 * unit_ms() >= std::chrono::ceil<milliseconds>(late).count()
                                  : late <= max_lead;
    if (!room) {
      leave_out();
      return;
    }
    shift = late;
  } else if (late > duration::zero()) {
    *lead_ += late;
  }
  for (const auto& p : pending_) give(p.down, p.target + *lead_ + shift, p.stamp);
  last_ = LastCharacter{pending_.back().stamp, true};
  last_up_ = pending_.back().target + shift;
  pending_.clear();
}

void CwCharacters::release_held(time_point now) {
  // Its key-down's place has gone by when the key is known to be held: it goes on now, the rest
  // of the over (its key-up first) as much later as that.
  const duration needs = now - pending_.front().target + delivery_margin;
  lead_ = std::max({lead_.value_or(duration::zero()), extra_, needs});
  for (const auto& p : pending_) give(p.down, p.target + *lead_, p.stamp);
  held_ = true;
  last_.reset();
  pending_.clear();
}

void CwCharacters::leave_out() {
  ++left_out_;
  last_ = LastCharacter{pending_.back().stamp, false};
  last_up_ = pending_.back().target;
  pending_.clear();
}

std::optional<CwCharacters::time_point> CwCharacters::after_last_given() const noexcept {
  if (!last_given_ || given_in_over_) return std::nullopt;
  return *last_given_ + milliseconds(7 * unit_ms());
}

std::optional<CwCharacters::time_point> CwCharacters::deadline() const {
  if (pending_.empty()) return std::nullopt;
  if (pending_.back().down) return pending_.back().target + std::max<duration>(held_after, milliseconds(5 * unit_ms()));
  return last_arrival_ + burst_idle;
}

void CwCharacters::due(time_point now) {
  const auto at = deadline();
  if (!at || now < *at) return;
  if (pending_.back().down) {
    release_held(now);
    return;
  }
  // No line for as long as ends a burst: the over is over, its last character with it.
  end(now);
}

// ---- overs ----------------------------------------------------------------------------------

void CwCharacters::end(time_point now) {
  if (whole_) release(now, std::nullopt);
  end_over(true);
}

void CwCharacters::new_burst(time_point now) {
  end(now);
  last_.reset();
  last_stamp_.reset();
  skipping_ = false;
}

void CwCharacters::end_over(bool over_ends) {
  // A key down on the air is still there: its key-up goes at the delay its key-down went at, and
  // the over ends behind it.
  if (on_air_) {
    ending_ = ending_ || over_ends;
    return;
  }
  lead_.reset();
  if (unit_ms_ > 0) last_unit_ms_ = unit_ms_;
  unit_ms_ = 0;
  last_up_.reset();
  // An over without a key change (the PTT pressed again) changes nothing of what is judged.
  if (!over_ends || first_of_over_) return;
  ending_ = false;
  // What this over's lines came late by joins what the next is judged by; an over that brought no
  // lateness halves what is kept.
  late_ = std::max(over_late_, late_ / 2);
  if (late_ < lateness_floor) late_ = duration::zero();
  over_late_ = duration::zero();
  extra_ = duration::zero();
  whole_ = false;
  first_of_over_ = true;
  given_in_over_ = false;
}

void CwCharacters::forget() {
  pending_.clear();
  ready_.clear();
  held_ = false;
  on_air_ = false;
  down_ = false;
  last_given_.reset();
  last_stamp_.reset();
  end_over(true);
  last_.reset();
  skipping_ = false;
}

}  // namespace corvat::proxy::dsp
