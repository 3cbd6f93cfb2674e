// Who keys a CAT radio's transmitter: the client's PTT, TUNE, an on-air transmit-loop playback,
// or the operator at the radio itself. A pure state machine owned by the radio task: requests
// go in, what to send the radio and tell the client comes out. It is the one writer of the
// transmit state's `ptt` and `tune_enabled` and the one source of their events, so a TUNE
// carrier, a playback and a key never disagree about whether the radio is transmitting.
//
//   CatKeying keying;
//   apply(keying.tune(true));        // ends a playback, tone from phase 0, PTT on, Ptt(true), Tune(true)
//   apply(keying.ptt(false));        // Tune(false), PTT off, Ptt(false)
//   apply(keying.radio_reported(true));   // keyed at the rig: Ptt(true), nothing sent back
//   apply(keying.link_lost());            // the session's key released, nothing sent
//   apply(keying.link_back(true));        // PTT off, whatever the radio says
//
// `apply` is the task's (`apply_cat_keying`): it stops the playback, sends the PTT, mirrors
// `keyed()` and `tuning()` into the transmit state and sends the news in order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace corvat::radio {

enum class CatKeyedBy : std::uint8_t { None, Ptt, Tune, Loop, Radio };

// One thing the client is told, in the order given.
struct KeyingNews {
  enum class Kind : std::uint8_t { Ptt, Tune };
  Kind kind = Kind::Ptt;
  bool on = false;
  friend bool operator==(const KeyingNews&, const KeyingNews&) = default;
};

struct CatKeyingActions {
  // A running playback (preview or on the air) ends; its status goes to the client.
  bool end_playback = false;
  // A new TUNE carrier: the tone starts at phase 0 and what the microphone held is dropped.
  bool start_tone = false;
  // The PTT to send the radio.
  std::optional<bool> cat_ptt;
  // Who keyed the radio before this change: what a refused PTT falls back to.
  CatKeyedBy was = CatKeyedBy::None;
  std::array<KeyingNews, 2> news{};
  std::size_t news_count = 0;

  std::span<const KeyingNews> client_news() const { return std::span(news).first(news_count); }
  void tell(KeyingNews::Kind kind, bool on) { news[news_count++] = {kind, on}; }
};

class CatKeying {
 public:
  // The state read from the radio at connect: told to the client, nothing sent.
  CatKeyingActions connected(bool keyed);
  // The client's PTT: ends TUNE and a playback, and is sent to the radio even when unchanged
  // (a repeated key-down re-asserts it).
  CatKeyingActions ptt(bool on);
  // TUNE on keys a carrier once (a second request changes nothing); off unkeys it.
  CatKeyingActions tune(bool on);
  // A whole transmit state from the client: a changed `tune_enabled` starts or stops the
  // carrier (and decides PTT); otherwise a changed `ptt` keys or unkeys as `ptt` does.
  CatKeyingActions whole_state(bool ptt_on, bool tune_on);
  // An on-air playback starts (the loop refuses one while keyed by anything else).
  CatKeyingActions loop_play();
  // An on-air playback ended or was stopped: the radio is unkeyed when the loop keyed it.
  CatKeyingActions loop_ended();
  // The radio's own transmit state: news only when it differs. An unkey at the rig ends TUNE
  // and an on-air playback with it.
  CatKeyingActions radio_reported(bool on);
  // The session lets go (its transmitter released, or the task stopping): what it keyed (PTT,
  // TUNE, a playback) is unkeyed, PTT off sent even when the radio already said it receives. A
  // key the operator made at the radio itself, or none, is left alone: nothing is sent.
  CatKeyingActions release();
  // The link to the radio is lost: the session's key is released and the client told; nothing
  // is sent, as nothing can reach the radio.
  CatKeyingActions link_lost();
  // The link is back and the radio `said_keyed` (false also when it could not say). The
  // session's key went with the loss, so whatever keys the radio now is no one's here (a rig
  // left keyed behind its server): PTT off goes to the radio whatever it says, and nothing is
  // adopted.
  CatKeyingActions link_back(bool said_keyed);
  // The radio did not take the PTT that `refused` sent; `keyed` is its transmit state as read
  // back (or, unreadable, as it was). A radio still keyed stays with whoever keyed it before
  // (the radio itself when no one here had, or a playback that has ended); the news says what
  // the radio really does.
  CatKeyingActions refused(const CatKeyingActions& refused, bool keyed);

  bool keyed() const noexcept { return by_ != CatKeyedBy::None; }
  bool tuning() const noexcept { return by_ == CatKeyedBy::Tune; }
  CatKeyedBy keyed_by() const noexcept { return by_; }
  // Keyed by the session (PTT, TUNE, a playback), not at the radio.
  bool session_keyed() const noexcept {
    return by_ == CatKeyedBy::Ptt || by_ == CatKeyedBy::Tune || by_ == CatKeyedBy::Loop;
  }

 private:
  // Unkeys what is keyed: the news of TUNE's and a playback's end, PTT off and its news.
  CatKeyingActions unkey(bool send_always);
  // An empty set of actions that remembers who keyed the radio until now.
  CatKeyingActions begin() const {
    CatKeyingActions a;
    a.was = by_;
    return a;
  }

  CatKeyedBy by_ = CatKeyedBy::None;
};

}  // namespace corvat::radio
