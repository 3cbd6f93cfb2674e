/*
 * Reads a CAT radio's meters, frequency, levels and filter width in short background tasks, so
 * that the caller of `Polls::start` does not wait for the radio. `start` asks `poll_allowed`
 * whether the kind may run now, claims that kind's in-flight flag and spawns the matching
 * coroutine. Meter readings go straight out as radio events; the other readings go into channels
 * whose receiving ends sit in `results_`. Each poll holds its flag in a `PollDone`, which keeps a
 * second read of the same kind from starting before the first has ended.
 */
#include "corvat/radio/traditional_polls.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/radio/traditional_events.hpp"

namespace corvat::radio::traditional {

namespace {

using namespace std::chrono_literals;
using cat::CatCapabilities;
using cat::LevelKind;
using cat::MeterKind;

constexpr std::string_view traditional_polls_log_target = "corvat_radio::traditional";
// A CAT read normally answers within tens of milliseconds; one that takes longer than this is
// given up so that the next tick can ask again with fresh information.
constexpr base::Clock::duration poll_limit = 500ms;

// Clears the in-flight flag however the poll ends (also when its task is cancelled).
struct PollDone {
  InFlight flag;
  ~PollDone() {
    // The flag is shared with `Polls::in_flight_`; clearing it here is what lets `start` launch
    // this kind again.
    if (flag) flag->store(false);
  }
};

// The outer optional is empty when the time ran out; the body's own failure stays inside it. That
// is why the callers test both `read` and `*read`.
template <class T>
boost::asio::awaitable<std::optional<T>> poll_within(boost::asio::awaitable<T> body, base::Clock& clock) {
  return within(std::move(body), poll_limit, clock);
}

// A meter that fails to read keeps its zero, so one bad answer does not lose the others. SWR and
// ALC are asked for only when the radio lists a power meter.
boost::asio::awaitable<event::TxMeters> read_tx_meters(std::shared_ptr<cat::Transceiver> cat,
                                                       std::optional<double> mic_level_db) {
  event::TxMeters m{.fwd_w = 0, .rev_w = 0, .swr = 0, .out_level_db = 0, .alc_gain_db = 0, .mic_level_db = 0,
                    .exciter = 0};
  if (CatCapabilities::lists(cat->capabilities().meters, MeterKind::Power)) {
    if (auto r = co_await cat->read_meter(MeterKind::Power)) {
      // Meter readings are fractions that are scaled here: a power reading of 0.5 gives 5 W, an
      // SWR reading of 0.5 gives 1 + 4 * 0.5 = 3.0.
      m.fwd_w = 10.0 * *r;
      m.exciter = *r;
    }
    if (auto r = co_await cat->read_meter(MeterKind::Swr)) m.swr = std::max(1.0, 1.0 + 4.0 * *r);
    if (auto r = co_await cat->read_meter(MeterKind::Alc)) m.out_level_db = 20.0 * *r;
  }
  if (mic_level_db) m.mic_level_db = *mic_level_db;
  // Lifts the initial zero to 1.0, the lowest possible SWR, when the meter was absent or its read
  // failed.
  m.swr = std::max(m.swr, 1.0);
  co_return m;
}

// The receive level in dBm: the radio's calibrated S-meter when it has one, else its raw
// signal meter scaled the way the radio's own display maps it.
boost::asio::awaitable<std::optional<event::RxMeter>> read_rx_meter(std::shared_ptr<cat::Transceiver> cat) {
  if (!CatCapabilities::lists(cat->capabilities().meters, MeterKind::Signal)) co_return std::nullopt;
  double level = 0;
  auto dbm = co_await cat->read_smeter();
  // Only a radio without a calibrated S-meter falls through to the raw one. Any other error ends
  // the poll without an event, so no made-up level is reported.
  if (dbm) {
    level = *dbm;
  } else if (dbm.error().kind() == cat::CatError::Kind::Unsupported) {
    auto raw = co_await cat->read_meter(MeterKind::Signal);
    if (!raw) co_return std::nullopt;
    level = (255.0 * std::clamp(static_cast<double>(*raw), 0.0, 1.0) - 96.0) / 0.75;
  } else {
    co_return std::nullopt;
  }
  // The second value is the level's place between -127 dBm (0) and -13 dBm (1): -70 dBm gives 57 /
  // 114 = 0.5.
  co_return event::RxMeter{level, std::clamp((level + 127.0) / 114.0, 0.0, 1.0), 0.0};
}

boost::asio::awaitable<std::optional<RadioEvent>> read_meters(std::shared_ptr<cat::Transceiver> cat, bool ptt,
                                                              std::optional<double> mic_level_db) {
  // `ptt` is the state when the poll started, so a key change during the read does not alter which
  // kind of event comes out.
  if (ptt) co_return RadioEvent{co_await read_tx_meters(std::move(cat), mic_level_db)};
  auto rx = co_await read_rx_meter(std::move(cat));
  if (!rx) co_return std::nullopt;
  co_return RadioEvent{*rx};
}

}  // namespace

base::Clock::duration poll_period(PollKind kind) noexcept {
  switch (kind) {
    case PollKind::Meter: return 200ms;
    case PollKind::Frequency: return 250ms;
    case PollKind::RfGain: return 1s;
    case PollKind::Squelch:
    case PollKind::Filter: return 2s;
  }
  // Reached only by a value outside the enumeration.
  return 1s;
}

PollGates PollGates::at_connect(const CatCapabilities& caps, bool rf_gain_poll) noexcept {
  // A radio that reports its frequency by itself is not asked for it. The RF gain needs both the
  // caller's consent and a radio that can read it back.
  return {.frequency = !caps.reports_frequency,
          .rf_gain = rf_gain_poll && CatCapabilities::lists(caps.readable_levels, LevelKind::RfGain),
          .squelch = CatCapabilities::lists(caps.readable_levels, LevelKind::Squelch),
          .filter = caps.filter_readable};
}

// Only the meters are read while transmitting. Squelch and filter are also left alone unless the
// receive audio comes from the radio itself.
bool poll_allowed(PollKind kind, const PollGates& gates, bool ptt, radio_messages::RxAudioSource source) noexcept {
  const bool radio_audio = source == radio_messages::RxAudioSource::Radio;
  switch (kind) {
    case PollKind::Meter: return true;
    case PollKind::Frequency: return gates.frequency && !ptt;
    case PollKind::RfGain: return gates.rf_gain && !ptt;
    case PollKind::Squelch: return gates.squelch && radio_audio && !ptt;
    case PollKind::Filter: return gates.filter && radio_audio && !ptt;
  }
  return false;
}

std::optional<double> take_tx_level(float& tx_peak, bool ptt) noexcept {
  // The peak is taken and reset even when not keyed, so sound from before the key went down does
  // not count in the first transmit reading.
  const float peak = std::exchange(tx_peak, 0.0f);
  if (!ptt) return std::nullopt;
  // Written as a negated comparison so that NaN lands here along with zero. Above that, a peak of
  // 0.5 gives about -6 dB, and 0.0001 (-80 dB) is held at -60.
  if (!(peak > 0.0f)) return -60.0;
  return std::max(-60.0, 20.0 * std::log10(static_cast<double>(peak)));
}

boost::asio::awaitable<void> meter_poll(std::shared_ptr<cat::Transceiver> cat, base::Sender<RadioEvent> events,
                                        InFlight flag, bool ptt, std::optional<double> mic_level_db,
                                        base::Clock& clock) {
  PollDone done{std::move(flag)};
  // The one time limit covers all the meter reads of this poll together; when it runs out, the
  // values already read are dropped too.
  auto read = co_await poll_within(read_meters(std::move(cat), ptt, mic_level_db), clock);
  if (!read) {
    CORVAT_DEBUG(traditional_polls_log_target, "TraditionalRadio: meter poll timed out");
    co_return;
  }
  if (*read) send_event(events, std::move(**read));
}

boost::asio::awaitable<void> frequency_poll(std::shared_ptr<cat::Transceiver> cat, base::Sender<std::uint64_t> results,
                                            InFlight flag, base::Clock& clock) {
  PollDone done{std::move(flag)};
  auto read = co_await poll_within(cat->read_frequency(), clock);
  if (read && *read) (void)results.try_send(**read);
}

boost::asio::awaitable<void> level_poll(std::shared_ptr<cat::Transceiver> cat, LevelKind kind,
                                        base::Sender<LevelResult> results, InFlight flag,
                                        base::Clock::time_point started, base::Clock& clock) {
  PollDone done{std::move(flag)};
  auto read = co_await poll_within(cat->read_level(kind), clock);
  // `started` is when the poll was launched, not when the answer came, so the receiver can tell a
  // reading that was asked for before some later change.
  if (read && *read) (void)results.try_send(LevelResult{started, level_percent(**read)});
}

boost::asio::awaitable<void> filter_poll(std::shared_ptr<cat::Transceiver> cat, base::Sender<FilterResult> results,
                                         InFlight flag, base::Clock::time_point started, base::Clock& clock) {
  PollDone done{std::move(flag)};
  auto read = co_await poll_within(cat->read_filter_bw_hz(), clock);
  if (read && *read) (void)results.try_send(FilterResult{started, **read});
}

namespace {

base::Interval traditional_poll_timer(base::Clock& clock, PollKind kind) {
  return base::Interval(clock, poll_period(kind), base::MissedTick::skip);
}

}  // namespace

Polls::Polls(base::Clock& clock, PollGates gates)
    : clock_(&clock),
      gates_(gates),
      timers_{traditional_poll_timer(clock, PollKind::Meter), traditional_poll_timer(clock, PollKind::Frequency),
              traditional_poll_timer(clock, PollKind::RfGain), traditional_poll_timer(clock, PollKind::Squelch),
              traditional_poll_timer(clock, PollKind::Filter)} {
  // Every kind gets an atomic of its own. Shared ownership keeps it alive for a poll that outlasts
  // this object.
  for (auto& flag : in_flight_) flag = std::make_shared<std::atomic<bool>>(false);
  auto [freq_tx, freq_rx] = base::channel<std::uint64_t>(8);
  auto [rf_tx, rf_rx] = base::channel<LevelResult>(4);
  auto [sq_tx, sq_rx] = base::channel<LevelResult>(4);
  auto [filter_tx, filter_rx] = base::channel<FilterResult>(4);
  frequency_tx_ = std::move(freq_tx);
  rf_gain_tx_ = std::move(rf_tx);
  squelch_tx_ = std::move(sq_tx);
  filter_tx_ = std::move(filter_tx);
  results_ = {std::move(freq_rx), std::move(rf_rx), std::move(sq_rx), std::move(filter_rx)};
}

bool Polls::start(PollKind kind, const PollContext& context, const boost::asio::any_io_executor& executor) {
  if (!poll_allowed(kind, gates_, context.ptt, context.source)) return false;
  InFlight flag = in_flight_[index(kind)];
  // Tests and claims in one step, and only after the gate check, since a refused poll would have
  // nothing to clear the flag. With meter ticks every 200 ms and a read that hangs from time 0,
  // the ticks at 200 and 400 are turned away, and the one at 600 starts a new read after the 500
  // ms limit.
  if (flag->exchange(true)) return false;
  const auto now = clock_->now();
  // The polls keep this reference, so the clock must outlive them.
  auto& clock = *clock_;
  switch (kind) {
    case PollKind::Meter:
      (void)base::spawn(executor,
                        meter_poll(context.cat, context.events, std::move(flag), context.ptt, context.tx_level_db, clock));
      break;
    case PollKind::Frequency:
      (void)base::spawn(executor, frequency_poll(context.cat, frequency_tx_, std::move(flag), clock));
      break;
    case PollKind::RfGain:
      (void)base::spawn(executor, level_poll(context.cat, LevelKind::RfGain, rf_gain_tx_, std::move(flag), now, clock));
      break;
    case PollKind::Squelch:
      (void)base::spawn(executor,
                        level_poll(context.cat, LevelKind::Squelch, squelch_tx_, std::move(flag), now, clock));
      break;
    case PollKind::Filter:
      (void)base::spawn(executor, filter_poll(context.cat, filter_tx_, std::move(flag), now, clock));
      break;
  }
  return true;
}

}  // namespace corvat::radio::traditional
