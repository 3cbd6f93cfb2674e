// The four DSP profiles by benchmark argument, for the radio benches: 0 Full, 1 LiteF32 and
// 2 LiteQ15 at 63 taps, 3 LiteUsdx.
#pragma once

#include "corvat/radio-messages/dsp_profile.hpp"

namespace corvat::bench {

inline radio_messages::DspProfile profile_of(long index) {
  namespace profile = radio_messages::dsp_profile;
  switch (index) {
    case 0: return profile::Full{};
    case 1: return profile::LiteF32{63};
    case 2: return profile::LiteQ15{63};
    default: return profile::LiteUsdx{};
  }
}

}  // namespace corvat::bench
