// Spectral magnitude subtraction (mode Nr1): 512-point Hann frames at 50 % overlap, a
// per-bin noise magnitude learned from the signal (seeded by the first frame that is not
// silent, following every frame for 170 ms, then updated only below twice the current
// estimate, so speech does not raise it),
// and over-subtraction down to a -40 dB floor.
// Delay one hop (256 samples); with reduction 0 the output is the delayed input.
#pragma once

#include <array>

#include "corvat/dsp/fft.hpp"

namespace corvat::dsp {

class SpectralNr {
 public:
  static constexpr std::size_t hop = 256;
  static constexpr std::size_t size = 512;

  SpectralNr();

  // Reads hop_in, fills hop_out.
  void process_hop();
  void clear();

  std::array<double, hop> hop_in{};
  std::array<double, hop> hop_out{};
  // Over-subtraction factor, 0..10.
  double reduction = 2.0;

 private:
  std::array<double, size> noise_{};
  std::array<double, hop> overlap_{};
  std::array<double, hop> previous_{};
  std::array<double, size> window_{};
  // Out of place, as every per-frame transform here: FFTW runs its larger in-place
  // transforms through a scratch buffer it mallocs on every call.
  FftBuffer frame_{size};
  FftBuffer spectrum_{size};
  ComplexFft forward_{size, FftDirection::Forward};
  ComplexFft inverse_{size, FftDirection::Inverse};
  bool noise_ready_ = false;
  // Frames left in which every magnitude updates the estimate.
  std::size_t learning_ = 0;
};

// Periodic Hann window: w[i] = 0.5 (1 - cos(2 pi i / n)).
template <std::size_t N>
std::array<double, N> periodic_hann();

}  // namespace corvat::dsp
