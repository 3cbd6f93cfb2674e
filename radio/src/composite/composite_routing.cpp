// The composite's commands: which child each one goes to, the VFO model with the tracking
// that keeps every child tuned, and PTT with its pre-transmit delay and hang time.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/select.hpp"
#include "corvat/base/task_set.hpp"
#include "corvat/base/text.hpp"
#include "common/band_rules.hpp"
#include "composite/composite_core.hpp"

namespace corvat::radio::detail {

namespace {

namespace cmd = radio_messages::cmd;
using radio_messages::RadioCommand;

// Where a client command goes.
enum class CompositeRoute : std::uint8_t { Tx, RxAudio, Spectrum, Every, RxAndSpectrum, Composite, Dropped };

template <class C, class... Ts>
inline constexpr bool composite_one_of = (std::is_same_v<C, Ts> || ...);

template <class C>
consteval CompositeRoute composite_route_of() {
  if constexpr (composite_one_of<
                    C, cmd::ApplyTxState, cmd::SetCwKey, cmd::SetTxMode, cmd::SetTxDrive, cmd::SetTxAudioGain,
                    cmd::SetMicGain, cmd::SetMicAutoGain, cmd::SetClientTxDsp, cmd::SetTxFilter, cmd::SetTxFilterSize,
                    cmd::SetCwPitch, cmd::SetKeyerSpeed, cmd::SetCwRiseTimeMs, cmd::SetClickTuneOffset, cmd::SetTune,
                    cmd::SetTunePower, cmd::SetCessb, cmd::SetCompressorThreshold, cmd::SetCompressorRatio,
                    cmd::SetFmDeviation, cmd::SetCarrierLevel, cmd::SetAlcEnabled, cmd::SetAlcMaxLevel,
                    cmd::SetVoxEnabled, cmd::SetVoxThreshold, cmd::SetVoxHangMs, cmd::SetEqEnabled, cmd::SetEqGains,
                    cmd::SetLevelerEnabled, cmd::SetLevelerTarget, cmd::SetLevelerMaxGain, cmd::SetCompressorEnabled,
                    cmd::SetCompressorMode, cmd::SetSpectralCompressorSettings, cmd::SetSwrProtectionEnabled,
                    cmd::SetSwrProtectionThreshold, cmd::SetSwrProtectionDwellMs, cmd::SetMonitorEnabled,
                    cmd::SetMonitorVolume, cmd::SetQrgOffset, cmd::SetKeyerEnabled, cmd::SetKeyerPractice,
                    cmd::SetKeyerConfig, cmd::SendCwMacro, cmd::SendCwText, cmd::AbortCwMacro, cmd::KeyerPaddleEvent,
                    cmd::CaptureMicInput, cmd::TxLoopRecordStart, cmd::TxLoopRecordStop, cmd::LoadTxLoopBuffer,
                    cmd::TxLoopPlayStart, cmd::TxLoopPlayStop>)
    return CompositeRoute::Tx;
  else if constexpr (composite_one_of<
                         C, cmd::ApplyRxState, cmd::SetRxMode, cmd::SetRxFilter, cmd::SetVolume, cmd::SetOutOfPhase,
                         cmd::SetRxAudioSource, cmd::SetRxFilterPreset, cmd::SetRxFilterCustom, cmd::SetRxFilterSize,
                         cmd::SetNrMode, cmd::SetNrReduction, cmd::SetNrStrength, cmd::SetNrReleaseMs,
                         cmd::SetNrThresholdDb, cmd::SetNrKneeDb, cmd::SetNbEnabled, cmd::SetNbThreshold,
                         cmd::SetAnfEnabled, cmd::SetAgc, cmd::SetAgcDecay, cmd::SetAgcTarget, cmd::SetAgcFixedGain,
                         cmd::SetSuperhetEnabled, cmd::SetSuperhetStrength, cmd::SetRxEqEnabled, cmd::SetRxEqGains,
                         cmd::SetRxFreqShift, cmd::SetDspProfile, cmd::SetRxAttenuation, cmd::SetRfGain,
                         cmd::SetSquelch>)
    return CompositeRoute::RxAudio;
  else if constexpr (composite_one_of<C, cmd::StartIqCalibration, cmd::ResetIqCalibration, cmd::SetWaterfallPalette,
                                      cmd::SetSpectrumSmoothing, cmd::SetSpectrumGamma>)
    return CompositeRoute::Spectrum;
  else if constexpr (std::is_same_v<C, cmd::ResetSettings>)
    return CompositeRoute::Every;
  else if constexpr (std::is_same_v<C, cmd::SetAdcGainCalibration>)
    return CompositeRoute::RxAndSpectrum;
  else if constexpr (composite_one_of<C, cmd::SetRxFrequency, cmd::SetVfoAFrequency, cmd::SetVfoBFrequency,
                                      cmd::ToggleSplit, cmd::VfoEqualize, cmd::VfoSwap, cmd::SetActiveVfo, cmd::SetPtt,
                                      cmd::Stop, cmd::ReleaseTransmitter>)
    return CompositeRoute::Composite;
  // The radio-wide settings a composite has no single radio for: its rate follows the
  // spectrum child, RIT, XIT, reverse and dual watch have no meaning across two radios, and
  // the audio devices and compact I/Q belong to the children's own configuration.
  else if constexpr (composite_one_of<C, cmd::SetSampleRate, cmd::VfoReverse, cmd::SetRit, cmd::SetXit,
                                      cmd::SetDualWatch, cmd::SetAudioOutputDevice, cmd::SetAudioInputDevice,
                                      cmd::SetCompactIq>)
    return CompositeRoute::Dropped;
  else
    static_assert(!sizeof(C), "every command needs a composite route");
}

template <class... Ts>
consteval auto composite_route_table(cmd::List<Ts...>) {
  return std::array<CompositeRoute, sizeof...(Ts)>{composite_route_of<Ts>()...};
}

constexpr auto composite_routes = composite_route_table(cmd::All{});

}  // namespace

std::uint64_t corrected_hz(std::uint64_t f, std::int64_t offset_hz, double ppm) noexcept {
  const auto base = static_cast<__int128>(f);
  const auto cal = base::round_to<std::int64_t>(static_cast<double>(f) * ppm / 1e6);
  const __int128 hz = base + offset_hz + cal;
  if (hz <= 0) return 0;
  return hz > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<std::uint64_t>(hz);
}

std::uint64_t uncorrected_hz(std::uint64_t f, std::int64_t offset_hz, double ppm) noexcept {
  const auto cal = base::round_to<std::int64_t>(static_cast<double>(f) * ppm / 1e6);
  const __int128 hz = static_cast<__int128>(f) - offset_hz - cal;
  if (hz < 1) return 0;
  return hz > static_cast<__int128>(UINT64_MAX) ? UINT64_MAX : static_cast<std::uint64_t>(hz);
}

RoleIndex RoleIndex::resolve(const std::vector<RoleFlags>& roles) {
  RoleIndex index;
  const auto first = [&](bool RoleFlags::*flag) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < roles.size(); ++i)
      if (roles[i].*flag) return i;
    return std::nullopt;
  };
  index.tx = first(&RoleFlags::tx);
  index.rx_audio = first(&RoleFlags::rx_audio);
  index.spectrum = first(&RoleFlags::spectrum);
  index.control = first(&RoleFlags::control);
  if (!index.control) index.control = index.tx ? index.tx : index.rx_audio;
  return index;
}

