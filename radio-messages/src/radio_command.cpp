// The radio commands: one table gives every alternative its JSON name, its payload
// shape and whether it puts the transmitter on the air. The reader, the log text and
// the transmit check all come from it; each row states its position, checked against
// the order of the alternatives at compile time.
#include "corvat/radio-messages/radio_command.hpp"

#include <array>
#include <tuple>
#include <unordered_map>

#include "corvat/base/wait.hpp"
#include "describe.hpp"

namespace corvat::radio_messages {

namespace {

// Payload readers with bounds: each refuses a value beyond its bound before anything
// is sized by it.

struct BoundedText {
  std::size_t max_bytes;
  // limit_next applies to the string read right after it, so the two calls must stay in this
  // order.
  bool read(json::Reader& r, std::string& v) const {
    r.limit_next(max_bytes);
    return r.read_string(v);
  }
};

// Reads a duration into 64 bits and narrows it only after read_unsigned has held it to the bound.
// The cast drops the upper half without a check, so limits::max_capture_ms has to fit in 32 bits.
struct CaptureMsCodec {
  bool read(json::Reader& r, std::uint32_t& v) const {
    // Built on the first read and kept, so later reads don't format the text again.
    static const std::string expecting =
        fmt::format("a duration of at most {} ms", limits::max_capture_ms);
    std::uint64_t ms = 0;
    if (!r.read_unsigned(ms, limits::max_capture_ms, expecting)) return false;
    v = static_cast<std::uint32_t>(ms);
    return true;
  }
};

// Refuses a number that was read whole but lies outside its bound.
bool fail_out_of_bounds(json::Reader& r, json::Number found, std::string_view expecting) {
  r.fail_invalid_value(found, expecting);
  r.settle_position();
  return false;
}

// read_unsigned takes only an upper bound, so the lower one is checked here afterwards. Both
// failures carry the same expected text, so the sender sees the whole range whichever end was
// missed.
struct LoopRateCodec {
  bool read(json::Reader& r, std::uint32_t& v) const {
    static const std::string expecting =
        fmt::format("a sample rate from {} to {} Hz", limits::min_loop_sample_rate,
                    limits::max_loop_sample_rate);
    std::uint64_t rate = 0;
    if (!r.read_unsigned(rate, limits::max_loop_sample_rate, expecting)) return false;
    // The bound itself is accepted; only a rate below it fails. The number is passed on at its
    // full 64 bits so that the message can quote what was sent.
    if (rate < limits::min_loop_sample_rate)
      return fail_out_of_bounds(r, {.kind = json::Number::Kind::unsigned_integer, .u = rate},
                                expecting);
    v = static_cast<std::uint32_t>(rate);
    return true;
  }
};

// Turns base64 text into samples in two steps, reading the string under a size limit and then
// decoding it. The target vector is assigned only when both succeed, so a failed read leaves it as
// it was.
struct SamplesCodec {
  bool read(json::Reader& r, std::vector<float>& v) const {
    std::string text;
    // The limit counts the encoded text, not the samples, and must be set before the string is
    // read. The length in seconds is checked later, in loop_buffer_fits, once the sample rate is
    // known too.
    r.limit_next(limits::max_loop_text_bytes);
    if (!r.read_string(text, "a base64 string")) return false;
    auto samples = decode_pcm16_base64(text);
    if (!samples) {
      // The decoder knows nothing of the reader, so its message is handed over here to become the
      // failure that from_json returns.
      r.fail(samples.error().message());
      r.settle_position();
      return false;
    }
    v = std::move(*samples);
    return true;
  }
};

// Whether an alternative puts the transmitter on the air: never, always, when one of its
// boolean members is true, or when a test of its payload says so.
enum class Tx : std::uint8_t { never, always, when_set, when };

// The description of one alternative with its exact types, before row() turns it into an Entry.
// `flag` is read only under Tx::when_set and `when` only under Tx::when, so each must be non-null
// for its own rule and may stay null otherwise.
template <class Alt>
struct Row {
  using alt_type = typename Alt::alt_type;
  Alt alt;
  Tx tx = Tx::never;
  bool alt_type::*flag = nullptr;
  bool (*when)(const alt_type&) = nullptr;
};

// ---- the table at run time ----------------------------------------------------------

struct Entry {
  // A view, not a copy: it stays valid because row() takes it from a Row with static lifetime.
  std::string_view name;
  // Decides in read_command whether a bare name is enough: only a unit can do without a payload.
  json::AltKind kind = json::AltKind::unit;
  // False keeps the alternative out of the name lookup and out of the list of expected names, so
  // JSON can't create it; name() and the log text still work.
  bool in_json = true;
  // Also the mark of a filled slot: make_entries takes null to mean that no row has been placed
  // there yet.
  const void* row = nullptr;       // the Row, which field and codec entries point into
  json::detail::RecordInfo fields;  // fields alternatives
  // Reads the payload (after the name) and stores the command.
  bool (*read)(json::Reader&, std::optional<RadioCommand>&, const Entry&) = nullptr;
  // A unit alternative given by its bare name.
  void (*make_unit)(std::optional<RadioCommand>&) = nullptr;
  void (*log)(std::string&, const RadioCommand&, const Entry&) = nullptr;
  // Called with the same Entry it is stored in, as `log` and `read` are, because a plain function
  // pointer carries no state of its own.
  bool (*starts_tx)(const RadioCommand&, const Entry&) = nullptr;
  std::size_t position = 0;  // of the alternative in `cmd::All`
};

// Undoes the type erasure of Entry::row. R must be the exact Row type the entry was made from;
// this holds because row() sets the pointer and the functions that use it from one and the same R.
template <class R>
const auto& alt_of(const Entry& e) {
  return static_cast<const R*>(e.row)->alt;
}

// Reads the payload of one alternative into a local object and stores it in `out` only when the
// read succeeded, so a failure leaves `out` untouched. The kind is known at compile time, so each
// instance holds just one of the three branches.
template <class R>
bool read_payload(json::Reader& r, std::optional<RadioCommand>& out, const Entry& e) {
  using Alt = decltype(R::alt);
  using A = typename Alt::alt_type;
  // The braces zero plain members, so no field starts with an indeterminate value.
  A payload{};
  if constexpr (Alt::kind == json::AltKind::unit) {
    if (!r.read_unit()) return false;
  } else if constexpr (Alt::kind == json::AltKind::value) {
    const auto& alt = alt_of<R>(e);
    auto& v = payload.*alt.member;
    // The codec comes from the row, which is how SendCwText gets its byte limit: its row carries a
    // BoundedText with the limit inside.
    if (!alt.codec.read(r, v)) return false;
  } else {
    if (!json::detail::read_record(r, e.fields, &payload)) return false;
  }
  out.emplace(std::move(payload));
  return true;
}

// Writes a unit as its name and a single value as name, parenthesis, value, parenthesis; a record
// is left to log_record. The command must hold A, since the result of get_if is dereferenced
// unchecked. Callers ensure this by picking the entry with the command's own index.
template <class R>
void log_payload(std::string& out, const RadioCommand& command, const Entry& e) {
  using Alt = decltype(R::alt);
  using A = typename Alt::alt_type;
  const A& payload = *command.get_if<A>();
  if constexpr (Alt::kind == json::AltKind::unit) {
    out += e.name;
  } else if constexpr (Alt::kind == json::AltKind::value) {
    using T = typename Alt::value_type;
    const auto& alt = alt_of<R>(e);
    const T& v = payload.*alt.member;
    out += e.name;
    out += '(';
    // A codec with a log function of its own takes precedence. BoundedText has only read, so
    // SendCwText is logged by the standard codec of its value type.
    if constexpr (requires { alt.codec.log(out, v); }) {
      alt.codec.log(out, v);
    } else {
      json::Codec<T>::log(out, v);
    }
    out += ')';
  } else {
    json::detail::log_record(out, e.fields, &payload);
  }
}

// Applies the row's rule to the payload. For SetPtt the rule is when_set with &SetPtt::value, so
// SetPtt with true gives true and with false gives false; SendCwMacro is Tx::always and gives true
// without a look at its payload.
template <class R>
bool starts_tx(const RadioCommand& command, const Entry& e) {
  using A = typename R::alt_type;
  const R& row = *static_cast<const R*>(e.row);
  switch (row.tx) {
    case Tx::never: return false;
    case Tx::always: return true;
    case Tx::when_set: return (*command.get_if<A>()).*row.flag;
    case Tx::when: return row.when(*command.get_if<A>());
  }
  // Reached only if tx holds none of the four enumerators; the switch has no default, so a
  // compiler can warn when a new rule is added without a case.
  return false;
}

// The entry of an alternative; the table finds its place from the payload type.
template <class Alt>
Entry row(Alt alt, Tx tx = Tx::never, bool Alt::alt_type::*flag = nullptr,
          bool (*when)(const typename Alt::alt_type&) = nullptr) {
  using A = typename Alt::alt_type;
  using R = Row<Alt>;
  // One row per alternative: each instance of this function runs once.
  static const R kept{std::move(alt), tx, flag, when};
  // `kept` takes its values from the first call only. A second call with the same Alt type would
  // hand out an entry with the name, flag and test of the first.
  Entry e;
  // Taken from the payload type and not from the place in the table, which is why rows can be
  // added or moved freely.
  e.position = command_position<A>;
  e.name = kept.alt.name;
  e.kind = Alt::kind;
  e.in_json = kept.alt.in_json;
  // A static outlives each copy and move of the Entry, so the pointer stays good when entries are
  // placed in the vector and when the Table is returned.
  e.row = &kept;
  e.read = &read_payload<R>;
  e.log = &log_payload<R>;
  e.starts_tx = &starts_tx<R>;
  if constexpr (Alt::kind == json::AltKind::unit) {
    // Units are the only kind with this function; for the others it stays null, so check `kind`
    // before calling it.
    e.make_unit = [](std::optional<RadioCommand>& out) { out.emplace(A{}); };
  } else if constexpr (Alt::kind == json::AltKind::fields) {
    e.fields.name = kept.alt.name;
    e.fields.fields = json::detail::field_infos<A>(kept.alt.fields);
    // Comes last, when the name and the fields are already filled in. The prefix is the wording
    // for failures about this record.
    e.fields.finish("struct variant RadioCommand::");
  }
  return e;
}
// Chosen when the second argument is a pointer to a bool member, which makes the rule
// Tx::when_set. The call below has three arguments and so can only reach the general overload, not
// this one again.
template <class Alt>
Entry row(Alt alt, bool Alt::alt_type::*flag) {
  return row(std::move(alt), Tx::when_set, flag);
}
// Chosen when the second argument is a function, as with &paddle_down. The null flag is not read,
// because the rule is Tx::when.
template <class Alt>
Entry row(Alt alt, bool (*when)(const typename Alt::alt_type&)) {
  return row(std::move(alt), Tx::when, nullptr, when);
}

// A paddle pressed, and a transmitter state with PTT, TUNE or VOX on, key the transmitter.
bool paddle_down(const cmd::KeyerPaddleEvent& c) {
  // Any other paddle event gives false, so only the press of a paddle counts as a start.
  return c.value == PaddleEvent::DitDown || c.value == PaddleEvent::DashDown;
}
// A whole transmitter state asks for the transmitter keyed with PTT or TUNE on; VOX arms it.
bool keys_whole(const TxState& whole) { return whole.ptt || whole.tune_enabled; }
// VOX counts here but not in keys_whole. A state with PTT and TUNE off and VOX on therefore starts
// a transmission by this test, while asks_key_down says no and unkeys_with_settings says yes.
bool tx_state_keys(const cmd::ApplyTxState& c) { return keys_whole(c.value) || c.value.vox_enabled; }

// The table: name, payload shape and transmit rule of every alternative, in any order.
std::vector<Entry> make_entries() {
  using namespace cmd;
  using json::field;
  using json::fields;
  using json::unit;
  using json::value;
  std::vector<Entry> entries;
  // The second argument of a row is its transmit rule; a row without one gets Tx::never. A new
  // command that can key the transmitter needs its rule here, or starts_transmission will report
  // false for it.
  Entry table[] = {
      row(fields<ApplyRxState>("ApplyRxState",
          field("rx", &ApplyRxState::rx),
          field("state", &ApplyRxState::state))),
      row(value<ApplyTxState>("ApplyTxState", &ApplyTxState::value), &tx_state_keys),
      row(fields<SetRxFrequency>("SetRxFrequency",
          field("rx", &SetRxFrequency::rx),
          field("freq", &SetRxFrequency::freq))),
      row(fields<SetRxMode>("SetRxMode",
          field("rx", &SetRxMode::rx),
          field("mode", &SetRxMode::mode))),
      row(fields<SetRxFilter>("SetRxFilter",
          field("rx", &SetRxFilter::rx),
          field("low", &SetRxFilter::low),
          field("high", &SetRxFilter::high))),
      row(value<SetPtt>("SetPtt", &SetPtt::value), &SetPtt::value),
      row(value<SetCwKey>("SetCwKey", &SetCwKey::value), &SetCwKey::value),
      row(value<SetTxMode>("SetTxMode", &SetTxMode::value)),
      row(value<SetTxDrive>("SetTxDrive", &SetTxDrive::value)),
      row(value<SetTxAudioGain>("SetTxAudioGain", &SetTxAudioGain::value)),
      row(value<SetMicGain>("SetMicGain", &SetMicGain::value)),
      row(value<SetMicAutoGain>("SetMicAutoGain", &SetMicAutoGain::value)),
      row(value<SetVolume>("SetVolume", &SetVolume::value)),
      row(value<SetOutOfPhase>("SetOutOfPhase", &SetOutOfPhase::value)),
      row(value<SetRxAudioSource>("SetRxAudioSource", &SetRxAudioSource::value)),
      row(value<SetClientTxDsp>("SetClientTxDsp", &SetClientTxDsp::value)),
      row(unit<StartIqCalibration>("StartIqCalibration")),
      row(unit<ResetIqCalibration>("ResetIqCalibration")),
      row(fields<SetRxFilterPreset>("SetRxFilterPreset",
          field("rx", &SetRxFilterPreset::rx),
          field("filter", &SetRxFilterPreset::filter))),
      row(fields<SetRxFilterCustom>("SetRxFilterCustom",
          field("rx", &SetRxFilterCustom::rx),
          field("low", &SetRxFilterCustom::low),
          field("high", &SetRxFilterCustom::high))),
      row(fields<SetTxFilter>("SetTxFilter",
          field("low", &SetTxFilter::low),
          field("high", &SetTxFilter::high))),
      row(value<SetRxFilterSize>("SetRxFilterSize", &SetRxFilterSize::value)),
      row(value<SetTxFilterSize>("SetTxFilterSize", &SetTxFilterSize::value)),
      row(value<SetCwPitch>("SetCwPitch", &SetCwPitch::value)),
      row(value<SetKeyerSpeed>("SetKeyerSpeed", &SetKeyerSpeed::value)),
      row(value<SetCwRiseTimeMs>("SetCwRiseTimeMs", &SetCwRiseTimeMs::value)),
      row(value<SetClickTuneOffset>("SetClickTuneOffset", &SetClickTuneOffset::value)),
      row(value<SetTune>("SetTune", &SetTune::value), &SetTune::value),
      row(value<SetTunePower>("SetTunePower", &SetTunePower::value)),
      row(value<SetCessb>("SetCessb", &SetCessb::value)),
      row(fields<SetNrMode>("SetNrMode",
          field("rx", &SetNrMode::rx),
          field("mode", &SetNrMode::mode))),
      row(fields<SetNrReduction>("SetNrReduction",
          field("rx", &SetNrReduction::rx),
          field("factor", &SetNrReduction::factor))),
      row(fields<SetNrStrength>("SetNrStrength",
          field("rx", &SetNrStrength::rx),
          field("strength", &SetNrStrength::strength))),
      row(fields<SetNrReleaseMs>("SetNrReleaseMs",
          field("rx", &SetNrReleaseMs::rx),
          field("ms", &SetNrReleaseMs::ms))),
      row(fields<SetNrThresholdDb>("SetNrThresholdDb",
          field("rx", &SetNrThresholdDb::rx),
          field("db", &SetNrThresholdDb::db))),
      row(fields<SetNrKneeDb>("SetNrKneeDb",
          field("rx", &SetNrKneeDb::rx),
          field("db", &SetNrKneeDb::db))),
      row(fields<SetNbEnabled>("SetNbEnabled",
          field("rx", &SetNbEnabled::rx),
          field("enabled", &SetNbEnabled::enabled))),
      row(fields<SetNbThreshold>("SetNbThreshold",
          field("rx", &SetNbThreshold::rx),
          field("threshold", &SetNbThreshold::threshold))),
      row(fields<SetAnfEnabled>("SetAnfEnabled",
          field("rx", &SetAnfEnabled::rx),
          field("enabled", &SetAnfEnabled::enabled))),
      row(fields<SetAgc>("SetAgc", field("rx", &SetAgc::rx), field("mode", &SetAgc::mode))),
      row(fields<SetAgcDecay>("SetAgcDecay",
          field("rx", &SetAgcDecay::rx),
          field("decay_ms", &SetAgcDecay::decay_ms))),
      row(fields<SetAgcTarget>("SetAgcTarget",
          field("rx", &SetAgcTarget::rx),
          field("target_db", &SetAgcTarget::target_db))),
      row(fields<SetAgcFixedGain>("SetAgcFixedGain",
          field("rx", &SetAgcFixedGain::rx),
          field("gain_db", &SetAgcFixedGain::gain_db))),
      row(fields<SetSuperhetEnabled>("SetSuperhetEnabled",
          field("rx", &SetSuperhetEnabled::rx),
          field("enabled", &SetSuperhetEnabled::enabled))),
      row(fields<SetSuperhetStrength>("SetSuperhetStrength",
          field("rx", &SetSuperhetStrength::rx),
          field("strength", &SetSuperhetStrength::strength))),
      row(fields<SetRxEqEnabled>("SetRxEqEnabled",
          field("rx", &SetRxEqEnabled::rx),
          field("enabled", &SetRxEqEnabled::enabled))),
      row(fields<SetRxEqGains>("SetRxEqGains",
          field("rx", &SetRxEqGains::rx),
          field("low_db", &SetRxEqGains::low_db),
          field("mid_db", &SetRxEqGains::mid_db),
          field("high_db", &SetRxEqGains::high_db))),
      row(fields<SetRxFreqShift>("SetRxFreqShift",
          field("rx", &SetRxFreqShift::rx),
          field("offset_hz", &SetRxFreqShift::offset_hz))),
      row(value<SetCompressorThreshold>("SetCompressorThreshold",
          &SetCompressorThreshold::value)),
      row(value<SetCompressorRatio>("SetCompressorRatio", &SetCompressorRatio::value)),
      row(value<SetFmDeviation>("SetFmDeviation", &SetFmDeviation::value)),
      row(value<SetCarrierLevel>("SetCarrierLevel", &SetCarrierLevel::value)),
      row(value<SetAlcEnabled>("SetAlcEnabled", &SetAlcEnabled::value)),
      row(value<SetAlcMaxLevel>("SetAlcMaxLevel", &SetAlcMaxLevel::value)),
      row(value<SetDspProfile>("SetDspProfile", &SetDspProfile::value)),
      row(value<SetSampleRate>("SetSampleRate", &SetSampleRate::value)),
      row(value<SetRxAttenuation>("SetRxAttenuation", &SetRxAttenuation::value)),
      row(value<SetRfGain>("SetRfGain", &SetRfGain::value)),
      row(value<SetSquelch>("SetSquelch", &SetSquelch::value)),
      row(value<SetVoxEnabled>("SetVoxEnabled", &SetVoxEnabled::value), &SetVoxEnabled::value),
      row(value<SetVoxThreshold>("SetVoxThreshold", &SetVoxThreshold::value)),
      row(value<SetVoxHangMs>("SetVoxHangMs", &SetVoxHangMs::value)),
      row(value<SetEqEnabled>("SetEqEnabled", &SetEqEnabled::value)),
      row(fields<SetEqGains>("SetEqGains",
          field("low_db", &SetEqGains::low_db),
          field("mid_db", &SetEqGains::mid_db),
          field("high_db", &SetEqGains::high_db))),
      row(value<SetLevelerEnabled>("SetLevelerEnabled", &SetLevelerEnabled::value)),
      row(value<SetLevelerTarget>("SetLevelerTarget", &SetLevelerTarget::value)),
      row(value<SetLevelerMaxGain>("SetLevelerMaxGain", &SetLevelerMaxGain::value)),
      row(value<SetCompressorEnabled>("SetCompressorEnabled", &SetCompressorEnabled::value)),
      row(value<SetCompressorMode>("SetCompressorMode", &SetCompressorMode::value)),
      row(value<SetSpectralCompressorSettings>("SetSpectralCompressorSettings",
          &SetSpectralCompressorSettings::value)),
      row(value<SetSwrProtectionEnabled>("SetSwrProtectionEnabled",
          &SetSwrProtectionEnabled::value)),
      row(value<SetSwrProtectionThreshold>("SetSwrProtectionThreshold",
          &SetSwrProtectionThreshold::value)),
      row(value<SetSwrProtectionDwellMs>("SetSwrProtectionDwellMs",
          &SetSwrProtectionDwellMs::value)),
      row(value<SetMonitorEnabled>("SetMonitorEnabled", &SetMonitorEnabled::value)),
      row(value<SetMonitorVolume>("SetMonitorVolume", &SetMonitorVolume::value)),
      row(value<SetQrgOffset>("SetQrgOffset", &SetQrgOffset::value)),
      row(value<SetActiveVfo>("SetActiveVfo", &SetActiveVfo::value)),
      row(value<ToggleSplit>("ToggleSplit", &ToggleSplit::value)),
      row(unit<VfoEqualize>("VfoEqualize")),
      row(unit<VfoSwap>("VfoSwap")),
      row(value<VfoReverse>("VfoReverse", &VfoReverse::value)),
      row(fields<SetRit>("SetRit",
          field("enabled", &SetRit::enabled),
          field("offset_hz", &SetRit::offset_hz))),
      row(fields<SetXit>("SetXit",
          field("enabled", &SetXit::enabled),
          field("offset_hz", &SetXit::offset_hz))),
      row(value<SetVfoBFrequency>("SetVfoBFrequency", &SetVfoBFrequency::value)),
      row(value<SetVfoAFrequency>("SetVfoAFrequency", &SetVfoAFrequency::value)),
      row(value<SetDualWatch>("SetDualWatch", &SetDualWatch::value)),
      row(value<SetAudioOutputDevice>("SetAudioOutputDevice", &SetAudioOutputDevice::value)),
      row(value<SetAudioInputDevice>("SetAudioInputDevice", &SetAudioInputDevice::value)),
      row(value<SetKeyerEnabled>("SetKeyerEnabled", &SetKeyerEnabled::value)),
      row(value<SetKeyerPractice>("SetKeyerPractice", &SetKeyerPractice::value)),
      row(value<SetKeyerConfig>("SetKeyerConfig", &SetKeyerConfig::value).log_only()),
      row(value<SendCwMacro>("SendCwMacro", &SendCwMacro::value), Tx::always),
      row(value<SendCwText>("SendCwText",
          &SendCwText::value).with(BoundedText{limits::max_cw_text_bytes}), Tx::always),
      row(unit<AbortCwMacro>("AbortCwMacro")),
      row(value<KeyerPaddleEvent>("KeyerPaddleEvent", &KeyerPaddleEvent::value), &paddle_down),
      row(value<SetCompactIq>("SetCompactIq", &SetCompactIq::value)),
      row(unit<ResetSettings>("ResetSettings")),
      row(unit<Stop>("Stop")),
      row(value<SetWaterfallPalette>("SetWaterfallPalette", &SetWaterfallPalette::value)),
      row(value<SetSpectrumSmoothing>("SetSpectrumSmoothing", &SetSpectrumSmoothing::value)),
      row(value<SetSpectrumGamma>("SetSpectrumGamma", &SetSpectrumGamma::value)),
      row(value<SetAdcGainCalibration>("SetAdcGainCalibration",
          &SetAdcGainCalibration::value)),
      row(fields<CaptureMicInput>("CaptureMicInput",
          field("duration_ms", &CaptureMicInput::duration_ms).with(CaptureMsCodec{}))),
      row(fields<TxLoopRecordStart>("TxLoopRecordStart",
          field("max_seconds", &TxLoopRecordStart::max_seconds))),
      row(unit<TxLoopRecordStop>("TxLoopRecordStop")),
      row(fields<LoadTxLoopBuffer>("LoadTxLoopBuffer",
          field("samples", &LoadTxLoopBuffer::samples).with(SamplesCodec{}),
          field("sample_rate", &LoadTxLoopBuffer::sample_rate).with(LoopRateCodec{}))),
      row(fields<TxLoopPlayStart>("TxLoopPlayStart",
          field("transmit", &TxLoopPlayStart::transmit),
          field("repeat", &TxLoopPlayStart::repeat)),
          &TxLoopPlayStart::transmit),
      row(unit<TxLoopPlayStop>("TxLoopPlayStop")),
      row(unit<ReleaseTransmitter>("ReleaseTransmitter").log_only()),
  };
  // The count alone would let one alternative appear twice and another be absent. Together with
  // the duplicate check in the loop it proves that each slot is filled: with N rows for N slots
  // and no slot used twice, none stays empty.
  static_assert(std::size(table) == RadioCommand::alternative_count,
                "every alternative has exactly one row");
  // Each row in the place of its alternative, whatever the order of the rows.
  entries.resize(RadioCommand::alternative_count);
  // The table is a local array about to go away, so its entries are moved out; the rows they point
  // to are statics and stay where they are.
  for (auto& e : table) {
    if (entries[e.position].row != nullptr) base::detail::fatal("two command table rows for " + std::string(e.name));
    entries[e.position] = std::move(e);
  }
  return entries;
}

// Everything the other functions look up, built once. A command finds its entry by index, JSON
// finds it by name through `by_name`.
struct Table {
  // The subscript is the position of the alternative, so the index of a command picks its entry
  // directly.
  std::vector<Entry> entries;                               // in table order
  // The keys are views of the names behind the entries and the values are subscripts into
  // `entries`, so moving the Table as a whole breaks neither.
  std::unordered_map<std::string_view, std::size_t> by_name;  // JSON names only
  std::string names;  // "one of `ApplyRxState`, …" for unknown-variant messages
};

// Built on the first call and constant afterwards. The language makes the initialisation of a
// local static happen once even when several threads arrive together, so readers need no lock.
const Table& table() {
  static const Table t = [] {
    Table t;
    t.entries = make_entries();
    std::vector<std::string_view> names;
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
      // Skipped for both the map and the list, so the message for an unknown name doesn't offer
      // one that would be refused.
      if (!t.entries[i].in_json) continue;
      names.push_back(t.entries[i].name);
      t.by_name.emplace(t.entries[i].name, i);
    }
    t.names = json::expected_list(names);
    return t;
  }();
  return t;
}

// Accepts a bare name, as in "Stop", or an object with one key, as in {"SetPtt": true}. The name
// selects an Entry, whose functions do the typed work. A unit may come in either form; the object
// form goes through its `read`. `out` may already be filled when a later step fails, so callers
// must go by the return value.
bool read_command(json::Reader& r, std::optional<RadioCommand>& out) {
  const Table& t = table();
  json::Reader::EnumForm form{};
  std::string_view name;
  if (!r.begin_enum(form, name)) return false;
  const auto it = t.by_name.find(name);
  if (it == t.by_name.end()) {
    // A log-only alternative ends up here as well, because by_name doesn't hold it.
    r.fail_unknown_variant(name, t.names);
    r.settle_position();
    return false;
  }
  const Entry& e = t.entries[it->second];
  // A bare name has no payload to read, so a unit is made at once and the other kinds fail with
  // the shape they needed.
  if (form == json::Reader::EnumForm::name) {
    switch (e.kind) {
      case json::AltKind::unit: e.make_unit(out); return true;
      case json::AltKind::value:
        return r.fail("invalid type: unit variant, expected newtype variant");
      case json::AltKind::fields:
        return r.fail("invalid type: unit variant, expected struct variant");
    }
    return false;
  }
  if (!r.key_colon()) return false;
  bool ok = false;
  {
    // The scope closes before end_enum runs, so the alternative's name covers the payload only. It
    // uses e.name, which belongs to the table, and not the view that begin_enum gave.
    json::Reader::PathScope scope(r, e.name);
    ok = e.read(r, out, e);
  }
  // After a failed payload end_enum is not called, so the first failure is the one reported.
  return ok && r.end_enum();
}

// A loaded loop buffer may not be longer than a recording may be: the radio converts it
// to its own rate, so a long buffer at a low rate would grow many times over there.
bool loop_buffer_fits(const cmd::LoadTxLoopBuffer& load) {
  // Compares samples with seconds times rate, which needs no division and so copes with a rate of
  // zero. At 8000 Hz half as many samples fit as at 16000 Hz, and a buffer of exactly the limit
  // passes. Working in double keeps the product from wrapping as an integer could.
  return static_cast<double>(load.samples.size()) <=
         limits::max_loop_seconds * static_cast<double>(load.sample_rate);
}

// The position of the end of the JSON value in `text`, for failures found after it.
Error error_at_end(std::string message, std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\n' || text[end - 1] == '\t' ||
                     text[end - 1] == '\r'))
    --end;
  // Searched only up to `end`; a newline after the value would otherwise move the position to an
  // empty last line.
  const std::size_t newline = text.substr(0, end).rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i)
    if (text[i] == '\n') ++line;
  return Error(std::move(message), json::Category::data, line, end - line_start);
}

