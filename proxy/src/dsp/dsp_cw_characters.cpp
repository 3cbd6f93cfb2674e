#include "dsp_cw_characters.hpp"

#include <algorithm>
#include <utility>

namespace corvat::proxy::dsp {

using std::chrono::milliseconds;

CwCharacters::duration CwCharacters::held_for() const noexcept {
  return std::max<duration>(held_after, milliseconds(5 * unit_ms()));
}

CwCharacters::duration CwCharacters::least_lead() const noexcept {
  const duration longest =
      milliseconds(long_character_units * unit_ms() + end_gap_ms()) + late_allowance + delivery_margin;
  return std::min<duration>(longest, max_lead);
}

bool CwCharacters::after_a_pause(time_point target) const noexcept {
  return lead_ && last_up_ && target - *last_up_ > *lead_;
}

bool CwCharacters::continues_last(std::int64_t stamp) const noexcept {
  return last_ && stamp - last_->up_stamp < end_gap_ms();
}

void CwCharacters::key(bool down, std::int64_t stamp, time_point target, time_point now) {
  if (held_) {
    if (down) return;  // still down
    held_ = false;
    ready_.push_back({false, target + lead_.value_or(duration::zero()), stamp});
    last_up_ = target;
    return;
  }
  if (skipping_) {
    if (!down) {
      last_->up_stamp = stamp;
      return;
    }
    if (continues_last(stamp)) return;
    skipping_ = false;
  }
  if (pending_.empty()) {
    if (!down) return;  // the key is up already
    if (continues_last(stamp)) {
      // Its character is complete and gone: on the air it is now another one, so its rest is left
      // out and the operator told (a character left out whole was told already).
      if (last_->sent) ++left_out_;
      skipping_ = true;
      return;
    }
  } else {
    const Pending last = pending_.back();
    if (last.down == down) return;  // a repeated edge changes nothing
    if (!down) {
      const std::int64_t mark = stamp - last.stamp;
      if (mark >= min_unit_ms && (unit_ms_ == 0 || mark < unit_ms_)) unit_ms_ = mark;
    } else if (stamp - last.stamp >= end_gap_ms()) {
      release(now);
    }
  }
  if (down && pending_.empty() && after_a_pause(target)) end_over();
  pending_.push_back({down, stamp, target});
  if (!down && pending_.size() >= max_changes) {
    leave_out();
    skipping_ = true;
  }
}

void CwCharacters::end(time_point now) {
  release(now);
  end_over();
}

void CwCharacters::new_burst(time_point now) {
  end(now);
  last_.reset();
  skipping_ = false;
}

void CwCharacters::end_over() {
  // A key held down is still on the air: its key-up goes at the delay its key-down went at.
  if (held_) return;
  lead_.reset();
  unit_ms_ = 0;
  last_up_.reset();
}

void CwCharacters::forget() {
  pending_.clear();
  ready_.clear();
  held_ = false;
  end_over();
  last_.reset();
  skipping_ = false;
}

std::optional<CwCharacters::time_point> CwCharacters::deadline() const {
  if (pending_.empty()) return std::nullopt;
  const auto& last = pending_.back();
  if (last.down) return last.target + held_for();
  return last.target + milliseconds(end_gap_ms()) + late_allowance;
}

void CwCharacters::due(time_point now) {
  if (const auto at = deadline(); at && now >= *at) release(now);
}

void CwCharacters::release(time_point now) {
  if (pending_.empty()) return;
  if (pending_.back().down) {
    release_held(now);
    return;
  }
  const time_point first = pending_.front().target;
  // On time, every line of the character is here once its space and a late line's allowance
  // have passed on the timeline. The over's first character sets the delay, for the longest
  // characters (or for itself, when it is longer still), and the rest of the over keeps it.
  if (!lead_) {
    const duration needs = pending_.back().target + milliseconds(end_gap_ms()) + late_allowance - first;
    lead_ = std::max(needs + delivery_margin, least_lead());
  }
  const duration late = now - (first + *lead_);
  if (late > max_behind) {
    leave_out();
    return;
  }
  if (late > duration::zero()) *lead_ += late;
  for (const auto& p : pending_) ready_.push_back({p.down, p.target + *lead_, p.stamp});
  last_ = LastCharacter{pending_.back().stamp, true};
  last_up_ = pending_.back().target;
  pending_.clear();
}

void CwCharacters::release_held(time_point now) {
  // Its key-down's place has gone by when the key is known to be held: it goes on now, the rest
  // of the over (its key-up first) as much later as that.
  const duration needs = now - pending_.front().target + delivery_margin;
  if (!lead_ || *lead_ < needs) lead_ = needs;
  for (const auto& p : pending_) ready_.push_back({p.down, p.target + *lead_, p.stamp});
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

}  // namespace corvat::proxy::dsp