CompositeCore::CompositeCore(const std::vector<ChildLink>& children, const CompositeSettings& settings,
                             base::Clock& clock, boost::asio::any_io_executor executor, base::Sender<RadioEvent> events,
                             std::shared_ptr<TxShared> shared, std::shared_ptr<const BandGate> gate)
    : commanded_(children.size()),
      expected_(children.size()),
      capabilities_(children.size()),
      settings_(settings),
      clock_(&clock),
      executor_(std::move(executor)),
      events_(std::move(events)),
      shared_(std::move(shared)),
      gate_(std::move(gate)) {
  for (const auto& child : children) {
    senders_.push_back(child.commands);
    roles_.push_back(child.roles);
    names_.push_back(child.name);
  }
  index_ = RoleIndex::resolve(roles_);
}

// ---- sending --------------------------------------------------------------------------------

boost::asio::awaitable<void> CompositeCore::send_event(RadioEvent event) {
  // A session that went away takes nothing more; the composite ends with its command queue.
  (void)co_await events_.send(std::move(event));
}

boost::asio::awaitable<void> CompositeCore::send_frequency(std::uint64_t hz) {
  co_await send_event(event::RxFrequency{0, hz});
}

boost::asio::awaitable<void> CompositeCore::send_vfo_state() {
  VfoState vfo;
  vfo.vfo_a_hz = rx_freq_hz_;
  vfo.vfo_b_hz = tx_freq_hz_;
  vfo.active_vfo = active_vfo_;
  vfo.split = split_;
  co_await send_event(event::VfoState{vfo});
}