// ---- copying, moving, comparing: one small function per alternative ------------------

struct Ops {
  // Builds a new object in raw storage, so `to` must not hold a live one. The same goes for
  // `move`.
  void (*copy)(void* to, const void* from);
  // Leaves the source alive in its moved-from state; it still has to be destroyed by its owner.
  void (*move)(void* to, void* from);
  void (*destroy)(void* at);
  // Both pointers must point to the same alternative, as nothing here can tell. operator==
  // compares the indexes first for this reason.
  bool (*equal)(const void* a, const void* b);
};

// The void pointers are cast back to A, so an entry of the table may be used only on storage that
// holds an A. Captureless lambdas turn into plain function pointers, which lets the whole table be
// a constant.
template <class A>
constexpr Ops ops_for() {
  return {
      [](void* to, const void* from) { ::new (to) A(*static_cast<const A*>(from)); },
      [](void* to, void* from) { ::new (to) A(std::move(*static_cast<A*>(from))); },
      [](void* at) { static_cast<A*>(at)->~A(); },
      [](const void* a, const void* b) {
        return *static_cast<const A*>(a) == *static_cast<const A*>(b);
      },
  };
}

template <class... Ts>
constexpr std::array<Ops, sizeof...(Ts)> make_ops(cmd::List<Ts...>) {
  // Move assignment destroys the old payload before it moves in the new one. A throw in between
  // would leave a command with no payload, which the destructor would then destroy a second time.
  static_assert((std::is_nothrow_move_constructible_v<Ts> && ...),
                "moving a command must not throw");
  return {ops_for<Ts>()...};
}

