// The last stages of both transmit chains over a block, after the modulator: ALC, then
// the controlled-envelope filters (sideband modes only), then the meters.
#pragma once

#include <cstddef>

namespace corvat::dsp_lite {

// Each step takes a sample index. Without the envelope filters, the ALC's and the meters'
// recurrences run side by side in one loop, each waiting only on its own last step; with
// them, each stage runs over the whole block in turn (they keep separate state, so the
// results are the same either way).
template <class AlcStep, class CessbStep, class Meters>
void run_final_stages(std::size_t n, bool alc, bool cessb, AlcStep alc_step, CessbStep cessb_step, Meters meters) {
  if (cessb) {
    if (alc) {
      for (std::size_t k = 0; k < n; ++k) alc_step(k);
    }
    for (std::size_t k = 0; k < n; ++k) cessb_step(k);
    for (std::size_t k = 0; k < n; ++k) meters(k);
  } else if (alc) {
    for (std::size_t k = 0; k < n; ++k) {
      alc_step(k);
      meters(k);
    }
  } else {
    for (std::size_t k = 0; k < n; ++k) meters(k);
  }
}

}  // namespace corvat::dsp_lite