boost::asio::awaitable<void> CompositeCore::send_to_role(std::optional<std::size_t> child, RadioCommand command) {
  // Once a Stop has gone ahead, what the command under way still had to send is not sent.
  if (!child || stop_asked_) co_return;
  if (releases_ && !taking_release_ && !command.ends_transmission()) {
    co_await send_taking_releases(*child, std::move(command));
    co_return;
  }
  // A child that has ended refuses the command; nothing else is to be done about it.
  (void)co_await senders_[*child].send(std::move(command));
}

namespace {

// The positions of the select in a send that waits for room.
struct SentOrRelease {
  enum : std::size_t { release, sent };
};

// Whether a release can end `command` (see `stands_after_release`), so that a copy is kept
// while it waits for room.
bool may_be_ended(const RadioCommand& command) {
  return command.keys_transmitter() || command.holds<cmd::ApplyTxState>() || command.holds<cmd::TxLoopPlayStart>();
}

}  // namespace

// A child's queue may be full (a slow CAT radio behind a knob): while the send waits, releases
// are taken ahead and carried out; one that ends the command waiting drops it, never sent.
boost::asio::awaitable<void> CompositeCore::send_taking_releases(std::size_t child, RadioCommand command) {
  std::optional<RadioCommand> asked;
  if (may_be_ended(command)) asked = command;
  auto branch = senders_[child].send_branch(std::move(command));
  for (;;) {
    auto next = co_await base::select(releases_->ahead_branch(), branch);
    if (next.index() == SentOrRelease::sent) co_return;
    auto ahead = std::move(std::get<SentOrRelease::release>(next));
    bool stands = true;
    if (asked) {
      stands = radio_messages::stands_after_release(ahead.value, *asked);
      if (stands)
        branch = senders_[child].send_branch(*asked);
      else
        ahead.dropped.insert(ahead.dropped.begin(), std::move(*asked));
    }
    co_await handle_release(std::move(ahead));
    if (!stands || stop_asked_) co_return;
  }
}

boost::asio::awaitable<void> CompositeCore::handle_release(base::WentAhead<RadioCommand> ahead) {
  // A Stop ends the composite, and the children with it: there is nobody left to tell.
  if (ahead.value.holds<cmd::Stop>()) {
    stop_asked_ = true;
    co_return;
  }
  co_await tell_never_keyed(ahead.dropped);
  taking_release_ = true;
  co_await handle_command(ahead.value);
  taking_release_ = false;
}

// The key-downs a release ended before they reached the transmitter: the operator is told the
// over never went out (a CW element's key-down ended by its own key-up is only left out).
boost::asio::awaitable<void> CompositeCore::tell_never_keyed(const std::vector<RadioCommand>& dropped) {
  std::vector<std::string_view> told;
  for (const auto& command : dropped) {
    if (command.holds<cmd::SetCwKey>() || std::ranges::find(told, command.name()) != told.end()) continue;
    told.push_back(command.name());
    RadioEvent told_event = event::Error{never_keyed_text(command)};
    CORVAT_INFO(composite_log_target, "composite: {}", std::get<event::Error>(told_event).text);
    co_await send_event(std::move(told_event));
  }
}

boost::asio::awaitable<void> CompositeCore::broadcast(const RadioCommand& command) {
  for (std::size_t i = 0; i < senders_.size(); ++i) co_await send_to_role(i, command);
}

// ---- routing ----------------------------------------------------------------------------------

boost::asio::awaitable<void> CompositeCore::handle_command(const RadioCommand& command) {
  switch (composite_routes[command.index()]) {
    case CompositeRoute::Tx: co_await send_to_role(index_.tx, command); break;
    case CompositeRoute::RxAudio: co_await send_to_role(index_.rx_audio, command); break;
    case CompositeRoute::Spectrum: co_await send_to_role(index_.spectrum, command); break;
    case CompositeRoute::Every: co_await broadcast(command); break;
    case CompositeRoute::RxAndSpectrum:
      co_await send_to_role(index_.rx_audio, command);
      if (index_.spectrum != index_.rx_audio) co_await send_to_role(index_.spectrum, command);
      break;
    case CompositeRoute::Composite: co_await handle_own_command(command); break;
    case CompositeRoute::Dropped: break;
  }
}

