// Spectral compressor of the transmit chain: the one-sided baseband runs through
// overlapping 2048-point FFT frames (hop 512, square-root Hann analysis and synthesis);
// each bin gets the gain of a user curve of up to 8 anchors (the "comp" part, times the "EQ"
// part when enabled), but never so much that its normalised magnitude exceeds 1.
//
//   auto* sc = find_stage<StftCompressor>(tx.chain());
//   sc->configure(settings);      // anchors, pre/post gain, EQ flag
//   sc->set_enabled(true);        // restarts the stream: 3072 samples of latency
//
// Client values are bounded: anchors with a non-finite field are dropped, gains are
// clamped to -60..+40 dB, so no bin gain is infinite and none turns a silent bin into NaN.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "corvat/dsp/fft.hpp"
#include "corvat/dsp/stage.hpp"
#include "corvat/radio-messages/states.hpp"

namespace corvat::dsp {

class StftCompressor final : public DspStage {
 public:
  static constexpr std::size_t fft_size = 2048;
  static constexpr std::size_t hop = 512;
  static constexpr std::size_t max_anchors = 8;
  // Samples from input to output: the prefill of fft_size - hop plus three hops.
  static constexpr std::size_t latency = 3072;
  static constexpr double min_gain_db = -60.0;
  static constexpr double max_gain_db = 40.0;

  struct Anchor {
    double frequency_hz = 0;
    double comp_gain_db = 0;
    double eq_gain_db = 0;
  };

  explicit StftCompressor(std::uint32_t rate);
  void process(std::span<Sample> block) override;
  void set_sample_rate(std::uint32_t rate) override;
  void reset() override { clear_stream(); }
  std::string_view name() const override { return "StftCompressor"; }

  // Takes the first min(anchor_count, 8) anchors, sorted by frequency, and the gains;
  // the stream keeps running. Returns how many anchors were dropped as non-finite.
  std::size_t configure(const radio_messages::SpectralCompressorSettings& settings);
  // A change of the flag restarts the stream.
  void set_enabled(bool on);
  // Recomputes the per-bin curves from the anchors.
  void update_bin_gains();

  bool enabled() const { return enabled_; }
  bool eq_enabled() const { return eq_enabled_; }
  double pre_gain() const { return pre_gain_; }
  double post_gain() const { return post_gain_; }
  std::span<const Anchor> anchors() const { return {anchors_.data(), anchor_count_}; }
  std::span<const double> comp_gain() const { return comp_gain_; }
  std::span<const double> eq_gain() const { return eq_gain_; }

 private:
  void clear_stream();
  void run_hop();

  std::vector<double> window_;  // analysis and synthesis alike
  std::vector<Sample> frame_;
  std::array<Sample, hop> pending_{};
  std::size_t pending_count_ = 0;
  // Out-of-place transforms: FFTW runs an in-place transform of this size through a
  // scratch buffer it mallocs on every call.
  FftBuffer windowed_;
  FftBuffer spectrum_;
  std::vector<Sample> ola_;
  std::vector<Sample> out_ring_;
  std::size_t out_read_ = 0;
  std::size_t out_count_ = 0;
  std::vector<double> comp_gain_;
  std::vector<double> eq_gain_;
  std::array<Anchor, max_anchors> anchors_{};
  std::size_t anchor_count_ = 0;
  ComplexFft forward_;
  ComplexFft inverse_;
  double wola_scale_;
  double pre_gain_ = 1.0;
  double post_gain_ = 1.0;
  std::uint32_t rate_;
  bool enabled_ = false;
  bool eq_enabled_ = false;
  bool primed_ = false;
};

}  // namespace corvat::dsp
