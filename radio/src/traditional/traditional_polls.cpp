#include "traditional/traditional_polls.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/base/waiter.hpp"
#include "traditional/traditional_events.hpp"

namespace corvat::radio::traditional {

namespace {

using namespace std::chrono_literals;
using cat::CatCapabilities;
using cat::LevelKind;
using cat::MeterKind;

constexpr std::string_view traditional_polls_log_target = "corvat_radio::traditional";
// Each read's reply limit is its transport's (500 ms, counted from when the read is written to
// the port): a read that first waits at the port behind others (a radio answering in 300 ms has
// several polls queued at any time) has its answer used whenever it comes within that limit.
// This limit only frees a kind whose read never ends (a driver stuck without a limit of its
// own), so that a later tick may ask again; the answer of a read past it is dropped.
constexpr base::Clock::duration poll_limit = 5s;

boost::asio::awaitable<event::TxMeters> read_tx_meters(std::shared_ptr<cat::Transceiver> cat,
                                                       std::optional<double> mic_level_db, Hearing& hearing) {
  event::TxMeters m{.fwd_w = 0, .rev_w = 0, .swr = 0, .out_level_db = 0, .alc_gain_db = 0, .mic_level_db = 0,
                    .exciter = 0};
  if (CatCapabilities::lists(cat->capabilities().meters, MeterKind::Power)) {
    auto power = co_await cat->read_meter(MeterKind::Power);
    if (auto r = hearing.note(std::move(power))) {
      m.fwd_w = 10.0 * *r;
      m.exciter = *r;
    }
    auto swr = co_await cat->read_meter(MeterKind::Swr);
    if (auto r = hearing.note(std::move(swr))) m.swr = std::max(1.0, 1.0 + 4.0 * *r);
    auto alc = co_await cat->read_meter(MeterKind::Alc);
    if (auto r = hearing.note(std::move(alc))) m.out_level_db = 20.0 * *r;
  }
  if (mic_level_db) m.mic_level_db = *mic_level_db;
  m.swr = std::max(m.swr, 1.0);
  co_return m;
}

// The receive level in dBm: the radio's calibrated S-meter when it has one, else its raw
// signal meter scaled the way the radio's own display maps it.
boost::asio::awaitable<std::optional<event::RxMeter>> read_rx_meter(std::shared_ptr<cat::Transceiver> cat,
                                                                   Hearing& hearing) {
  if (!CatCapabilities::lists(cat->capabilities().meters, MeterKind::Signal)) co_return std::nullopt;
  double level = 0;
  auto answer = co_await cat->read_smeter();
  auto dbm = hearing.note(std::move(answer));
  if (dbm) {
    level = *dbm;
  } else if (dbm.error().kind() == cat::CatError::Kind::Unsupported) {
    auto signal = co_await cat->read_meter(MeterKind::Signal);
    auto raw = hearing.note(std::move(signal));
    if (!raw) co_return std::nullopt;
    level = (255.0 * std::clamp(static_cast<double>(*raw), 0.0, 1.0) - 96.0) / 0.75;
  } else {
    co_return std::nullopt;
  }
  co_return event::RxMeter{level, std::clamp((level + 127.0) / 114.0, 0.0, 1.0), 0.0};
}

boost::asio::awaitable<std::optional<RadioEvent>> read_meters(std::shared_ptr<cat::Transceiver> cat, bool ptt,
                                                              std::optional<double> mic_level_db, Hearing& hearing) {
  if (ptt) {
    auto tx = co_await read_tx_meters(std::move(cat), mic_level_db, hearing);
    co_return RadioEvent{tx};
  }
  auto rx = co_await read_rx_meter(std::move(cat), hearing);
  if (!rx) co_return std::nullopt;
  co_return RadioEvent{*rx};
}

const char* iq_on_off(bool on) { return on ? "on" : "off"; }

// Without an I/Q source the radio's I/Q output is always wanted off.
boost::asio::awaitable<void> realign_iq_mode(cat::Transceiver& cat) {
  constexpr bool wanted = false;
  auto iq = co_await cat.read_iq_mode();
  if (!iq) {
    if (iq.error().kind() != cat::CatError::Kind::Unsupported)
      CORVAT_DEBUG(traditional_polls_log_target, "TraditionalRadio: realign read_iq_mode: {}", iq.error());
    co_return;
  }
  if (*iq == wanted) co_return;
  CORVAT_INFO(traditional_polls_log_target, "TraditionalRadio: IQ mode diverged (radio={}, app wants {}) — re-pushing",
              iq_on_off(*iq), iq_on_off(wanted));
  auto s = co_await cat.set_iq_mode(wanted);
  if (!s)
    CORVAT_WARN(traditional_polls_log_target, "TraditionalRadio: realign set_iq_mode({}): {}", wanted, s.error());
}

}  // namespace

base::Clock::duration poll_period(PollKind kind) noexcept {
  switch (kind) {
    case PollKind::Meter: return 200ms;
    case PollKind::Frequency: return 250ms;
    case PollKind::RfGain: return 1s;
    case PollKind::Squelch:
    case PollKind::Filter:
    case PollKind::IqMode: return 2s;
    case PollKind::Ptt: return 500ms;
  }
  return 1s;
}

PollGates PollGates::at_connect(const CatCapabilities& caps, bool rf_gain_poll) noexcept {
  return {.frequency = !caps.reports_frequency,
          .rf_gain = rf_gain_poll && CatCapabilities::lists(caps.readable_levels, LevelKind::RfGain),
          .squelch = CatCapabilities::lists(caps.readable_levels, LevelKind::Squelch),
          .filter = caps.filter_readable,
          .iq_mode = caps.has_iq_mode,
          .ptt = caps.ptt_readable};
}

bool poll_allowed(PollKind kind, const PollGates& gates, bool ptt, radio_messages::RxAudioSource source) noexcept {
  const bool radio_audio = source == radio_messages::RxAudioSource::Radio;
  switch (kind) {
    case PollKind::Meter: return true;
    case PollKind::Frequency: return gates.frequency && !ptt;
    case PollKind::RfGain: return gates.rf_gain && !ptt;
    case PollKind::Squelch: return gates.squelch && radio_audio && !ptt;
    case PollKind::Filter: return gates.filter && radio_audio && !ptt;
    case PollKind::IqMode: return gates.iq_mode && !ptt;
    case PollKind::Ptt: return gates.ptt;
  }
  return false;
}

std::optional<double> take_tx_level(float& tx_peak, bool ptt) noexcept {
  const float peak = std::exchange(tx_peak, 0.0f);
  if (!ptt) return std::nullopt;
  if (!(peak > 0.0f)) return -60.0;
  return std::max(-60.0, 20.0 * std::log10(static_cast<double>(peak)));
}

namespace {

// A read the radio task asked for, with what the task knew when the tick came.
struct PollRequest {
  std::uint64_t round = 0;
  base::Clock::time_point started;
  PollContext context;
};

// The state one kind's read task shares with the radio task and with the alarm of its time
// limit. The slot is that alarm's waiter: when the limit passes with the read still running,
// the read is given up (its answer, when it comes, is dropped) and the next tick may ask
// again. A CAT exchange cannot be taken back off the wire, so the late read runs on.
struct PollSlot final : base::Waiter {
  PollSlot(PollKind kind, base::Clock& clock, const boost::asio::any_io_executor& executor,
           std::shared_ptr<PollTurns> turns)
      : kind(kind), clock(&clock), executor_(executor), turns_(std::move(turns)) {}

