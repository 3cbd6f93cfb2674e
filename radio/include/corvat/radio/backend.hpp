// The receive and transmit DSP backends of a radio task: one interface over the full
// stage chains (`dsp/`) and the lite chains (`dsp-lite/`), chosen by the radio's DSP
// profile when the backend is built.
//
//   RxBackend rx(DspProfile{dsp_profile::LiteQ15{63}}, Mode::USB, 96000, 1024);
//   rx.apply_rx_state(state.receivers[0], rx_filter_size);
//   std::size_t n = rx.process(iq);      // n audio frames now at the front of iq
//   TxBackend tx(profile, Mode::CWU, 64);
//   tx.set_cw_key(true);
//   tx.process(mic);                     // transmit I/Q in place
//
// Setters never fail: a parameter a lite chain lacks is ignored with a trace line, and a
// full chain without the stage that owns it ignores it. Backends are used from the radio
// task only; a profile change builds a new one.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "corvat/dsp-lite/primitives.hpp"
#include "corvat/dsp-lite/tx.hpp"
#include "corvat/dsp-lite/tx_q15.hpp"
#include "corvat/dsp/tx.hpp"
#include "corvat/radio-messages/dsp_profile.hpp"
#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio-messages/states.hpp"

namespace corvat::dsp {
class RxDsp;
}
namespace corvat::dsp_lite {
class LiteRx;
class LiteRxQ15;
}  // namespace corvat::dsp_lite

namespace corvat::radio {

using radio_messages::AgcMode;
using radio_messages::Deemphasis;
using radio_messages::DspProfile;
using radio_messages::Mode;
using radio_messages::NrMode;
using IqSample = std::complex<double>;

// Brings I/Q above 48 kHz down to it for the lite receive chains, which run at 48 kHz
// whatever they are fed. The factor is the nearest integer to rate / 48000; below 2
// there is nothing to do and the input is taken as 48 kHz.
class InputDecimator {
 public:
  static std::optional<InputDecimator> create(std::uint32_t input_rate);

  // Decimates in place; returns how many 48 kHz samples now stand at the front. Phase
  // carries across calls.
  std::size_t decimate(std::span<std::complex<float>> block) noexcept;
  std::size_t factor() const noexcept { return factor_; }

 private:
  InputDecimator(std::uint32_t input_rate, std::size_t factor);

  dsp_lite::HalfbandDecimator i_;
  dsp_lite::HalfbandDecimator q_;
  std::size_t factor_;
};

// The noise-reduction parameters of the full chain, as the receiver's settings map onto
// the reduction algorithms. The mode goes to the chain's NrBlock; these are kept here,
// bounded and derived, for the block to take up.
struct NrSettings {
  double reduction = 0.0;  // 0..10
  double floor_db = -1.0;  // -24..-1
  float strength = 0.0f;
  double factor_a = 1.0;
  double factor_b = 1.0;
  int level = 0;             // 0, 1 or 2
  double release_s = 0.1;    // 0.02..0.5
  double release_coef = 0.0;
  double threshold_db = 5.0;  // 0..20
  double knee_db = 5.0;       // 0.5..20
};

class RxBackend {
 public:
  enum class Kind { Full, LiteF32, LiteQ15 };

  // LiteUsdx builds the float lite chain with 63 band-pass taps.
  RxBackend(const DspProfile& profile, Mode mode, std::uint32_t input_rate, std::size_t block_size);
  RxBackend(RxBackend&&) noexcept;
  RxBackend& operator=(RxBackend&&) noexcept;
  ~RxBackend();

  // One block of I/Q at the input rate, processed in place; returns the count of output
  // frames at the front: audio in the real part (full chain), or stereo frames, left
  // real and right imaginary (lite chains).
  std::size_t process(std::span<IqSample> block);
  // Rebuilds what depends on the mode; the full chain returns to the mode's pass band.
  void set_mode(Mode mode);

  void set_superhet_strength(float strength);
  void set_superhet_enabled(bool on);
  void set_cw_pitch(double hz);
  void set_filter(double low_hz, double high_hz);
  void set_filter_size(std::size_t taps);
  void set_nb_enabled(bool on);
  void set_nb_threshold(double threshold);
  void set_nr_mode(NrMode mode);
  void set_nr_reduction(double reduction);
  void set_nr_strength(float strength);
  void set_nr_release_ms(float ms);
  void set_nr_threshold_db(float db);
  void set_nr_knee_db(float db);
  void set_anf_enabled(bool on);
  void set_agc_mode(AgcMode mode);
  void set_agc_decay_ms(float ms);
  void set_agc_target_db(float db);
  void set_agc_fixed_gain_db(double db);
  void set_deemphasis(Deemphasis value);
  void set_squelch(bool enabled, double level);
  void set_rx_eq_enabled(bool on);
  void set_rx_eq_gains(double low_db, double mid_db, double high_db);
  // Pushes a whole receiver state (all but its mode, preset, click-tune offset and origin).
  // With the AGC off, a `gain_db` the backend was given before leaves the fixed gain heard
  // as it is: the gain the AGC held when it went off stays until the operator sets another.
  void apply_rx_state(const radio_messages::RxState& state, std::size_t filter_size);
  // A backend built to replace `before` (another block size, rate or profile) goes on with
  // its fixed gain; call before the first apply_rx_state.
  void keep_fixed_gain_of(const RxBackend& before);
  // Keeps the last 128 ms of input, for a backend that may take over from this one.
  void keep_recent_input();
  // Takes over from `before` (whose state this one has been given) without a hole: the
  // AGC goes on from the old one's gain, the chain runs over the input the old one kept so
  // its filters and look-ahead are full, and the next block's first 5 ms glide from the old
  // chain's audio into this one's. Keeps the recent input from then on.
  void take_over_from(RxBackend&& before);

