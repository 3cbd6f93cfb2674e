// The receiver and transmitter state records: reading rules, defaults, event messages,
// equality.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "corvat/radio-messages/states.hpp"

namespace corvat::radio_messages::states_test {
namespace {

// The 19 keys an RxState object must carry.
constexpr std::string_view rx_required =
    R"("frequency": 7074000, "mode": "USB", "filter_low": 100, "filter_high": 2900,)"
    R"( "agc_mode": "Medium", "gain_db": 10, "nr_mode": "Nr2", "nr_reduction": 0.5,)"
    R"( "nr_strength": 0.25, "anf_enabled": true, "nb_enabled": false, "nb_threshold": 3.5,)"
    R"( "agc_decay_ms": 250, "agc_target_db": -20, "squelch_enabled": true,)"
    R"( "squelch_level": -90.5, "cw_pitch": 600, "click_tune_offset": 0,)"
    R"( "superhet_enabled": false)";

// The extra text is pasted in as it is, so it must begin with a comma. A key that is already among
// the required ones makes a duplicate, which several tests rely on.
std::string rx_object(std::string_view extra = {}) {
  return "{" + std::string(rx_required) + std::string(extra) + "}";
}

// An RxState array of the first `n` values (of 28).
std::string rx_array(std::size_t n) {
  // Positions follow the order in which the record is written, including the fields an object may
  // leave out: index 9 is nr_release_ms, 22 is filter, 26 is superhet_strength and 27 is origin.
  // Moving a value here changes what the length tests mean.
  static const char* values[] = {"7074000", "\"USB\"", "100",  "2900",   "\"Medium\"", "10",
                                 "\"Nr2\"", "0.5",     "0.25", "150",    "6",          "7",
                                 "true",    "false",   "3.5",  "250",    "-20",        "15",
                                 "\"Us75\"", "\"Off\"", "true", "-90.5", "\"F3\"",     "600",
                                 "0",       "true",    "0.5",  "{\"emitter\": 3, \"seq\": 17}"};
  std::string out = "[";
  // There is no bound check, so n must not exceed 28. With n = 0 the loop adds nothing and the
  // result is an empty array.
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += values[i];
  }
  return out + "]";
}

// The 32 keys a TxState object must carry.
constexpr std::string_view tx_required =
    R"("frequency": 14200000, "mode": "USB", "drive": 200, "mic_gain_db": 3,)"
    R"( "mic_auto_gain": false, "ptt": false, "vox_enabled": false, "vox_threshold": -40,)"
    R"( "vox_delay_ms": 300, "eq_enabled": true, "eq_low_db": -3, "eq_mid_db": 0,)"
    R"( "eq_high_db": 2.5, "leveler_enabled": true, "leveler_target_db": -12,)"
    R"( "leveler_max_gain_db": 15, "compressor_enabled": false, "compressor_threshold_db": -20,)"
    R"( "compressor_ratio": 4, "cessb_enabled": false, "filter_low": 100, "filter_high": 2900,)"
    R"( "tune_enabled": false, "tune_power": 10, "swr_protect_enabled": true,)"
    R"( "swr_protect_threshold": 2.5, "swr_protect_dwell_ms": 500, "cw_rise_time_ms": 5,)"
    R"( "alc_enabled": true, "alc_max_level_db": 0, "monitor_enabled": false,)"
    R"( "monitor_volume_pct": 50)";

// Works as rx_object does: the extra text needs its own leading comma, and repeating a required
// key yields a duplicate.
std::string tx_object(std::string_view extra = {}) {
  return "{" + std::string(tx_required) + std::string(extra) + "}";
}

// Builds the first n of 38 values. The 35 that must be present are one piece of text that is cut
// short for a smaller n; the last three are appended one at a time for a larger n, which must not
// exceed 38.
std::string tx_array(std::size_t n) {
  std::string out = "[14200000, \"USB\", 200, 3, false, 0, false, false, -40, 300, true, -3, 0, "
                    "2.5, true, -12, 15, false, -20, 4, false, 100, 2900, false, 10, null, null, "
                    "true, 2.5, 500, 5, true, 0, false, 50";
  std::size_t count = 35;
  if (n < count) {
    // Cut the list after n values.
    std::size_t at = 0;
    // Counting commas counts values only because none of these 35 contains a comma. After n steps
    // the position is that of the comma behind value n: for n = 2 the text becomes the opening
    // bracket, 14200000 and "USB".
    for (std::size_t i = 0; i < n; ++i) at = out.find(',', at + 1);
    // For n = 0 no comma was looked for, so just the opening bracket is kept.
    out.resize(n == 0 ? 1 : at);
  } else {
    const char* more[] = {"\"Spectral\"",
                          "{\"anchors\": [[1,2,3],[4,5,6],[7,8,9],[1,1,1],[2,2,2],[3,3,3],[4,4,"
                          "4],[5,5,5]], \"anchor_count\": 3, \"pre_gain_db\": 1, \"post_gain_db\": "
                          "2, \"eq_enabled\": true, \"preset\": \"BroadVoice\"}",
                          "null"};
    // The count starts at 35, so index 0 of the extra values is position 35, compressor_mode.
    // These stay apart from the text above because the compressor object has commas of its own.
    for (; count < n; ++count) out += std::string(", ") + more[count - 35];
  }
  return out + "]";
}

// Used for the output of failed checks, while message below is compared with expected texts. Both
// give an empty string for a successful read, so a read that should have failed does not match its
// expected error.
std::string error_text(const auto& result) { return result ? "" : result.error().text(); }
std::string message(const auto& result) { return result ? "" : result.error().message(); }

// Nine of the 28 fields may be left out of an object; all nine are checked here, from
// nr_release_ms on.
TEST(RxState, ObjectWithRequiredKeysTakesTheDefaults) {
  auto state = RxState::deserialize(rx_object());
  // An assertion that stops the test, since the lines below dereference the result.
  ASSERT_TRUE(state) << error_text(state);
  EXPECT_EQ(state->frequency, 7074000u);
  EXPECT_EQ(state->mode, Mode::USB);
  EXPECT_EQ(state->gain_db, 10.0);  // an integer for a float field
  EXPECT_EQ(state->nr_release_ms, 100.0f);
  EXPECT_EQ(state->nr_threshold_db, 5.0f);
  EXPECT_EQ(state->nr_knee_db, 5.0f);
  EXPECT_EQ(state->agc_lookahead_ms, 20.0f);
  EXPECT_EQ(state->fm_deemphasis, Deemphasis::Off);
  // The two de-emphasis fields have different defaults, so they cannot share one.
  EXPECT_EQ(state->wfm_deemphasis, Deemphasis::Us50);
  EXPECT_EQ(state->filter, std::nullopt);
  EXPECT_EQ(state->superhet_strength, 1.0f);
  EXPECT_EQ(state->origin, std::nullopt);
}

TEST(RxState, ObjectForms) {
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Leaving a key out and giving it null are different things: filter and origin accept both,
  // while superhet_strength has a default but refuses null. Unknown keys are skipped however deep
  // their values nest. The case without frequency cuts the required text at the quoted mode key
  // and puts new braces around the rest.
  const Case cases[] = {
      {rx_object(R"(, "filter": null, "origin": null)"), ""},
      {rx_object(R"(, "volume": {"deep": [1, [2, {"x": null}]]}, "filter": "F3")"), ""},
      {rx_object(R"(, "filter_low": -2800)"), "duplicate field `filter_low`"},
      {rx_object(R"(, "mode": "LSB")"), "duplicate field `mode`"},
      {R"({"frequency": 1})", "missing field `mode`"},
      {fmt::format("{{{}}}", rx_required.substr(rx_required.find("\"mode\""))),
       "missing field `frequency`"},
      {rx_object(R"(, "origin": {"emitter": 1})"), "missing field `seq`"},
      {rx_object(R"(, "Filter": "F3", "FILTER": 1)"), ""},  // keys match with their case
      {rx_object(R"(, "superhet_strength": null)"), "invalid type: null, expected f32"},
      {rx_object(R"(, "filter": "F11")"), "unknown variant `F11`, expected one of `F1`, `F2`, "
                                          "`F3`, `F4`, `F5`, `F6`, `F7`, `F8`, `F9`, `F10`, "
                                          "`Var1`, `Var2`"},
      {"7074000", "invalid type: integer `7074000`, expected struct RxState"},
      {R"("state")", "invalid type: string \"state\", expected struct RxState"},
  };
  for (const auto& c : cases) {
    auto state = RxState::deserialize(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(state) << c.text << ": " << error_text(state);
    } else {
      EXPECT_EQ(message(state), c.error) << c.text;
      // The error may be asked for only when the read failed; a read that wrongly succeeded has
      // already been reported by the line above.
      if (!state) {
        // A line of 0 counts as no position, so every refused object form must say where it
        // failed.
        EXPECT_GT(state.error().line(), 0u) << "no position for " << c.error;
      }
    }
  }
}

// Replaces one value at a time inside a valid object, so the bad value is the only reason to
// refuse it.
TEST(RxState, WrongValueKindsAreRefused) {
  const std::string base = rx_object();
  struct Case {
    const char* key;
    const char* value;
    const char* error_start;
  };
  // An integer outside the field's range is an invalid value, while a number of the wrong kind is
  // an invalid type. 6e2 equals 600 but is still refused for an integer field, because the
  // exponent makes it floating point. 4294967296 and 2147483648 are each one above the largest
  // value of their field.
  const Case cases[] = {
      {"cw_pitch", "600.5", "invalid type: floating point `600.5`, expected u32"},
      {"cw_pitch", "-1", "invalid value: integer `-1`, expected u32"},
      {"cw_pitch", "4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"cw_pitch", "6e2", "invalid type: floating point"},
      {"filter_low", "2147483648", "invalid value: integer `2147483648`, expected i32"},
      {"anf_enabled", "1", "invalid type: integer `1`, expected a boolean"},
      {"frequency", "null", "invalid type: null, expected u64"},
      {"mode", "1", "expected value"},
  };
  for (const auto& c : cases) {
    std::string text = base;
    // The opening quote keeps "mode" from matching inside "agc_mode", and the colon and space must
    // match the spacing of the required text. The key has to be present, as a failed search is not
    // checked.
    const std::string key = std::string("\"") + c.key + "\": ";
    const auto at = text.find(key) + key.size();
    // The old value ends at the next comma or closing brace, which holds because these fields have
    // plain values. For cw_pitch the three characters of 600 give way to the new text.
    text.replace(at, text.find_first_of(",}", at) - at, c.value);
    const std::string error = message(RxState::deserialize(text));
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.key << "=" << c.value << " gave " << error;
  }
  // -2800 would be a valid filter edge; it is the repetition of the key that is refused.
  auto negative = RxState::deserialize(rx_object(R"(, "filter_high": -2800)"));
  EXPECT_EQ(message(negative), "duplicate field `filter_high`");
}

TEST(RxState, ArrayForm) {
  auto full = RxState::deserialize(rx_array(28));
  ASSERT_TRUE(full) << error_text(full);
  EXPECT_EQ(full->filter, FilterPreset::F3);
  EXPECT_EQ(full->origin, (ChangeOrigin{3, 17}));
  EXPECT_EQ(full->fm_deemphasis, Deemphasis::Us75);

  // The first 26 values reach superhet_enabled, the last one without a default, so only
  // superhet_strength and origin are left to be filled in.
  auto short_one = RxState::deserialize(rx_array(26));
  ASSERT_TRUE(short_one) << error_text(short_one);
  EXPECT_EQ(short_one->superhet_strength, 1.0f);
  EXPECT_EQ(short_one->origin, std::nullopt);

  // The position named is that of the first required field missing: with 10 values,
  // positions 10 and 11 have defaults, so 12.
  EXPECT_EQ(message(RxState::deserialize(rx_array(10))),
            "invalid length 12, expected struct RxState with 28 elements");
  // One value fewer leaves out superhet_enabled at position 25, so here the position named equals
  // the number of values given.
  EXPECT_EQ(message(RxState::deserialize(rx_array(25))),
            "invalid length 25, expected struct RxState with 28 elements");
  // `filter` counts as required in the array form (null stands for none).
  EXPECT_EQ(message(RxState::deserialize(rx_array(22))),
            "invalid length 22, expected struct RxState with 28 elements");
  EXPECT_EQ(message(RxState::deserialize(rx_array(0))),
            "invalid length 0, expected struct RxState with 28 elements");
  // Removes the closing bracket and adds a 29th value. Too many values are reported as trailing
  // characters, not as a wrong length.
  const std::string too_long = rx_array(28).substr(0, rx_array(28).size() - 1) + ", 1]";
  EXPECT_EQ(message(RxState::deserialize(too_long)), "trailing characters");
}

TEST(RxState, EventMessage) {
  RxState state;
  state.frequency = 7074000;
  state.mode = Mode::USB;
  state.nr_strength = 0.1f;
  state.squelch_level = -1e20;
  const std::string message = state.serialize();
  // Stops the test before the two leading bytes are indexed in a message that is too short.
  ASSERT_GE(message.size(), 2u);
  // Plain char may be signed, and 0xA3 would then compare as a negative number without the cast.
  EXPECT_EQ(static_cast<unsigned char>(message[0]), 0xA3);
  EXPECT_EQ(static_cast<unsigned char>(message[1]), 0x09);
  // The whole text is compared, so key order and number spelling are fixed too. An absent filter
  // is written as null, whereas an absent origin gets no key at all.
  EXPECT_EQ(message.substr(2),
            R"({"frequency":7074000,"mode":"USB","filter_low":0,"filter_high":0,)"
            R"("agc_mode":"Fixed","gain_db":0.0,"nr_mode":"Off","nr_reduction":0.0,)"
            R"("nr_strength":0.1,"nr_release_ms":100.0,"nr_threshold_db":5.0,"nr_knee_db":5.0,)"
            R"("anf_enabled":false,"nb_enabled":false,"nb_threshold":0.0,"agc_decay_ms":0.0,)"
            R"("agc_target_db":0.0,"agc_lookahead_ms":20.0,"fm_deemphasis":"Off",)"
            R"("wfm_deemphasis":"Us50","squelch_enabled":false,"squelch_level":-1e20,)"
            R"("filter":null,"cw_pitch":0,"click_tune_offset":0,"superhet_enabled":false,)"
            R"("superhet_strength":1.0})");
  EXPECT_EQ(state.to_json(), message.substr(2));

  state.origin = ChangeOrigin{3, 17};
  state.filter = FilterPreset::Var2;
  // Once set, origin comes last, after superhet_strength, so the keys before it keep their places.
  EXPECT_TRUE(state.serialize().ends_with(
      R"("filter":"Var2","cw_pitch":0,"click_tune_offset":0,"superhet_enabled":false,)"
      R"("superhet_strength":1.0,"origin":{"emitter":3,"seq":17}})"));
}

// JSON has no spelling for NaN or infinity, so both become null. As these fields are not optional,
// null is refused on reading, and one such value makes the whole state unreadable.
TEST(RxState, NanIsWrittenAsNullAndCannotBeReadBack) {
  RxState state;
  state.squelch_level = std::numeric_limits<double>::quiet_NaN();
  state.agc_decay_ms = std::numeric_limits<float>::infinity();
  const std::string json = state.to_json();
  EXPECT_NE(json.find(R"("squelch_level":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("agc_decay_ms":null)"), std::string::npos) << json;
  EXPECT_FALSE(RxState::deserialize(json));
}

TEST(RxState, Equality) {
  RxState a;
  RxState b = a;
  EXPECT_EQ(a, b);
  b.origin = ChangeOrigin{1, 2};
  EXPECT_NE(a, b);  // differs only in origin
  // Starts again from an equal copy, so that each comparison turns on one changed field.
  b = a;
  b.gain_db = -0.0;
  EXPECT_EQ(a, b);  // 0.0 equals -0.0
  b.nr_strength = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(b, b);  // NaN equals nothing, so the state is re-applied
  // Without this reset the NaN alone would make the states differ, and the check of filter below
  // would prove nothing.
  b = a;
  b.filter = FilterPreset::F1;
  EXPECT_NE(a, b);
}

TEST(ChangeOrigin, Forms) {
  // Null is a successful read that yields no origin, not an error.
  EXPECT_EQ(ChangeOrigin::deserialize("null").value(), std::nullopt);
  // The array form goes by position, emitter first and then seq; the object form below goes by
  // name, so its keys may come in another order.
  EXPECT_EQ(ChangeOrigin::deserialize("[5, 6]").value(), (ChangeOrigin{5, 6}));
  EXPECT_EQ(ChangeOrigin::deserialize(R"({"seq": 6, "emitter": 5})").value(),
            (ChangeOrigin{5, 6}));
  EXPECT_EQ(message(ChangeOrigin::deserialize("[5]")),
            "invalid length 1, expected struct ChangeOrigin with 2 elements");
  EXPECT_EQ(message(ChangeOrigin::deserialize("true")),
            "invalid type: boolean `true`, expected struct ChangeOrigin");
}

// Six of the 38 fields may be left out of an object, and each is checked for its default.
TEST(TxState, ObjectWithRequiredKeysTakesTheDefaults) {
  auto state = TxState::deserialize(tx_object());
  ASSERT_TRUE(state) << error_text(state);
  EXPECT_EQ(state->tx_audio_gain_db, 0.0);
  EXPECT_EQ(state->original_mode, std::nullopt);
  EXPECT_EQ(state->original_drive, std::nullopt);
  EXPECT_EQ(state->compressor_mode, CompressorMode::Legacy);
  EXPECT_EQ(state->spectral_compressor, SpectralCompressorSettings{});
  // The default compressor is not all zeros: it counts one anchor, which stands at 1500 Hz.
  EXPECT_EQ(state->spectral_compressor.anchors[0].frequency_hz, 1500.0f);
  EXPECT_EQ(state->spectral_compressor.anchor_count, 1);
  EXPECT_EQ(state->origin, std::nullopt);
  EXPECT_EQ(state->monitor_volume_pct, 50.0f);
  EXPECT_NE(state->to_json().find(R"("monitor_volume_pct":50.0)"), std::string::npos);
  // Unlike origin, these two keys are written even when they hold nothing.
  EXPECT_NE(state->to_json().find(R"("original_mode":null,"original_drive":null)"),
            std::string::npos);
}

TEST(TxState, FieldRules) {
  struct Case {
    std::string extra;   // appended to the required keys
    std::string error;   // message; empty: reads
  };
  // The range cases use original_drive because it is not among the required keys and can be
  // appended. Appending drive gives a duplicate error instead, as the value 5 shows, although 5 is
  // in range. The compressor cases show that an error inside a nested record comes out as the
  // message of the whole read.
  const Case cases[] = {
      {R"(, "original_drive": null, "original_mode": "USB")", ""},
      {R"(, "origin": null, "tx_audio_gain_db": -6)", ""},
      {R"(, "spectral_compressor": {"anchors": [], "anchor_count": 1, "pre_gain_db": 0,)"
       R"( "post_gain_db": 0, "eq_enabled": false, "preset": "Flat"})",
       "invalid length 0, expected an array of length 8"},
      {R"(, "spectral_compressor": {"anchor_count": 1})", "missing field `anchors`"},
      {R"(, "drive": 5)", "duplicate field `drive`"},
      {R"(, "original_drive": 256)", "invalid value: integer `256`, expected u8"},
      {R"(, "original_drive": -1)", "invalid value: integer `-1`, expected u8"},
      {R"(, "original_drive": 12.5)", "invalid type: floating point `12.5`, expected u8"},
      {R"(, "compressor_mode": "Spectrum")",
       "unknown variant `Spectrum`, expected `Legacy` or `Spectral`"},
  };
  for (const auto& c : cases) {
    auto state = TxState::deserialize(tx_object(c.extra));
    if (c.error.empty()) {
      EXPECT_TRUE(state) << c.extra << ": " << error_text(state);
    } else {
      EXPECT_EQ(message(state), c.error) << c.extra;
    }
  }
  // The first `drive` is the one checked, at 256, -1 and 12.5 alike.
  for (const char* drive : {"256", "-1", "12.5"}) {
    std::string text = tx_object();
    // The quoted key with its colon and space is 9 characters long, so this overwrites exactly the
    // three digits of 200. A different drive in the required text would need these numbers changed
    // as well.
    text.replace(text.find("\"drive\": 200") + 9, 3, drive);
    EXPECT_FALSE(TxState::deserialize(text)) << drive;
  }
  std::string text = tx_object();
  // The same replacement with a 14-character key and the two digits of 10. 255 is the largest
  // value the field takes and must be accepted.
  text.replace(text.find("\"tune_power\": 10") + 14, 2, "255");
  EXPECT_EQ(TxState::deserialize(text).value().tune_power, 255);
}

TEST(TxState, ArrayForm) {
  // 35 values are the fewest that read: the three left out, compressor_mode, spectral_compressor
  // and origin, take their defaults.
  auto least = TxState::deserialize(tx_array(35));
  ASSERT_TRUE(least) << error_text(least);
  EXPECT_EQ(least->compressor_mode, CompressorMode::Legacy);
  EXPECT_EQ(least->spectral_compressor, SpectralCompressorSettings{});
  EXPECT_EQ(least->origin, std::nullopt);

  auto full = TxState::deserialize(tx_array(38));
  ASSERT_TRUE(full) << error_text(full);
  EXPECT_EQ(full->compressor_mode, CompressorMode::Spectral);
  // Anchors given as bare number triples inside the compressor object are read by position:
  // frequency, compressor gain, equalizer gain.
  EXPECT_EQ(full->spectral_compressor.anchors[2], (SpectralAnchor{7, 8, 9}));
  EXPECT_EQ(full->spectral_compressor.preset, TxEqPreset::BroadVoice);

  // With 34 values the missing one is monitor_volume_pct at position 34, the last without a
  // default.
  EXPECT_EQ(message(TxState::deserialize(tx_array(34))),
            "invalid length 34, expected struct TxState with 38 elements");
  // original_mode and original_drive count as required in the array form.
  EXPECT_EQ(message(TxState::deserialize(tx_array(25))),
            "invalid length 25, expected struct TxState with 38 elements");
}

TEST(TxState, EventMessageAndEquality) {
  TxState state;
  state.original_mode = Mode::USB;
  state.monitor_volume_pct = 50;
  const std::string message = state.serialize();
  EXPECT_EQ(static_cast<unsigned char>(message[0]), 0xA3);
  // This byte tells the two state messages apart: the receiver's has 0x09 in its place.
  EXPECT_EQ(static_cast<unsigned char>(message[1]), 0x0A);
  EXPECT_NE(message.find(R"("original_mode":"USB","original_drive":null,)"), std::string::npos);
  // Only the start of the anchor list is compared, enough to show that anchors are written as
  // objects with named fields and that those beyond the count are written too.
  EXPECT_NE(message.find(R"("compressor_mode":"Legacy","spectral_compressor":{"anchors":[)"
                         R"({"frequency_hz":1500.0,"comp_gain_db":0.0,"eq_gain_db":0.0},)"
                         R"({"frequency_hz":0.0,"comp_gain_db":0.0,"eq_gain_db":0.0},)"),
            std::string::npos)
      << message;
  // The two closing braces end the compressor and then the state: with no origin set, the
  // compressor is the last key.
  EXPECT_TRUE(message.ends_with(R"("pre_gain_db":0.0,"post_gain_db":0.0,"eq_enabled":false,)"
                                R"("preset":"Flat"}})"))
      << message;

  TxState other = state;
  EXPECT_EQ(state, other);
  // The count is 1 here, so this anchor is not among those counted, yet equality still compares
  // it. Two states can therefore differ in an anchor the count leaves out.
  other.spectral_compressor.anchors[7].comp_gain_db = 1;  // beyond anchor_count
  EXPECT_NE(state, other);
}

TEST(SpectralCompressorSettings, Forms) {
  // Mixes both anchor forms in one list. The last anchor is an object with its keys in reverse
  // order, so it must come back as 3, 2, 1.
  const std::string anchors = "[[1000, -6, 2], [0,0,0], [0,0,0], [0,0,0], [0,0,0], [0,0,0], "
                              "[0,0,0], {\"eq_gain_db\": 1, \"comp_gain_db\": 2, "
                              "\"frequency_hz\": 3}]";
  auto settings = SpectralCompressorSettings::deserialize(
      "[" + anchors + ", 12, 1.5, -1.5, true, \"MidEmphasis\"]");
  ASSERT_TRUE(settings) << error_text(settings);
  EXPECT_EQ(settings->anchors[0], (SpectralAnchor{1000.0f, -6.0f, 2.0f}));
  EXPECT_EQ(settings->anchors[7], (SpectralAnchor{3.0f, 2.0f, 1.0f}));
  EXPECT_EQ(settings->anchor_count, 12);  // carried; the chain uses eight at most

  struct Case {
    std::string text;
    std::string error;
  };
  const std::string seven = "[[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0]]";
  const std::string nine =
      "[[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0],[0,0,0]]";
  // Too few anchors are a length error, but a ninth is trailing characters, as in the outer
  // arrays. In the last two cases the settings are incomplete as well, yet the error named is that
  // of the faulty anchor, which is met first.
  const Case cases[] = {
      {"[" + seven + ", 1, 0, 0, false, \"Flat\"]",
       "invalid length 7, expected an array of length 8"},
      {"[" + nine + ", 1, 0, 0, false, \"Flat\"]", "trailing characters"},
      {R"({"anchors": {}, "anchor_count": 1})",
       "invalid type: map, expected an array of length 8"},
      {"[" + anchors + ", 256, 0, 0, false, \"Flat\"]",
       "invalid value: integer `256`, expected u8"},
      {"[" + anchors + ", 1, 0, 0, false]",
       "invalid length 5, expected struct SpectralCompressorSettings with 6 elements"},
      {R"([[[1, 2, 3], [1, 2]]])",
       "invalid length 2, expected struct SpectralAnchor with 3 elements"},
      {R"({"anchors": [{"frequency_hz": 1, "comp_gain_db": 2}]})", "missing field `eq_gain_db`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message(SpectralCompressorSettings::deserialize(c.text)), c.error) << c.text;
  }

  // One NaN makes a record unequal even to itself, as with the receiver state.
  SpectralCompressorSettings nan;
  nan.pre_gain_db = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(nan, nan);
}

TEST(SpectralAnchor, Forms) {
  EXPECT_EQ(SpectralAnchor::deserialize("[1000, -6, 2]").value(),
            (SpectralAnchor{1000.0f, -6.0f, 2.0f}));
  // Keys may come in another order, and the unknown key x is skipped together with its empty
  // array.
  EXPECT_EQ(SpectralAnchor::deserialize(R"({"eq_gain_db": 2, "frequency_hz": 0.1, "x": [],)"
                                        R"( "comp_gain_db": -6})")
                .value(),
            (SpectralAnchor{0.1f, -6.0f, 2.0f}));
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The same omission is reported by name in an object and by length in an array. A fourth number
  // is refused rather than ignored.
  const Case cases[] = {
      {R"({"frequency_hz": 1000, "comp_gain_db": -6})", "missing field `eq_gain_db`"},
      {"[1000, -6]", "invalid length 2, expected struct SpectralAnchor with 3 elements"},
      {"[1000, -6, 2, 0]", "trailing characters"},
      {"1000", "invalid type: integer `1000`, expected struct SpectralAnchor"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(SpectralAnchor::deserialize(c.text)), c.error);
}

}  // namespace
}  // namespace corvat::radio_messages::states_test