// The order of cmd::All is the order of this array, and index_ is used as its subscript.
constexpr auto ops = make_ops(cmd::All{});

}  // namespace

// If the payload's copy throws, the exception leaves the constructor and the destructor doesn't
// run, so the unfilled storage is not touched.
RadioCommand::RadioCommand(const RadioCommand& other) : index_(other.index_) {
  ops[index_].copy(storage_, other.storage_);
}

// The source keeps its index and a moved-from payload, so it can still be destroyed or assigned
// to.
RadioCommand::RadioCommand(RadioCommand&& other) noexcept : index_(other.index_) {
  ops[index_].move(storage_, other.storage_);
}

RadioCommand& RadioCommand::operator=(const RadioCommand& other) {
  if (this != &other) {
    // Only this copy can throw, and it happens before *this is changed; the move that follows
    // can't fail. A failed assignment so leaves the old command in place.
    RadioCommand copy(other);
    *this = std::move(copy);
  }
  return *this;
}

RadioCommand& RadioCommand::operator=(RadioCommand&& other) noexcept {
  // Without this test a self-move would destroy the payload and then move from the destroyed
  // object.
  if (this != &other) {
    // Must run before index_ changes, since the old index names the destructor that fits the old
    // payload.
    ops[index_].destroy(storage_);
    index_ = other.index_;
    ops[index_].move(storage_, other.storage_);
  }
  return *this;
}