  double rx_level_db() const;
  // I/Q samples per block that yield block_size output frames.
  std::size_t input_block_len() const;

  Kind kind() const noexcept;
  // The chain behind the backend (null when it is of another kind).
  dsp::RxDsp* full() noexcept;
  dsp_lite::LiteRx* lite_f32() noexcept;
  dsp_lite::LiteRxQ15* lite_q15() noexcept;
  // Lite chains only.
  const InputDecimator* input_decimator() const noexcept;
  std::size_t lite_filter_taps() const noexcept;
  // Full chain only.
  const NrSettings* nr_settings() const noexcept;

 private:
  struct Full;
  template <class Chain>
  struct Lite;
  using LiteF32 = Lite<dsp_lite::LiteRx>;
  using LiteQ15 = Lite<dsp_lite::LiteRxQ15>;
  // Runs on_full on the full record or on_lite on the lite chain, whichever is built.
  template <class OnFull, class OnLite>
  void dispatch(OnFull&& on_full, OnLite&& on_lite);
  // The AGC's fixed gain in the chain, dB (none where the chain has none it can be given).
  std::optional<double> chain_fixed_gain_db();
  void put_fixed_gain_db(double db);

  std::size_t process_chain(std::span<IqSample> block);

  std::variant<std::unique_ptr<Full>, std::unique_ptr<LiteF32>, std::unique_ptr<LiteQ15>> backend_;
  struct Recent;
  struct Outgoing;
  std::unique_ptr<Recent> recent_;
  std::unique_ptr<Outgoing> outgoing_;
  // The `gain_db` last given, and the fixed gain the chain applies with the AGC off: the
  // gain it froze when the AGC went off, or the one given since.
  std::optional<double> given_fixed_gain_db_;
  std::optional<double> fixed_gain_db_;
};

class TxBackend {
 public:
  enum class Kind { Full, LiteF32, LiteQ15, LiteUsdx };

  TxBackend(const DspProfile& profile, Mode mode, std::size_t block_size);

  // Microphone audio at 48 kHz in the real parts becomes transmit I/Q, in place. A full
  // backend outputs silence until its first transmit state is applied.
  void process(std::span<IqSample> block);
  void set_mode(Mode mode);

  void set_cw_pitch(double hz);
  // 0..1.
  void set_drive(double drive);
  void set_leveler(bool enabled, double target_db, double max_gain_db);
  void set_tx_filter(double low_hz, double high_hz);
  void set_tx_filter_size(std::size_t taps);
  void set_cessb(bool on);
  void set_spectral_compressor(const radio_messages::SpectralCompressorSettings& settings);
  void set_spectral_compressor_enabled(bool on);
  void set_compressor_enabled(bool on);
  void set_tx_eq_enabled(bool on);
  void set_tx_eq_gains(double low_db, double mid_db, double high_db);
  void set_vox_enabled(bool on);
  void set_vox_threshold_db(double db);
  void set_vox_hang_ms(double ms);
  void set_cw_rise_time_ms(double ms);
  void set_alc_enabled(bool on);
  // Pushes a whole transmit state; the band-pass size and the CW pitch come from the
  // radio (they are not part of the state). Enables a full chain.
  void apply_tx_state(const radio_messages::TxState& state, std::size_t filter_size, double cw_pitch_hz);

  // What the run loop keys and reads between blocks.
  void set_cw_key(bool down);
  bool cw_key_down() const;
  double cw_envelope() const;
  // Keyed, or the falling edge of the last element still sounding.
  bool cw_keying_active() const;
  double mic_level_db() const;
  double out_level_db() const;
  void set_fm_deviation(double hz);
  void set_carrier_level(double level);
  // Clears the full chain's running state and meters before a transmission.
  void reset_for_tx();

  Kind kind() const noexcept;
  dsp::TxDsp* full() noexcept;
  dsp_lite::LiteTx* lite_f32() noexcept;
  dsp_lite::LiteTxQ15* lite_q15() noexcept;

 private:
  // A lite chain, the float buffer it runs on and the key as the backend set it (the lite
  // modulators keep their envelope to themselves).
  template <class Chain>
  struct Lite {
    Chain chain;
    std::vector<std::complex<float>> buffer;
    Mode mode;
    bool key = false;
    double rise_ms = 8.0;
    std::size_t tail_left = 0;  // samples the falling CW edge may still take
  };
  struct Usdx {
    dsp_lite::UsdxTx chain;
    std::vector<std::complex<float>> buffer;
  };
  using LiteF32 = Lite<dsp_lite::LiteTx>;
  using LiteQ15 = Lite<dsp_lite::LiteTxQ15>;
  using Variant = std::variant<dsp::TxDsp, LiteF32, LiteQ15, Usdx>;
  static Variant build(const DspProfile& profile, Mode mode, std::size_t block_size);
  // Runs on_full on the full chain or on_lite on a lite one; the minimal sideband
  // generator takes part only when with_usdx is set (it has none of the other settings).
  template <bool with_usdx = false, class OnFull, class OnLite>
  void dispatch(OnFull&& on_full, OnLite&& on_lite);

  Variant backend_;
};

}  // namespace corvat::radio
