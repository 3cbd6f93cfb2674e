#include "dsp_cw_characters.hpp"

#include <algorithm>
#include <utility>

namespace corvat::proxy::dsp {

using std::chrono::milliseconds;

CwCharacters::duration CwCharacters::held_for() const noexcept {
  return std::max<duration>(held_after, milliseconds(5 * unit_ms()));
}

CwCharacters::duration CwCharacters::least_lead() const noexcept {
  const duration longest = milliseconds(long_letter_units * unit_ms() + end_gap_ms()) + late_allowance;
  return std::min<duration>(longest, max_first_lead);
}

bool CwCharacters::continues_last(std::int64_t stamp) const noexcept {
  return last_ && stamp - last_->up_stamp < end_gap_ms();
}

void CwCharacters::key(bool down, std::int64_t stamp, time_point target, time_point now) {
  if (held_) {
    if (down) return;  // still down
    held_ = false;
    ready_.push_back({false, target + lead_, stamp});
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
  pending_.push_back({down, stamp, target});
  if (!down && pending_.size() >= max_changes) {
    leave_out();
    skipping_ = true;
  }
}

void CwCharacters::end(time_point now) { release(now); }

void CwCharacters::new_burst(time_point now) {
  release(now);
  lead_ = duration::zero();
  last_.reset();
  skipping_ = false;
}

void CwCharacters::forget() {
  pending_.clear();
  ready_.clear();
  lead_ = duration::zero();
  last_.reset();
  skipping_ = false;
  held_ = false;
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
  // have passed on the timeline: the lead keeps that much between a character's place and it.
  const time_point complete_by = pending_.back().target + milliseconds(end_gap_ms()) + late_allowance;
  lead_ = std::max({lead_, complete_by - first, least_lead()});
  const duration late = now - (first + lead_);
  if (late > max_behind) {
    leave_out();
    return;
  }
  if (late > duration::zero()) lead_ += late;
  for (const auto& p : pending_) ready_.push_back({p.down, p.target + lead_, p.stamp});
  last_ = LastCharacter{pending_.back().stamp, true};
  pending_.clear();
}

void CwCharacters::release_held(time_point now) {
  lead_ = std::max(lead_, now - pending_.front().target);
  for (const auto& p : pending_) ready_.push_back({p.down, p.target + lead_, p.stamp});
  held_ = true;
  last_.reset();
  pending_.clear();
}

void CwCharacters::leave_out() {
  ++left_out_;
  last_ = LastCharacter{pending_.back().stamp, false};
  pending_.clear();
}

}  // namespace corvat::proxy::dsp
