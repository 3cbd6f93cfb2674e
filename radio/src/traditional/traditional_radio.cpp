// The CAT radio's task: its record and queues, and the run that connects the radio, serves
// it in the main loop (reopening a lost network link) and stops it. The steps are in
// traditional_task.hpp.
#include "corvat/radio/traditional_radio.hpp"

#include <cmath>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "corvat/base/log.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/protocol/stream_claim.hpp"
#include "corvat/radio/radio.hpp"
#include "traditional/traditional_events.hpp"
#include "traditional/traditional_task.hpp"

namespace corvat::radio {

namespace {

using traditional::radio_log_target;
using traditional::RxAudioSource;

constexpr std::size_t traditional_command_capacity = 256;
constexpr std::size_t traditional_event_capacity = 256;
constexpr std::size_t traditional_spectrum_capacity = 8;

// Set when the task's body ends, however it ends (declared outside the coroutine: g++ 12
// declares no type inside a coroutine body).
struct TaskEnded {
  base::StopFlag flag;
  ~TaskEnded() { flag.stop(); }
};

}  // namespace

std::string TraditionalError::to_string() const {
  if (auto* e = std::get_if<cat::CatError>(&cause)) return fmt::format("CAT: {}", *e);
  if (auto* lost = std::get_if<LinkLost>(&cause)) return fmt::format("CAT link lost: {}", lost->cause);
  return fmt::format("audio: {}", std::get<Audio>(cause).text);
}

namespace traditional {

double clamp_gain_db(double db) noexcept { return std::isnan(db) ? 0.0 : std::clamp(db, -40.0, 40.0); }
float gain_of_db(double db) noexcept { return static_cast<float>(std::pow(10.0, clamp_gain_db(db) / 20.0)); }

namespace {

// The exchange's task owns the driver it talks to: the radio task may let go of it first.
boost::asio::awaitable<PttOutcome> run_ptt_exchange(std::shared_ptr<cat::Transceiver> cat, bool on,
                                                    bool keyed_before) {
  co_return co_await exchange_cat_ptt(*cat, on, keyed_before);
}

}  // namespace

boost::asio::awaitable<void> RadioCore::apply_keying(const CatKeyingActions& actions) {
  const auto executor = co_await boost::asio::this_coro::executor;
  if (actions.cat_ptt && ptt_exchange) {
    if (!*actions.cat_ptt && ptt_exchange->actions.cat_ptt.value_or(false)) {
      // A release goes ahead of a key-down the radio has not answered: the key-down's answer is
      // awaited no longer and it is not sent again (the transport drops a request whose caller
      // went, and writes the release next). The radio may have taken it: the release is sent
      // whatever, and pays for it.
      CORVAT_INFO(radio_log_target, "TraditionalRadio: PTT off sent ahead of an unanswered key-down");
      abandon_ptt_exchange();
    } else if (keying_beside_loop) {
      // The radio answers in the order asked: this one waits for the exchange under way, but
      // the loop does not, and a later request supersedes it before it is sent. Its fallback
      // is what the radio had before the first request that waits.
      auto context = loop_context();
      prepare_cat_keying(context, actions);
      const CatKeyedBy was = ptt_wanted ? ptt_wanted->was : actions.was;
      ptt_wanted = actions;
      ptt_wanted->was = was;
      keying_changed_at = clock->now();
      ptt_read_pending.reset();
      co_return;
    } else {
      // Outside the loop (its end): the exchange under way is awaited; what waited is dropped,
      // as this request decides.
      ptt_wanted.reset();
      auto under_way = std::move(*ptt_exchange);
      ptt_exchange.reset();
      auto outcome = co_await under_way.task.join();
      conclude_ptt_exchange(under_way.actions, std::move(outcome));
    }
  }
  if (actions.cat_ptt && keying_beside_loop) {
    auto context = loop_context();
    prepare_cat_keying(context, actions);
    start_ptt_exchange(actions, executor);
  } else {
    auto context = loop_context();
    co_await apply_cat_keying(context, actions);
  }
  keying_changed_at = clock->now();
  ptt_read_pending.reset();
}

void RadioCore::withdraw_reads() {
  // The polls queued at the radio's transport are given up, not waited behind (a slow radio
  // answering each late would hold a key-down for seconds).
  if (polls) polls->withdraw();
  // So is the paced read of the settings left unknown: asked again a pace later.
  if (unknown_read) {
    unknown_read->abort();
    unknown_read.reset();
    unknown.next_try = clock->now() + UnknownSettings::pace;
  }
}

void RadioCore::start_ptt_exchange(const CatKeyingActions& actions, const boost::asio::any_io_executor& executor) {
  // A PTT goes to the radio next.
  withdraw_reads();
  auto task = base::spawn(executor, run_ptt_exchange(cat, *actions.cat_ptt, actions.was != CatKeyedBy::None));
  ptt_exchange.emplace();
  ptt_exchange->actions = actions;
  ptt_exchange->task = std::move(task);
}

void RadioCore::ptt_exchange_ended(base::JoinHandle<PttOutcome>::Result outcome,
                                   const boost::asio::any_io_executor& executor) {
  auto answered = std::move(*ptt_exchange);
  ptt_exchange.reset();
  const bool release = !answered.actions.cat_ptt.value_or(false);
  if (release && ptt_wanted && ptt_wanted->cat_ptt.value_or(false)) {
    // A key-down waits behind this release: whatever came of the release, the radio is keyed
    // next, and the key-down's own outcome is what the client is told.
    if (!outcome || outcome->error)
      CORVAT_DEBUG(radio_log_target, "TraditionalRadio: PTT off overtaken by a key-down: {}",
                   outcome ? fmt::format("{}", *outcome->error) : fmt::format("{}", outcome.error()));
  } else {
    conclude_ptt_exchange(answered.actions, std::move(outcome));
  }
  if (!ptt_wanted) return;
  const auto wanted = std::move(*ptt_wanted);
  ptt_wanted.reset();
  start_ptt_exchange(wanted, executor);
  keying_changed_at = clock->now();
}

boost::asio::awaitable<void> RadioCore::finish_ptt_exchanges() {
  const auto executor = co_await boost::asio::this_coro::executor;
  // A key-down still waiting for its turn is never sent once the task stops, and one under way
  // is given up (dropped unwritten at the port when it still waits there); the release that
  // follows pays for it if it was written.
  if (ptt_wanted && ptt_wanted->cat_ptt.value_or(false)) ptt_wanted.reset();
  if (ptt_exchange && ptt_exchange->actions.cat_ptt.value_or(false)) abandon_ptt_exchange();
  while (ptt_exchange) {
    auto outcome = co_await ptt_exchange->task.join();
    // The release that waited behind it, if any, goes next.
    ptt_exchange_ended(std::move(outcome), executor);
  }
}

bool RadioCore::ptt_under_way() const { return ptt_exchange.has_value() || ptt_wanted.has_value(); }

void RadioCore::abandon_ptt_exchange() {
  if (ptt_exchange) ptt_exchange->task.abort();
  ptt_exchange.reset();
  ptt_wanted.reset();
}

void RadioCore::conclude_ptt_exchange(const CatKeyingActions& actions, base::JoinHandle<PttOutcome>::Result outcome) {
  PttOutcome got;
  if (outcome) {
    got = std::move(*outcome);
  } else {
    // The task ended without an answer: the PTT may still act, as one the radio left unanswered.
    CORVAT_DEBUG(radio_log_target, "TraditionalRadio: PTT exchange: {}", outcome.error());
    got.error = cat::CatError::timeout();
    got.keyed = actions.was != CatKeyedBy::None;
  }
  auto context = loop_context();
  conclude_cat_keying(context, actions, got);
  keying_changed_at = clock->now();
  ptt_read_pending.reset();
}

void RadioCore::tell_taken_over() {
  taken_over = true;
  CORVAT_INFO(radio_log_target, "TraditionalRadio: {} — letting the radio go", protocol::stream_taken_text);
  send(event::Error{std::string(protocol::stream_taken_text)});
}

void RadioCore::send_capabilities() {
  send(event::Capabilities{capability_record(caps(), rx_source)});
  send(filter_ladders(*cat, rx_source));
}

}  // namespace traditional

TraditionalRadio::TraditionalRadio(std::shared_ptr<cat::Transceiver> cat, config::TraditionalRadioOptions options)
    : core_(std::make_shared<traditional::RadioCore>()) {
  auto& r = *core_;
  auto queues = make_radio_queues({.commands = traditional_command_capacity,
                                    .events = traditional_event_capacity,
                                    .spectrum = traditional_spectrum_capacity});
  ends = std::move(queues.ends);
  ends.tuning = TuningReach::vfos;
  r.commands = std::move(queues.task.commands);
  r.events = std::move(queues.task.events);
  r.spectrum = std::move(queues.task.spectrum);
  r.monitor_spectrum = std::move(queues.task.monitor_spectrum);
  r.tx_spectrum = std::move(queues.task.tx_spectrum);
  r.band_gate = std::move(queues.task.band_gate);

  r.state = RadioState::create(protocol::HwType::Unknown, protocol::ProtocolVersion::P1, 1);
  r.state.sample_rate = traditional::audio_rate;
  options.tx_audio_gain_db = traditional::clamp_gain_db(options.tx_audio_gain_db);
  options.rx_audio_gain_db = traditional::clamp_gain_db(options.rx_audio_gain_db);
  r.state.tx.tx_audio_gain_db = options.tx_audio_gain_db;
  r.tx_audio_gain = traditional::gain_of_db(options.tx_audio_gain_db);
  r.rx_audio_gain = traditional::gain_of_db(options.rx_audio_gain_db);
  r.options = std::move(options);
  r.cat = std::move(cat);
}

TraditionalRadio::~TraditionalRadio() = default;
TraditionalRadio::TraditionalRadio(TraditionalRadio&&) noexcept = default;
TraditionalRadio& TraditionalRadio::operator=(TraditionalRadio&&) noexcept = default;

boost::asio::awaitable<std::expected<void, TraditionalError>> TraditionalRadio::run(
    TraditionalRadio radio, base::OneshotSender<std::expected<void, std::string>> ready) {
  auto& r = *radio.core_;
  if (!r.commands) base::detail::fatal("cmd_rx already taken");
  auto commands = std::move(*r.commands);
  r.commands.reset();
  // The record keeps no sender of its own queue: the end of the opener's senders is the end
  // of the radio's commands.
  radio.ends.commands = {};
  r.clock = radio.clock;
  r.reopen = std::move(radio.reopen);
  r.rx_audio_out = std::move(radio.audio_sink);
  r.mic = std::move(radio.mic_source);
  r.frame_pool = std::move(radio.frame_pool);
  r.audio_host = std::move(radio.audio_host);
  r.port_claim = std::move(radio.port_claim);
  const auto executor = co_await boost::asio::this_coro::executor;
  traditional::UnkeyGuard unkey(r, executor);
  // A session taken over never holds the radio long after: each link it uses is given up a
  // bounded time after the take (cut_link_when_taken), whatever the task is waiting on.
  TaskEnded ended;
  auto watch_link = [&] {
    (void)base::spawn(executor, traditional::cut_link_when_taken(r.taken(), ended.flag, r.cat->link_loss(), *r.clock));
  };
  watch_link();

  if (r.options.iq_source) {
    CORVAT_WARN(radio_log_target,
                "TraditionalRadio: IQ RX is globally disabled — ignoring the configured IQ source and using audio-only "
                "RX.");
    r.options.iq_source.reset();
  }
  r.rx_source = RxAudioSource::Radio;

  const bool powered_on = co_await traditional::power_on(r);

  auto io = co_await traditional::attach_audio(r, powered_on);
  if (!io) {
    co_await traditional::power_off(r);
    (void)ready.send(std::unexpected(fmt::format("audio device unavailable: {}", io.error())));
    unkey.disarm();
    co_return std::unexpected(TraditionalError{TraditionalError::Audio{io.error()}});
  }
  r.audio.emplace(std::move(*io));

  // Subscribed before the probe: a link lost while the radio connects is heard too.
  auto reports = r.cat->subscribe_events();
  auto probe = co_await traditional::probe_cat(r);
  if (!probe) {
    CORVAT_WARN(radio_log_target, "TraditionalRadio: {}", probe.error());
    co_await traditional::power_off(r);
    (void)ready.send(std::unexpected(probe.error()));
    unkey.disarm();
    co_return std::expected<void, TraditionalError>{};
  }

  co_await traditional::read_initial_state(r, traditional::Meeting::First);
  co_await traditional::choose_panadapter(r);
  (void)ready.send(std::expected<void, std::string>{});
  co_await traditional::set_up_cw_keying(r);

  traditional::build_dsp(r);
  r.pump = std::make_unique<traditional::AudioPump>();
  std::optional<std::string> lost;
  for (;;) {
    lost = co_await traditional::main_loop(r, commands, reports);
    if (!lost) break;
    CORVAT_ERROR(radio_log_target, "TraditionalRadio: CAT link lost ({}); {}", *lost,
                 r.reopen ? "reopening" : "stopping");
    r.send(event::Error{fmt::format("CAT link lost: {}", *lost)});
    if (!r.reopen) break;
    // Nothing reaches the radio meanwhile: the session's key is released here and the radio
    // unkeyed once it is back, as a server may keep its rig keyed through the loss.
    // A radio lost while keyed by the session (or owing a release) is tried again at a short
    // period; a key made at the radio is its operator's, and is left alone when it is back.
    const bool was_keyed = r.keying.session_keyed();
    co_await traditional::release_key_for_lost_link(r, false);
    const bool back = co_await traditional::reopen_link(r, commands, reports, was_keyed);
    lost.reset();
    if (!back) break;  // Stop came while the radio was away
    watch_link();
  }

  if (r.taken_over)
    co_await traditional::teardown_and_let_go(r);
  else
    co_await traditional::teardown(r);
  unkey.disarm();
  // A radio taken over stays on for the session that took it.
  if (!r.taken_over) co_await traditional::power_off(r);
  if (lost) co_return std::unexpected(TraditionalError{TraditionalError::LinkLost{*lost}});
  co_return std::expected<void, TraditionalError>{};
}

}  // namespace corvat::radio