// The VFO commands change the composite's own model, then retune the children; PTT goes
// through the transmit sequencing. (Stop is the orchestrator's.)
boost::asio::awaitable<void> CompositeCore::handle_own_command(const RadioCommand& command) {
  const auto before = model();
  if (const auto* c = command.get_if<cmd::SetRxFrequency>()) {
    // The composite has one receiver.
    if (c->rx == 0) co_await set_vfo_a(c->freq);
  } else if (const auto* a = command.get_if<cmd::SetVfoAFrequency>()) {
    co_await set_vfo_a(a->value);
  } else if (const auto* b = command.get_if<cmd::SetVfoBFrequency>()) {
    tx_freq_hz_ = b->value;
    if (!split_) rx_freq_hz_ = b->value;
    const bool refused = co_await undo_refused_retune(before);
    if (refused) co_return;
    if (!split_) co_await send_frequency(b->value);
    co_await retune_children();
    co_await send_vfo_state();
  } else if (const auto* s = command.get_if<cmd::ToggleSplit>()) {
    split_ = s->value;
    if (!split_) tx_freq_hz_ = rx_freq_hz_;
    const bool refused = co_await undo_refused_retune(before);
    if (refused) co_return;
    co_await retune_children();
    co_await send_vfo_state();
  } else if (command.holds<cmd::VfoEqualize>()) {
    tx_freq_hz_ = rx_freq_hz_;
    const bool refused = co_await undo_refused_retune(before);
    if (refused) co_return;
    co_await retune_children();
    co_await send_vfo_state();
  } else if (command.holds<cmd::VfoSwap>()) {
    std::swap(rx_freq_hz_, tx_freq_hz_);
    const bool refused = co_await undo_refused_retune(before);
    if (refused) co_return;
    co_await retune_children();
    co_await send_frequency(rx_freq_hz_);
    co_await send_vfo_state();
  } else if (const auto* v = command.get_if<cmd::SetActiveVfo>()) {
    active_vfo_ = v->value;
    co_await send_vfo_state();
  } else if (const auto* p = command.get_if<cmd::SetPtt>()) {
    co_await set_ptt(p->value);
  } else if (command.holds<cmd::ReleaseTransmitter>()) {
    co_await release_transmitter();
  }
}

boost::asio::awaitable<void> CompositeCore::set_vfo_a(std::uint64_t hz) {
  const auto before = model();
  rx_freq_hz_ = hz;
  if (!split_) tx_freq_hz_ = hz;
  const bool refused = co_await undo_refused_retune(before);
  if (refused) co_return;
  co_await retune_children();
  co_await send_frequency(rx_freq_hz_);
  co_await send_vfo_state();
}

// A change of the model that would move the transmitter on the air into a receive-only band is
// refused by the transmitter (with the gate the composite shares with it): it is undone here
// before any child is retuned or the page shown it, and told, so that the transmitter, the
// receivers and the page stay together where they were. True when it was undone.
boost::asio::awaitable<bool> CompositeCore::undo_refused_retune(const Model& before) {
  if (!index_.tx || !gate_) co_return false;
  const auto next = target_of(*index_.tx);
  if (!next) co_return false;
  // The transmitter's VFOs as the composite tunes them.
  const auto vfo_of = [](const Commanded& c) {
    VfoState vfo;
    vfo.vfo_a_hz = c.vfo_a;
    vfo.vfo_b_hz = c.vfo_b;
    vfo.split = c.split.value_or(false);
    return vfo;
  };
  const bool on_the_air = shared_->tx_active.load() || tx_tuning_;
  if (!on_the_air) retune_refusal_told_ = false;
  const auto refusal = retune_refused(gate_.get(), vfo_of(commanded_[*index_.tx]), vfo_of(*next), on_the_air);
  if (!refusal) co_return false;
  rx_freq_hz_ = before.rx_hz;
  tx_freq_hz_ = before.tx_hz;
  split_ = before.split;
  RadioEvent told = event::Error{fmt::format("{}: {}", names_[*index_.tx], refusal->text)};
  CORVAT_INFO(composite_log_target, "composite: {}", std::get<event::Error>(told).text);
  // A knob turned into a band refuses each of its steps: the operator hears it once an over,
  // as from a radio alone, while the page is moved back at every step.
  if (!std::exchange(retune_refusal_told_, true)) co_await send_event(std::move(told));
  // The page had moved its own display with the ask: it is shown where the radios stay.
  co_await send_frequency(rx_freq_hz_);
  co_await send_vfo_state();
  co_return true;
}

