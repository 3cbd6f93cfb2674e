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
//   apply(keying.lost_link_release());    // PTT off for a radio held lost that may still hear
//   apply(keying.link_back(true));        // PTT off, whatever the radio says
//   if (keying.owes_release()) apply(keying.read_while_owed(on, fresh, now));   // PTT off until unkeyed
//
// `apply` is the task's (`apply_cat_keying`): it stops the playback, sends the PTT, mirrors
// `keyed()` and `tuning()` into the transmit state and sends the news in order.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvat/base/clock.hpp"

namespace corvat::radio {

// Releasing: let go here, but the radio did not take the PTT off: it may still transmit, and
// PTT off goes again when it answers, until it reports receive. Nothing here keys it; it is
// still this session's key to release.
enum class CatKeyedBy : std::uint8_t { None, Ptt, Tune, Loop, Radio, Releasing };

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
  // What the client is told in words after the news, when the radio took the PTT sent (or
  // none was sent).
  std::string_view words;
  // The PTT off is sent again for a release owed: refused again with nothing changed, it is
  // not told again.
  bool again = false;

  std::span<const KeyingNews> client_news() const { return std::span(news).first(news_count); }
  void tell(KeyingNews::Kind kind, bool on) { news[news_count++] = {kind, on}; }
  bool empty() const { return !end_playback && !start_tone && !cat_ptt && news_count == 0 && words.empty(); }
};

class CatKeying {
 public:
  // The state read from the radio at connect: told to the client, nothing sent.
  CatKeyingActions connected(bool keyed);
  // The client's PTT: ends TUNE and a playback, and is sent to the radio even when unchanged
  // (a repeated key-down re-asserts it).
  CatKeyingActions ptt(bool on);
  // TUNE on keys a carrier once (a second request changes nothing); off unkeys it (and writes
  // PTT off whenever one is owed).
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
  // is sent, as nothing can reach the radio. What the session keyed is still its own to release
  // (`session_keyed`) until the link is back. A key made at the radio stays its operator's.
  CatKeyingActions link_lost();
  // PTT off for a radio whose link is held lost but that may still hear (a serial radio gone
  // silent: its answers may be what is lost) while the session's key went with the loss: a
  // key-down it read before, or one whose answer was lost, may key it. Nothing is told: the
  // client was told the release with the loss. Empty when nothing of the session's was keyed.
  CatKeyingActions lost_link_release() const;
  // The link is held lost (from `link_lost` until `link_back` or `release_found`): what a PTT
  // off sent meanwhile comes to changes nothing here, as the radio is released again whatever
  // it says once it answers.
  bool link_down() const noexcept { return link_down_; }
  // The link is back and the radio `said_keyed` (false also when it could not say). When the
  // session's key went with the loss (or a release was owed), whatever keys the radio now is
  // no one's here (a rig left keyed behind its server, a key-down read late): PTT off goes to
  // the radio whatever it says, and nothing is adopted (`release_found`). Otherwise a key at
  // the radio is its operator's, taken as `radio_reported`, and nothing is sent.
  CatKeyingActions link_back(bool said_keyed);
  // The radio met with a key that is no one's here (`said_keyed`; false also when it could not
  // say): PTT off goes to it whatever it says, nothing is adopted, nothing is owed any more.
  // Also what a session does that took the radio from one that may have left it keyed.
  CatKeyingActions release_found(bool said_keyed);
  // The radio did not take the PTT that `refused` sent; `keyed` is its transmit state as read
  // back (`read_back`; or, unreadable, as it was); `unanswered`: no answer came at all (lost,
  // late, or the radio busy or frozen), so the bytes may still wait in its buffer and act when
  // it reads them. A key-down unanswered with nothing read back is not known to have failed:
  // it counts as keyed, the key asked for, until the radio says otherwise. A key-down still
  // keyed is the key asked for; a release the radio did not take leaves the radio Releasing
  // (keyed at the radio when nothing here had keyed it), and PTT off is owed. A key-down that
  // went unanswered while the radio reads receive owes PTT off: the key-down and its retry
  // key it when it answers again. The news says what the radio does.
  CatKeyingActions refused(const CatKeyingActions& refused, bool keyed, bool unanswered, bool read_back,
                           base::Clock::time_point now);
  // The radio took the PTT that `taken` sent. A key-down taken is what is wanted now, after
  // everything sent before it: nothing is owed any more.
  void taken(const CatKeyingActions& taken);

