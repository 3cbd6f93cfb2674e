// OM-LSA suppression (mode OmLsa), sample by sample: 512-point Hann frames every 128
// samples; a noise estimate from minimum tracking and a speech-presence indicator; the
// decision-directed a-priori SNR; the log-spectral-amplitude gain through the exponential
// integral with a floor; gains smoothed across frequency where the SNR is low; weighted
// overlap-add. Delay 511 samples.
#pragma once

#include <array>
#include <cstdint>

#include "corvat/dsp/fft.hpp"

namespace corvat::dsp {

// E1(v) by the two standard approximations (series below 1, rational above); 50 for v <= 0.
double expint_e1(double v);

class OmLsaNr {
 public:
  static constexpr std::size_t size = 512;
  static constexpr std::size_t hop = 128;
  static constexpr std::size_t bins = size / 2 + 1;

  // Noise over-estimation and gain floor of one strength step.
  struct Strength {
    double factor;
    double floor;
  };
  static constexpr std::array<Strength, 3> strengths{{{1.2, 0.2}, {1.4, 0.14}, {2.0, 0.07}}};

  OmLsaNr();

  double process_sample(double x);
  void reset();

  void set_strength_index(std::uint8_t index);
  std::uint8_t strength_index() const { return strength_index_; }
  // Any factor and floor (the strength steps above set these).
  void set_strength(Strength s) { strength_ = s; }

 private:
  void process_frame();

  std::array<double, size> window_{};
  std::array<double, size> frame_{};
  std::array<double, hop> hop_input_{};
  std::array<double, size> out_sum_{};
  std::array<double, size> weight_sum_{};
  std::array<double, hop> out_queue_{};
  std::array<double, bins> noise_{};
  std::array<double, bins> smoothed_{};
  std::array<double, bins> minimum_{};
  std::array<double, bins> presence_{};
  std::array<double, bins> prev_clean_{};
  std::array<double, bins> gain_{};
  std::array<double, bins> gain_smoothed_{};
  std::array<double, bins> power_{};
  std::array<double, bins> power_smoothed_{};
  // Out of place, as every per-frame transform here: FFTW runs its larger in-place
  // transforms through a scratch buffer it mallocs on every call.
  FftBuffer windowed_{size};
  FftBuffer spectrum_{size};
  ComplexFft forward_{size, FftDirection::Forward};
  ComplexFft inverse_{size, FftDirection::Inverse};
  std::size_t hop_count_ = 0;
  std::size_t out_pos_ = hop;
  std::uint64_t frame_count_ = 0;
  std::uint8_t strength_index_ = 1;
  Strength strength_ = strengths[1];
};

}  // namespace corvat::dsp
