// The periodic reads that keep a CAT radio's mirrored state current: meters every 200 ms,
// frequency every 250 ms (only for a radio that does not push it), RF gain every second,
// squelch and filter width every 2 s, and nothing but the meters while transmitting (a CAT
// exchange during transmission can disturb some radios, and none of these change then).
//
//   Polls polls(clock, PollGates::at_connect(rig->capabilities(), options.rf_gain_poll));
//   auto next = co_await select(..., polls.timer(PollKind::Meter), ...);
//   polls.start(PollKind::Meter, context, executor);   // unless one of that kind still runs
//   while (auto hz = polls.results().frequency.try_recv()) ...;
//
// Each kind's reads run in a task of their own, each read under its transport's reply limit
// (counted from its write), so a slow radio delays only its own kind of poll. They take turns
// at the radio's port (PollTurns), the transmit state's read excepted, so that on a slow radio
// no more than one poll stands ahead of it or of what the client asks; results come back
// through small bounded queues, read by the radio task alone. The tasks live as long as the
// Polls and are started with their first read, so that a radio polling ten times a second
// allocates nothing to do so.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "corvat/base/channel.hpp"
#include "corvat/base/clock.hpp"
#include "corvat/base/interval.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/cat/transceiver.hpp"
#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio/events.hpp"
#include "traditional/poll_turns.hpp"

namespace corvat::radio::traditional {

// Runs `body` as a task of its own and waits at most `limit` for it; a late body runs on to
// its own end, its result unused (a CAT exchange cannot be taken back off the wire).
template <class T>
boost::asio::awaitable<std::optional<T>> within(boost::asio::awaitable<T> body, base::Clock::duration limit,
                                                base::Clock& clock) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto handle = base::spawn(executor, std::move(body));
  auto done = co_await handle.join_for(limit, clock);
  if (!done) co_return std::nullopt;
  co_return std::move(*done);
}

// IqMode: the radio's I/Q output is read back every 2 s and switched off again when it came
// on (a radio power-cycled or set from its front panel), as no I/Q source is in use.
// Ptt: the radio's own transmit state, read every 500 ms (transmitting too) from a radio that
// can tell it: a key at its front panel, or its own time-out ending a transmission.
enum class PollKind : std::uint8_t { Meter, Frequency, RfGain, Squelch, Filter, IqMode, Ptt };
inline constexpr std::size_t poll_kind_count = 7;

base::Clock::duration poll_period(PollKind kind) noexcept;

// Which polls a radio gets, fixed when it connects.
struct PollGates {
  bool frequency = false;  // the radio does not push its frequency
  bool rf_gain = false;    // wanted and readable
  bool squelch = false;    // readable
  bool filter = false;     // the model's filter width can be read
  bool iq_mode = false;    // the radio has an I/Q output
  bool ptt = false;        // the radio can tell its transmit state

  static PollGates at_connect(const cat::CatCapabilities& caps, bool rf_gain_poll) noexcept;
};

// Whether a due tick of `kind` starts a read: the meters always, the transmit state when gated
// in; the others only when gated in and not transmitting, squelch and filter only while the
// radio's own audio is heard.
bool poll_allowed(PollKind kind, const PollGates& gates, bool ptt, radio_messages::RxAudioSource source) noexcept;

// The transmit level the meter shows for the peak since the last meter tick, in dB (at least
// -60); none while receiving. Resets the peak.
std::optional<double> take_tx_level(float& tx_peak, bool ptt) noexcept;

struct LevelResult {
  base::Clock::time_point started;
  std::uint8_t percent = 0;
};
struct FilterResult {
  base::Clock::time_point started;
  std::uint32_t hz = 0;
};
struct PttResult {
  base::Clock::time_point started;
  bool on = false;
};
// Whether a poll's reads drew anything from the radio (a value, a refusal, garbled bytes) or
// went unanswered, and when that was known. A late answer is an answer: the radio is there.
struct HeardResult {
  base::Clock::time_point at;
  bool answered = false;
};