  // PTT off is owed to the radio: a PTT it left unanswered may still act, or a release it did
  // not take. Paid once a read begun after a PTT off it took reports it unkeyed.
  bool owes_release() const noexcept { return owed_.has_value(); }
  // The radio's transmit state read while a release is owed (so it answers): PTT off, again
  // whenever it reads keyed after one it took, until a `fresh` read (begun after the last
  // keying change here) reports receive; then the news and the words of what happened.
  CatKeyingActions read_while_owed(bool on, bool fresh, base::Clock::time_point now);
  // A key read at the radio within a few seconds of a key-down of ours that went unanswered
  // (or of the release owed for it) is that key-down, taken late: PTT off is owed for it again
  // (true), rather than it being taken as a key at the front panel.
  bool take_late_key(bool on, base::Clock::time_point now);
  // Whether the refusal `text` of the PTT that `refused` sent is news to the client: always for
  // a PTT asked for here; for one sent again for what is owed, only when its words differ from
  // the refusal told last.
  bool refusal_is_news(const CatKeyingActions& refused, std::string_view text);

  // How long after an unanswered key-down a key at the radio is still taken for it.
  static constexpr base::Clock::duration late_key_window = std::chrono::seconds(5);
  // A PTT off owed goes again at once when the radio answers, then after waits that double from
  // the first to the last (a radio that refuses it is not asked twice a second for as long as
  // it transmits).
  static constexpr base::Clock::duration first_retry_wait = std::chrono::milliseconds(500);
  static constexpr base::Clock::duration last_retry_wait = std::chrono::seconds(4);

  bool keyed() const noexcept { return by_ != CatKeyedBy::None; }
  bool tuning() const noexcept { return by_ == CatKeyedBy::Tune; }
  CatKeyedBy keyed_by() const noexcept { return by_; }
  // Keyed by the session (PTT, TUNE, a playback, a release the radio has not taken yet), or
  // owing the radio PTT off for a key-down of the session's own, or keyed by it when its link
  // was lost: not a key made at the radio. What a release and a session's end unkey.
  bool session_keyed() const noexcept {
    return by_ == CatKeyedBy::Ptt || by_ == CatKeyedBy::Tune || by_ == CatKeyedBy::Loop ||
           by_ == CatKeyedBy::Releasing || owes_release() || lost_keyed_;
  }

 private:
  struct Owed {
    bool key_down = false;    // a key-down of ours went unanswered (else a release was not taken)
    bool seen_keyed = false;  // the radio was read keyed since
    bool off_taken = false;   // the radio took a PTT off since
    bool late = false;        // a late key taken in the window: paying it opens no new window
    base::Clock::time_point next_try{};           // PTT off goes again no sooner
    base::Clock::duration wait = first_retry_wait;  // and then this much later
  };
  // A release is owed (created when none is).
  Owed& owe(base::Clock::time_point now, bool key_down);

  // PTT off when one is owed though nothing here is keyed (a TUNE or PTT off asked meanwhile);
  // else nothing.
  CatKeyingActions release_owed() const;
  // Unkeys what is keyed: the news of TUNE's and a playback's end, PTT off and its news.
  CatKeyingActions unkey(bool send_always);
  // An empty set of actions that remembers who keyed the radio until now.
  CatKeyingActions begin() const {
    CatKeyingActions a;
    a.was = by_;
    return a;
  }

  CatKeyedBy by_ = CatKeyedBy::None;
  std::optional<Owed> owed_;
  // The session's key went with a lost link (and was released for it there).
  bool lost_keyed_ = false;
  bool link_down_ = false;
  base::Clock::time_point late_key_until_{};
  // The refusal last told of a PTT off sent again.
  std::string told_refusal_;
};

}  // namespace corvat::radio
