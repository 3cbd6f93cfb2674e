// The demodulator: band-limited complex baseband in, audio out, by mode.
//
// Sideband modes take the real part; CW mixes with a beat oscillator at the pitch; FM is a
// phase discriminator (5 kHz deviation reads 1.0) with DC block, noise measurement for
// the squelch and optional de-emphasis; AM and DRM take the envelope and block its DC (the
// carrier); SAM locks a PLL to the carrier; SPEC passes I/Q through; TUNE is silent; WFM decodes stereo (sum in the
// first component, blended difference in the second) and decimates by 4.
#pragma once

#include <cstdint>
#include <memory>

#include "corvat/dsp/primitives.hpp"
#include "corvat/dsp/stage.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::dsp {

using radio_messages::Deemphasis;
using radio_messages::Mode;

class Demodulator final : public DspStage {
 public:
  Demodulator(Mode mode, std::uint32_t rate);
  void process(std::span<Sample> block) override;
  std::size_t output_len(std::size_t n) const override { return mode_ == Mode::WFM ? n / 4 : n; }
  void set_sample_rate(std::uint32_t rate) override;

  // Beat-oscillator pitch (its magnitude): +p in CWU, -p in CWL. Keeps the running phase;
  // a non-finite pitch is refused.
  void set_cw_pitch(double hz);
  void set_fm_deemphasis(Deemphasis d);
  void set_wfm_deemphasis(Deemphasis d);

  Mode mode() const { return mode_; }
  std::uint32_t sample_rate() const { return rate_; }
  double cw_pitch_hz() const { return cw_pitch_hz_; }
  double bfo_hz() const { return bfo_hz_; }
  // Narrow FM, smoothed per block: the high-passed noise and the audio, as RMS.
  double noise_rms() const { return noise_rms_; }
  double audio_rms() const { return audio_rms_; }
  // WFM stereo decoder state.
  double pilot_level() const { return pilot_level_; }
  double stereo_blend() const { return blend_; }
  bool stereo_detected() const { return stereo_detected_; }
  // SAM carrier loop frequency, rad per sample.
  double pll_freq() const { return pll_freq_; }

 private:
  void compute_coefficients();
  void prime(Sample first);
  void process_am(std::span<Sample> block);
  void process_cw(std::span<Sample> block);
  void process_fm(std::span<Sample> block);
  void process_sam(std::span<Sample> block);
  void process_wfm(std::span<Sample> block);

  Mode mode_;
  std::uint32_t rate_;
  bool fresh_ = true;  // no sample seen yet

  double cw_pitch_hz_ = 600;
  double bfo_hz_ = 0;
  double bfo_step_ = 0;
  double bfo_phase_ = 0;

  // Narrow FM.
  double prev_phase_ = 0;
  double dc_coef_ = 0.999;
  double dc_x_ = 0, dc_y_ = 0;
  // Samples until the DC blocker takes the discriminator's first reading as its DC: the first
  // difference is the second sample's.
  int fm_dc_priming_ = 0;
  Biquad noise_hp_;
  std::unique_ptr<RealFir> fm_lowpass_;
  double noise_rms_ = 0;
  double audio_rms_ = 0;
  Deemphasis fm_deemphasis_ = Deemphasis::Off;
  bool deemph_on_ = false;
  double deemph_coef_ = 1;
  double deemph_state_ = 0;

  // SAM.
  double pll_phase_ = 0;
  double pll_freq_ = 0;
  double pll_alpha_ = 0, pll_beta_ = 0, pll_max_ = 0;
  double sam_dc_coef_ = 0.999;
  double sam_x_ = 0, sam_y_ = 0;

  // AM and DRM: the envelope's DC blocker (SAM's 20 Hz coefficient).
  double am_x_ = 0, am_y_ = 0;

  // WFM.
  double mpx_scale_ = 0;
  double mpx_dc_coef_ = 0.999;
  double mpx_x_ = 0, mpx_y_ = 0;
  double pilot_theta_ = 0, pilot_freq_ = 0;
  double pilot_alpha_ = 0, pilot_beta_ = 0, pilot_limit_ = 0, pilot_step_ = 0;
  double i_s_ = 0, q_s_ = 0, k150_ = 1;
  double pilot_level_ = 0, k15_ = 1;
  double stereo_detect_ = 0, attack_ = 1, release_ = 1;
  bool stereo_detected_ = false;
  double blend_ = 0, k200ms_ = 1;
  Deemphasis wfm_deemphasis_ = Deemphasis::Us50;
  bool wfm_deemph_on_ = true;
  double wfm_deemph_coef_ = 1;
  double sum_s_ = 0, diff_s_ = 0;
  std::unique_ptr<RealFir> sum_lowpass_;
  std::unique_ptr<RealFir> diff_lowpass_;
  std::uint64_t decim_counter_ = 0;
};

}  // namespace corvat::dsp
