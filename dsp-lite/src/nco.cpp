/*
 * Makes sine and cosine pairs for the oscillators: in float from a phase in radians, in fixed
 * point from a 256-entry table and a 32-bit phase in which 2^32 is one turn. Both versions return
 * the pair at the current phase and then step.
 */
#include <algorithm>
#include <cmath>
#include <numbers>

#include "corvat/dsp-lite/primitives.hpp"

namespace corvat::dsp_lite {

std::pair<float, float> Nco::next() noexcept {
  const std::pair<float, float> cs{std::cos(phase), std::sin(phase)};
  constexpr float pi = std::numbers::pi_v<float>;
  phase += step;
  if (phase > pi || phase < -pi) {
    // An infinite phase has no remainder, so it restarts at 0.
    phase = std::remainder(phase, 2.0f * pi);
    if (!std::isfinite(phase)) phase = 0.0f;
  }
  return cs;
}

const std::array<std::int16_t, 256>& NcoQ15::table() noexcept {
  static const std::array<std::int16_t, 256> t = [] {
    std::array<std::int16_t, 256> v{};
    for (std::size_t k = 0; k < 256; ++k) {
      v[k] = static_cast<std::int16_t>(std::trunc(32767.0 * std::sin(2.0 * std::numbers::pi * static_cast<double>(k) / 256.0)));
    }
    // The quarter-turn entry is one short of full scale, as the radios' tables have it.
    v[64] = 32766;
    return v;
  }();
  return t;
}

std::uint32_t NcoQ15::step_for(double hz, double rate) noexcept {
  if (!(rate > 0.0) || std::isnan(hz)) return 0;
  const double f = std::clamp(hz, -rate, rate);
  const auto magnitude = static_cast<std::uint64_t>(std::trunc(std::abs(f) / rate * 4294967296.0));
  const auto step = static_cast<std::uint32_t>(magnitude);  // a full turn wraps to 0
  // A negative frequency is the wrapped complement: 12000 Hz at 48000 Hz steps by 2^30, and -12000
  // Hz by 2^32 - 2^30.
  return f < 0.0 ? ~step + 1u : step;
}

NcoQ15::SinCos NcoQ15::next() noexcept {
  const auto& t = table();
  const std::uint32_t idx = phase >> 24;
  const std::int32_t frac = static_cast<std::int32_t>((phase >> 16) & 0xFF);
  const auto lerp = [&](std::uint32_t i) {
    return ((256 - frac) * t[i & 255] + frac * t[(i + 1) & 255]) >> 8;
  };
  // Sine first; 64 entries further on is a quarter turn, the cosine.
  const SinCos out{lerp(idx), lerp(idx + 64)};
  phase += step;
  return out;
}

}  // namespace corvat::dsp_lite