  // A round for a read limited to `limit`; none while the previous one still counts.
  std::optional<std::uint64_t> begin(base::Clock::time_point limit) {
    std::lock_guard lock(mutex_);
    if (in_flight_) return std::nullopt;
    in_flight_ = true;
    limit_ = limit;
    return ++round_;
  }
  // Whether `round` is still wanted (it has not timed out).
  bool current(std::uint64_t round) {
    std::lock_guard lock(mutex_);
    return in_flight_ && round_ == round;
  }
  // Ends `round`; true when it ended in time and its answer is wanted.
  bool finish(std::uint64_t round) {
    std::lock_guard lock(mutex_);
    if (!in_flight_ || round_ != round) return false;
    in_flight_ = false;
    return clock->now() <= limit_;
  }
  // The radio task is gone: nothing more is asked, and no answer is wanted.
  void close() {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
  }

  // The limit's alarm. It may also come from an earlier round whose alarm was already on its
  // way when the next was armed: only a read whose own limit has passed is given up.
  void wake() noexcept override {
    {
      std::lock_guard lock(mutex_);
      if (!in_flight_ || clock->now() < limit_) return;
      in_flight_ = false;
    }
    // The read runs on, its answer unwanted: the other kinds' reads need not wait for it.
    turns_->give_up(static_cast<std::size_t>(kind));
    if (kind != PollKind::Meter) return;
    try {
      CORVAT_DEBUG(traditional_polls_log_target, "TraditionalRadio: meter poll timed out");
    } catch (...) {  // a wake-up never throws; the line is only a diagnostic
    }
  }
  const boost::asio::any_io_executor* executor() const noexcept override { return &executor_; }

