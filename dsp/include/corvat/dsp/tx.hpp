// The transmit chain and `TxDsp`, the full-precision transmitter: 48 kHz microphone audio
// in as (x, 0), the complex transmit baseband for the radio out, with three meters.
//
//   TxDsp tx(Mode::USB, 1024);
//   tx.active = true;
//   tx.process(block);                        // 1024 samples in place
//   double mic = tx.mic_level_db();
//   find_stage<Modulator>(tx.chain())->set_key_down(true);   // CW
//
// The 13 stages, in order: MicMeter, MicAutoGain, Vox, Eq, Bpf (the mode's transmit
// edges, always the upper sideband), RealGainComp, Leveler, StftCompressor, Compressor,
// Alc, Cessb, Modulator, AlcMeter. A mode change rebuilds the chain: only the CW pitch and
// rise time are re-applied, the owner re-applies the other settings.
//
// What leaves `process` is always finite and never above full scale (|x| <= 1): input that
// is not a number is taken as silence, and whatever the settings, a last look-ahead
// limiter brings peaks beyond full scale back to it with smooth gain ramps rather than a
// clip (a clip's corners would splatter). It adds `limiter_delay` samples (5.3 ms) in the
// modes whose output is not bounded by construction (sidebands, DSB, AM); CW, FM, TUNE and
// SPEC are never above full scale and pass without delay.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "corvat/dsp/stage.hpp"
#include "corvat/radio-messages/enums.hpp"

namespace corvat::dsp {

using radio_messages::Mode;

namespace detail {
class PeakLimiter;
}

// The transmit band-pass edges of a mode (Hz, both positive: the upper sideband).
std::pair<double, double> tx_passband(Mode mode);

// The 13 transmit stages for a mode at sample_rate; block_size is the FFT block of the
// band-pass filters (a power of two; owners feed whole multiples of it).
StageChain build_tx_chain(Mode mode, std::uint32_t sample_rate, std::size_t block_size);

class TxDsp {
 public:
  static constexpr std::uint32_t rate = 48000;
  // Input components beyond this are clamped: no sound card delivers them, and squaring
  // them must stay finite.
  static constexpr double max_input = 1e6;
  static constexpr std::size_t limiter_delay = 254;

  TxDsp(Mode mode, std::size_t block_size);
  TxDsp(TxDsp&&) noexcept;
  TxDsp& operator=(TxDsp&&) noexcept;
  ~TxDsp();

  // Processes the block in place (the length is kept).
  void process(std::span<Sample> block);
  // The stages before the modulator, then the output gain: audio for a radio that modulates
  // by itself (a CAT radio fed through its sound card). The microphone meter is read as in
  // `process`; the real parts carry the audio, unlimited (the caller clips to its card).
  void process_audio(std::span<Sample> block);

  // Rebuilds the chain; re-applies cw_pitch_hz and cw_rise_ms to the new modulator.
  void set_mode(Mode mode, std::size_t block_size);
  // Off also returns the microphone gain to unity.
  void set_mic_auto_gain(bool on);
  void set_alc_max_level_db(double db);
  void set_compressor_ratio(double ratio);
  void set_compressor_threshold_db(double db);
  // The final drive, 0..1; a non-finite value is refused.
  void set_output_gain(double gain);
  // Clears every stage's running state and the meters; the settings stay.
  void reset();

  Mode mode() const { return mode_; }
  std::size_t block_size() const { return block_size_; }
  double output_gain() const { return output_gain_; }
  double mic_level_db() const { return mic_level_db_; }
  double output_peak_db() const { return output_peak_db_; }
  double alc_gain_db() const { return alc_gain_db_; }
  StageChain& chain() { return chain_; }
  const StageChain& chain() const { return chain_; }

  // Written by the owner directly.
  std::uint64_t frequency_hz = 7100000;  // stored for the owner; no stage uses it
  double cw_pitch_hz = 600.0;            // applied by set_mode
  double cw_rise_ms = 8.0;               // applied by set_mode
  bool active = false;                   // false: process outputs silence

 private:
  void apply_cw();

  StageChain chain_;
  std::unique_ptr<detail::PeakLimiter> limiter_;  // null where the output is bounded anyway
  std::size_t block_size_;
  double output_gain_ = 1.0;
  double mic_level_db_ = -400.0;
  double output_peak_db_ = -400.0;
  double alc_gain_db_ = 0.0;
  Mode mode_;
};

}  // namespace corvat::dsp
