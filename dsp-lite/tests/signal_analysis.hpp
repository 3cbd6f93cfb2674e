// Synthetic receive signals and tone measurements for the lite chain tests.
// Kept here until the shared testing library has its own signal analysis.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace corvat::dsp_lite::test {

using Iq = std::vector<std::complex<float>>;

// exp(j 2 pi f t) x amplitude: a single-sideband tone at `offset_hz` from the carrier
// (negative for the lower sideband), or a carrier for 0.
Iq complex_tone(std::size_t n, double offset_hz, double amplitude, double rate = 48000.0);
// A carrier of `amplitude`, modulated `depth` (0 .. 1) by a tone.
Iq am_signal(std::size_t n, double tone_hz, double depth, double amplitude, double rate = 48000.0);
// Unit-amplitude FM with `deviation_hz` by a tone.
Iq fm_signal(std::size_t n, double tone_hz, double deviation_hz, double rate = 48000.0);

// The real (left) or imaginary (right) channel.
std::vector<float> left(std::span<const std::complex<float>> block);
std::vector<float> right(std::span<const std::complex<float>> block);

// Amplitude of the component at `hz` (Goertzel over the whole span, mean removed).
double tone_amplitude(std::span<const float> x, double hz, double rate = 48000.0);
// The strongest frequency between lo and hi (mean removed), to within step / 2.
double dominant_frequency(std::span<const float> x, double lo, double hi, double step = 5.0, double rate = 48000.0);
double rms(std::span<const float> x);
double db(double ratio);

}  // namespace corvat::dsp_lite::test