  const PollKind kind;
  base::Clock* const clock;

 private:
  const boost::asio::any_io_executor executor_;
  const std::shared_ptr<PollTurns> turns_;
  std::mutex mutex_;
  bool in_flight_ = false;
  std::uint64_t round_ = 0;
  base::Clock::time_point limit_;
};

// Where a kind's answers go, besides the meters (straight to the client as events).
struct PollOutputs {
  base::Sender<std::uint64_t> frequency;
  base::Sender<LevelResult> rf_gain;
  base::Sender<LevelResult> squelch;
  base::Sender<FilterResult> filter;
  base::Sender<PttResult> ptt;
  base::Sender<HeardResult> heard;
};

// One read of `request`'s kind; its answer goes out only when it came in time. Whether the
// radio answered at all goes out whenever it is known.
boost::asio::awaitable<void> poll_once(PollSlot& slot, PollRequest& request, PollOutputs& out) {
  const auto& cat = request.context.cat;
  Hearing hearing;
  switch (slot.kind) {
    case PollKind::Meter: {
      auto read = co_await read_meters(cat, request.context.ptt, request.context.tx_level_db, hearing);
      if (slot.finish(request.round) && read) send_event(request.context.events, std::move(*read));
      break;
    }
    case PollKind::Frequency: {
      auto answer = co_await cat->read_frequency();
      auto read = hearing.note(std::move(answer));
      if (slot.finish(request.round) && read) (void)out.frequency.try_send(*read);
      break;
    }
    case PollKind::RfGain:
    case PollKind::Squelch: {
      const bool rf = slot.kind == PollKind::RfGain;
      auto answer = co_await cat->read_level(rf ? LevelKind::RfGain : LevelKind::Squelch);
      auto read = hearing.note(std::move(answer));
      if (slot.finish(request.round) && read)
        (void)(rf ? out.rf_gain : out.squelch).try_send(LevelResult{request.started, level_percent(*read)});
      break;
    }
    case PollKind::Filter: {
      auto answer = co_await cat->read_filter_bw_hz();
      auto read = hearing.note(std::move(answer));
      if (slot.finish(request.round) && read) (void)out.filter.try_send(FilterResult{request.started, *read});
      break;
    }
    case PollKind::IqMode:
      co_await realign_iq_mode(*cat);
      (void)slot.finish(request.round);
      break;
    case PollKind::Ptt: {
      auto answer = co_await cat->read_ptt();
      auto read = hearing.note(std::move(answer));
      if (slot.finish(request.round) && read) (void)out.ptt.try_send(PttResult{request.started, *read});
      break;
    }
  }
  if (auto heard = hearing.result(slot.clock->now())) (void)out.heard.try_send(*heard);
}

// One kind's reads, one after another, until the radio task drops the queue. A request that
// timed out while the previous read still ran is skipped: its answer would be dropped anyway,
// and the exchange would only hold up the radio's port.
boost::asio::awaitable<void> poll_task(std::shared_ptr<PollSlot> slot, base::Receiver<PollRequest> requests,
                                       PollOutputs out, std::shared_ptr<PollTurns> turns) {
  for (;;) {
    auto request = co_await requests.recv();
    if (!request) co_return;
    if (!slot->current(request->round)) continue;
    // The polls take turns at the radio's port; the transmit state's read takes none.
    std::optional<PollTurns::Turn> turn;
    if (slot->kind != PollKind::Ptt) {
      auto taken = co_await turns->take(static_cast<std::size_t>(slot->kind));
      turn.emplace(std::move(taken));
      if (!slot->current(request->round)) continue;
    }
    std::optional<std::string> failure;
    try {
      co_await poll_once(*slot, *request, out);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure) continue;
    (void)slot->finish(request->round);
    // Withdrawn (Polls::withdraw): the read is given up, and so is the task.
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) co_return;
    CORVAT_WARN(traditional_polls_log_target, "TraditionalRadio: poll failed: {}", *failure);
  }
}

base::Interval traditional_poll_timer(base::Clock& clock, PollKind kind) {
  return base::Interval(clock, poll_period(kind), base::MissedTick::skip);
}

}  // namespace

