/*
 * Bounds a requested filter length to the profile's range, and takes a mode's transmit cutoff from
 * its default edges.
 */
#include <algorithm>

#include "corvat/dsp-lite/rx.hpp"
#include "corvat/radio-messages/dsp_profile.hpp"
#include "corvat/radio-messages/passband.hpp"

namespace corvat::dsp_lite {

std::size_t usable_taps(std::uint64_t filter_taps) noexcept {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(filter_taps, radio_messages::dsp_profile::min_filter_taps,
                                                            radio_messages::dsp_profile::max_filter_taps));
}

float tx_cutoff(Mode mode) noexcept {
  const auto [low, high] = radio_messages::default_filter_edges(mode);
  // Edges of -2700 and -300 give 2700, as do 300 and 2700.
  return static_cast<float>(std::max(-low, high));
}

}  // namespace corvat::dsp_lite
