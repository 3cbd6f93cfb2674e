#include "traditional/cat_keying.hpp"

namespace corvat::radio {

using Kind = KeyingNews::Kind;

CatKeyingActions CatKeying::connected(bool keyed) {
  by_ = keyed ? CatKeyedBy::Radio : CatKeyedBy::None;
  CatKeyingActions a;
  a.tell(Kind::Ptt, keyed);
  return a;
}

CatKeyingActions CatKeying::ptt(bool on) {
  CatKeyingActions a;
  a.end_playback = true;
  if (tuning()) a.tell(Kind::Tune, false);
  by_ = on ? CatKeyedBy::Ptt : CatKeyedBy::None;
  a.cat_ptt = on;
  a.tell(Kind::Ptt, on);
  return a;
}

CatKeyingActions CatKeying::tune(bool on) {
  CatKeyingActions a;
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
  CatKeyingActions a;
  by_ = CatKeyedBy::Loop;
  a.cat_ptt = true;
  a.tell(Kind::Ptt, true);
  return a;
}

CatKeyingActions CatKeying::loop_ended() {
  if (by_ != CatKeyedBy::Loop) return {};
  by_ = CatKeyedBy::None;
  CatKeyingActions a;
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
  by_ = CatKeyedBy::Radio;
  CatKeyingActions a;
  a.tell(Kind::Ptt, true);
  return a;
}

CatKeyingActions CatKeying::release() { return unkey(true); }

CatKeyingActions CatKeying::unkey(bool send_always) {
  CatKeyingActions a;
  const bool was_keyed = keyed();
  if (tuning()) a.tell(Kind::Tune, false);
  if (by_ == CatKeyedBy::Loop) a.end_playback = true;
  by_ = CatKeyedBy::None;
  if (was_keyed || send_always) a.cat_ptt = false;
  if (was_keyed) a.tell(Kind::Ptt, false);
  return a;
}

}  // namespace corvat::radio
