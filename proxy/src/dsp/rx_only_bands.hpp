// The process-wide receive-only band list: frequencies where no session may transmit.
// (Its own namespace: the signal-processing library is corvat::dsp.)
#pragma once

#include "corvat/config/config.hpp"

namespace corvat::proxy::rx_only {

// Replaces the whole list; sessions started afterwards use it.
void set_rx_only_bands(config::BandList bands);
// A copy of the current list.
config::BandList rx_only_bands();

}  // namespace corvat::proxy::rx_only
