#include "traditional/cat_keying.hpp"

#include <algorithm>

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
  if (on == tuning()) return a;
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
  return {};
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
  return unkey(true);
}

CatKeyingActions CatKeying::link_lost() {
  auto a = unkey(false);
  a.cat_ptt.reset();
  return a;
}

CatKeyingActions CatKeying::link_back(bool said_keyed) {
  auto a = unkey(true);
  // A release the radio refuses leaves it keyed by whoever keyed it there.
  a.was = said_keyed ? CatKeyedBy::Radio : CatKeyedBy::None;
  return a;
}

CatKeyingActions CatKeying::refused(const CatKeyingActions& refused, bool keyed) {
  const bool told_tune = std::ranges::any_of(refused.client_news(),
                                             [](const KeyingNews& n) { return n.kind == Kind::Tune; });
  // A playback that ended left nothing here keying the radio: it counts as keyed at the radio.
  const bool owner_left = refused.was == CatKeyedBy::None || refused.was == CatKeyedBy::Loop;
  if (!keyed)
    by_ = CatKeyedBy::None;
  else if (!this->keyed())
    by_ = owner_left ? CatKeyedBy::Radio : refused.was;
  CatKeyingActions a = begin();
  a.tell(Kind::Ptt, this->keyed());
  if (told_tune) a.tell(Kind::Tune, tuning());
  return a;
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
