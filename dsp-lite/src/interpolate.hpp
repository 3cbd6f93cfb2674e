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
  const auto output = [&](std::size_t k, std::size_t i0, float fraction) {
    const std::size_t i1 = std::min(i0 + 1, m - 1);
    const float a = to_float(audio[i0]);
    const float v = a + (to_float(audio[i1]) - a) * fraction;
    block[k] = {gain_left * v, gain_right * v};
  };
  if (b > std::size_t{1} << 30) {
    // Conversions through signed 64-bit integers: the same values as through size_t
    // (every index is far below 2^63), without the unsigned conversions' extra branches.
    for (std::size_t k = 0; k < b; ++k) {
      const float p = static_cast<float>(static_cast<std::int64_t>(k)) * span;
      const std::size_t i0 = std::min(static_cast<std::size_t>(static_cast<std::int64_t>(p)), m - 1);
      output(k, i0, p - static_cast<float>(i0));
    }
    return;
  }
  // Any block of a sane size: the positions and fractions of a run of outputs first, in
  // 32-bit integers (the same values: every index is below 2^30), in a loop that
  // vectorises; then the reads, which do not.
  constexpr std::size_t run = 64;
  std::int32_t index[run];
  float fraction[run];
  const auto last = static_cast<std::int32_t>(m - 1);
  for (std::size_t k0 = 0; k0 < b; k0 += run) {
    const std::size_t count = std::min(run, b - k0);
    for (std::size_t j = 0; j < count; ++j) {
      const float p = static_cast<float>(static_cast<std::int32_t>(k0 + j)) * span;
      const std::int32_t i0 = std::min(static_cast<std::int32_t>(p), last);
      index[j] = i0;
      fraction[j] = p - static_cast<float>(i0);
    }
    for (std::size_t j = 0; j < count; ++j) output(k0 + j, static_cast<std::size_t>(index[j]), fraction[j]);
  }
}

}  // namespace corvat::dsp_lite
