#include <algorithm>

#include "corvat/dsp-lite/rx.hpp"
#include "corvat/radio-messages/dsp_profile.hpp"

namespace corvat::dsp_lite {

std::size_t usable_taps(std::uint64_t filter_taps) noexcept {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(filter_taps, radio_messages::dsp_profile::min_filter_taps,
                                                            radio_messages::dsp_profile::max_filter_taps));
}

ModeEdges rx_edges(Mode mode) noexcept {
  switch (mode) {
    case Mode::LSB:
    case Mode::DIGL: return {-2850, -150};
    case Mode::USB:
    case Mode::DIGU: return {150, 2850};
    case Mode::DSB: return {-2850, 2850};
    case Mode::CWL:
    case Mode::CWU: return {-400, 400};
    case Mode::FM: return {-8000, 8000};
    case Mode::SPEC: return {-24000, 24000};
    case Mode::WFM: return {-110000, 110000};
    case Mode::AM:
    case Mode::SAM:
    case Mode::DRM:
    case Mode::TUNE: break;
  }
  return {-5000, 5000};
}

float tx_cutoff(Mode mode) noexcept {
  const ModeEdges e = rx_edges(mode);
  return std::max(-e.a, e.b);
}

}  // namespace corvat::dsp_lite