RadioCommand::~RadioCommand() { ops[index_].destroy(storage_); }

bool operator==(const RadioCommand& a, const RadioCommand& b) noexcept {
  // The index test guards the second half: equal casts both payloads to the type of `a`.
  return a.index_ == b.index_ && ops[a.index_].equal(a.storage_, b.storage_);
}

// Reads one command and refuses trailing text. The loop buffer is checked only after the whole
// text is read, because samples and sample_rate are separate fields and neither codec sees the
// other's value.
std::expected<RadioCommand, Error> RadioCommand::from_json(std::string_view text) {
  json::Reader reader(text);
  std::optional<RadioCommand> command;
  // Past this line the optional holds a value: both ways through read_command fill it before they
  // report success.
  if (!read_command(reader, command) || !reader.finish()) return std::unexpected(reader.error());
  if (const auto* load = command->get_if<cmd::LoadTxLoopBuffer>();
      load && !loop_buffer_fits(*load)) {
    return std::unexpected(error_at_end(
        fmt::format("invalid value: {} samples at {} Hz, expected a loop buffer of at most {} s",
                    load->samples.size(), load->sample_rate, limits::max_loop_seconds),
        text));
  }
  return std::move(*command);
}

std::string_view RadioCommand::name() const noexcept { return table().entries[index_].name; }

