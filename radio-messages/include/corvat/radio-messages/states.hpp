// The receiver and transmitter state records, exchanged as JSON in both directions:
// clients send them in `ApplyRxState`/`ApplyTxState`, radios echo them as event
// messages (0xA3 0x09 / 0xA3 0x0A followed by the compact JSON of the record).
//
// Reading: an object (keys in any order, unknown keys skipped, defaults for the keys
// that have one) or an array of the values in declaration order. Writing: compact
// JSON, keys in declaration order, floats in their shortest form at their own width
// ("nr_release_ms":100.0), NaN and infinities as null, `origin` left out when absent.
//
// Equality (operator==) compares every field; floats numerically, so NaN equals
// nothing and a state holding one is not equal to itself: a radio re-applies it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio-messages/log_text.hpp"

namespace corvat::radio_messages {

// Who made a state change; the record gives the two numbers no further meaning.
struct ChangeOrigin {
  std::uint64_t emitter = 0;
  std::uint64_t seq = 0;

  // JSON null gives no origin; an object or a 2-value array gives one.
  static std::expected<std::optional<ChangeOrigin>, Error> deserialize(std::string_view json);

  friend bool operator==(const ChangeOrigin&, const ChangeOrigin&) = default;
};

// The complete settings of one receiver.
struct RxState {
  std::uint64_t frequency = 0;  // Hz
  Mode mode = Mode::LSB;
  std::int32_t filter_low = 0;  // Hz
  std::int32_t filter_high = 0;
  AgcMode agc_mode = AgcMode::Fixed;
  double gain_db = 0.0;  // fixed AGC gain
  NrMode nr_mode = NrMode::Off;
  double nr_reduction = 0.0;
  float nr_strength = 0.0f;
  float nr_release_ms = 100.0f;
  float nr_threshold_db = 5.0f;
  float nr_knee_db = 5.0f;
  bool anf_enabled = false;
  bool nb_enabled = false;
  double nb_threshold = 0.0;
  float agc_decay_ms = 0.0f;
  float agc_target_db = 0.0f;
  float agc_lookahead_ms = 20.0f;
  Deemphasis fm_deemphasis = Deemphasis::Off;
  Deemphasis wfm_deemphasis = Deemphasis::Us50;
  bool squelch_enabled = false;
  double squelch_level = 0.0;
  std::optional<FilterPreset> filter;  // none selected
  std::uint32_t cw_pitch = 0;          // Hz
  std::uint32_t click_tune_offset = 0;
  bool superhet_enabled = false;
  float superhet_strength = 1.0f;
  std::optional<ChangeOrigin> origin;

  static constexpr std::size_t field_count = 28;
  // The event message sub-type that carries this record.
  static constexpr std::uint8_t event_subtype = 0x09;

  // Reads one state from a whole JSON text (an object or an array).
  static std::expected<RxState, Error> deserialize(std::string_view json);
  // The complete event message: 0xA3, 0x09, then the compact JSON object.
  std::string serialize() const;
  // The compact JSON object alone.
  std::string to_json() const;

  friend bool operator==(const RxState&, const RxState&) = default;
};

// One point of the spectral compressor's gain curve.
struct SpectralAnchor {
  float frequency_hz = 0.0f;
  float comp_gain_db = 0.0f;
  float eq_gain_db = 0.0f;

  // Reads one anchor from a whole JSON text (an object or a 3-value array).
  static std::expected<SpectralAnchor, Error> deserialize(std::string_view json);

  friend bool operator==(const SpectralAnchor&, const SpectralAnchor&) = default;
};

// The spectral compressor's settings. The transmit chain uses the first
// min(anchor_count, 8) anchors; the others are still carried, written and compared.
struct SpectralCompressorSettings {
  std::array<SpectralAnchor, 8> anchors{SpectralAnchor{1500.0f, 0.0f, 0.0f}};
  std::uint8_t anchor_count = 1;
  float pre_gain_db = 0.0f;
  float post_gain_db = 0.0f;
  bool eq_enabled = false;
  TxEqPreset preset = TxEqPreset::Flat;

  static std::expected<SpectralCompressorSettings, Error> deserialize(std::string_view json);

  // Whether two records differ: every anchor (all 8, whatever anchor_count says), the count,
  // the gains, the EQ switch and the preset; a not-a-number value differs from everything.
  bool ne(const SpectralCompressorSettings& other) const { return !(*this == other); }

  friend bool operator==(const SpectralCompressorSettings&, const SpectralCompressorSettings&) =
      default;
};

// The complete transmit settings of one radio.
struct TxState {
  std::uint64_t frequency = 0;  // Hz
  Mode mode = Mode::LSB;
  std::uint8_t drive = 0;  // 255 is full drive
  double mic_gain_db = 0.0;
  bool mic_auto_gain = false;
  double tx_audio_gain_db = 0.0;
  bool ptt = false;
  bool vox_enabled = false;
  double vox_threshold = 0.0;
  std::uint32_t vox_delay_ms = 0;
  bool eq_enabled = false;
  double eq_low_db = 0.0;
  double eq_mid_db = 0.0;
  double eq_high_db = 0.0;
  bool leveler_enabled = false;
  double leveler_target_db = 0.0;
  double leveler_max_gain_db = 0.0;
  bool compressor_enabled = false;
  double compressor_threshold_db = 0.0;
  double compressor_ratio = 0.0;
  bool cessb_enabled = false;
  std::int32_t filter_low = 0;  // Hz
  std::int32_t filter_high = 0;
  bool tune_enabled = false;
  std::uint8_t tune_power = 0;  // percent
  std::optional<Mode> original_mode;           // in force before TUNE started
  std::optional<std::uint8_t> original_drive;  // in force before TUNE started
  bool swr_protect_enabled = false;
  double swr_protect_threshold = 0.0;
  std::uint32_t swr_protect_dwell_ms = 0;
  std::uint32_t cw_rise_time_ms = 0;
  bool alc_enabled = false;
  double alc_max_level_db = 0.0;
  bool monitor_enabled = false;
  float monitor_volume_pct = 0.0f;
  CompressorMode compressor_mode = CompressorMode::Legacy;
  SpectralCompressorSettings spectral_compressor;
  std::optional<ChangeOrigin> origin;

  static constexpr std::size_t field_count = 38;
  static constexpr std::uint8_t event_subtype = 0x0A;

  static std::expected<TxState, Error> deserialize(std::string_view json);
  // The complete event message: 0xA3, 0x0A, then the compact JSON object.
  std::string serialize() const;
  std::string to_json() const;

  friend bool operator==(const TxState&, const TxState&) = default;
};

// The media channel's event frame type, the first byte of every state event message.
inline constexpr std::uint8_t event_frame = 0xA3;

// "RxState { frequency: 7074000, mode: USB, … }" with every field.
void append_log_text(std::string& out, const ChangeOrigin& value);
void append_log_text(std::string& out, const RxState& value);
void append_log_text(std::string& out, const SpectralAnchor& value);
void append_log_text(std::string& out, const SpectralCompressorSettings& value);
void append_log_text(std::string& out, const TxState& value);

}  // namespace corvat::radio_messages
