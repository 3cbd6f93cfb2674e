// Small records declared the way the message and configuration records are, shared by
// the JSON tests.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvat/base/json.hpp"

namespace sample {

namespace json = corvat::base::json;

// The enumerators count up from 0 and their names are given separately below, so the two lists
// must stay in the same order: CWU is 4 and pairs with the fifth name, "CWU". Inserting a mode in
// one list alone would shift the names after it.
enum class Mode : std::uint8_t { LSB, USB, DSB, CWL, CWU, FM, AM, SAM, DIGL, DIGU, DRM, SPEC, TUNE, WFM };
// Argument-dependent lookup finds this overload through the type inside the Tag, so it has to sit
// in the namespace of the type it describes.
constexpr auto json_describe(json::Tag<Mode>) {
  return json::unit_enum<Mode>("Mode", {"LSB", "USB", "DSB", "CWL", "CWU", "FM", "AM", "SAM",
                                        "DIGL", "DIGU", "DRM", "SPEC", "TUNE", "WFM"});
}

enum class Vfo : std::uint8_t { A, B };
constexpr auto json_describe(json::Tag<Vfo>) { return json::unit_enum<Vfo>("Vfo", {"A", "B"}); }

// Values that are not positions.
enum class FilterSize : std::uint16_t {
  S1024 = 1024,
  S2048 = 2048,
  S4096 = 4096,
  S8192 = 8192,
  S16384 = 16384,
};
constexpr auto json_describe(json::Tag<FilterSize>) {
  // Each name is paired with its value because position says nothing here: S4096 is third in the
  // list but has the value 4096.
  return json::unit_enum<FilterSize>("FilterSize", {
      {FilterSize::S1024, "S1024"},
      {FilterSize::S2048, "S2048"},
      {FilterSize::S4096, "S4096"},
      {FilterSize::S8192, "S8192"},
      {FilterSize::S16384, "S16384"},
  });
}

struct ChangeOrigin {
  std::uint64_t emitter = 0;
  std::uint64_t seq = 0;
  // Compares member by member. In the records below that hold floating-point members, a NaN makes
  // a record unequal even to itself.
  bool operator==(const ChangeOrigin&) const = default;
};
constexpr auto json_describe(json::Tag<ChangeOrigin>) {
  return json::record<ChangeOrigin>("ChangeOrigin", json::field("emitter", &ChangeOrigin::emitter),
                                    json::field("seq", &ChangeOrigin::seq));
}

// Shaped like the receiver state: required fields, defaults, a plain optional (required in
// the array form) and an optional left out of the output when not set.
struct State {
  std::uint64_t frequency = 0;
  Mode mode = Mode::USB;
  std::int32_t filter_low = 0;
  double gain_db = 0;
  float nr_release_ms = 0;
  // An empty optional means no filter was chosen, which differs from holding Mode::LSB, whose
  // value is 0.
  std::optional<Mode> filter;
  float strength = 0;
  std::optional<ChangeOrigin> origin;
  bool operator==(const State&) const = default;
};
constexpr auto json_describe(json::Tag<State>) {
  // The defaults given here are not the member initialisers: State{} has nr_release_ms and
  // strength at 0, while the description supplies 100 and 1. A State built in code and one read
  // with both fields absent therefore compare unequal.
  return json::record<State>(
      "State", json::field("frequency", &State::frequency), json::field("mode", &State::mode),
      json::field("filter_low", &State::filter_low), json::field("gain_db", &State::gain_db),
      json::field("nr_release_ms", &State::nr_release_ms).or_default(100.0f),
      json::field("filter", &State::filter), json::field("strength", &State::strength).or_default(1.0f),
      json::field("origin", &State::origin).or_default().skip_if_none());
}

struct Anchor {
  float frequency_hz = 0;
  float gain_db = 0;
  bool operator==(const Anchor&) const = default;
};
constexpr auto json_describe(json::Tag<Anchor>) {
  return json::record<Anchor>("Anchor", json::field("frequency_hz", &Anchor::frequency_hz),
                              json::field("gain_db", &Anchor::gain_db));
}

// One field of every value kind.
struct Everything {
  bool flag = false;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  // Needs whole-integer handling over its full range: a double is exact only up to 2^53, so
  // 9007199254740993 would come back as 9007199254740992 if it passed through one.
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  float f32 = 0;
  double f64 = 0;
  std::string text;
  // char32_t is a type of its own, distinct from std::uint32_t, so it can be handled as a
  // character and not as the number 122 that U'z' holds.
  char32_t key = U'z';
  std::optional<std::string> maybe;
  std::vector<std::int32_t> list;
  std::array<Anchor, 2> anchors{};
  // Three levels deep: a name maps to a list of number pairs, such as "a" to {{1, 2}, {3, 4}}. The
  // map keeps its keys sorted whatever the order of insertion.
  std::map<std::string, std::vector<std::array<std::uint64_t, 2>>> bands;
  ChangeOrigin nested;
  Mode mode = Mode::LSB;
  // Starts at a named value because zero, which plain value-initialisation would give, is not an
  // enumerator of FilterSize.
  FilterSize size = FilterSize::S1024;
  std::string password;
  bool operator==(const Everything&) const = default;
};
constexpr auto json_describe(json::Tag<Everything>) {
  using E = Everything;
  // The limit of 4 on list belongs to this description, not to the vector, so code can still build
  // an Everything with five elements.
  return json::record<E>(
      "Everything", json::field("flag", &E::flag), json::field("u8", &E::u8),
      json::field("u16", &E::u16), json::field("u32", &E::u32), json::field("u64", &E::u64),
      json::field("i8", &E::i8), json::field("i16", &E::i16), json::field("i32", &E::i32),
      json::field("i64", &E::i64), json::field("f32", &E::f32), json::field("f64", &E::f64),
      json::field("text", &E::text), json::field("key", &E::key), json::field("maybe", &E::maybe),
      json::field("list", &E::list).max_len(4), json::field("anchors", &E::anchors),
      json::field("bands", &E::bands), json::field("nested", &E::nested),
      json::field("mode", &E::mode), json::field("size", &E::size),
      json::field("password", &E::password).or_default().redact_in_log());
}

// A field with a text form of its own: bytes as a hex string.
struct HexBytes {
  // Reads a string, then decodes it. Both failures return early, and out is assigned last, so it
  // keeps its earlier contents when the text can't be read or isn't valid hex.
  bool read(json::Reader& r, std::vector<std::uint8_t>& out) const {
    std::string text;
    if (!r.read_string(text)) return false;
    auto bytes = corvat::base::hex_decode(text);
    // Passes the decoder's message to the reader, so the failure is reported as one of the
    // reader's own.
    if (!bytes) return r.fail(bytes.error().text());
    out = std::move(*bytes);
    return true;
  }
  // The inverse of read: two digits for each byte, so the bytes 0x01 0x23 give "0123".
  void write(json::Writer& w, const std::vector<std::uint8_t>& v) const {
    w.string(corvat::base::hex_encode(v));
  }
};

struct Blob {
  std::vector<std::uint8_t> key;
  std::uint32_t n = 0;
};
constexpr auto json_describe(json::Tag<Blob>) {
  // The hex form is attached to this one field, not to the byte vector type, so other byte vectors
  // are unaffected.
  return json::record<Blob>("Blob", json::field("key", &Blob::key).with(HexBytes{}),
                            json::field("n", &Blob::n));
}

// A union shaped like the DSP profile.
namespace dsp {
// An empty struct is enough, since the variant's active alternative carries the whole meaning. As
// the first alternative, it is also what a default-constructed DspProfile holds.
struct Full {};
struct LiteF32 {
  std::uint64_t filter_taps = 0;
};
// Has the same member as LiteF32 but must remain a separate type, because the type is what tells
// the two alternatives apart.
struct LiteQ15 {
  std::uint64_t filter_taps = 0;
};
struct LiteUsdx {};
}  // namespace dsp
using DspProfile = std::variant<dsp::Full, dsp::LiteF32, dsp::LiteQ15, dsp::LiteUsdx>;
namespace dsp {
// Declared in dsp, not beside the alias: DspProfile names a std::variant, and lookup reaches this
// overload through the namespace of the variant's alternatives.
constexpr auto json_describe(json::Tag<DspProfile>) {
  return json::tagged<DspProfile>(
      "DspProfile", json::unit<Full>("Full"),
      json::fields<LiteF32>("LiteF32", json::field("filter_taps", &LiteF32::filter_taps)),
      json::fields<LiteQ15>("LiteQ15", json::field("filter_taps", &LiteQ15::filter_taps)),
      json::unit<LiteUsdx>("LiteUsdx"));
}
}  // namespace dsp

// A union shaped like the radio command: units, values, fields, a nested union and an
// alternative known to logs only.
namespace cmd {
// The first alternative of Command, so a default-constructed Command is an ApplyState with rx 0
// and a default State.
struct ApplyState {
  std::uint64_t rx = 0;
  State state;
};
struct SetRxFrequency {
  std::uint64_t rx = 0;
  std::uint64_t freq = 0;
};
struct SetPtt {
  bool on = false;
};
struct SetTxDrive {
  std::uint8_t drive = 0;
};
struct SetMicGain {
  double db = 0;
};
struct SetMonitorVolume {
  float volume = 0;
};
struct SetTxMode {
  Mode mode = Mode::USB;
};
struct SetAudioInputDevice {
  std::optional<std::string> device;
};
struct SetDspProfile {
  DspProfile profile;
};
// Wraps a plain string, as SendCwText does. The wrappers keep the two commands distinct where a
// variant of bare strings could not.
struct SetKeyerConfig {
  std::string config;
};
struct CaptureMicInput {
  std::uint32_t duration_ms = 0;
};
struct SendCwText {
  std::string text;
};
struct Stop {};
struct VfoSwap {};
}  // namespace cmd

using Command =
    std::variant<cmd::ApplyState, cmd::SetRxFrequency, cmd::SetPtt, cmd::SetTxDrive, cmd::SetMicGain,
                 cmd::SetMonitorVolume, cmd::SetTxMode, cmd::SetAudioInputDevice, cmd::SetDspProfile,
                 cmd::SetKeyerConfig, cmd::CaptureMicInput, cmd::SendCwText, cmd::Stop, cmd::VfoSwap>;

namespace cmd {
// In cmd for the same lookup reason as the DspProfile description. The entries follow the order of
// the variant's alternatives; keep both lists in step when adding a command.
constexpr auto json_describe(json::Tag<Command>) {
  return json::tagged<Command>(
      "Command",
      json::fields<ApplyState>("ApplyState", json::field("rx", &ApplyState::rx),
                               json::field("state", &ApplyState::state)),
      json::fields<SetRxFrequency>("SetRxFrequency", json::field("rx", &SetRxFrequency::rx),
                                   json::field("freq", &SetRxFrequency::freq)),
      json::value<SetPtt>("SetPtt", &SetPtt::on),
      json::value<SetTxDrive>("SetTxDrive", &SetTxDrive::drive),
      json::value<SetMicGain>("SetMicGain", &SetMicGain::db),
      json::value<SetMonitorVolume>("SetMonitorVolume", &SetMonitorVolume::volume),
      json::value<SetTxMode>("SetTxMode", &SetTxMode::mode),
      json::value<SetAudioInputDevice>("SetAudioInputDevice", &SetAudioInputDevice::device),
      json::value<SetDspProfile>("SetDspProfile", &SetDspProfile::profile),
      json::value<SetKeyerConfig>("SetKeyerConfig", &SetKeyerConfig::config).log_only(),
      json::fields<CaptureMicInput>("CaptureMicInput",
                                    json::field("duration_ms", &CaptureMicInput::duration_ms)),
      json::value<SendCwText>("SendCwText", &SendCwText::text),  //
      json::unit<Stop>("Stop"),                                  //
      json::unit<VfoSwap>("VfoSwap"));
}
}  // namespace cmd

}  // namespace sample