// What the radio task keeps of one kind's read task: its queue of requests (dropping it ends
// the task once its read is over) and the alarm of the limit, re-armed for every read.
struct Polls::Task {
  Task(std::shared_ptr<PollSlot> slot, base::Sender<PollRequest> requests)
      : slot(std::move(slot)), requests(std::move(requests)) {}
  ~Task() { slot->close(); }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  std::shared_ptr<PollSlot> slot;
  base::Sender<PollRequest> requests;
  base::ReusedAlarm limit;
  base::JoinHandle<void> run;
};

Polls::Polls(base::Clock& clock, PollGates gates)
    : clock_(&clock),
      gates_(gates),
      timers_{traditional_poll_timer(clock, PollKind::Meter), traditional_poll_timer(clock, PollKind::Frequency),
              traditional_poll_timer(clock, PollKind::RfGain), traditional_poll_timer(clock, PollKind::Squelch),
              traditional_poll_timer(clock, PollKind::Filter), traditional_poll_timer(clock, PollKind::IqMode),
              traditional_poll_timer(clock, PollKind::Ptt)},
      turns_(std::make_shared<PollTurns>(poll_kind_count)) {
  auto [freq_tx, freq_rx] = base::channel<std::uint64_t>(8);
  auto [rf_tx, rf_rx] = base::channel<LevelResult>(4);
  auto [sq_tx, sq_rx] = base::channel<LevelResult>(4);
  auto [filter_tx, filter_rx] = base::channel<FilterResult>(4);
  auto [ptt_tx, ptt_rx] = base::channel<PttResult>(4);
  auto [heard_tx, heard_rx] = base::channel<HeardResult>(16);
  frequency_tx_ = std::move(freq_tx);
  rf_gain_tx_ = std::move(rf_tx);
  squelch_tx_ = std::move(sq_tx);
  filter_tx_ = std::move(filter_tx);
  ptt_tx_ = std::move(ptt_tx);
  heard_tx_ = std::move(heard_tx);
  results_ = {std::move(freq_rx),   std::move(rf_rx),  std::move(sq_rx),
              std::move(filter_rx), std::move(ptt_rx), std::move(heard_rx)};
}

Polls::~Polls() = default;

bool Polls::start(PollKind kind, const PollContext& context, const boost::asio::any_io_executor& executor) {
  if (!poll_allowed(kind, gates_, context.ptt, context.source)) return false;
  auto& task = tasks_[index(kind)];
  if (!task) {
    // One request at a time: the slot lets no second one in while the first still counts.
    auto [requests_tx, requests_rx] = base::channel<PollRequest>(1);
    auto slot = std::make_shared<PollSlot>(kind, *clock_, executor, turns_);
    PollOutputs outputs{frequency_tx_, rf_gain_tx_, squelch_tx_, filter_tx_, ptt_tx_, heard_tx_};
    // On the radio task's own executor: a task started from the radio task shares its strand,
    // so the reads never run beside the task's own code and waking them allocates nothing.
    auto run = base::spawn(executor, poll_task(slot, std::move(requests_rx), std::move(outputs), turns_));
    task = std::make_unique<Task>(std::move(slot), std::move(requests_tx));
    task->run = std::move(run);
  }
  const auto now = clock_->now();
  auto round = task->slot->begin(now + poll_limit);
  if (!round) return false;
  if (!task->requests.try_send(PollRequest{*round, now, context})) {
    (void)task->slot->finish(*round);
    return false;
  }
  task->limit.arm(*clock_, now + poll_limit, task->slot);
  return true;
}

void Polls::withdraw() {
  for (auto& task : tasks_) {
    if (!task) continue;
    // Its caller gone, a read still queued at the radio's transport is dropped there unwritten;
    // one written already has its answer awaited and dropped by the transport.
    task->run.abort();
    task.reset();
  }
}

}  // namespace corvat::radio::traditional
