// Measurements on audio for the signal-processing tests: the strongest tone's frequency,
// its level and the signal-to-noise ratio around it, from a windowed spectrum.
//
//   auto a = testing::analyze_tone(audio, 48000);
//   EXPECT_NEAR(a.frequency_hz, 1000, 1);
//   EXPECT_GT(a.snr_db, 40);
//
// Use at least a few thousand samples; the frequency is interpolated between bins, so
// a 1 s record resolves well under 1 Hz.
#pragma once

#include <complex>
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

// The real or imaginary parts of complex samples, for the analysis above.
std::vector<double> real_parts(std::span<const std::complex<double>> x);
std::vector<double> imag_parts(std::span<const std::complex<double>> x);

// Power of the components of a complex record whose frequency lies in low_hz..high_hz
// (negative frequencies allowed: the lower sideband of a baseband), in dB relative to a
// complex exponential of magnitude 1 (full scale reads 0 dB); -400 when nothing is there.
// From a Blackman-Harris windowed spectrum: leakage stays below -90 dB four bins
// (4 rate / n Hz) away from a component.
double band_level_db(std::span<const std::complex<double>> x, double rate, double low_hz, double high_hz);

double rms(std::span<const double> x);

// Segmental SNR of `test` against the aligned `reference`, in dB: the mean over segments
// of `segment` samples of 10 log10(reference energy / energy of the difference), each
// clamped to -10..35 dB. Segments more than 40 dB below the loudest reference segment
// (pauses) are left out; trailing samples that fill no segment too.
double segmental_snr_db(std::span<const double> reference, std::span<const double> test, std::size_t segment);
// 20 log10 of the RMS; -400 for silence.
double level_db(std::span<const double> x);

}  // namespace corvat::testing
