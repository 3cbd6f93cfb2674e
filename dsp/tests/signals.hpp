// Synthetic radio signals shared by the receive tests.
#pragma once

#include <functional>
#include <memory>

#include "corvat/dsp/stage.hpp"

namespace corvat::dsp::test_signals {

using Signal = std::function<Sample(double)>;

// Wideband FM stereo with only the left channel, a tone at left_hz: multiplex
// 0.9 x (sum + diff x 38 kHz subcarrier) + pilot x 19 kHz, 75 kHz deviation = 1.0, carrier
// of the given amplitude. The pilot amplitude may be changed while the signal runs (the
// decoder's pilot level reads half of it). Call with consecutive times: the phase is
// accumulated sample by sample at `rate`.
Signal stereo_fm(double rate, double left_hz, std::shared_ptr<double> pilot, double amplitude = 1.0);

}  // namespace corvat::dsp::test_signals
