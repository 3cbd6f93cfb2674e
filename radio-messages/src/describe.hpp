// The JSON and log-text descriptions of the message types, kept out of the public
// headers: only this library reads and writes them through the record machinery.
#pragma once

#include <string>
#include <vector>

#include "corvat/base/json.hpp"
#include "corvat/radio-messages/dsp_profile.hpp"
#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio-messages/keyer_config.hpp"
#include "corvat/radio-messages/states.hpp"

namespace corvat::radio_messages {

namespace json = base::json;

// Every enumeration from its one name table.
template <MessageEnum E>
constexpr json::EnumDesc<E, variant_count<E>> json_describe(json::Tag<E>) {
  // Each enumerator is paired with its name by index, so variant_at<E>(i) and names[i] must speak
  // of the same variant: the names in EnumTraits have to stand in index order. A name changed in
  // that table changes what is read, written and logged together, as no second list is kept here.
  json::EnumDesc<E, variant_count<E>> desc{EnumTraits<E>::type_name, {}};
  // The same count sizes the description in the return type, so the loop fills every slot and
  // leaves no variant without a name.
  for (std::size_t i = 0; i < variant_count<E>; ++i)
    desc.variants[i] = {variant_at<E>(i), EnumTraits<E>::names[i]};
  return desc;
}

// The tag carries no data; it only selects the overload by type, and argument-dependent lookup
// finds it through the namespace of ChangeOrigin. The return type is deduced, so the whole
// definition must be visible before its first use, which is why these bodies stand in a header.
inline auto json_describe(json::Tag<ChangeOrigin>) {
  // Neither field has a default, so an object must bring both keys. The array form goes by
  // position: [7,42] gives emitter 7 and seq 42.
  return json::record<ChangeOrigin>("ChangeOrigin",
                                    json::field("emitter", &ChangeOrigin::emitter),
                                    json::field("seq", &ChangeOrigin::seq));
}

// The order of the entries is part of the format: it is the key order when writing and the
// position in the array form. A field put in the middle shifts every later value of an array, so
// keep this list, the declaration order in RxState and its field_count of 28 in step.
inline auto json_describe(json::Tag<RxState>) {
  using S = RxState;
  // The values given to or_default repeat the member initialisers of RxState and must change with
  // them; otherwise an object lacking nr_release_ms would no longer give the 100.0 of a fresh
  // RxState. The two de-emphasis defaults differ on purpose of the record: Off for fm, Us50 for
  // wfm. Only origin has skip_if_none, so an unset filter still keeps its key in the written
  // object.
  return json::record<S>(
      "RxState",
      json::field("frequency", &S::frequency),
      json::field("mode", &S::mode),
      json::field("filter_low", &S::filter_low),
      json::field("filter_high", &S::filter_high),
      json::field("agc_mode", &S::agc_mode),
      json::field("gain_db", &S::gain_db),
      json::field("nr_mode", &S::nr_mode),
      json::field("nr_reduction", &S::nr_reduction),
      json::field("nr_strength", &S::nr_strength),
      json::field("nr_release_ms", &S::nr_release_ms).or_default(100.0f),
      json::field("nr_threshold_db", &S::nr_threshold_db).or_default(5.0f),
      json::field("nr_knee_db", &S::nr_knee_db).or_default(5.0f),
      json::field("anf_enabled", &S::anf_enabled),
      json::field("nb_enabled", &S::nb_enabled),
      json::field("nb_threshold", &S::nb_threshold),
      json::field("agc_decay_ms", &S::agc_decay_ms),
      json::field("agc_target_db", &S::agc_target_db),
      json::field("agc_lookahead_ms", &S::agc_lookahead_ms).or_default(20.0f),
      json::field("fm_deemphasis", &S::fm_deemphasis).or_default(Deemphasis::Off),
      json::field("wfm_deemphasis", &S::wfm_deemphasis).or_default(Deemphasis::Us50),
      json::field("squelch_enabled", &S::squelch_enabled),
      json::field("squelch_level", &S::squelch_level),
      // Not set when missing from an object, but required in the array form.
      json::field("filter", &S::filter),
      json::field("cw_pitch", &S::cw_pitch),
      json::field("click_tune_offset", &S::click_tune_offset),
      json::field("superhet_enabled", &S::superhet_enabled),
      json::field("superhet_strength", &S::superhet_strength).or_default(1.0f),
      json::field("origin", &S::origin).or_default().skip_if_none());
}

// Used for an anchor read alone and for the elements of the anchors array in
// SpectralCompressorSettings.
inline auto json_describe(json::Tag<SpectralAnchor>) {
  using A = SpectralAnchor;
  // All three values are floats, so swapping two entries would still compile and read without an
  // error. In the array form [1500.0,3.0,-2.0] means 1500 Hz, a compressor gain of 3 dB and an EQ
  // gain of -2 dB.
  return json::record<A>("SpectralAnchor",
                         json::field("frequency_hz", &A::frequency_hz),
                         json::field("comp_gain_db", &A::comp_gain_db),
                         json::field("eq_gain_db", &A::eq_gain_db));
}

inline auto json_describe(json::Tag<SpectralCompressorSettings>) {
  using S = SpectralCompressorSettings;
  // No field has a default of its own, so an object that is present must be complete. The anchors
  // go through as the full array of 8 and anchor_count as a separate number that is not compared
  // with it here; code that walks the anchors has to apply the min(anchor_count, 8) limit itself.
  return json::record<S>("SpectralCompressorSettings",
                         json::field("anchors", &S::anchors),
                         json::field("anchor_count", &S::anchor_count),
                         json::field("pre_gain_db", &S::pre_gain_db),
                         json::field("post_gain_db", &S::post_gain_db),
                         json::field("eq_enabled", &S::eq_enabled),
                         json::field("preset", &S::preset));
}

// As with RxState, this order fixes both the written keys and the array positions, and it must
// follow the declaration order and the field_count of 38.
inline auto json_describe(json::Tag<TxState>) {
  using S = TxState;
  // An object may leave out tx_audio_gain_db, compressor_mode, spectral_compressor and origin. A
  // missing spectral_compressor becomes a whole default record: one counted anchor at 1500 Hz with
  // zero gains, EQ off, preset Flat. That default stands in for the absent key only; it does not
  // fill gaps inside a record that was sent.
  return json::record<S>(
      "TxState",
      json::field("frequency", &S::frequency),
      json::field("mode", &S::mode),
      json::field("drive", &S::drive),
      json::field("mic_gain_db", &S::mic_gain_db),
      json::field("mic_auto_gain", &S::mic_auto_gain),
      json::field("tx_audio_gain_db", &S::tx_audio_gain_db).or_default(0.0),
      json::field("ptt", &S::ptt),
      json::field("vox_enabled", &S::vox_enabled),
      json::field("vox_threshold", &S::vox_threshold),
      json::field("vox_delay_ms", &S::vox_delay_ms),
      json::field("eq_enabled", &S::eq_enabled),
      json::field("eq_low_db", &S::eq_low_db),
      json::field("eq_mid_db", &S::eq_mid_db),
      json::field("eq_high_db", &S::eq_high_db),
      json::field("leveler_enabled", &S::leveler_enabled),
      json::field("leveler_target_db", &S::leveler_target_db),
      json::field("leveler_max_gain_db", &S::leveler_max_gain_db),
      json::field("compressor_enabled", &S::compressor_enabled),
      json::field("compressor_threshold_db", &S::compressor_threshold_db),
      json::field("compressor_ratio", &S::compressor_ratio),
      json::field("cessb_enabled", &S::cessb_enabled),
      json::field("filter_low", &S::filter_low),
      json::field("filter_high", &S::filter_high),
      json::field("tune_enabled", &S::tune_enabled),
      json::field("tune_power", &S::tune_power),
      // Not set when missing from an object, but required in the array form.
      json::field("original_mode", &S::original_mode),
      json::field("original_drive", &S::original_drive),
      json::field("swr_protect_enabled", &S::swr_protect_enabled),
      json::field("swr_protect_threshold", &S::swr_protect_threshold),
      json::field("swr_protect_dwell_ms", &S::swr_protect_dwell_ms),
      json::field("cw_rise_time_ms", &S::cw_rise_time_ms),
      json::field("alc_enabled", &S::alc_enabled),
      json::field("alc_max_level_db", &S::alc_max_level_db),
      json::field("monitor_enabled", &S::monitor_enabled),
      json::field("monitor_volume_pct", &S::monitor_volume_pct),
      json::field("compressor_mode", &S::compressor_mode).or_default(CompressorMode::Legacy),
      json::field("spectral_compressor", &S::spectral_compressor)
          .or_default(SpectralCompressorSettings{}),
      json::field("origin", &S::origin).or_default().skip_if_none());
}

// The tap count of the lite profiles, bounded before any chain is sized by it.
struct FilterTapsCodec {
  // Returns false with the error set in the reader when the count is out of range, and then leaves
  // v as it was.
  bool read(json::Reader& r, std::uint64_t& v) const;
  // No range check is made on writing or logging: the bounds are applied on reading, so code that
  // sets filter_taps directly must keep to them itself.
  void write(json::Writer& w, std::uint64_t v) const { w.unsigned_integer(v); }
  void log(std::string& out, std::uint64_t v) const { out += std::to_string(v); }
};

inline auto json_describe(json::Tag<DspProfile>) {
  using namespace dsp_profile;
  // Full and LiteUsdx are plain names without fields, which matches filter_taps() giving 0 for
  // them. The codec is attached field by field, so a further profile with a tap count needs its
  // own with(FilterTapsCodec{}) or its count is read without these bounds.
  return json::tagged<DspProfile>(
      "DspProfile",
      json::unit<Full>("Full"),
      json::fields<LiteF32>(
          "LiteF32", json::field("filter_taps", &LiteF32::filter_taps).with(FilterTapsCodec{})),
      json::fields<LiteQ15>(
          "LiteQ15", json::field("filter_taps", &LiteQ15::filter_taps).with(FilterTapsCodec{})),
      json::unit<LiteUsdx>("LiteUsdx"));
}

inline auto json_describe(json::Tag<MidiBinding>) {
  // These strings are also the labels in the log text that append_log_text produces for a binding.
  return json::record<MidiBinding>("MidiBinding",
                                   json::field("channel", &MidiBinding::channel),
                                   json::field("kind", &MidiBinding::kind),
                                   json::field("number", &MidiBinding::number));
}

// Described for its log text only: no JSON text reaches it (`SetKeyerConfig` has no JSON
// name) and nothing writes it.
inline auto json_describe(json::Tag<KeyerConfig>) {
  using K = KeyerConfig;
  // A field of KeyerConfig shows up in the log only if it is listed here. The macros are logged as
  // stored, with <MYCALL> and <CALL> still in place, because expand_macro fills in a copy.
  return json::record<K>(
      "KeyerConfig",
      json::field("mode", &K::mode),
      json::field("speed_wpm", &K::speed_wpm),
      json::field("weight", &K::weight),
      json::field("sidetone_freq", &K::sidetone_freq),
      json::field("sidetone_volume", &K::sidetone_volume),
      json::field("sidetone_delay_ms", &K::sidetone_delay_ms),
      json::field("hang_time_ms", &K::hang_time_ms),
      json::field("keys_reversed", &K::keys_reversed),
      json::field("auto_spacing", &K::auto_spacing),
      json::field("serial_port", &K::serial_port),
      json::field("dit_pin", &K::dit_pin),
      json::field("dash_pin", &K::dash_pin),
      json::field("dit_key", &K::dit_key),
      json::field("dash_key", &K::dash_key),
      json::field("midi_device", &K::midi_device),
      json::field("midi_dit", &K::midi_dit),
      json::field("midi_dah", &K::midi_dah),
      json::field("iambic_b_timing_percent", &K::iambic_b_timing_percent),
      json::field("paddle_memory", &K::paddle_memory),
      json::field("farnsworth_wpm", &K::farnsworth_wpm),
      json::field("keying_compensation_ms", &K::keying_compensation_ms),
      json::field("dynamic_ratio", &K::dynamic_ratio),
      json::field("dynamic_ratio_low_wpm", &K::dynamic_ratio_low_wpm),
      json::field("dynamic_ratio_high_wpm", &K::dynamic_ratio_high_wpm),
      json::field("macros", &K::macros),
      json::field("my_call", &K::my_call),
      json::field("their_call", &K::their_call));
}

}  // namespace corvat::radio_messages