// ---- tracking ---------------------------------------------------------------------------------

// None: tracking does not tune this child.
std::optional<CompositeCore::Commanded> CompositeCore::target_of(std::size_t child) const {
  const RoleFlags& r = roles_[child];
  // A transceiver serving both sides follows the composite's VFOs as they are; its own
  // offset would move the transmitter too.
  if (r.rx_audio && r.tx) return Commanded{rx_freq_hz_, tx_freq_hz_, split_};
  if (r.rx_audio) {
    const auto a = corrected_hz(rx_freq_hz_, settings_.rx_offset_hz, settings_.rx_cal_ppm);
    return Commanded{a, a, false};
  }
  if (r.tx) return Commanded{tx_freq_hz_, tx_freq_hz_, false};
  if (r.spectrum) {
    if (settings_.spectrum_follows == config::SpectrumFollows::Fixed) return std::nullopt;
    const auto base = settings_.spectrum_follows == config::SpectrumFollows::Tx ? tx_freq_hz_ : rx_freq_hz_;
    const auto a = corrected_hz(base, settings_.spectrum_offset_hz, settings_.spectrum_cal_ppm);
    return Commanded{a, a, false};
  }
  return std::nullopt;
}

boost::asio::awaitable<void> CompositeCore::retune_children(std::optional<std::size_t> except) {
  for (std::size_t i = 0; i < roles_.size(); ++i) {
    if (i == except) continue;
    const auto target = target_of(i);
    if (!target) continue;
    const auto& last = commanded_[i];
    if (last.split && last.vfo_a == target->vfo_a && last.vfo_b == target->vfo_b && *last.split == *target->split)
      continue;
    co_await retune_child(i, *target);
  }
}

// Only what changed is sent: a knob's step moves the VFOs, and a split sent again with every
// step would stand between the steps' sets at a slow radio, which then carries out every one.
boost::asio::awaitable<void> CompositeCore::retune_child(std::size_t child, const Commanded& target) {
  const Commanded last = std::exchange(commanded_[child], target);
  const bool first = !last.split.has_value();
  // The child will report this frequency back; that report is not a tuning of its own.
  expected_[child] = target.vfo_a;
  if (first || last.vfo_a != target.vfo_a) co_await send_to_role(child, cmd::SetVfoAFrequency{target.vfo_a});
  if (!roles_[child].rx_audio || !roles_[child].tx) co_return;
  if (first || last.vfo_b != target.vfo_b) co_await send_to_role(child, cmd::SetVfoBFrequency{target.vfo_b});
  if (first || last.split != target.split) co_await send_to_role(child, cmd::ToggleSplit{*target.split});
}

// A child's frequency report: an echo of the composite's own retune, a child tuning itself
// (remembered, not followed), or the control radio's knob, which the composite follows.
boost::asio::awaitable<void> CompositeCore::on_frequency(std::size_t child, std::uint64_t hz) {
  if (const auto want = expected_[child]; want && (hz > *want ? hz - *want : *want - hz) < 2) co_return;
  expected_[child] = hz;
  if (child != index_.control) co_return;
  if (child == index_.tx && child != index_.rx_audio && split_) {
    // The transmitter's knob moves the transmit VFO while split.
    tx_freq_hz_ = hz;
    co_await retune_children(child);
    co_await send_vfo_state();
    co_return;
  }
  rx_freq_hz_ = hz;
  if (!split_) tx_freq_hz_ = hz;
  co_await retune_children(child);
  co_await send_frequency(hz);
  co_await send_vfo_state();
}

boost::asio::awaitable<void> CompositeCore::on_mode(std::size_t child, radio_messages::Mode mode) {
  if (child == index_.control) {
    const bool is_tx = child == index_.tx;
    const bool is_rx = child == index_.rx_audio;
    // The other side follows the control radio's mode switch.
    if (is_tx && !is_rx) co_await send_to_role(index_.rx_audio, cmd::SetRxMode{0, mode});
    if (is_rx && !is_tx) co_await send_to_role(index_.tx, cmd::SetTxMode{mode});
  } else if (!roles_[child].rx_audio) {
    co_return;
  }
  co_await send_event(event::RxMode{0, mode});
}

