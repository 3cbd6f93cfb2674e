// Every record that is written survives write → read unchanged, with every field away
// from its default.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "corvat/radio-messages/states.hpp"
#include "describe.hpp"

namespace corvat::radio_messages::round_trip_test {
namespace {

// Builds a receiver state, a transmitter state and a compressor record with every field set away
// from its default, then sends each through the JSON writer and reader. A helper pairs a record
// with its writer in a closure that writes it, reads the text back, compares the two records and
// writes again; it returns an empty string on success or a description of the first failure. One
// table-driven test runs these closures, also with optional fields cleared. A separate test checks
// how floating-point numbers are spelled.
RxState busy_rx() {
  RxState s;
  s.frequency = 14074000;
  s.mode = Mode::DIGU;
  s.filter_low = -2800;
  s.filter_high = 3100;
  s.agc_mode = AgcMode::Fast;
  s.gain_db = -12.75;
  s.nr_mode = NrMode::OmLsa;
  s.nr_reduction = 0.3;
  s.nr_strength = 0.1f;
  s.nr_release_ms = 123.5f;
  s.nr_threshold_db = -3.25f;
  s.nr_knee_db = 7.0f;
  s.anf_enabled = true;
  s.nb_enabled = true;
  s.nb_threshold = 1e-7;
  s.agc_decay_ms = 1e20f;
  // Equality treats -0.0 and 0.0 as the same, so a sign lost in reading would get past the record
  // comparison; only the comparison of the two texts can show it.
  s.agc_target_db = -0.0f;
  s.agc_lookahead_ms = 3.3f;
  s.fm_deemphasis = Deemphasis::Us75;
  s.wfm_deemphasis = Deemphasis::Off;
  s.squelch_enabled = true;
  s.squelch_level = 1.5e300;
  s.filter = FilterPreset::Var1;
  s.cw_pitch = 4294967295u;
  s.click_tune_offset = 17;
  s.superhet_enabled = true;
  s.superhet_strength = 0.75f;
  // The largest 64-bit value: a reader that went through a double would round it to 2^64 and lose
  // it.
  s.origin = ChangeOrigin{18446744073709551615u, 42};
  return s;
}

SpectralCompressorSettings busy_compressor() {
  SpectralCompressorSettings c;
  for (std::size_t i = 0; i < c.anchors.size(); ++i) {
    const float f = static_cast<float>(i);
    // Each anchor gets its own values, so swapped anchors or swapped fields show: index 3 gives
    // about 300.1, -3 and 1. Index 0 also yields a -0.0 gain.
    c.anchors[i] = SpectralAnchor{100.0f * f + 0.1f, -f, f / 3.0f};
  }
  // Far above the eight anchors there are: the count must come back as given, not clamped to the
  // array.
  c.anchor_count = 255;
  c.pre_gain_db = 2.5f;
  c.post_gain_db = -1e-5f;
  c.eq_enabled = true;
  c.preset = TxEqPreset::BroadVoice;
  return c;
}

TxState busy_tx() {
  TxState s;
  s.frequency = 18446744073709551615u;
  s.mode = Mode::AM;
  s.drive = 255;
  s.mic_gain_db = 9.5;
  s.mic_auto_gain = true;
  s.tx_audio_gain_db = -6.0;
  s.ptt = true;
  s.vox_enabled = true;
  s.vox_threshold = -35.5;
  s.vox_delay_ms = 750;
  s.eq_enabled = true;
  s.eq_low_db = -3.0;
  s.eq_mid_db = 1.0;
  s.eq_high_db = 4.5;
  s.leveler_enabled = true;
  s.leveler_target_db = -14.0;
  s.leveler_max_gain_db = 12.0;
  s.compressor_enabled = true;
  s.compressor_threshold_db = -22.0;
  s.compressor_ratio = 3.5;
  s.cessb_enabled = true;
  // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
  // would not be an int expression.
  s.filter_low = -2147483647 - 1;
  s.filter_high = 2147483647;
  s.tune_enabled = true;
  s.tune_power = 33;
  s.original_mode = Mode::LSB;
  // A drive of zero that is present must stay distinct from no drive at all, which is written as
  // null.
  s.original_drive = 0;
  s.swr_protect_enabled = true;
  s.swr_protect_threshold = 2.2;
  s.swr_protect_dwell_ms = 1500;
  s.cw_rise_time_ms = 6;
  s.alc_enabled = true;
  s.alc_max_level_db = -0.5;
  s.monitor_enabled = true;
  s.monitor_volume_pct = 33.3f;
  s.compressor_mode = CompressorMode::Spectral;
  s.spectral_compressor = busy_compressor();
  s.origin = ChangeOrigin{7, 0};
  return s;
}

template <class T>
std::function<std::string()> round_trip(T value, std::string (*write)(const T&)) {
  // The record is captured by value because the closure runs after this function has returned.
  return [value, write]() -> std::string {
    const std::string text = write(value);
    auto back = json::from_json<T>(text);
    if (!back) return "reading back failed: " + back.error().text() + " in " + text;
    if (!(*back == value)) return "changed: " + text + " read as " + json::to_json(*back);
    // Catches what equality cannot see, such as the sign of a zero.
    if (write(*back) != text) return "written differently the second time: " + text;
    return {};
  };
}

TEST(RoundTrip, EveryWrittenRecord) {
  struct Case {
    const char* name;
    std::function<std::string()> check;
  };
  // The type is spelled out in each round_trip call because T cannot be deduced from a lambda;
  // once T is fixed, the captureless lambda converts to the function pointer. Where serialize is
  // used, substr(2) drops the two bytes that stand before the JSON.
  const Case cases[] = {
      {"RxState", round_trip<RxState>(busy_rx(),
                                      [](const RxState& s) { return s.serialize().substr(2); })},
      {"RxState without origin or filter",
       round_trip<RxState>(
           [] {
             RxState s = busy_rx();
             s.origin.reset();
             s.filter.reset();
             return s;
           }(),
           [](const RxState& s) { return s.to_json(); })},
      {"TxState", round_trip<TxState>(busy_tx(),
                                      [](const TxState& s) { return s.serialize().substr(2); })},
      {"TxState without optionals",
       round_trip<TxState>(
           [] {
             TxState s = busy_tx();
             s.original_mode.reset();
             s.original_drive.reset();
             s.origin.reset();
             return s;
           }(),
           [](const TxState& s) { return s.to_json(); })},
      {"SpectralCompressorSettings",
       round_trip<SpectralCompressorSettings>(
           busy_compressor(),
           [](const SpectralCompressorSettings& c) { return json::to_json(c); })},
      {"ChangeOrigin", round_trip<ChangeOrigin>(ChangeOrigin{1, 2}, [](const ChangeOrigin& o) {
         return json::to_json(o);
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(), "") << c.name;
}

TEST(RoundTrip, FloatsAreShortestAtTheirWidth) {
  RxState s;
  s.nr_strength = 0.1f;  // a float holding 0.1 is written 0.1, not 0.10000000149011612
  s.gain_db = 0.1;
  const std::string json = s.to_json();
  // The trailing comma is part of each pattern: it proves the number ends there, so
  // 0.10000000149011612 cannot match. The last pattern shows that whole values keep a decimal
  // part.
  for (std::string_view part :
       {R"("nr_strength":0.1,)", R"("gain_db":0.1,)", R"("nr_release_ms":100.0,)"})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
}

}  // namespace
}  // namespace corvat::radio_messages::round_trip_test
