// Receive pass bands: edges in Hz relative to the tuned frequency (negative below).
//
//   auto [low, high] = default_filter_edges(Mode::CWU);         // -400, 400
//   auto presets = filter_presets_for_mode(Mode::DIGU, 1500);   // F1 "3.0k" 0..3000
//   auto [lo, hi] = passband_from_width(Mode::USB, 2400, 0);    // 100, 2500
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio-messages/passband.hpp"

namespace corvat::radio {

struct FilterPresetEntry {
  std::string_view label;
  std::int32_t low = 0;
  std::int32_t high = 0;
  friend bool operator==(const FilterPresetEntry&, const FilterPresetEntry&) = default;
};

// Indexed by `FilterPreset` (F1 … F10, Var1, Var2).
using FilterPresetTable = std::array<FilterPresetEntry, 12>;

// The pass band a mode starts with (owned by radio-messages, shared with the DSP libraries).
using radio_messages::default_filter_edges;
// The same converted to whole Hz (truncated, saturated; NaN gives 0).
std::pair<std::int32_t, std::int32_t> default_filter_edges_hz(radio_messages::Mode mode) noexcept;

// The twelve presets a client picks from; the digital modes centre them on `centre_offset_hz`
// (the click-tune offset). WFM has none.
std::optional<FilterPresetTable> filter_presets_for_mode(radio_messages::Mode mode, std::uint32_t centre_offset_hz);

// The pass band of a filter width as a CAT radio reports it; a negative width counts as 0.
std::pair<std::int32_t, std::int32_t> passband_from_width(radio_messages::Mode mode, std::int32_t width_hz,
                                                          std::int32_t centre_offset_hz) noexcept;

// Truncates toward zero and saturates to the int32 range; NaN gives 0.
std::int32_t saturating_hz(double hz) noexcept;

}  // namespace corvat::radio
