/*
 * Translates between the radio's CAT terms and the program's modes, percentages and events, and
 * folds the radio's own reports into the shared state. The two mode mappings are not exact
 * inverses, since CAT has fewer modes. The report functions change receiver 0 and the transmitter
 * together and tell the caller whether anything changed.
 */
#include "traditional/traditional_events.hpp"

#include <algorithm>
#include <cmath>

namespace corvat::radio::traditional {

namespace {

using cat::CatMode;

bool traditional_lists(std::span<const cat::LevelKind> kinds, cat::LevelKind kind) {
  return cat::CatCapabilities::lists(kinds, kind);
}

}  // namespace

// The data flag counts only for Lsb and Usb. Am with data gives AM, so a radio set to DRM reads
// back as AM; an unknown kind falls back to USB.
Mode mode_from_cat(CatMode mode, bool data) noexcept {
  switch (mode.kind) {
    case CatMode::Lsb: return data ? Mode::DIGL : Mode::LSB;
    case CatMode::Usb: return data ? Mode::DIGU : Mode::USB;
    case CatMode::Am: return Mode::AM;
    case CatMode::Fm: return Mode::FM;
    case CatMode::Cw: return Mode::CWU;
    case CatMode::CwR: return Mode::CWL;
    case CatMode::Other: return Mode::USB;
  }
  return Mode::USB;
}

// Several modes share one CAT mode: SAM is sent as Am and would read back as AM.
std::pair<CatMode, bool> cat_mode_for(Mode mode) noexcept {
  switch (mode) {
    case Mode::LSB: return {CatMode::Lsb, false};
    case Mode::CWU: return {CatMode::Cw, false};
    case Mode::USB:
    case Mode::SPEC:
    case Mode::TUNE: return {CatMode::Usb, false};
    case Mode::DSB:
    case Mode::AM:
    case Mode::SAM: return {CatMode::Am, false};
    case Mode::CWL: return {CatMode::CwR, false};
    case Mode::FM:
    case Mode::WFM: return {CatMode::Fm, false};
    case Mode::DIGL: return {CatMode::Lsb, true};
    case Mode::DIGU: return {CatMode::Usb, true};
    case Mode::DRM: return {CatMode::Am, true};
  }
  return {CatMode::Usb, false};
}

// Out-of-range levels are clamped before rounding: 0.456 gives 46, 1.7 gives 100 and -0.2 gives 0.
std::uint8_t level_percent(float level) noexcept {
  // NaN from a garbled reading counts as 0, not as an undefined conversion.
  const float v = std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f);
  return static_cast<std::uint8_t>(std::lround(v * 100.0f));
}

Capabilities capability_record(const cat::CatCapabilities& caps, RxAudioSource source) {
  Capabilities c;
  // One bit per mode number, so mode 3 sets 0x0008; the 16-bit mask has room for numbers 0 to 15.
  for (Mode m : caps.modes) c.supported_modes |= static_cast<std::uint16_t>(1u << static_cast<unsigned>(m));
  const bool iq = source == RxAudioSource::IqDsp;
  // The flags are positional, so their order must match the record's definition. Squelch is
  // offered for I/Q even when the radio cannot set it.
  c.flags = {caps.has_split,
             caps.has_vfo_b,
             caps.has_rit,
             caps.has_xit,
             false,
             true,
             traditional_lists(caps.settable_levels, cat::LevelKind::RfGain),
             false,
             true,
             true,
             iq || traditional_lists(caps.settable_levels, cat::LevelKind::Squelch),
             source == RxAudioSource::Radio};
  return c;
}

event::FilterLadders filter_ladders(const cat::Transceiver& cat, RxAudioSource source) {
  event::FilterLadders out;
  if (source == RxAudioSource::IqDsp) return out;
  for (Mode m : cat.capabilities().modes) {
    auto [cat_mode, data] = cat_mode_for(m);
    auto ladder = cat.filter_bw_ladder(cat_mode, data);
    // Modes without a ladder are left out rather than sent empty.
    if (!ladder.empty()) out.ladders.emplace_back(m, std::vector<std::uint32_t>(ladder.begin(), ladder.end()));
  }
  return out;
}

event::TxState tx_state_event(const TxState& tx, std::optional<radio_messages::ChangeOrigin> origin) {
  event::TxState e{tx};
  e.state.origin = std::move(origin);
  return e;
}

void sync_vfo_frequency(RadioState& state) noexcept {
  const std::uint64_t hz = state.vfo.active_vfo == Vfo::B ? state.vfo.vfo_b_hz : state.vfo.vfo_a_hz;
  state.receivers.at(0).frequency = hz;
  state.tx.frequency = hz;
}

// A repeated report returns false and touches nothing. At least one receiver must exist, because a
// throw from `at` inside `noexcept` ends the program.
bool apply_frequency_report(RadioState& state, std::uint64_t hz) noexcept {
  if (state.receivers.at(0).frequency == hz) return false;
  state.receivers[0].frequency = hz;
  state.tx.frequency = hz;
  (state.vfo.active_vfo == Vfo::B ? state.vfo.vfo_b_hz : state.vfo.vfo_a_hz) = hz;
  return true;
}

std::optional<Mode> apply_mode_report(RadioState& state, std::optional<Mode>& pending, ReportRules rules,
                                      CatMode mode, bool data) noexcept {
  Mode m = mode_from_cat(mode, data);
  // Compared before the data modes are folded, so `pending` is matched against the mode as the
  // radio reports it. It stays set, and an echo of it changes nothing.
  if (pending == m) return std::nullopt;
  // Under this rule a data report counts as plain sideband: with the state at USB, Usb with data
  // becomes DIGU, then USB, and is no change.
  if (rules.force_data_mode) {
    if (m == Mode::DIGL) m = Mode::LSB;
    if (m == Mode::DIGU) m = Mode::USB;
  }
  // A report of the present mode leaves `pending` set. With USB current and CWU pending, a USB
  // report is ignored, while LSB clears `pending` and is taken over.
  if (state.receivers.at(0).mode == m) return std::nullopt;
  pending.reset();
  state.receivers[0].mode = m;
  state.tx.mode = m;
  return m;
}

}  // namespace corvat::radio::traditional
