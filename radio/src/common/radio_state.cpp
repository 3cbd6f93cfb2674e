/*
 * Works out the receive and transmit frequencies from the VFO settings, supplies the start-up
 * state and decides which frequencies the hardware can take. The VFO state keeps dial frequencies
 * and offsets apart, so the effective frequencies are computed afresh on each call. The merge
 * functions let a client replace the processing settings while tuning and keying stay as the
 * current state has them.
 */
#include "corvat/radio/radio_state.hpp"

#include <algorithm>
#include <array>

namespace corvat::radio {

namespace {

using radio_messages::AgcMode;
using radio_messages::Deemphasis;
using radio_messages::FilterPreset;
using radio_messages::NrMode;

// Receivers per board, in `HwType` order (Atlas … SaturnMkII, Unknown).
constexpr std::array<std::size_t, 10> receivers_by_board{2, 4, 4, 5, 5, 8, 2, 10, 10, 1};

constexpr std::uint64_t default_hz = 7'074'000;

// A downward offset stops at 0 instead of wrapping the unsigned value: 1,000 Hz with -1,500 gives
// 0.
std::uint64_t offset(std::uint64_t base, bool enabled, std::int32_t offset_hz) noexcept {
  if (!enabled) return base;
  if (offset_hz < 0) {
    // Widened before the sign change, since the most negative 32-bit value has no positive 32-bit
    // counterpart.
    const auto down = static_cast<std::uint64_t>(-static_cast<std::int64_t>(offset_hz));
    return base > down ? base - down : 0;
  }
  return base + static_cast<std::uint64_t>(offset_hz);
}

}  // namespace

// Split alone does not move the receiver; it matters here only under reverse, which then listens
// on B. Dual watch keeps A as the base even while B is active. Reverse returns the bare dial
// frequency without RIT. With A at 7,074,000, nothing else set and RIT on at -500, the result is
// 7,073,500.
std::uint64_t VfoState::rx_frequency() const noexcept {
  const bool b_selected = active_vfo == Vfo::B;
  if (reverse) return split || b_selected ? vfo_b_hz : vfo_a_hz;
  const std::uint64_t base = b_selected && !dual_watch ? vfo_b_hz : vfo_a_hz;
  return offset(base, rit_enabled, rit_offset_hz);
}

// Either split or an active B puts the transmitter on B. Reverse comes first and gives A without
// XIT, so under split the two directions trade places.
std::uint64_t VfoState::tx_frequency() const noexcept {
  if (reverse) return vfo_a_hz;
  const std::uint64_t base = split || active_vfo == Vfo::B ? vfo_b_hz : vfo_a_hz;
  return offset(base, xit_enabled, xit_offset_hz);
}

RxState default_rx_state() {
  RxState rx;
  rx.frequency = default_hz;
  rx.mode = Mode::USB;
  rx.filter_low = 100;
  rx.filter_high = 3000;
  rx.agc_mode = AgcMode::Medium;
  rx.gain_db = 0.0;
  rx.nr_mode = NrMode::Off;
  rx.nr_reduction = 2.0;
  rx.nr_strength = 1.0f;
  rx.nr_release_ms = 100.0f;
  rx.nr_threshold_db = 5.0f;
  rx.nr_knee_db = 5.0f;
  rx.anf_enabled = false;
  rx.nb_enabled = false;
  rx.nb_threshold = 0.3;
  rx.agc_decay_ms = 500.0f;
  rx.agc_target_db = -12.0f;
  rx.agc_lookahead_ms = 20.0f;
  rx.fm_deemphasis = Deemphasis::Off;
  rx.wfm_deemphasis = Deemphasis::Us50;
  rx.squelch_enabled = false;
  rx.squelch_level = 0.0;
  rx.filter = FilterPreset::F5;
  rx.cw_pitch = 600;
  rx.click_tune_offset = 1500;
  rx.superhet_enabled = false;
  rx.superhet_strength = 1.0f;
  rx.origin.reset();
  return rx;
}

TxState default_tx_state() {
  TxState tx;
  tx.frequency = default_hz;
  tx.mode = Mode::USB;
  tx.drive = 255;
  tx.mic_gain_db = 0.0;
  tx.mic_auto_gain = false;
  tx.tx_audio_gain_db = 0.0;
  tx.ptt = false;
  tx.vox_enabled = false;
  // A linear level, not dB: 0.3 is about -10.5 dBFS.
  tx.vox_threshold = 0.3;
  tx.vox_delay_ms = 300;
  tx.eq_enabled = false;
  tx.eq_low_db = tx.eq_mid_db = tx.eq_high_db = 0.0;
  tx.leveler_enabled = true;
  tx.leveler_target_db = -18.0;
  tx.leveler_max_gain_db = 12.0;
  tx.compressor_enabled = true;
  tx.compressor_threshold_db = -10.0;
  tx.compressor_ratio = 2.0;
  tx.cessb_enabled = true;
  tx.filter_low = 100;
  tx.filter_high = 2900;
  tx.tune_enabled = false;
  tx.tune_power = 10;
  tx.original_mode.reset();
  tx.original_drive.reset();
  tx.swr_protect_enabled = false;
  tx.swr_protect_threshold = 3.5;
  tx.swr_protect_dwell_ms = 200;
  tx.cw_rise_time_ms = 8;
  tx.alc_enabled = true;
  tx.alc_max_level_db = 0.0;
  tx.monitor_enabled = false;
  tx.monitor_volume_pct = 50.0f;
  tx.compressor_mode = radio_messages::CompressorMode::Legacy;
  tx.spectral_compressor = radio_messages::SpectralCompressorSettings{};
  tx.spectral_compressor.anchors = {};
  tx.spectral_compressor.anchors[0] = {1500.0f, 0.0f, 0.0f};
  // Must agree with the entries filled above: one anchor is set, the others stay zeroed.
  tx.spectral_compressor.anchor_count = 1;
  tx.origin.reset();
  return tx;
}

// An index past the table counts as one receiver, the same as its last entry.
std::size_t board_max_receivers(protocol::HwType board) noexcept {
  return board.index() < receivers_by_board.size() ? receivers_by_board[board.index()] : 1;
}

// The board's limit caps the request: 4 asked of a board with 2 gives 2. A request of 0 leaves the
// list empty, so readers of receiver 0 must check first.
RadioState RadioState::create(protocol::HwType board, protocol::ProtocolVersion protocol, std::size_t requested) {
  RadioState state;
  state.receivers.assign(std::min(board_max_receivers(board), requested), default_rx_state());
  state.board = board;
  state.protocol = protocol;
  return state;
}

std::optional<std::uint32_t> hardware_frequency(std::uint64_t hz, std::int32_t qrg_offset_hz) noexcept {
  // Also keeps the signed conversion below valid: a huge value would turn negative there and come
  // out as 0 instead of being refused.
  if (hz > max_hardware_hz + 0x8000'0000u) return std::nullopt;  // beyond any offset's reach
  const std::int64_t wide = static_cast<std::int64_t>(hz) + qrg_offset_hz;
  // Too low is not an error: 100 Hz with an offset of -500 gives 0, while too high gives none.
  if (wide <= 0) return 0u;
  if (static_cast<std::uint64_t>(wide) > max_hardware_hz) return std::nullopt;
  return static_cast<std::uint32_t>(wide);
}

// Tests the dial frequency with the largest upward RIT or XIT added, so switching either on later
// cannot push it past the limit. The first test also keeps that addition from wrapping.
bool fits_hardware(std::uint64_t hz, std::int32_t qrg_offset_hz) noexcept {
  return hz <= max_hardware_hz && hardware_frequency(hz + max_rit_xit_hz, qrg_offset_hz).has_value();
}

std::string RadioError::to_string() const {
  if (const auto* p = protocol_error()) return "protocol: " + p->to_string();
  if (const auto* a = std::get_if<Audio>(&error_)) return "audio: " + a->text;
  // Throws if the variant holds anything else, so a new kind of error needs its own branch above.
  return std::get<std::string>(error_);
}

// Tuning and squelch come from the current state, so a client's older copy cannot undo them; the
// filter edges are the client's.
RxState merge_client_rx_state(RxState incoming, const RxState& current) {
  incoming.frequency = current.frequency;
  incoming.mode = current.mode;
  incoming.squelch_enabled = current.squelch_enabled;
  incoming.squelch_level = current.squelch_level;
  incoming.origin.reset();
  return incoming;
}

// PTT and TUNE are kept from the current state, so a settings update can neither key nor unkey the
// transmitter. The drive is taken from the client, but the original mode and drive are not.
TxState merge_client_tx_state(TxState incoming, const TxState& current) {
  incoming.frequency = current.frequency;
  incoming.mode = current.mode;
  incoming.ptt = current.ptt;
  incoming.tune_enabled = current.tune_enabled;
  incoming.original_mode = current.original_mode;
  incoming.original_drive = current.original_drive;
  incoming.origin.reset();
  return incoming;
}

}  // namespace corvat::radio
