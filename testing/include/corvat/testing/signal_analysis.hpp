// Synthetic receive signals and measurements on audio for the signal-processing tests:
// the strongest tone's frequency, its level and the signal-to-noise ratio around it from a
// windowed spectrum, or the amplitude at one known frequency.
//
//   auto iq = testing::complex_tone<float>(48000, 1000, 0.1);  // USB tone 1 kHz up
//   auto a = testing::analyze_tone(audio, 48000);
//   EXPECT_NEAR(a.frequency_hz, 1000, 1);
//   EXPECT_GT(a.snr_db, 40);
//   EXPECT_NEAR(testing::tone_amplitude(audio, 1000), 0.5, 0.01);
//
// Use at least a few thousand samples; the frequency is interpolated between bins, so
// a 1 s record resolves well under 1 Hz.
#pragma once

#include <complex>
#include <cstddef>
#include <span>
#include <vector>

namespace corvat::testing {

struct ToneAnalysis {
  double frequency_hz = 0;  // strongest component above min_hz, interpolated
  double tone_rms = 0;      // RMS of that component
  double total_rms = 0;     // RMS of the whole record, DC included
  double snr_db = -400;     // tone power over the power of everything else above min_hz
};

// min_hz: components below it (DC, a carrier's remains, slow AGC movement) count
// neither as the tone nor as noise.
ToneAnalysis analyze_tone(std::span<const double> x, double rate, double min_hz = 20.0);

// Complex baseband at `rate`, in the sample type of the chain under test (float, double).
// exp(j 2 pi f t) x amplitude: a single-sideband tone `offset_hz` from the carrier
// (negative for the lower sideband), or a plain carrier for 0.
template <class T>
std::vector<std::complex<T>> complex_tone(std::size_t n, double offset_hz, double amplitude, double rate = 48000);
// A carrier of `amplitude` modulated to `depth` (0 .. 1) by a tone, in the I channel.
template <class T>
std::vector<std::complex<T>> am_signal(std::size_t n, double tone_hz, double depth, double amplitude,
                                       double rate = 48000);
// Unit-amplitude FM with `deviation_hz` by a tone.
template <class T>
std::vector<std::complex<T>> fm_signal(std::size_t n, double tone_hz, double deviation_hz, double rate = 48000);

// The real or imaginary parts of complex samples (the left and right channel of stereo
// audio), for the measurements here.
std::vector<double> real_parts(std::span<const std::complex<double>> x);
std::vector<double> imag_parts(std::span<const std::complex<double>> x);
std::vector<float> real_parts(std::span<const std::complex<float>> x);
std::vector<float> imag_parts(std::span<const std::complex<float>> x);

// Amplitude of the component at `hz`, by a Goertzel filter over the whole span with the
// mean removed. Exact for a tone with a whole number of cycles in the span; otherwise
// within a few percent once the span holds some hundred cycles.
double tone_amplitude(std::span<const double> x, double hz, double rate = 48000);
double tone_amplitude(std::span<const float> x, double hz, double rate = 48000);
// The frequency of the largest tone_amplitude among lo, lo + step, ... up to hi.
double dominant_frequency(std::span<const double> x, double lo, double hi, double step = 5, double rate = 48000);
double dominant_frequency(std::span<const float> x, double lo, double hi, double step = 5, double rate = 48000);

// Power of the components of a complex record whose frequency lies in low_hz..high_hz
// (negative frequencies allowed: the lower sideband of a baseband), in dB relative to a
// complex exponential of magnitude 1 (full scale reads 0 dB); -400 when nothing is there.
// From a Blackman-Harris windowed spectrum: leakage stays below -90 dB four bins
// (4 rate / n Hz) away from a component.
double band_level_db(std::span<const std::complex<double>> x, double rate, double low_hz, double high_hz);

double rms(std::span<const double> x);
double rms(std::span<const float> x);

// Segmental SNR of `test` against the aligned `reference`, in dB: the mean over segments
// of `segment` samples of 10 log10(reference energy / energy of the difference), each
// clamped to -10..35 dB. Segments more than 40 dB below the loudest reference segment
// (pauses) are left out; trailing samples that fill no segment too.
double segmental_snr_db(std::span<const double> reference, std::span<const double> test, std::size_t segment);
// 20 log10 of the RMS; -400 for silence.
double level_db(std::span<const double> x);
// An amplitude ratio in dB.
double ratio_db(double ratio);

// How a stretch of audio (full scale 1.0) reaches a client as 16-bit samples: the longest
// run of samples that are exactly zero there, and the largest step between neighbours.
struct Continuity {
  std::size_t longest_zero_run = 0;
  double largest_step = 0;
};
Continuity continuity(std::span<const double> x);
Continuity continuity(std::span<const float> x);

}  // namespace corvat::testing
