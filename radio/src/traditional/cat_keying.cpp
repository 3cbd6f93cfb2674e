#include "traditional/cat_keying.hpp"

#include <algorithm>
#include <utility>

namespace corvat::radio {

using Kind = KeyingNews::Kind;

CatKeyingActions CatKeying::connected(bool keyed) {
  CatKeyingActions a = begin();
  by_ = keyed ? CatKeyedBy::Radio : CatKeyedBy::None;
  a.tell(Kind::Ptt, keyed);
  return a;
}

CatKeyingActions CatKeying::ptt(bool on) {
  CatKeyingActions a = begin();
  a.end_playback = true;
  if (tuning()) a.tell(Kind::Tune, false);
  by_ = on ? CatKeyedBy::Ptt : CatKeyedBy::None;
  a.cat_ptt = on;
  a.tell(Kind::Ptt, on);
  return a;
}

CatKeyingActions CatKeying::tune(bool on) {
  CatKeyingActions a = begin();
  if (on == tuning()) {
    if (!on) return release_owed();
    return a;
  }
  if (on) {
    a.end_playback = true;
    a.start_tone = true;
    by_ = CatKeyedBy::Tune;
  } else {
    by_ = CatKeyedBy::None;
  }
  a.cat_ptt = on;
  a.tell(Kind::Ptt, on);
  a.tell(Kind::Tune, on);
  return a;
}

CatKeyingActions CatKeying::whole_state(bool ptt_on, bool tune_on) {
  if (tune_on != tuning()) return tune(tune_on);
  if (ptt_on != keyed()) return ptt(ptt_on);
  if (!ptt_on) return release_owed();
  return {};
}

CatKeyingActions CatKeying::release_owed() const {
  // The radio may transmit on a key-down of ours whatever it showed: an unkey asked for goes
  // to it, though nothing here is keyed.
  CatKeyingActions a = begin();
  if (owes_release()) a.cat_ptt = false;
  return a;
}

CatKeyingActions CatKeying::loop_play() {
  CatKeyingActions a = begin();
  by_ = CatKeyedBy::Loop;
  a.cat_ptt = true;
  a.tell(Kind::Ptt, true);
  return a;
}

CatKeyingActions CatKeying::loop_ended() {
  if (by_ != CatKeyedBy::Loop) return {};
  CatKeyingActions a = begin();
  by_ = CatKeyedBy::None;
  a.cat_ptt = false;
  a.tell(Kind::Ptt, false);
  return a;
}

CatKeyingActions CatKeying::radio_reported(bool on) {
  if (on == keyed()) return {};
  if (!on) {
    auto a = unkey(false);
    a.cat_ptt.reset();  // the radio is already receiving
    return a;
  }
  CatKeyingActions a = begin();
  by_ = CatKeyedBy::Radio;
  a.tell(Kind::Ptt, true);
  return a;
}

CatKeyingActions CatKeying::release() {
  if (!session_keyed()) return begin();
  // While the link is held lost, a release is no answer from the radio: what keys it when it
  // answers again may still be a key-down of the session's, and is released then too.
  if (!link_down_) lost_keyed_ = false;
  return unkey(true);
}

CatKeyingActions CatKeying::link_lost() {
  // The link's return sends PTT off whatever the radio says: that pays what is owed. What the
  // session keyed stays its own to release until then: a session that ends first (a serial
  // port still open while its radio is silent) writes PTT off on its way out.
  lost_keyed_ = lost_keyed_ || session_keyed();
  link_down_ = true;
  owed_.reset();
  // A key made at the radio is its operator's: the loss changes nothing known about it.
  if (by_ == CatKeyedBy::Radio) return begin();
  auto a = unkey(false);
  a.cat_ptt.reset();
  return a;
}

CatKeyingActions CatKeying::lost_link_release() const {
  CatKeyingActions a = begin();
  if (lost_keyed_) a.cat_ptt = false;
  return a;
}

CatKeyingActions CatKeying::link_back(bool said_keyed) {
  link_down_ = false;
  if (!lost_keyed_ && !owed_) {
    // Nothing of the session's was on the radio: a key there is its operator's, as it was.
    auto a = radio_reported(said_keyed);
    a.was = by_;
    return a;
  }
  return release_found(said_keyed);
}

CatKeyingActions CatKeying::release_found(bool said_keyed) {
  owed_.reset();
  lost_keyed_ = false;
  link_down_ = false;
  auto a = unkey(true);
  // A release the radio refuses leaves it keyed by whoever keyed it there.
  a.was = said_keyed ? CatKeyedBy::Radio : CatKeyedBy::None;
  return a;
}

CatKeyingActions CatKeying::refused(const CatKeyingActions& refused, bool keyed, bool unanswered, bool read_back,
                                    base::Clock::time_point now) {
  const bool told_tune = std::ranges::any_of(refused.client_news(),
                                             [](const KeyingNews& n) { return n.kind == Kind::Tune; });
  const bool key_down = refused.cat_ptt.value_or(false);
  const CatKeyedBy before = by_;
  if (key_down && unanswered && !read_back && this->keyed()) {
    // Written, and nothing heard since: a radio that answers late keys all the same. The key
    // asked for stands (every release and end unkeys it, the on-air watch guards it) until the
    // radio says it receives; a key it shows later still is this key-down's.
    owed_.reset();
    late_key_until_ = now + late_key_window;
  } else if (!keyed) {
    by_ = CatKeyedBy::None;
    if (key_down && unanswered) owe(now, true);
    if (owed_) owed_->off_taken = false;
  } else if (key_down) {
    owed_.reset();  // the key asked for holds, if late
  } else if (!this->keyed()) {
    // A key made at the radio, with nothing here keying it or owing its release, stays the radio's.
    const bool radios = refused.was == CatKeyedBy::None || refused.was == CatKeyedBy::Radio;
    if (radios && !owed_) {
      by_ = CatKeyedBy::Radio;
    } else {
      by_ = CatKeyedBy::Releasing;
      owe(now, false).off_taken = false;
    }
  }
  CatKeyingActions a = begin();
  // A release sent again and refused again changed nothing the client was shown.
  if (refused.again && by_ == before) return a;
  a.tell(Kind::Ptt, this->keyed());
  if (told_tune) a.tell(Kind::Tune, tuning());
  return a;
}

bool CatKeying::refusal_is_news(const CatKeyingActions& refused, std::string_view text) {
  const bool news = !refused.again || text != told_refusal_;
  told_refusal_ = text;
  return news;
}

void CatKeying::taken(const CatKeyingActions& taken) {
  if (!taken.cat_ptt || !owed_) return;
  if (*taken.cat_ptt)
    owed_.reset();
  else
    owed_->off_taken = true;
}

CatKeyingActions CatKeying::read_while_owed(bool on, bool fresh, base::Clock::time_point now) {
  if (!owed_) return {};
  auto& owed = *owed_;
  if (on) owed.seen_keyed = true;
  CatKeyingActions a = begin();
  if (owed.off_taken && !fresh) return a;  // begun before the PTT off: it says nothing of it
  if (owed.off_taken && !on) {
    const Owed paid = *std::exchange(owed_, std::nullopt);
    if (paid.key_down && !paid.late) late_key_until_ = now + late_key_window;
    if (by_ == CatKeyedBy::Releasing) {
      by_ = CatKeyedBy::None;
      a.tell(Kind::Ptt, false);
      a.words = "PTT released: the radio took PTT off when it was sent again";
    } else if (paid.key_down && paid.seen_keyed) {
      a.words = "PTT released: the radio keyed late, after its key-down had failed";
    }
    return a;
  }
  if (now < owed.next_try) return a;
  owed.next_try = now + owed.wait;
  owed.wait = std::min(owed.wait * 2, last_retry_wait);
  owed.off_taken = false;
  a.cat_ptt = false;
  a.again = true;
  return a;
}

bool CatKeying::take_late_key(bool on, base::Clock::time_point now) {
  if (!on || keyed() || owed_ || now >= late_key_until_) return false;
  owed_ = Owed{.key_down = true, .seen_keyed = true, .off_taken = false, .late = true};
  return true;
}

CatKeying::Owed& CatKeying::owe(base::Clock::time_point now, bool key_down) {
  if (!owed_) owed_ = Owed{};
  owed_->key_down = owed_->key_down || key_down;
  if (key_down) late_key_until_ = now + late_key_window;
  return *owed_;
}

CatKeyingActions CatKeying::unkey(bool send_always) {
  CatKeyingActions a = begin();
  const bool was_keyed = keyed();
  if (tuning()) a.tell(Kind::Tune, false);
  if (by_ == CatKeyedBy::Loop) a.end_playback = true;
  by_ = CatKeyedBy::None;
  if (was_keyed || send_always) a.cat_ptt = false;
  if (was_keyed) a.tell(Kind::Ptt, false);
  return a;
}

}  // namespace corvat::radio
