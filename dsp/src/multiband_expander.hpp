// Downward expander in 11 bands of a 1024-point spectrum (mode MultibandExpander). Each
// band tracks its noise floor by minimum statistics (8 sub-windows of 18 hops) and is
// attenuated with a soft knee when it sits near or below floor + threshold; the ratio
// grows with how far the band usually stands above its floor. Gains are smoothed across
// bands and in time. Hop 512, delay 512 samples; DC is removed.
#pragma once

#include <array>
#include <complex>

#include "corvat/dsp/fft.hpp"

namespace corvat::dsp {

class ExpanderNr {
 public:
  static constexpr std::size_t hop = 512;
  static constexpr std::size_t size = 1024;
  static constexpr std::size_t bands = 11;
  static constexpr std::size_t bins = size / 2 + 1;

  explicit ExpanderNr(double sample_rate);

  // Rate-dependent coefficients and the bin-to-band map.
  void configure_rate();
  void reset();
  // Reads hop_in, fills hop_out.
  void process_hop();
  void set_release(double seconds);

  std::array<double, hop> hop_in{};
  std::array<double, hop> hop_out{};

  double sample_rate;
  double ratio_high = 2.5;
  double ratio_low = 1.5;
  double floor_db = -15.0;
  double threshold_db = 5.0;
  double knee_db = 5.0;
  double release_s = 0.1;

  const std::array<double, bands>& gain_db() const { return gain_db_; }
  std::size_t band_of_bin(std::size_t k) const { return band_of_bin_[k]; }

 private:
  std::array<double, size> window_{};
  std::array<double, hop> previous_{};
  std::array<double, hop> overlap_{};
  std::array<std::size_t, bins> band_of_bin_{};
  RealFft<double> fft_{size};
  std::array<double, bands> fast_level_{};
  std::array<double, bands> slow_level_{};
  std::array<double, bands> noise_{};
  std::array<double, bands> gain_db_{};
  std::array<std::array<double, bands>, 8> min_history_{};
  std::array<double, bands> min_current_{};
  std::size_t min_slot_ = 0;
  std::size_t min_count_ = 0;
  double attack_coef_ = 0;
  double release_coef_ = 0;
  double slow_coef_ = 0;
  double noise_coef_ = 0;
  bool initialized_ = false;
};

}  // namespace corvat::dsp
