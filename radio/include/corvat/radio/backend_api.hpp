// The receive and transmit DSP backends as the radio object's state operations use them:
// construction from a DSP profile, whole-state pushes and the single setters. The backends
// themselves (full, float lite and fixed-point lite chains) live in backend.hpp; until they
// are joined, this stand-in builds the full chains' DSP objects (whose tuned frequency the
// radio writes) and records every setter call in `calls` so the radio's use can be checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corvat/radio-messages/dsp_profile.hpp"
#include "corvat/radio-messages/states.hpp"

namespace corvat::dsp {
class RxDsp;
class TxDsp;
}  // namespace corvat::dsp

namespace corvat::radio {

class RxBackend {
 public:
  RxBackend(const radio_messages::DspProfile& profile, radio_messages::Mode mode, std::uint32_t iq_rate,
            std::size_t block_size);
  RxBackend(RxBackend&&) noexcept;
  RxBackend& operator=(RxBackend&&) noexcept;
  ~RxBackend();

  // The full receive chain; null under a lite profile (which keeps no tuned frequency).
  dsp::RxDsp* full() noexcept;

  void apply_rx_state(const radio_messages::RxState& state, radio_messages::FilterSize filter_size);
  void set_mode(radio_messages::Mode mode);
  void set_filter(std::int32_t low, std::int32_t high);
  void set_filter_size(radio_messages::FilterSize size);
  void set_cw_pitch(std::uint32_t hz);
  void set_nr_mode(radio_messages::NrMode mode);
  void set_nr_reduction(double factor);
  void set_nr_strength(float strength);
  void set_nr_release_ms(float ms);
  void set_nr_threshold_db(float db);
  void set_nr_knee_db(float db);
  void set_nb_enabled(bool on);
  void set_nb_threshold(double threshold);
  void set_anf_enabled(bool on);
  void set_agc_mode(radio_messages::AgcMode mode);
  void set_agc_decay_ms(float ms);
  void set_agc_target_db(float db);
  void set_agc_fixed_gain_db(double db);
  void set_squelch(bool enabled, double level);

  radio_messages::Mode mode() const noexcept { return mode_; }

  // Stand-in only: the setters called, by name, oldest first.
  std::vector<std::string> calls;

 private:
  std::unique_ptr<dsp::RxDsp> full_;
  radio_messages::Mode mode_;
};

class TxBackend {
 public:
  TxBackend(const radio_messages::DspProfile& profile, radio_messages::Mode mode, std::size_t block_size);
  TxBackend(TxBackend&&) noexcept;
  TxBackend& operator=(TxBackend&&) noexcept;
  ~TxBackend();

  // The full transmit chain; null under a lite profile.
  dsp::TxDsp* full() noexcept;

  void apply_tx_state(const radio_messages::TxState& state, double cw_pitch_hz,
                      radio_messages::FilterSize filter_size);
  void set_mode(radio_messages::Mode mode);
  void set_tx_filter(std::int32_t low, std::int32_t high);
  void set_tx_filter_size(radio_messages::FilterSize size);
  void set_cw_pitch(double hz);
  void set_cessb(bool on);
  void set_cw_rise_time_ms(double ms);

  radio_messages::Mode mode() const noexcept { return mode_; }

  // Stand-in only: the setters called, by name, oldest first.
  std::vector<std::string> calls;

 private:
  std::unique_ptr<dsp::TxDsp> full_;
  radio_messages::Mode mode_;
  std::size_t block_size_;
};

}  // namespace corvat::radio
