// Rules on modes and DSP profiles that every command path (the live run loop, the offline
// store, the backends) applies alike.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "corvat/radio/radio_state.hpp"

namespace corvat::radio::detail {

using radio_messages::is_cw;

inline bool is_full(const DspProfile& profile) noexcept {
  return std::holds_alternative<radio_messages::dsp_profile::Full>(profile);
}

// The sample rates a radio may be switched to; others are ignored.
inline constexpr std::array<std::uint32_t, 4> standard_rates{48'000, 96'000, 192'000, 384'000};

}  // namespace corvat::radio::detail
