// The process-wide receive-only band list: frequencies where no session may transmit.
#pragma once

#include "corvat/devices/config.hpp"

namespace corvat::proxy::dsp {

// Replaces the whole list; sessions started afterwards use it.
void set_rx_only_bands(devices::config::BandList bands);
// A copy of the current list.
devices::config::BandList rx_only_bands();

}  // namespace corvat::proxy::dsp
