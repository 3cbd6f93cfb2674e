// Rules on modes and DSP profiles that every command path (the live run loop, the offline
// store, the backends) applies alike.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <tuple>
#include <utility>
#include <cstdint>
#include <variant>

#include "corvat/radio/filters.hpp"
#include "corvat/radio/radio_state.hpp"

namespace corvat::radio::detail {

using radio_messages::is_cw;

inline bool is_full(const DspProfile& profile) noexcept {
  return std::holds_alternative<radio_messages::dsp_profile::Full>(profile);
}

// Audio samples per block: short in CW so a key edge reaches the radio within one block.
inline constexpr std::size_t cw_block = 64;
inline constexpr std::size_t voice_block = 1024;
inline std::size_t block_for(Mode mode) noexcept { return is_cw(mode) ? cw_block : voice_block; }

// The transmitter takes a mode with that mode's default pass band.
inline void set_tx_mode(TxState& tx, Mode mode) noexcept {
  tx.mode = mode;
  std::tie(tx.filter_low, tx.filter_high) = default_filter_edges_hz(mode);
}

// A whole receiver state from a client, for a radio that owns its tuning and squelch (a
// retune or squelch change takes its own command there): those fields stay as they are.
inline void take_rx_state_keeping_tuning(RxState& current, RxState next) noexcept {
  next.frequency = current.frequency;
  next.mode = current.mode;
  next.squelch_enabled = current.squelch_enabled;
  next.squelch_level = current.squelch_level;
  current = std::move(next);
}

// The CW pitch the transmit chain uses: receiver 0's.
inline double tx_cw_pitch(const RadioState& state) noexcept {
  return state.receivers.empty() ? 600.0 : static_cast<double>(state.receivers[0].cw_pitch);
}

// How switch settings read in log lines.
inline const char* enabled_text(bool on) noexcept { return on ? "enabled" : "disabled"; }

// The VOX threshold a client gives in dB (at most 0 dBFS), as the linear level the transmit
// state keeps; none for NaN (the stored level stays).
inline std::optional<double> vox_threshold_linear(double db) noexcept {
  if (std::isnan(db)) return std::nullopt;
  return std::pow(10.0, std::clamp(db, -200.0, 0.0) / 20.0);
}

// Tune power is a percentage of full drive.
inline std::uint8_t tune_power_percent(std::uint8_t requested) noexcept { return std::min<std::uint8_t>(requested, 100); }

// The sample rates a radio may be switched to; others are ignored.
inline constexpr std::array<std::uint32_t, 4> standard_rates{48'000, 96'000, 192'000, 384'000};

}  // namespace corvat::radio::detail
