/*
 * Synthesises an FM stereo test signal as a closure that integrates the multiplex into a running
 * phase, one sample per call.
 */
#include "signals.hpp"

#include <cmath>
#include <numbers>

namespace corvat::dsp::test_signals {

Signal stereo_fm(double rate, double left_hz, std::shared_ptr<double> pilot, double amplitude) {
  constexpr double pi = std::numbers::pi;
  // Held by shared_ptr so that copies of the returned function advance one common phase.
  auto phase = std::make_shared<double>(0.0);
  return [=](double t) {
    const double left = std::sin(2 * pi * left_hz * t);
    const double wp = 2 * pi * 19000 * t;
    const double mpx = 0.9 * (left / 2 + left / 2 * std::sin(2 * wp)) + *pilot * std::sin(wp);
    *phase += 2 * pi * 75000 * mpx / rate;
    return std::polar(amplitude, *phase);
  };
}

}  // namespace corvat::dsp::test_signals