// ---- transmit sequencing ----------------------------------------------------------------------

namespace {

// The transmitter keys after the pre-transmit delay unless PTT changed meanwhile. Each try
// judges PTT again: a release overtakes a transmitter busy with a backlog, and a key-down that
// had waited for room in its queue would then reach it after the release.
boost::asio::awaitable<void> composite_delayed_ptt(base::Sender<RadioCommand> tx, std::shared_ptr<TxShared> shared,
                                                   std::uint64_t generation, base::Clock* clock,
                                                   std::chrono::milliseconds delay) {
  co_await clock->sleep_for(delay);
  while (shared->ptt_generation.load() == generation) {
    auto sent = tx.try_send(cmd::SetPtt{true});
    if (sent || sent.error() != base::ChannelError::full) co_return;
    co_await clock->sleep_for(std::chrono::milliseconds(10));
  }
}

// The receiver stays muted through the hang time unless PTT changed meanwhile.
boost::asio::awaitable<void> composite_hang(std::shared_ptr<TxShared> shared, std::uint64_t generation,
                                            base::Clock* clock, std::chrono::milliseconds hang) {
  co_await clock->sleep_for(hang);
  if (shared->ptt_generation.load() == generation) shared->tx_active.exchange(false);
}

std::chrono::milliseconds composite_ms(std::uint64_t ms) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, INT32_MAX)));
}

}  // namespace

std::uint64_t CompositeCore::next_generation() noexcept { return shared_->ptt_generation.fetch_add(1) + 1; }

boost::asio::awaitable<void> CompositeCore::set_ptt(bool on) {
  if (!index_.tx) co_return;
  if (on && senders_[*index_.tx].is_closed()) {
    // The transmitter's task has ended (a session of its own took the radio): the key-down
    // reaches nothing, and the client is answered rather than left waiting for its key.
    co_await send_event(event::Ptt{false});
    RadioEvent why = event::Error{fmt::format("{}: PTT not sent: this radio's session has ended", names_[*index_.tx])};
    co_await send_event(std::move(why));
    co_return;
  }
  const auto generation = next_generation();
  if (!on) {
    over_ended();
    co_await send_to_role(index_.tx, cmd::SetPtt{false});
    release_tx(generation);
    co_return;
  }
  shared_->tx_active.exchange(true);
  if (settings_.pre_tx_delay_ms == 0) {
    co_await send_to_role(index_.tx, cmd::SetPtt{true});
    co_return;
  }
  (void)base::spawn(executor_, composite_delayed_ptt(senders_[*index_.tx], shared_, generation, clock_,
                                                  composite_ms(settings_.pre_tx_delay_ms)));
}

boost::asio::awaitable<void> CompositeCore::release_transmitter() {
  if (!index_.tx) co_return;
  // A key-down still waiting out the pre-transmit delay is cancelled with the generation.
  const auto generation = next_generation();
  over_ended();
  co_await send_to_role(index_.tx, cmd::ReleaseTransmitter{});
  release_tx(generation);
}

void CompositeCore::release_tx(std::uint64_t generation) {
  if (settings_.hang_ms == 0) {
    shared_->tx_active.exchange(false);
    return;
  }
  (void)base::spawn(executor_, composite_hang(shared_, generation, clock_, composite_ms(settings_.hang_ms)));
}

void CompositeCore::on_ptt(std::size_t child, bool on) {
  if (child != index_.tx) return;
  const auto generation = next_generation();
  if (on) {
    shared_->tx_active.exchange(true);
  } else {
    over_ended();
    release_tx(generation);
  }
}

void CompositeCore::on_tune(std::size_t child, bool on) {
  if (child != index_.tx) return;
  tx_tuning_ = on;
  if (!on) over_ended();
}

// The next refused retune is the next over's, told again.
void CompositeCore::over_ended() noexcept { retune_refusal_told_ = false; }

// The transmitter is gone or reconnecting: nothing is on the air, so nothing to hang for.
void CompositeCore::on_tx_lost(std::size_t child) {
  if (child != index_.tx) return;
  tx_tuning_ = false;
  over_ended();
  next_generation();
  shared_->tx_active.exchange(false);
}

}  // namespace corvat::radio::detail