// True for anything that can put the transmitter on the air, including the arming of VOX.
// keys_transmitter and asks_key_down narrow this down.
bool RadioCommand::starts_transmission() const noexcept {
  const Entry& e = table().entries[index_];
  return e.starts_tx(*this, e);
}

// Leaves out VOX, which only arms, and the whole state, even one with PTT on. ApplyTxState with
// PTT on gives true from starts_transmission, false here and true from asks_key_down.
bool RadioCommand::keys_transmitter() const noexcept {
  if (holds<cmd::SetVoxEnabled>() || holds<cmd::ApplyTxState>()) return false;
  return starts_transmission();
}

// Judges a whole state by PTT and TUNE alone and other commands as keys_transmitter does.
bool RadioCommand::asks_key_down() const noexcept {
  if (const auto* whole = get_if<cmd::ApplyTxState>()) return keys_whole(whole->value);
  return keys_transmitter();
}

// True only for a whole state with PTT and TUNE both off, whatever its VOX setting. Such a command
// carries settings too, so ends_transmission doesn't report it.
bool RadioCommand::unkeys_with_settings() const noexcept {
  const auto* whole = get_if<cmd::ApplyTxState>();
  return whole && !keys_whole(whole->value);
}

bool RadioCommand::ends_transmission() const noexcept {
  // Each test returns at once, so SetPtt with true is answered false here and does not reach the
  // list at the end.
  if (const auto* ptt = get_if<cmd::SetPtt>()) return !ptt->value;
  if (const auto* key = get_if<cmd::SetCwKey>()) return !key->value;
  if (const auto* tune = get_if<cmd::SetTune>()) return !tune->value;
  return holds<cmd::TxLoopPlayStop>() || holds<cmd::ReleaseTransmitter>() || holds<cmd::Stop>();
}