// What an exchange's requests said of the radio: whether any drew something from it (a value,
// a refusal, garbled bytes), whether any went unanswered. A refusal of an operation the driver
// does not supply comes without any traffic, and a lost link is the link's own business:
// neither says anything of whether the radio answers. The polls and the PTT exchanges note
// theirs: any answer shows the radio is there.
struct Hearing {
  bool answered = false;
  bool unanswered = false;

  template <class T>
  const cat::CatResult<T>& note(const cat::CatResult<T>& read) {
    using Kind = cat::CatError::Kind;
    if (read) {
      answered = true;
      return read;
    }
    switch (read.error().kind()) {
      case Kind::Timeout: unanswered = true; break;
      case Kind::Nak:
      case Kind::MalformedFrame:
      case Kind::UnexpectedReply: answered = true; break;
      default: break;
    }
    return read;
  }
  // What the radio task's silence rule is told, when anything was learnt.
  std::optional<HeardResult> result(base::Clock::time_point at) const {
    if (!answered && !unanswered) return std::nullopt;
    return HeardResult{at, answered};
  }
};

// What a poll needs from the radio task when it starts.
struct PollContext {
  std::shared_ptr<cat::Transceiver> cat;
  base::Sender<RadioEvent> events;
  bool ptt = false;
  radio_messages::RxAudioSource source = radio_messages::RxAudioSource::Radio;
  std::optional<double> tx_level_db;  // the meter's transmit level (take_tx_level)
};

// The result queues the radio task drains.
struct PollResults {
  base::Receiver<std::uint64_t> frequency;
  base::Receiver<LevelResult> rf_gain;
  base::Receiver<LevelResult> squelch;
  base::Receiver<FilterResult> filter;
  base::Receiver<PttResult> ptt;
  base::Receiver<HeardResult> heard;
};

// The timers, read tasks and result queues of one radio's polls.
class Polls {
 public:
  Polls(base::Clock& clock, PollGates gates);
  ~Polls();
  Polls(const Polls&) = delete;
  Polls& operator=(const Polls&) = delete;

  // The tick of each kind (missed ticks are skipped, never made up).
  base::Interval& timer(PollKind kind) noexcept { return timers_[index(kind)]; }
  PollResults& results() noexcept { return results_; }
  const PollGates& gates() const noexcept { return gates_; }

  // On a tick of `kind`: starts its read when allowed and none of that kind is still running
  // (a read past its limit no longer counts). The first read of a kind starts that kind's
  // task on `executor`. Returns whether it started one.
  bool start(PollKind kind, const PollContext& context, const boost::asio::any_io_executor& executor);
  // Gives up every read under way, so that a PTT about to be asked goes to the radio next, not
  // behind the reads queued at its transport (each may take the radio's whole reply limit).
  // Each kind's task starts again with its next read; the ticks keep their rates.
  void withdraw();

 private:
  struct Task;  // one kind's read task as the radio task keeps it
  static std::size_t index(PollKind kind) noexcept { return static_cast<std::size_t>(kind); }

  base::Clock* clock_;
  PollGates gates_;
  std::array<base::Interval, poll_kind_count> timers_;
  std::array<std::unique_ptr<Task>, poll_kind_count> tasks_;
  // One read of the polls at a time at the radio's port (the transmit state's excepted).
  std::shared_ptr<PollTurns> turns_;
  base::Sender<std::uint64_t> frequency_tx_;
  base::Sender<LevelResult> rf_gain_tx_;
  base::Sender<LevelResult> squelch_tx_;
  base::Sender<FilterResult> filter_tx_;
  base::Sender<PttResult> ptt_tx_;
  base::Sender<HeardResult> heard_tx_;
  PollResults results_;
};

}  // namespace corvat::radio::traditional
