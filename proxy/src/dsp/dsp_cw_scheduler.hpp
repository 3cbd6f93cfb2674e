// Replays a client's CW key changes on the proxy's clock, so network jitter does not reach
// the dits and dahs.
//
//   auto [cw_tx, cw_rx] = base::channel<dsp::CwEvent>(256);
//   co_spawn(ex, dsp::cw_scheduler(std::move(cw_rx), command_tx, stop, clock, options), detached);
//   co_await cw_tx.send(dsp::CwEvent::key(true, 0));
//
// The first change of a burst anchors the client's timeline so that its place is 150 ms after
// its arrival; every change's place is anchor + its offset. A change that would wait longer than
// `max_key_delay` (the client's clock ran on through a pause) and offsets that go back (the
// client started counting afresh) anchor the timeline again. On a healthy path each change goes to
// the radio at its place; lines that come later than that grow the delay between characters, up to
// holding characters whole (`CwCharacters`), and the operator is told of each character their
// lateness changed on the air or left out. PTT changes go through the same queue: a `ptt:off` sent
// after the last key-up takes effect after it, never cutting an element short.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/radio-messages/radio_command.hpp"

namespace corvat::proxy::dsp {

// A client key edge (down or up, at `delta_ms` on the client's timeline), a reset, or the
// client's PTT (`down`: on), which takes its place behind the key edges queued before it.
struct CwEvent {
  enum class Kind : std::uint8_t { Key, Reset, Ptt };
  Kind kind = Kind::Reset;
  bool down = false;
  std::int64_t delta_ms = 0;

  static CwEvent key(bool down, std::int64_t delta_ms) { return {Kind::Key, down, delta_ms}; }
  static CwEvent reset() { return {}; }
  static CwEvent ptt(bool on) { return {Kind::Ptt, on, 0}; }
  // A key-down; key-ups and resets end keying.
  bool starts_keying() const noexcept { return kind == Kind::Key && down; }
  friend bool operator==(const CwEvent&, const CwEvent&) = default;
};

inline constexpr std::size_t cw_queue_capacity = 256;
inline constexpr std::chrono::milliseconds cw_jitter_allowance{150};
inline constexpr std::chrono::seconds cw_burst_idle{5};
// The furthest a key change's place on the timeline lies ahead of its arrival: a change whose
// target lies further ahead anchors the timeline afresh (at the jitter allowance). Its character
// then goes on the air up to `CwCharacters::lead` after that place.
inline constexpr std::chrono::milliseconds max_key_delay{2000};

// The anchor/target arithmetic of the scheduler, apart from its task.
class CwTimeline {
 public:
  using time_point = base::Clock::time_point;

  // Records a key event arriving at `now`; returns its target instant.
  time_point target(std::int64_t delta_ms, time_point now);
  // Forgets the burst.
  void reset() {
    anchor_.reset();
    last_arrival_.reset();
    last_offset_.reset();
  }
  // Ends the burst when more than 5 s passed since the last key event.
  void expire_idle(time_point now);
  std::optional<time_point> anchor() const { return anchor_; }

 private:
  // The anchor that puts a change at `delta_ms` `cw_jitter_allowance` after `now`.
  static time_point anchor_for(std::int64_t delta_ms, time_point now);

  std::optional<time_point> anchor_;
  std::optional<time_point> last_arrival_;
  std::optional<std::int64_t> last_offset_;
};

// How the scheduler reaches its radio and the operator.
struct CwSchedulerOptions {
  // The radio keys each change where the instant it carries puts it, at its spacing from the
  // change before, the over's first one as far ahead as it comes before its instant (an
  // openHPSDR radio's transmit stream): each change goes to it as soon as it is ready, so a host
  // that stalls while it is on the air stretches no element the radio has already been given.
  // Otherwise (a radio keyed by a command, as a CAT radio is) each change is sent at its instant.
  bool radio_places_keys = false;
  // Where the texts for the operator go (characters left out); none, and they are only logged.
  std::optional<base::Sender<std::string>> notices;
};

// The operator's texts when `n` characters keyed at the page were left out, or changed on the air
// by lines that came after their places.
std::string cw_left_out_text(std::size_t n);
std::string cw_changed_text(std::size_t n);
// Characters left out (or changed) within this of the first one not yet told are told together, as
// one sum (the lines of one stall come in together, each hitting a character).
inline constexpr std::chrono::milliseconds cw_tell_after{300};

// A growth of the delay by this much or more is said in the log ("[CW] the client's key changes came
// late: … ms behind the key").
inline constexpr std::chrono::milliseconds cw_delay_step{50};

// A wake this much later than its deadline is a host that ran the proxy late: the lines the
// client sent meanwhile may still be on their way in (a key-up among them, which would show a key
// down no held key), and get `CwCharacters::late_allowance`.
inline constexpr std::chrono::milliseconds cw_late_wake{20};

// The scheduler task: ends on `stop` (also while sleeping toward a target, without sending
// the pending change) or when every CW sender is gone.
boost::asio::awaitable<void> cw_scheduler(base::Receiver<CwEvent> events,
                                          base::Sender<radio_messages::RadioCommand> commands, base::Notify stop,
                                          base::Clock& clock, CwSchedulerOptions options = {});

}  // namespace corvat::proxy::dsp
