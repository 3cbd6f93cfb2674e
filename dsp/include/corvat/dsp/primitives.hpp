// Filter building blocks of the full-precision stages: windowed-sinc designs, a direct
// FIR with a doubled history, a partitioned FFT convolver for long complex filters and
// the biquad section with its designs. All arithmetic is 64-bit.
//
//   auto taps = design_complex_bandpass(2048, 150, 2850, 48000);   // USB passband
//   FftConvolver conv(taps, 1024);
//   conv.process(block);                                          // exactly 1024 samples
//
// Constructors stop the process on impossible sizes: callers pass fixed tap counts and
// power-of-two block sizes, so a bad one is a programming error. Settings that a client
// controls are checked before they reach these.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "corvat/dsp/fft.hpp"
#include "corvat/dsp/stage.hpp"

namespace corvat::dsp {

// ntaps complex taps passing low_hz..high_hz (either may be negative) with unit gain at
// the centre. A passband above 0 Hz turns a real input into its analytic half.
std::vector<Sample> design_complex_bandpass(std::size_t ntaps, double low_hz, double high_hz, double rate);

// The weight of the new signal at sample k of an n-sample glide from an old one: a raised
// cosine from near 0 to near 1, so that a change of filter, demodulator or reducer neither
// steps nor dips.
double glide_weight(double k, double n);

// ntaps | 1 real low-pass taps (Blackman window), unit gain at 0 Hz.
std::vector<double> design_real_lowpass(std::size_t ntaps, double cutoff_hz, double rate);

// Direct-form real FIR whose history holds every sample twice, so the newest len samples
// are always contiguous.
class RealFir {
 public:
  explicit RealFir(std::span<const double> taps);

  double filter(double x) {
    push(x);
    return output();
  }
  // Pushes a sample without computing an output (a decimator skips the dropped ones).
  void push(double x) {
    history_[pos_] = x;
    history_[pos_ + len_] = x;
    pos_ = pos_ + 1 == len_ ? 0 : pos_ + 1;
  }
  // The output for the newest sample pushed.
  double output() const;
  void reset();
  std::size_t len() const { return len_; }

 private:
  std::vector<double> reversed_;  // taps, newest sample's tap last
  std::vector<double> history_;
  std::size_t len_;
  std::size_t pos_ = 0;
};

// Uniformly partitioned overlap-save convolution of complex samples, B per block.
class FftConvolver {
 public:
  FftConvolver(std::span<const Sample> taps, std::size_t block_size);

  // Filters exactly block_size() samples in place.
  void process(std::span<Sample> block);
  void reset();
  // New taps over the input already seen: the next block is the new filter's output as if
  // it had always run, so a redesign leaves no hole. With the same partition count the
  // first fade samples of that block also glide from the old filter's output to the new
  // one's (a raised cosine; fade is bounded by the block), so what the old filter passed
  // and the new one stops leaves without a step.
  void set_taps(std::span<const Sample> taps, std::size_t fade);
  std::size_t block_size() const { return block_; }
  std::size_t partitions() const { return parts_; }

 private:
  void load_spectra(std::span<const Sample> taps, std::vector<double>& out);
  // The sum over the partitions of the delay line times the taps' spectra, into acc.
  void accumulate(const std::vector<double>& spectra, FftBuffer& acc) const;
  void resize_delay_line(std::size_t parts);

  std::size_t block_;
  std::size_t parts_;
  ComplexFft forward_;
  ComplexFft inverse_;
  // Per partition, per pair of bins: (re, re, re', re') then (-im, im, -im', im') of the
  // taps' spectrum, already divided by the transform length, so that a product is one
  // multiply-add per lane and the inverse transform needs no scaling.
  std::vector<double> spectra_;
  std::vector<FftBuffer> fdl_;  // the last parts_ input spectra, newest at fdl_pos_
  std::size_t fdl_pos_ = 0;
  FftBuffer input_;  // the previous block, then the current one
  FftBuffer time_;
  FftBuffer acc_;
  // The replaced taps' spectra and the samples still to fade from their output (0: none).
  std::vector<double> old_spectra_;
  std::size_t fade_ = 0;
  std::vector<Sample> old_out_;
};

// Transposed direct form II section; coefficients already divided by a0.
struct Biquad {
  double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  double s1 = 0, s2 = 0;

  double process(double x) {
    const double y = b0 * x + s1;
    double n1 = b1 * x - a1 * y + s2;
    double n2 = b2 * x - a2 * y;
    s1 = (n1 < 1e-20 && n1 > -1e-20) ? 0.0 : n1;
    s2 = (n2 < 1e-20 && n2 > -1e-20) ? 0.0 : n2;
    return y;
  }
  // Runs the section over the first components of a block.
  void process_re(std::span<Sample> block);
  // Runs the section over the second components of a block.
  void process_im(std::span<Sample> block);
  void clear() { s1 = s2 = 0; }
  // Takes the coefficients of another section, keeping this one's state.
  void set_coefficients(const Biquad& design) {
    b0 = design.b0, b1 = design.b1, b2 = design.b2, a1 = design.a1, a2 = design.a2;
  }
};

// Section designs at `rate` (states zero). A rate of 0 or a non-finite parameter gives a
// section that passes the signal unchanged.
Biquad design_peaking(double freq_hz, double gain_db, double rate);  // Q = 1
Biquad design_allpass(double freq_hz, double rate);                  // Q = 2.5
Biquad design_lowpass(double freq_hz, double rate);                  // Q = 0.5
Biquad design_highpass(double freq_hz, double rate);                 // Q = 1/sqrt 2
Biquad design_low_shelf(double freq_hz, double rate);                // +4.5 dB, slope 1

}  // namespace corvat::dsp
