/*
 * Keeps the radio's stored state and reports its changes as events. The setters write the state
 * and most of them send the matching event, without touching the hardware. Frequencies follow a
 * longer path: the VFO record is resolved into receive and transmit frequencies, these are copied
 * to the backends and spectra, and then they are sent over the link when they fit its registers.
 * Around this stand the helpers for a run loop: a buffer pool and a microphone slot that are
 * guarded by mutexes, the dual-watch backend, a resampler to 48 kHz and the merging of discovery
 * results.
 */
#include "corvat/radio/radio.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <variant>

#include "corvat/base/log.hpp"
#include "corvat/dsp/rx.hpp"
#include "corvat/dsp/tx.hpp"
#include "corvat/radio/filters.hpp"
#include "common/mode_rules.hpp"
#include "common/radio_queues.hpp"

namespace corvat::radio {

namespace {

constexpr std::string_view radio_log_target = "corvat_radio::radio";

using detail::is_full;

}  // namespace

// WFM needs both an I/Q rate of at least 192 kHz and a full profile; otherwise FM runs in its
// place. At 96 kHz, for example, WFM becomes FM whatever the profile. Other modes pass through
// unchanged.
Mode effective_rx_mode(Mode mode, const DspProfile& profile, std::uint32_t sample_rate) noexcept {
  if (mode == Mode::WFM && !(sample_rate >= 192'000 && is_full(profile))) return Mode::FM;
  return mode;
}

// ---- FramePool --------------------------------------------------------------------------

std::optional<std::vector<float>> FramePool::take() {
  std::lock_guard lock(mutex_);
  // An empty pool is no error: the caller gets nullopt and has to make its own buffer.
  if (spare_.empty()) return std::nullopt;
  auto buffer = std::move(spare_.back());
  spare_.pop_back();
  return buffer;
}

void FramePool::put(std::vector<float> buffer) {
  // Clearing drops the samples but keeps the capacity, which is what makes the buffer worth
  // keeping.
  buffer.clear();
  std::lock_guard lock(mutex_);
  // Above `max_kept` the buffer is simply freed, so a burst of returned buffers can't make the
  // pool grow without limit.
  if (spare_.size() < max_kept) spare_.push_back(std::move(buffer));
}

std::size_t FramePool::size() const {
  std::lock_guard lock(mutex_);
  return spare_.size();
}

// ---- construction -----------------------------------------------------------------------

Radio::Radio(const protocol::DiscoveredDevice& device_in, base::Clock& clock)
    : created_at(clock.now()), link(std::make_unique<Protocol1Link>(clock)), device(device_in), clock_(&clock) {
  // A device that reports 0 receivers is set up with one, since the VFO code below works on
  // receiver 0.
  const std::size_t requested = std::max<std::size_t>(1, device.num_receivers);
  state = RadioState::create(device.hw_type, device.protocol, requested);

  detail::make_radio_queues(*this);

  CORVAT_INFO(radio_log_target, "Radio created for {} ({}, {} RX)", device.hw_type, device.protocol, requested);
}

// Does not wait: an event the queue refuses is lost, while the state change it reports stands.
void Radio::send_event(RadioEvent event) { (void)event_sender.try_send(std::move(event)); }

double Radio::elapsed_ms() const {
  return std::chrono::duration<double, std::milli>(clock_->now() - created_at).count();
}

void Radio::set_mic_source(audio::MicReader reader) { set_mic_source(audio::mic::buffer_source(std::move(reader))); }

void Radio::set_mic_source(std::unique_ptr<audio::MicSource> source) {
  // Declared before the lock so that it is destroyed after the lock is released: the old source's
  // destructor then never runs while the mutex is held.
  std::unique_ptr<audio::MicSource> previous;
  std::lock_guard lock(mic_slot_->mutex);
  previous = std::exchange(mic_slot_->source, std::move(source));
}

std::unique_ptr<audio::MicSource> Radio::take_mic_source() {
  std::lock_guard lock(mic_slot_->mutex);
  // Leaves the slot null, so a second take without a new source in between returns null.
  return std::move(mic_slot_->source);
}

// ---- receiver state ---------------------------------------------------------------------

void Radio::set_rx_mode(std::size_t rx, Mode mode) {
  if (rx >= state.receivers.size()) {
    CORVAT_WARN(radio_log_target, "set_rx_mode: RX {} out of range (max {})", rx, state.receivers.size());
    return;
  }
  // A mode change replaces the receiver's filter with the mode's default edges, so a filter of the
  // client's own has to be set after the mode.
  const auto [low, high] = default_filter_edges_hz(mode);
  auto& receiver = state.receivers[rx];
  receiver.mode = mode;
  receiver.filter_low = low;
  receiver.filter_high = high;
  send_event(event::RxMode{rx, mode});
  send_event(event::RxFilter{rx, low, high});
  CORVAT_DEBUG(radio_log_target, "RX {} mode set to {}", rx, mode);
}

void Radio::set_rx_filter(std::size_t rx, std::int32_t low, std::int32_t high) {
  if (rx >= state.receivers.size()) {
    CORVAT_WARN(radio_log_target, "set_rx_filter: RX {} out of range (max {})", rx, state.receivers.size());
    return;
  }
  state.receivers[rx].filter_low = low;
  state.receivers[rx].filter_high = high;
  send_event(event::RxFilter{rx, low, high});
  CORVAT_DEBUG(radio_log_target, "RX {} filter set to {} - {} Hz", rx, low, high);
}

void Radio::set_rx_frequency(std::size_t rx, std::uint64_t hz) {
  if (rx >= state.receivers.size()) {
    CORVAT_WARN(radio_log_target, "set_rx_frequency: RX {} out of range (max {})", rx, state.receivers.size());
    return;
  }
  // The VFO record is left as it was, so for receiver 0 the next `resolve_vfo` overwrites this
  // value.
  state.receivers[rx].frequency = hz;
  send_event(event::RxFrequency{rx, hz});
  CORVAT_DEBUG(radio_log_target, "RX {} frequency set to {} Hz", rx, hz);
}

// Sends no event of its own; the new drive reaches listeners with the next `emit_tx_state`.
void Radio::set_tx_drive(std::uint8_t drive) {
  state.tx.drive = drive;
  CORVAT_DEBUG(radio_log_target, "TX drive set to {}", drive);
}

void Radio::set_ptt_state(bool on) {
  // This flag also arms SWR protection: `process_link_status` clears its dwell and its trip
  // whenever it finds the flag off.
  state.tx.ptt = on;
  send_event(event::Ptt{on});
  CORVAT_DEBUG(radio_log_target, "PTT {}", on ? "ON" : "OFF");
}

void Radio::emit_rx_state(std::optional<ChangeOrigin> origin) {
  if (state.receivers.empty()) return;
  RxState copy = state.receivers[0];
  // The origin is set on the copy only, so the stored state doesn't carry it into a later echo.
  copy.origin = origin;
  send_event(event::RxState{std::move(copy)});
}

void Radio::emit_tx_state(std::optional<ChangeOrigin> origin) {
  TxState copy = state.tx;
  copy.origin = origin;
  send_event(event::TxState{std::move(copy)});
}

void Radio::emit_vfo_state() { send_event(event::VfoState{state.vfo}); }

void Radio::emit_receiver_status() {
  for (std::size_t i = 0; i < state.receivers.size(); ++i) {
    const auto& receiver = state.receivers[i];
    send_event(event::RxFrequency{i, receiver.frequency});
    send_event(event::RxMode{i, receiver.mode});
    send_event(event::RxFilter{i, receiver.filter_low, receiver.filter_high});
  }
  emit_vfo_state();
}

// The VFO record decides: whatever receiver 0 and the transmitter had stored as frequencies is
// overwritten. With no receivers `at(0)` throws before either is changed.
void Radio::resolve_vfo() {
  const auto& vfo = state.vfo;
  const std::uint64_t rx = vfo.rx_frequency();
  const std::uint64_t tx = vfo.tx_frequency();
  state.receivers.at(0).frequency = rx;
  state.tx.frequency = tx;
  CORVAT_DEBUG(radio_log_target, "VFO resolved: RX={} TX={} (split={}, rit={}/{}, xit={}/{}, rev={})", rx, tx, vfo.split,
               vfo.rit_enabled, vfo.rit_offset_hz, vfo.xit_enabled, vfo.xit_offset_hz, vfo.reverse);
}

std::pair<std::uint64_t, std::uint64_t> Radio::apply_vfo(RxBackend& rx_backend, TxBackend& tx_backend,
                                                         SpectrumProcessor& rx_spectrum,
                                                         SpectrumProcessor& tx_spectrum) {
  // Has to come first, as the lines below read the resolved frequencies back from the state. It
  // also throws when there is no receiver 0, which is why the unchecked index after it holds.
  resolve_vfo();
  const std::uint64_t rx = state.receivers[0].frequency;
  const std::uint64_t tx = state.tx.frequency;
  // `full()` gives null for a backend without that part; then only the spectrum's centre moves.
  if (auto* full = rx_backend.full()) full->frequency_hz = rx;
  rx_spectrum.center_hz = rx;
  if (auto* full = tx_backend.full()) full->frequency_hz = tx;
  tx_spectrum.center_hz = tx;
  send_event(event::RxFrequency{0, rx});
  emit_vfo_state();
  return {rx, tx};
}

boost::asio::awaitable<void> Radio::push_vfo_to_link(RxBackend& rx_backend, TxBackend& tx_backend,
                                                     SpectrumProcessor& rx_spectrum, SpectrumProcessor& tx_spectrum,
                                                     base::Sender<protocol::Protocol1Command>& link_commands) {
  // State, backends and events are updated before the first wait on the link, so a slow link queue
  // doesn't hold them up.
  const auto [rx, tx] = apply_vfo(rx_backend, tx_backend, rx_spectrum, tx_spectrum);
  // Never the low 32 bits of a wider value: that would tune (and key) somewhere else. The
  // entry checks keep such values out; a RIT/XIT or offset that still overflows is not sent.
  const auto rx_hw = hardware_frequency(rx, state.qrg_offset_hz);
  // Both values are worked out before the first send can suspend, so they share one offset even if
  // it changes meanwhile. They are then judged separately: a receive frequency that doesn't fit
  // doesn't keep the transmit one from being sent.
  const auto tx_hw = hardware_frequency(tx, state.qrg_offset_hz);
  if (rx_hw) {
    (void)co_await link_commands.send(protocol::command::SetRxFrequency{0, *rx_hw});
  } else {
    CORVAT_WARN(radio_log_target, "RX frequency {} Hz (offset {} Hz) does not fit the radio; not sent", rx,
                state.qrg_offset_hz);
  }
  if (tx_hw) {
    (void)co_await link_commands.send(protocol::command::SetTxFrequency{*tx_hw});
  } else {
    CORVAT_WARN(radio_log_target, "TX frequency {} Hz (offset {} Hz) does not fit the radio; not sent", tx,
                state.qrg_offset_hz);
  }
}

bool Radio::accepts_frequency(std::string_view what, std::uint64_t hz) const {
  if (fits_hardware(hz, state.qrg_offset_hz)) return true;
  CORVAT_WARN(radio_log_target, "{}: {} Hz does not fit the radio's 32-bit frequency register — ignored", what, hz);
  return false;
}

// ---- run-loop support -------------------------------------------------------------------

boost::asio::awaitable<std::expected<LinkStreams, RadioError>> Radio::connect_link() const {
  // The copy lives in the coroutine's frame, so a change to `device` during the connect can't
  // alter what is being connected to. The state goes by reference, so the radio must outlive the
  // wait.
  const protocol::DiscoveredDevice copy = device;
  co_return co_await link->connect(copy, state);
}

std::optional<RxBackend> Radio::build_dual_watch_backend(const DspProfile& profile, std::uint32_t iq_rate,
                                                         std::size_t block_size) const {
  // The caller gets nullopt both when dual watch is off and when the profile can't run it; only
  // the second case is logged.
  if (!state.vfo.dual_watch) return std::nullopt;
  if (!is_full(profile)) {
    CORVAT_WARN(radio_log_target, "Dual-watch requested but unsupported (profile {}, dsp-full={}) — lite backends have no NCO",
                radio_messages::log_text(profile), true);
    return std::nullopt;
  }
  RxBackend backend(profile, state.receivers.at(0).mode, iq_rate, block_size);
  // The second backend starts with receiver 0's settings and the same filter size as the stored
  // state.
  backend.apply_rx_state(state.receivers[0], radio_messages::taps(state.rx_filter_size));
  return backend;
}

}  // namespace corvat::radio

namespace corvat::radio {

std::optional<std::vector<float>> resample_to_48k(std::span<const float> samples, std::uint32_t rate,
                                                  std::size_t max_out) {
  constexpr std::uint32_t target = 48'000;
  if (samples.empty()) return std::vector<float>{};
  // A rate of 0 is taken as 48 kHz already, which also keeps it out of the division below.
  if (rate == target || rate == 0) {
    if (samples.size() > max_out) return std::nullopt;
    return std::vector<float>(samples.begin(), samples.end());
  }
  const double ratio = static_cast<double>(target) / rate;
  const double wanted = std::round(static_cast<double>(samples.size()) * ratio);
  // Compared as a double, before the cast, and refused rather than cut short. Very short input can
  // round to nothing: one sample at 192 kHz gives 0.25, so the result is an empty vector, not
  // nullopt.
  if (wanted > static_cast<double>(max_out)) return std::nullopt;
  const auto out_len = static_cast<std::size_t>(wanted);
  const std::size_t last = samples.size() - 1;
  std::vector<float> out(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    const double pos = static_cast<double>(i) / ratio;
    const auto k = static_cast<std::size_t>(std::floor(pos));
    const float s0 = samples[std::min(k, last)];
    // Near the end the right-hand neighbour can lie past the input, so the last sample is held.
    // With 441 samples at 44.1 kHz, output 479 falls at about 440.08, where both neighbours are
    // sample 440.
    const float s1 = samples[std::min(k + 1, last)];
    out[i] = s0 + (s1 - s0) * static_cast<float>(pos - static_cast<double>(k));
  }
  return out;
}

std::vector<protocol::DiscoveredDevice> merge_discovery_results(const protocol::DiscoveryResult& p1,
                                                                const protocol::DiscoveryResult& p2) {
  std::vector<protocol::DiscoveredDevice> merged;
  // A failed discovery only costs its own results; when both fail the list is empty.
  if (!p1)
    CORVAT_WARN(radio_log_target, "Protocol 1 discovery failed: {}", p1.error());
  else
    merged = *p1;
  if (!p2) {
    CORVAT_WARN(radio_log_target, "Protocol 2 discovery failed: {}", p2.error());
    return merged;
  }
  for (const auto& device : *p2) {
    // A radio that answered both protocols is listed once, with its Protocol 1 entry, because
    // those are already in the list. Repeats within the second result are dropped the same way.
    if (std::ranges::none_of(merged, [&](const auto& d) { return d.mac == device.mac; })) merged.push_back(device);
  }
  return merged;
}

}  // namespace corvat::radio
