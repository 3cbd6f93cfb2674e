// Replays a client's CW key changes on the proxy's clock, so network jitter does not reach
// the dits and dahs.
//
//   auto [cw_tx, cw_rx] = base::channel<dsp::CwEvent>(256);
//   co_spawn(ex, dsp::cw_scheduler(std::move(cw_rx), command_tx, stop, clock), detached);
//   co_await cw_tx.send(dsp::CwEvent::key(true, 0));
//
// The first change of a burst anchors the client's timeline 150 ms after its arrival; every
// change is applied at anchor + its offset. No change waits longer than `max_key_delay`, so
// one event with a wild offset cannot hold back the key-ups queued behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/notify.hpp"
#include "corvat/radio-messages/radio_command.hpp"

namespace corvat::proxy::dsp {

// A client key edge (down or up, at `delta_ms` on the client's timeline) or a reset.
struct CwEvent {
  enum class Kind : std::uint8_t { Key, Reset };
  Kind kind = Kind::Reset;
  bool down = false;
  std::int64_t delta_ms = 0;

  static CwEvent key(bool down, std::int64_t delta_ms) { return {Kind::Key, down, delta_ms}; }
  static CwEvent reset() { return {}; }
  // A key-down; key-ups and resets end keying.
  bool starts_keying() const noexcept { return kind == Kind::Key && down; }
  friend bool operator==(const CwEvent&, const CwEvent&) = default;
};

inline constexpr std::size_t cw_queue_capacity = 256;
inline constexpr std::chrono::milliseconds cw_jitter_allowance{150};
inline constexpr std::int64_t cw_max_credited_offset_ms = 1000;
inline constexpr std::chrono::seconds cw_burst_idle{5};
// The longest a key change is held: a first change credited its whole 1000 ms allowance
// still goes out in time, and a client sending offsets far ahead of its own clock cannot
// keep the key down for longer than this per change.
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
  }
  // Ends the burst when more than 5 s passed since the last key event.
  void expire_idle(time_point now);
  std::optional<time_point> anchor() const { return anchor_; }

 private:
  std::optional<time_point> anchor_;
  std::optional<time_point> last_arrival_;
};

// The scheduler task: ends on `stop` (also while sleeping toward a target, without sending
// the pending change) or when every CW sender is gone.
boost::asio::awaitable<void> cw_scheduler(base::Receiver<CwEvent> events,
                                          base::Sender<radio_messages::RadioCommand> commands, base::Notify stop,
                                          base::Clock& clock);

}  // namespace corvat::proxy::dsp
