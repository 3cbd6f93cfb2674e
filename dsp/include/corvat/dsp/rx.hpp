// The receive chain and `RxDsp`, the full-precision receiver: I/Q at the radio's rate
// in, audio at the chain rate (normally 48 kHz) out.
//
//   RxDsp rx(Mode::USB, 384000, 1024);       // down-converts by 8 to 48 kHz
//   std::size_t m = rx.process(block);       // 8192 I/Q in -> 1024 audio samples at the front
//   rx.cw_pitch_hz = 700; rx.apply_settings();
//
// The 12 stages, in order: FreqShift, NoiseBlanker, Bpf, RxMeter, Demodulator, Squelch,
// Agc, NrBlock, Anf, RxEq, SuperhetEmulator, OutputGain. An input-rate change, or a mode
// change into or out of wideband FM, rebuilds the whole chain: only the settings held in
// RxDsp's own fields survive it; the owner re-applies the ones held in stages (AGC,
// blanker, noise reduction, notch, EQ). Any other mode change swaps the demodulator alone
// and cross-fades from the old one over 5 ms, so the audio runs on without a hole; into or
// out of FM the AGC meets the new demodulator's level at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <memory>
#include <span>
#include <vector>

#include "corvat/dsp/ddc.hpp"
#include "corvat/dsp/stage.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::dsp {

using radio_messages::Deemphasis;
using radio_messages::Mode;

namespace rx {

// The 12 receive stages for a mode, each set up for sample_rate; block_size is the band-
// pass's FFT block (a power of two).
StageChain build_chain(Mode mode, std::uint32_t sample_rate, std::size_t block_size);

}  // namespace rx

class RxDsp {
 public:
  // I/Q components beyond this are clamped: no radio delivers them, and squaring them
  // must stay finite.
  static constexpr double max_input = 1e6;

  RxDsp(Mode mode, std::uint32_t input_rate, std::size_t block_size);

  // Processes the samples in place; returns how many audio samples are now at the front.
  // Non-finite input samples are taken as 0, so one bad sample costs a click, not the
  // receiver.
  std::size_t process(std::span<Sample> block);

  // Returns to the mode's pass band; see above for what is kept.
  void set_mode(Mode mode);
  // A new radio sample rate: stores it and rebuilds.
  void set_input_rate(std::uint32_t rate);
  // Rebuilds the down-converter and the chain for the stored mode and input rate.
  void rebuild();
  // Pushes the settings held in the fields below into the stages.
  void apply_settings();
  void set_freq_shift(double hz);
  double agc_gain_db() const;

  Mode mode() const { return mode_; }
  Mode effective_mode() const { return effective_mode_; }
  std::uint32_t chain_rate() const { return chain_rate_; }
  std::uint32_t input_rate() const { return input_rate_; }
  double rx_level_db() const { return rx_level_db_; }
  const std::optional<Ddc>& ddc() const { return ddc_; }
  StageChain& chain() { return chain_; }
  const StageChain& chain() const { return chain_; }
  // Input samples per output sample: the down-converter's factor, times 4 in WFM.
  std::uint64_t decimation() const;

  // Settings the owner writes directly, then calls apply_settings(). Non-finite values
  // are not applied (the stage keeps what it had).
  double filter_low_hz;
  double filter_high_hz;
  double cw_pitch_hz = 600.0;
  double superhet_strength = 1.0;
  double squelch_level = 0.0;
  std::uint64_t frequency_hz = 7100000;  // stored for the owner; no stage uses it
  bool enabled = true;
  bool superhet_enabled = false;
  bool squelch_enabled = false;
  Deemphasis fm_deemphasis = Deemphasis::Off;
  Deemphasis wfm_deemphasis = Deemphasis::Us50;

 private:
  std::size_t run_chain(std::span<Sample> block);
  void demodulate_across(std::span<Sample> block);

  std::optional<Ddc> ddc_;
  StageChain chain_;
  // The demodulator a mode change replaced, heard once more while the new one fades in.
  std::unique_ptr<DspStage> outgoing_demod_;
  // The change crossed between FM and an envelope or sideband demodulator: their audio levels
  // are unrelated, and the AGC meets the new one at the hand-over.
  bool meet_level_ = false;
  std::vector<Sample> fade_scratch_;
  std::size_t block_size_;
  double rx_level_db_ = -200.0;
  std::uint32_t chain_rate_ = 0;
  std::uint32_t input_rate_;
  Mode mode_;
  Mode effective_mode_;
};

}  // namespace corvat::dsp
