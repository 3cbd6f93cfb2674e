// The frame algorithm of the recurrent noise reducers: 22 triangular bands, 42 features
// (cepstrum with deltas, pitch correlation per band, pitch lag, spectral variability), the
// network's band gains, a pitch comb filter and windowed overlap-add. The stock reducer
// runs it at the chain rate on 480-sample frames, the SSB reducer at 12 kHz on 120.
//
//   RnnFrame frame(stock_rnn_layout, detail::embedded_weights("nr2"));
//   frame.process(in, out);        // 480 in, 480 out, delayed by one frame
//
// Input is on the scale of 16-bit audio (full scale 32767).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvat/dsp/fft.hpp"
#include "corvat/dsp/stage.hpp"
#include "rnn_model.hpp"
#include "sample_queue.hpp"

namespace corvat::dsp {

struct RnnFrameLayout {
  std::size_t frame;                // samples per frame; the transform is twice that
  std::array<int, 22> edges;        // band edges in transform bins
  std::size_t pitch_buffer;         // samples of pitch history
  std::size_t min_lag, max_lag;     // pitch lags searched
  float lag_centre;                 // the pitch-lag feature is 0.01 x (lag - centre)
  bool clamped_correlation;         // per-band pitch correlation clamped to 0..1
};

inline constexpr RnnFrameLayout stock_rnn_layout{
    480, {0, 4, 8, 12, 16, 20, 24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 136, 160, 192, 240, 312, 400},
    1728, 60, 768, 300.0f, true};
inline constexpr RnnFrameLayout ssb_rnn_layout{
    120, {0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 34, 38, 42, 46, 50, 54, 62, 74, 90, 105, 121},
    312, 15, 192, 100.0f, false};

// The lag of largest normalised autocorrelation of a pitch buffer. All lags come from one
// zero-padded transform pair instead of one dot product per lag; the energies come from
// running sums. Ties go to the smaller lag; with no positive correlation the answer is
// the smallest lag.
class PitchSearch {
 public:
  PitchSearch(std::size_t length, std::size_t min_lag, std::size_t max_lag);
  std::size_t find(std::span<const float> buffer);

 private:
  std::size_t length_, min_lag_, max_lag_;
  RealFft<double> fft_;
  std::vector<double> head_energy_;  // sum of the first i squares
  std::vector<double> tail_energy_;  // sum of the squares from i on
};

class RnnFrame {
 public:
  static constexpr std::size_t bands = 22;

  // The model is absent when the blob does not parse.
  RnnFrame(const RnnFrameLayout& layout, std::span<const std::uint8_t> blob);

  // One frame of layout.frame samples in and out.
  void process(std::span<const float> in, std::span<float> out);
  // Zeroes the analysis, pitch, history, gain and synthesis memories (not the model).
  void clear();
  // Replaces the model (its recurrent state starts from zero).
  void load(std::span<const std::uint8_t> blob) { model_ = RnnModel::parse(blob); }
  bool has_model() const { return model_.has_value(); }
  RnnModel* model() { return model_ ? &*model_ : nullptr; }

  // Band gains are raised to this power when it is not exactly 1.
  float exponent = 1.0f;

  std::size_t last_lag() const { return last_lag_; }

 private:
  void band_energy(const std::complex<float>* y, std::array<float, bands>& e) const;
  void band_cross(const std::complex<float>* y, const std::complex<float>* z, std::array<float, bands>& e) const;
  void interpolate(const std::array<float, bands>& v, std::vector<float>& out) const;

  RnnFrameLayout layout_;
  std::size_t bins_;
  std::vector<float> window_;
  std::vector<float> analysis_memory_;
  std::vector<float> pitch_buffer_;
  std::vector<float> synthesis_memory_;
  std::vector<std::complex<float>> x_;       // the frame's spectrum
  std::vector<std::complex<float>> p_;       // the pitch frame's spectrum
  std::vector<int> band_of_bin_;             // -1 beyond the last edge
  std::vector<float> fraction_of_bin_;
  std::vector<float> per_bin_;
  std::array<std::array<float, bands>, 8> cepstral_history_{};
  std::size_t history_index_ = 0;
  std::array<float, bands> last_gains_{};
  std::optional<RnnModel> model_;
  RealFft<float> fft_;
  PitchSearch pitch_;
  std::size_t last_lag_ = 0;
};

// Writes (value / 32767, 0) from the queue's front over the block and drops what it used;
// a shortfall is filled with zeros and becomes added latency.
void drain_queue(detail::SampleQueue<float>& queue, std::span<Sample> block);

}  // namespace corvat::dsp
