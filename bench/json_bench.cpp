// Reading and writing a 28-field state record, the message a DSP session exchanges most.
#include <cstdint>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "corvat/base/json.hpp"

namespace {

namespace json = corvat::base::json;

// Times four conversions of one 28-field State: writing it as JSON, reading it back from object
// text, reading it from array text, and writing its log text. Each json_describe overload ties a
// type to its JSON form, chosen by the json::Tag argument, and the State description relies on
// those of its enums and of Origin. The benchmarks share no data: each builds its own State or
// text before its timed loop and then repeats a single conversion.
enum class Mode : std::uint8_t { LSB, USB, DSB, CWL, CWU, FM, AM, SAM, DIGL, DIGU, DRM, SPEC, TUNE, WFM };
enum class Agc : std::uint8_t { Fixed, Long, Slow, Medium, Fast };
enum class Nr : std::uint8_t { Off, Nr1, Nr2, Nr3, Nr6, MultibandExpander, OmLsa };
enum class Deemphasis : std::uint8_t { Off, Us50, Us75 };
enum class Preset : std::uint8_t { F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, Var1, Var2 };

// Only names are passed, no values, so they pair with the enumerators by position: "WFM" is the
// fourteenth name and Mode::WFM is 13. A new enumerator needs its name at the same place in this
// list.
auto json_describe(json::Tag<Mode>) {
  return json::unit_enum<Mode>("Mode", {"LSB", "USB", "DSB", "CWL", "CWU", "FM", "AM", "SAM",
                                        "DIGL", "DIGU", "DRM", "SPEC", "TUNE", "WFM"});
}
auto json_describe(json::Tag<Agc>) {
  return json::unit_enum<Agc>("AgcMode", {"Fixed", "Long", "Slow", "Medium", "Fast"});
}
auto json_describe(json::Tag<Nr>) {
  return json::unit_enum<Nr>("NrMode",
                             {"Off", "Nr1", "Nr2", "Nr3", "Nr6", "MultibandExpander", "OmLsa"});
}
auto json_describe(json::Tag<Deemphasis>) {
  return json::unit_enum<Deemphasis>("Deemphasis", {"Off", "Us50", "Us75"});
}
auto json_describe(json::Tag<Preset>) {
  return json::unit_enum<Preset>(
      "FilterPreset", {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "Var1", "Var2"});
}

struct Origin {
  std::uint64_t emitter = 0;
  std::uint64_t seq = 0;
};
// The field order matters for the array form, where [42,1234] means emitter 42 and seq 1234.
auto json_describe(json::Tag<Origin>) {
  return json::record<Origin>("ChangeOrigin", json::field("emitter", &Origin::emitter),
                              json::field("seq", &Origin::seq));
}

// The initialisers are the benchmark's data: BM_WriteState and BM_LogText write a default State,
// and BM_ReadStateObject reads the text made from one. Changing a value can change the text
// length, and with it the figures.
struct State {
  std::uint64_t frequency = 7074000;
  Mode mode = Mode::USB;
  std::int32_t filter_low = 100;
  std::int32_t filter_high = 2900;
  Agc agc_mode = Agc::Medium;
  double gain_db = 20.0;
  Nr nr_mode = Nr::Off;
  double nr_reduction = 0.5;
  float nr_strength = 0.7f;
  float nr_release_ms = 100.0f;
  float nr_threshold_db = 5.0f;
  float nr_knee_db = 5.0f;
  bool anf_enabled = false;
  bool nb_enabled = true;
  double nb_threshold = 3.3;
  float agc_decay_ms = 250.0f;
  float agc_target_db = -20.0f;
  float agc_lookahead_ms = 20.0f;
  Deemphasis fm_deemphasis = Deemphasis::Off;
  Deemphasis wfm_deemphasis = Deemphasis::Us50;
  bool squelch_enabled = false;
  double squelch_level = -100.0;
  // Holds a value, so the runs cover an optional that is present, here an enum written by name.
  std::optional<Preset> filter = Preset::F3;
  std::uint32_t cw_pitch = 600;
  std::uint32_t click_tune_offset = 0;
  bool superhet_enabled = false;
  float superhet_strength = 1.0f;
  // Filled in so that the nested record is part of the measured work; the description marks this
  // field to be skipped when empty.
  std::optional<Origin> origin = Origin{42, 1234};
};
auto json_describe(json::Tag<State>) {
  using S = State;
  // The order here is the element order of the hand-written array in BM_ReadStateArray, so adding
  // or moving a field means editing that text too. The or_default values repeat the member
  // initialisers of State, such as 100.0f for nr_release_ms, and the two need to change together.
  return json::record<S>(
      "RxState", json::field("frequency", &S::frequency), json::field("mode", &S::mode),
      json::field("filter_low", &S::filter_low), json::field("filter_high", &S::filter_high),
      json::field("agc_mode", &S::agc_mode), json::field("gain_db", &S::gain_db),
      json::field("nr_mode", &S::nr_mode), json::field("nr_reduction", &S::nr_reduction),
      json::field("nr_strength", &S::nr_strength),
      json::field("nr_release_ms", &S::nr_release_ms).or_default(100.0f),
      json::field("nr_threshold_db", &S::nr_threshold_db).or_default(5.0f),
      json::field("nr_knee_db", &S::nr_knee_db).or_default(5.0f),
      json::field("anf_enabled", &S::anf_enabled), json::field("nb_enabled", &S::nb_enabled),
      json::field("nb_threshold", &S::nb_threshold), json::field("agc_decay_ms", &S::agc_decay_ms),
      json::field("agc_target_db", &S::agc_target_db),
      json::field("agc_lookahead_ms", &S::agc_lookahead_ms).or_default(20.0f),
      json::field("fm_deemphasis", &S::fm_deemphasis).or_default(Deemphasis::Off),
      json::field("wfm_deemphasis", &S::wfm_deemphasis).or_default(Deemphasis::Us50),
      json::field("squelch_enabled", &S::squelch_enabled),
      json::field("squelch_level", &S::squelch_level), json::field("filter", &S::filter),
      json::field("cw_pitch", &S::cw_pitch), json::field("click_tune_offset", &S::click_tune_offset),
      json::field("superhet_enabled", &S::superhet_enabled),
      json::field("superhet_strength", &S::superhet_strength).or_default(1.0f),
      json::field("origin", &S::origin).or_default().skip_if_none());
}

void BM_WriteState(benchmark::State& st) {
  const State s;
  std::string out;
  for (auto _ : st) {
    // append_json adds to the end, so without this the text would grow with each pass. The string
    // itself outlives the pass, which lets its storage be reused.
    out.clear();
    json::append_json(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  // The last text stands for all of them, since the State is const and each pass writes the same
  // bytes.
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * out.size()));
}
BENCHMARK(BM_WriteState);

void BM_ReadStateObject(benchmark::State& st) {
  // Made once, outside the timed loop, so the writer's cost stays out of the reading figure.
  const std::string text = json::to_json(State{});
  for (auto _ : st) {
    // A new State for each pass keeps one read from building on the last; its construction is part
    // of the measured time.
    State s;
    auto done = json::from_json_into(text, s);
    benchmark::DoNotOptimize(done);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ReadStateObject);

void BM_ReadStateArray(benchmark::State& st) {
  // The same values as a default State, without field names: 28 elements matched by position, the
  // last one the nested origin array. Compared with BM_ReadStateObject, this shows what the names
  // cost.
  const std::string text =
      R"([7074000,"USB",100,2900,"Medium",20.0,"Off",0.5,0.7,100.0,5.0,5.0,false,true,3.3,)"
      R"(250.0,-20.0,20.0,"Off","Us50",false,-100.0,"F3",600,0,false,1.0,[42,1234]])";
  for (auto _ : st) {
    State s;
    auto done = json::from_json_into(text, s);
    benchmark::DoNotOptimize(done);
  }
  st.SetBytesProcessed(static_cast<std::int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_ReadStateArray);

// Sets no byte count, so it reports time per record but no throughput.
void BM_LogText(benchmark::State& st) {
  const State s;
  std::string out;
  for (auto _ : st) {
    out.clear();
    json::append_log_text(out, s);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_LogText);

}  // namespace