// Tells whether `earlier` is to be kept when `release` comes after it, and may change it on the
// way. Releasing the CW key drops only CW key commands, and stopping loop play drops only loop
// starts. It doesn't check that `release` is a release; the caller must pass one.
bool stands_after_release(const RadioCommand& release, RadioCommand& earlier) {
  if (release.holds<cmd::SetCwKey>()) return !earlier.holds<cmd::SetCwKey>();
  if (release.holds<cmd::TxLoopPlayStop>()) return !earlier.holds<cmd::TxLoopPlayStart>();
  // The state is kept for its other settings, with PTT and TUNE cleared and VOX left alone. After
  // SetPtt with false, an earlier state with PTT and VOX on stays with only VOX on.
  if (auto* whole = earlier.get_if<cmd::ApplyTxState>()) {
    whole->value.ptt = false;
    whole->value.tune_enabled = false;
    return true;
  }
  // SetVoxEnabled stays, since keys_transmitter excludes it, while an earlier SetTune with true is
  // dropped even when the release is SetPtt with false.
  return !earlier.keys_transmitter();
}

DirtyFlags RadioCommand::dirty_flags() const noexcept {
  return visit([](const auto& c) -> DirtyFlags {
    using C = std::decay_t<decltype(c)>;
    // Asks whether the payload type has a member `changes`, so a type without one compiles and
    // gives no flags. At most one of the two flags is set.
    if constexpr (requires { C::changes; })
      return DirtyFlags{C::changes == cmd::Changes::rx_state, C::changes == cmd::Changes::tx_state};
    else
      return DirtyFlags{};
  });
}

void append_log_text(std::string& out, const RadioCommand& value) {
  // The index ensures that the entry's log function gets a command holding the type it was made
  // for.
  const Entry& e = table().entries[value.index()];
  e.log(out, value, e);
}

}  // namespace corvat::radio_messages
