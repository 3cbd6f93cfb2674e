// Down-converter: complex I/Q from a high input rate to a chain rate by an integer
// factor, one sample at a time.
//
//   Ddc ddc(2400000, 48000);                 // factor 50: one half-band, then /25 (825 taps)
//   if (auto y = ddc.push(x)) use(*y);        // an output every 50th input
//   std::size_t m = ddc.process(block);       // or a whole block, compacted in place
//
// The power-of-two part of the factor runs through fixed 31-tap half-band stages, the
// rest through one windowed-sinc FIR. Each filter is evaluated only for the samples it
// keeps. A block is taken in passes: each filter appends the pass's inputs behind its
// history, so the taps see a contiguous window of samples written before it is read. Where
// the CPU has AVX2 a vector carries two samples, otherwise one, with the same bits either
// way. Decimation phase carries across calls, so blocks of any length can be pushed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvat/dsp/stage.hpp"

namespace corvat::dsp {

struct DdcHalfBand {
  static constexpr std::size_t length = 31;

  double centre = 0.5;
  std::array<double, 8> h{};  // taps at offsets +-1, +-3, ..., +-15
  // Inputs per pass of the block loop.
  static constexpr std::size_t chunk = 256;
  // The two phases apart. Every second input yields an output; the newest 16 of those
  // (offsets -15 ... +15 around the centre) meet the odd taps, the other phase meets only
  // the centre tap. A pass appends its inputs behind the history of each phase (the last
  // 15 kept and the last 8 skipped), so every window is contiguous and was written before
  // the pass reads it.
  std::array<Sample, 15 + chunk / 2> kept{};
  std::array<Sample, 8 + chunk / 2> skipped{};
  unsigned toggle = 0;

  // The design every stage shares.
  static DdcHalfBand design();
  void clear();
};

class Ddc {
 public:
  // Bad rates (zero, negative, non-finite) give factor 1: a pass-through.
  Ddc(double input_rate, double output_rate);

  std::optional<Sample> push(Sample x);

  struct Kernels;
  // Pushes every sample of the block in order (after the NCO when it is on) and writes
  // the outputs from the front of the same block; returns how many.
  std::size_t process(std::span<Sample> block);

  // Moves a signal at +freq_hz to 0 Hz before decimation; off by default.
  void set_nco(bool on, double freq_hz);
  // Zeroes every history and decimation phase; the NCO step is recomputed.
  void reset();

  std::uint64_t factor() const { return factor_; }
  double input_rate() const { return input_rate_; }
  double output_rate() const { return output_rate_; }
  std::size_t halfband_count() const { return halfbands_.size(); }
  // Decimation of the final FIR (1 when there is none) and its tap count (0 when none).
  std::uint64_t final_decimation() const { return final_taps_.empty() ? 1 : decimation_; }
  std::size_t final_taps() const { return final_taps_.size(); }
  const std::vector<double>& final_fir_taps() const { return final_taps_; }

 private:
  Sample rotate(Sample x);

  bool nco_on_ = false;
  double nco_step_ = 0;
  double nco_phase_ = 0;
  double nco_freq_hz_ = 0;
  std::vector<DdcHalfBand> halfbands_;
  std::vector<double> final_taps_;
  // The taps in reverse (the newest sample's last), each twice for a sample's two lanes.
  std::vector<double> final_lanes_;
  // The last n - 1 inputs, then the inputs of the current pass (final_chunk_ at most).
  std::vector<Sample> final_history_;
  std::size_t final_chunk_ = 0;
  std::uint64_t decimation_ = 1;
  std::uint64_t counter_ = 0;
  double input_rate_;
  double output_rate_;
  std::uint64_t factor_ = 1;
};

}  // namespace corvat::dsp
