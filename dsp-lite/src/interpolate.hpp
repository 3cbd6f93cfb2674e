// Stretches a block of audio at 24000 Hz over the caller's block at 48000 Hz by linear
// interpolation, both lite receive chains' last step.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvat::dsp_lite {

// `audio` holds m >= 1 samples; `to_float` turns one into a float.
template <class Sample, class ToFloat>
void stretch_to_block(std::span<const Sample> audio, std::span<std::complex<float>> block, float gain_left,
                      float gain_right, ToFloat to_float) noexcept {
  const std::size_t m = audio.size();
  const std::size_t b = block.size();
  const float span = static_cast<float>(m - 1) / static_cast<float>(std::max<std::size_t>(b, 2) - 1);
  // Conversions through signed 64-bit integers: the same values as through size_t
  // (every index is far below 2^63), without the unsigned conversions' extra branches.
  for (std::size_t k = 0; k < b; ++k) {
    const float p = static_cast<float>(static_cast<std::int64_t>(k)) * span;
    const std::size_t i0 = std::min(static_cast<std::size_t>(static_cast<std::int64_t>(p)), m - 1);
    const std::size_t i1 = std::min(i0 + 1, m - 1);
    const float a = to_float(audio[i0]);
    const float v = a + (to_float(audio[i1]) - a) * (p - static_cast<float>(i0));
    block[k] = {gain_left * v, gain_right * v};
  }
}

}  // namespace corvat::dsp_lite
