// The one message type by which a radio task is told what to change: tune, switch
// mode, key the transmitter, adjust a processing stage, drive the CW keyer, record and
// play the transmit loop buffer, stop.
//
// A client sends each command as one JSON text, externally tagged:
//   "Stop"  or  {"Stop": null}                          (no payload)
//   {"SetPtt": true}, {"SetTxMode": "USB"}               (one value)
//   {"SetRxFrequency": {"rx": 0, "freq": 7074000}}  or  {"SetRxFrequency": [0, 7074000]}
// `RadioCommand::from_json` reads it; the value is then moved, never shared, into one
// radio task's command queue. The system never writes a command as JSON; log lines
// show its log text ("SetRxFrequency { rx: 0, freq: 7074000 }").
//
// The alternatives are the types of namespace `cmd`, in a fixed order (`index()`).
// `SetKeyerConfig` and `ReleaseTransmitter` travel only inside the process: no JSON text
// produces them.
//
//   RadioCommand c = cmd::SetPtt{true};
//   if (const auto* ptt = c.get_if<cmd::SetPtt>()) key(ptt->value);
//   switch (c.index()) { case command_position<cmd::Stop>: … }
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvat/radio-messages/dsp_profile.hpp"
#include "corvat/radio-messages/enums.hpp"
#include "corvat/radio-messages/keyer_config.hpp"
#include "corvat/radio-messages/log_text.hpp"
#include "corvat/radio-messages/states.hpp"

namespace corvat::radio_messages {

// Bounds on what one client command can make a radio allocate. A command beyond them
// is refused as a whole.
namespace limits {
// Longest loaded transmit loop buffer, as long as the longest recording. (A recording's
// own length, `TxLoopRecordStart`, is read as sent: every radio bounds it with
// `loop_record_seconds`.)
inline constexpr double max_loop_seconds = 60.0;
// Shortest recording.
inline constexpr double min_loop_seconds = 0.5;
// The length a `TxLoopRecordStart` records: the request bounded to min..max_loop_seconds;
// NaN gives the shortest.
constexpr double loop_record_seconds(double requested) noexcept {
  if (!(requested >= min_loop_seconds)) return min_loop_seconds;
  return requested > max_loop_seconds ? max_loop_seconds : requested;
}
// Sample rates a loaded loop buffer may be taken at.
inline constexpr std::uint32_t min_loop_sample_rate = 8000;
inline constexpr std::uint32_t max_loop_sample_rate = 192000;
// Samples in one `LoadTxLoopBuffer`, whatever its rate.
inline constexpr std::size_t max_loop_samples = std::size_t{1} << 22;
// Base64 text of one `LoadTxLoopBuffer`, whitespace and padding included.
inline constexpr std::size_t max_loop_text_bytes = std::size_t{16} << 20;
// Longest microphone capture (`CaptureMicInput`).
inline constexpr std::uint32_t max_capture_ms = 60000;
// The length a `CaptureMicInput` records, in ms: at least 1, at most max_capture_ms.
constexpr std::uint32_t capture_ms(std::uint32_t requested) noexcept {
  if (requested < 1) return 1;
  return requested > max_capture_ms ? max_capture_ms : requested;
}
// Longest text for `SendCwText` (the keyer expands every character into elements).
inline constexpr std::size_t max_cw_text_bytes = 4096;
}  // namespace limits

// Payloads. `rx` is a receiver index, checked by each radio against its receiver count;
// frequencies and filter edges are in Hz.
namespace cmd {

// Which part of a radio's state a command changes, and so which state echo follows it. Each
// command that changes one says so beside its payload; the rest change neither.
enum class Changes : std::uint8_t { none, rx_state, tx_state };

struct ApplyRxState {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  RxState state{};
  bool operator==(const ApplyRxState&) const = default;
};
struct ApplyTxState {
  static constexpr Changes changes = Changes::tx_state;
  TxState value{};
  bool operator==(const ApplyTxState&) const = default;
};
struct SetRxFrequency {
  std::uint64_t rx{};
  std::uint64_t freq{};
  bool operator==(const SetRxFrequency&) const = default;
};
struct SetRxMode {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  Mode mode{};
  bool operator==(const SetRxMode&) const = default;
};
struct SetRxFilter {
  std::uint64_t rx{};
  std::int32_t low{};
  std::int32_t high{};
  bool operator==(const SetRxFilter&) const = default;
};
struct SetPtt { bool value{}; bool operator==(const SetPtt&) const = default; };
// `at`: the instant the key change belongs to, set by a sender that times the client's key
// (the DSP session's CW scheduler), so that a radio task that reads it late still keys it at
// its spacing from the change before. No JSON text carries it, and it is no part of the
// command's value: two key-downs are the same command whenever they were meant for.
struct SetCwKey {
  bool value{};
  std::optional<std::chrono::steady_clock::time_point> at{};
  bool operator==(const SetCwKey& o) const { return value == o.value; }
};
struct SetTxMode {
  static constexpr Changes changes = Changes::tx_state;
  Mode value{};
  bool operator==(const SetTxMode&) const = default;
};
struct SetTxDrive {
  static constexpr Changes changes = Changes::tx_state;
  std::uint8_t value{};
  bool operator==(const SetTxDrive&) const = default;
};
struct SetTxAudioGain {
  static constexpr Changes changes = Changes::tx_state;
  double value{};
  bool operator==(const SetTxAudioGain&) const = default;
};
struct SetMicGain {
  static constexpr Changes changes = Changes::tx_state;
  double value{};
  bool operator==(const SetMicGain&) const = default;
};
struct SetMicAutoGain {
  static constexpr Changes changes = Changes::tx_state;
  bool value{};
  bool operator==(const SetMicAutoGain&) const = default;
};
struct SetVolume { double value{}; bool operator==(const SetVolume&) const = default; };
struct SetOutOfPhase { bool value{}; bool operator==(const SetOutOfPhase&) const = default; };
struct SetRxAudioSource {
  RxAudioSource value{};
  bool operator==(const SetRxAudioSource&) const = default;
};
struct SetClientTxDsp { bool value{}; bool operator==(const SetClientTxDsp&) const = default; };
struct StartIqCalibration { bool operator==(const StartIqCalibration&) const = default; };
struct ResetIqCalibration { bool operator==(const ResetIqCalibration&) const = default; };
struct SetRxFilterPreset {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  FilterPreset filter{};
  bool operator==(const SetRxFilterPreset&) const = default;
};
struct SetRxFilterCustom {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  std::int32_t low{};
  std::int32_t high{};
  bool operator==(const SetRxFilterCustom&) const = default;
};
struct SetTxFilter {
  static constexpr Changes changes = Changes::tx_state;
  std::int32_t low{};
  std::int32_t high{};
  bool operator==(const SetTxFilter&) const = default;
};
struct SetRxFilterSize {
  static constexpr Changes changes = Changes::rx_state;
  FilterSize value{};
  bool operator==(const SetRxFilterSize&) const = default;
};
struct SetTxFilterSize {
  FilterSize value{};
  bool operator==(const SetTxFilterSize&) const = default;
};
struct SetCwPitch {
  static constexpr Changes changes = Changes::rx_state;
  std::uint32_t value{};
  bool operator==(const SetCwPitch&) const = default;
};
struct SetKeyerSpeed {
  std::uint8_t value{};
  bool operator==(const SetKeyerSpeed&) const = default;
};
struct SetCwRiseTimeMs {
  static constexpr Changes changes = Changes::tx_state;
  std::uint32_t value{};
  bool operator==(const SetCwRiseTimeMs&) const = default;
};
struct SetClickTuneOffset {
  static constexpr Changes changes = Changes::rx_state;
  std::uint32_t value{};
  bool operator==(const SetClickTuneOffset&) const = default;
};
struct SetTune { bool value{}; bool operator==(const SetTune&) const = default; };
struct SetTunePower {
  static constexpr Changes changes = Changes::tx_state;
  std::uint8_t value{};
  bool operator==(const SetTunePower&) const = default;
};
struct SetCessb {
  static constexpr Changes changes = Changes::tx_state;
  bool value{};
  bool operator==(const SetCessb&) const = default;
};
struct SetNrMode {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  NrMode mode{};
  bool operator==(const SetNrMode&) const = default;
};
struct SetNrReduction {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  double factor{};
  bool operator==(const SetNrReduction&) const = default;
};
struct SetNrStrength {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  float strength{};
  bool operator==(const SetNrStrength&) const = default;
};
struct SetNrReleaseMs {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  float ms{};
  bool operator==(const SetNrReleaseMs&) const = default;
};
struct SetNrThresholdDb {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  float db{};
  bool operator==(const SetNrThresholdDb&) const = default;
};
struct SetNrKneeDb {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  float db{};
  bool operator==(const SetNrKneeDb&) const = default;
};
struct SetNbEnabled {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  bool enabled{};
  bool operator==(const SetNbEnabled&) const = default;
};
struct SetNbThreshold {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  double threshold{};
  bool operator==(const SetNbThreshold&) const = default;
};
struct SetAnfEnabled {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  bool enabled{};
  bool operator==(const SetAnfEnabled&) const = default;
};
struct SetAgc {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  AgcMode mode{};
  bool operator==(const SetAgc&) const = default;
};
struct SetAgcDecay {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  float decay_ms{};
  bool operator==(const SetAgcDecay&) const = default;
};
struct SetAgcTarget {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  float target_db{};
  bool operator==(const SetAgcTarget&) const = default;
};
struct SetAgcFixedGain {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  double gain_db{};
  bool operator==(const SetAgcFixedGain&) const = default;
};
struct SetSuperhetEnabled {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  bool enabled{};
  bool operator==(const SetSuperhetEnabled&) const = default;
};
struct SetSuperhetStrength {
  static constexpr Changes changes = Changes::rx_state;
  std::uint64_t rx{};
  float strength{};
  bool operator==(const SetSuperhetStrength&) const = default;
};
struct SetRxEqEnabled {
  std::uint64_t rx{};
  bool enabled{};
  bool operator==(const SetRxEqEnabled&) const = default;
};
struct SetRxEqGains {
  std::uint64_t rx{};
  double low_db{};
  double mid_db{};
  double high_db{};
  bool operator==(const SetRxEqGains&) const = default;
};
struct SetRxFreqShift {
  std::uint64_t rx{};
  double offset_hz{};
  bool operator==(const SetRxFreqShift&) const = default;
};
struct SetCompressorThreshold {
  static constexpr Changes changes = Changes::tx_state;
  double value{};
  bool operator==(const SetCompressorThreshold&) const = default;
};
struct SetCompressorRatio {
  static constexpr Changes changes = Changes::tx_state;
  double value{};
  bool operator==(const SetCompressorRatio&) const = default;
};
struct SetFmDeviation { double value{}; bool operator==(const SetFmDeviation&) const = default; };
struct SetCarrierLevel { double value{}; bool operator==(const SetCarrierLevel&) const = default; };
struct SetAlcEnabled { bool value{}; bool operator==(const SetAlcEnabled&) const = default; };
struct SetAlcMaxLevel { double value{}; bool operator==(const SetAlcMaxLevel&) const = default; };
struct SetDspProfile { DspProfile value{}; bool operator==(const SetDspProfile&) const = default; };
struct SetSampleRate {
  std::uint32_t value{};
  bool operator==(const SetSampleRate&) const = default;
};
struct SetRxAttenuation {
  static constexpr Changes changes = Changes::rx_state;
  std::uint8_t value{};
  bool operator==(const SetRxAttenuation&) const = default;
};
struct SetRfGain { std::uint8_t value{}; bool operator==(const SetRfGain&) const = default; };
struct SetSquelch { std::uint8_t value{}; bool operator==(const SetSquelch&) const = default; };
struct SetVoxEnabled {
  static constexpr Changes changes = Changes::tx_state;
  bool value{};
  bool operator==(const SetVoxEnabled&) const = default;
};
struct SetVoxThreshold { double value{}; bool operator==(const SetVoxThreshold&) const = default; };
struct SetVoxHangMs {
  std::uint32_t value{};
  bool operator==(const SetVoxHangMs&) const = default;
};
struct SetEqEnabled {
  static constexpr Changes changes = Changes::tx_state;
  bool value{};
  bool operator==(const SetEqEnabled&) const = default;
};
struct SetEqGains {
  static constexpr Changes changes = Changes::tx_state;
  double low_db{};
  double mid_db{};
  double high_db{};
  bool operator==(const SetEqGains&) const = default;
};
struct SetLevelerEnabled {
  static constexpr Changes changes = Changes::tx_state;
  bool value{};
  bool operator==(const SetLevelerEnabled&) const = default;
};
struct SetLevelerTarget {
  static constexpr Changes changes = Changes::tx_state;
  double value{};
  bool operator==(const SetLevelerTarget&) const = default;
};
struct SetLevelerMaxGain {
  static constexpr Changes changes = Changes::tx_state;
  double value{};
  bool operator==(const SetLevelerMaxGain&) const = default;
};
struct SetCompressorEnabled {
  static constexpr Changes changes = Changes::tx_state;
  bool value{};
  bool operator==(const SetCompressorEnabled&) const = default;
};
struct SetCompressorMode {
  static constexpr Changes changes = Changes::tx_state;
  CompressorMode value{};
  bool operator==(const SetCompressorMode&) const = default;
};
struct SetSpectralCompressorSettings {
  static constexpr Changes changes = Changes::tx_state;
  SpectralCompressorSettings value{};
  bool operator==(const SetSpectralCompressorSettings&) const = default;
};
struct SetSwrProtectionEnabled {
  static constexpr Changes changes = Changes::tx_state;
  bool value{};
  bool operator==(const SetSwrProtectionEnabled&) const = default;
};
struct SetSwrProtectionThreshold {
  static constexpr Changes changes = Changes::tx_state;
  double value{};
  bool operator==(const SetSwrProtectionThreshold&) const = default;
};
struct SetSwrProtectionDwellMs {
  static constexpr Changes changes = Changes::tx_state;
  std::uint32_t value{};
  bool operator==(const SetSwrProtectionDwellMs&) const = default;
};
struct SetMonitorEnabled {
  static constexpr Changes changes = Changes::tx_state;
  bool value{};
  bool operator==(const SetMonitorEnabled&) const = default;
};
struct SetMonitorVolume {
  static constexpr Changes changes = Changes::tx_state;
  float value{};
  bool operator==(const SetMonitorVolume&) const = default;
};
struct SetQrgOffset { std::int32_t value{}; bool operator==(const SetQrgOffset&) const = default; };
struct SetActiveVfo { Vfo value{}; bool operator==(const SetActiveVfo&) const = default; };
struct ToggleSplit { bool value{}; bool operator==(const ToggleSplit&) const = default; };
struct VfoEqualize { bool operator==(const VfoEqualize&) const = default; };
struct VfoSwap { bool operator==(const VfoSwap&) const = default; };
struct VfoReverse { bool value{}; bool operator==(const VfoReverse&) const = default; };
struct SetRit {
  bool enabled{};
  std::int32_t offset_hz{};
  bool operator==(const SetRit&) const = default;
};
struct SetXit {
  bool enabled{};
  std::int32_t offset_hz{};
  bool operator==(const SetXit&) const = default;
};
struct SetVfoBFrequency {
  std::uint64_t value{};
  bool operator==(const SetVfoBFrequency&) const = default;
};
struct SetVfoAFrequency {
  std::uint64_t value{};
  bool operator==(const SetVfoAFrequency&) const = default;
};
struct SetDualWatch { bool value{}; bool operator==(const SetDualWatch&) const = default; };
struct SetAudioOutputDevice {
  std::optional<std::string> value{};
  bool operator==(const SetAudioOutputDevice&) const = default;
};
struct SetAudioInputDevice {
  std::optional<std::string> value{};
  bool operator==(const SetAudioInputDevice&) const = default;
};
struct SetKeyerEnabled { bool value{}; bool operator==(const SetKeyerEnabled&) const = default; };
struct SetKeyerPractice { bool value{}; bool operator==(const SetKeyerPractice&) const = default; };
struct SetKeyerConfig {
  KeyerConfig value{};
  bool operator==(const SetKeyerConfig&) const = default;
};
struct SendCwMacro { std::uint64_t value{}; bool operator==(const SendCwMacro&) const = default; };
struct SendCwText { std::string value{}; bool operator==(const SendCwText&) const = default; };
struct AbortCwMacro { bool operator==(const AbortCwMacro&) const = default; };
struct KeyerPaddleEvent {
  PaddleEvent value{};
  bool operator==(const KeyerPaddleEvent&) const = default;
};
struct SetCompactIq { bool value{}; bool operator==(const SetCompactIq&) const = default; };
struct ResetSettings { bool operator==(const ResetSettings&) const = default; };
struct Stop { bool operator==(const Stop&) const = default; };
struct SetWaterfallPalette {
  WaterfallPalette value{};
  bool operator==(const SetWaterfallPalette&) const = default;
};
struct SetSpectrumSmoothing {
  float value{};
  bool operator==(const SetSpectrumSmoothing&) const = default;
};
struct SetSpectrumGamma {
  float value{};
  bool operator==(const SetSpectrumGamma&) const = default;
};
struct SetAdcGainCalibration {
  double value{};
  bool operator==(const SetAdcGainCalibration&) const = default;
};
struct CaptureMicInput {
  std::uint32_t duration_ms{};
  bool operator==(const CaptureMicInput&) const = default;
};
struct TxLoopRecordStart {
  float max_seconds{};
  bool operator==(const TxLoopRecordStart&) const = default;
};
struct TxLoopRecordStop { bool operator==(const TxLoopRecordStop&) const = default; };
struct LoadTxLoopBuffer {
  std::vector<float> samples{};
  std::uint32_t sample_rate{};
  bool operator==(const LoadTxLoopBuffer&) const = default;
};
struct TxLoopPlayStart {
  bool transmit{};
  bool repeat{};
  bool operator==(const TxLoopPlayStart&) const = default;
};
struct TxLoopPlayStop { bool operator==(const TxLoopPlayStop&) const = default; };
// The session releases the transmitter it keyed (its client fell silent): whatever the session
// keyed (PTT, the CW key and the keyer, TUNE, VOX, an on-air playback) is unkeyed, what was
// queued for the air is dropped rather than played out, and a carrier fades on the radio's
// ramp. A key made at the radio itself is left alone. The session goes on: a later key-down
// keys again. Only the session sends it; no JSON text produces it.
struct ReleaseTransmitter { bool operator==(const ReleaseTransmitter&) const = default; };

// Every alternative, in table order: the position of a type in this list is its
// `RadioCommand::index()`.
template <class... Ts>
struct List {};
using All = List<
    ApplyRxState, ApplyTxState, SetRxFrequency, SetRxMode, SetRxFilter, SetPtt, SetCwKey,
    SetTxMode, SetTxDrive, SetTxAudioGain, SetMicGain, SetMicAutoGain, SetVolume, SetOutOfPhase,
    SetRxAudioSource, SetClientTxDsp, StartIqCalibration, ResetIqCalibration, SetRxFilterPreset,
    SetRxFilterCustom, SetTxFilter, SetRxFilterSize, SetTxFilterSize, SetCwPitch, SetKeyerSpeed,
    SetCwRiseTimeMs, SetClickTuneOffset, SetTune, SetTunePower, SetCessb, SetNrMode,
    SetNrReduction, SetNrStrength, SetNrReleaseMs, SetNrThresholdDb, SetNrKneeDb, SetNbEnabled,
    SetNbThreshold, SetAnfEnabled, SetAgc, SetAgcDecay, SetAgcTarget, SetAgcFixedGain,
    SetSuperhetEnabled, SetSuperhetStrength, SetRxEqEnabled, SetRxEqGains, SetRxFreqShift,
    SetCompressorThreshold, SetCompressorRatio, SetFmDeviation, SetCarrierLevel, SetAlcEnabled,
    SetAlcMaxLevel, SetDspProfile, SetSampleRate, SetRxAttenuation, SetRfGain, SetSquelch,
    SetVoxEnabled, SetVoxThreshold, SetVoxHangMs, SetEqEnabled, SetEqGains, SetLevelerEnabled,
    SetLevelerTarget, SetLevelerMaxGain, SetCompressorEnabled, SetCompressorMode,
    SetSpectralCompressorSettings, SetSwrProtectionEnabled, SetSwrProtectionThreshold,
    SetSwrProtectionDwellMs, SetMonitorEnabled, SetMonitorVolume, SetQrgOffset, SetActiveVfo,
    ToggleSplit, VfoEqualize, VfoSwap, VfoReverse, SetRit, SetXit, SetVfoBFrequency,
    SetVfoAFrequency, SetDualWatch, SetAudioOutputDevice, SetAudioInputDevice, SetKeyerEnabled,
    SetKeyerPractice, SetKeyerConfig, SendCwMacro, SendCwText, AbortCwMacro, KeyerPaddleEvent,
    SetCompactIq, ResetSettings, Stop, SetWaterfallPalette, SetSpectrumSmoothing, SetSpectrumGamma,
    SetAdcGainCalibration, CaptureMicInput, TxLoopRecordStart, TxLoopRecordStop, LoadTxLoopBuffer,
    TxLoopPlayStart, TxLoopPlayStop, ReleaseTransmitter>;

template <class A, class... Ts>
consteval std::size_t position_in(List<Ts...>) {
  constexpr bool same[] = {std::is_same_v<A, Ts>...};
  for (std::size_t i = 0; i < sizeof...(Ts); ++i)
    if (same[i]) return i;
  return sizeof...(Ts);
}

template <class... Ts>
consteval std::size_t count(List<Ts...>) {
  return sizeof...(Ts);
}
template <class... Ts>
consteval std::size_t largest_size(List<Ts...>) {
  return std::max({sizeof(Ts)...});
}
template <class... Ts>
consteval std::size_t largest_alignment(List<Ts...>) {
  return std::max({alignof(Ts)...});
}
}  // namespace cmd

// A payload type of RadioCommand, and its position in the table.
template <class A>
inline constexpr std::size_t command_position = cmd::position_in<A>(cmd::All{});
template <class A>
concept CommandPayload = command_position<A> < cmd::count(cmd::All{});

// Which part of a radio's state a command changes (and so which state echo follows it).
struct DirtyFlags {
  bool rx = false;
  bool tx = false;
  friend bool operator==(const DirtyFlags&, const DirtyFlags&) = default;
};

// A tagged union over the payloads of namespace `cmd`, held in place. (Not a
// std::variant: with this many alternatives each copy, move or comparison of one costs
// every file that uses it tens of seconds of compile time; here they are compiled once,
// in the library.)
class RadioCommand {
 public:
  static constexpr std::size_t alternative_count = cmd::count(cmd::All{});
  static_assert(alternative_count == 109);

  // Implicit, so that a payload can stand where a command is wanted.
  template <CommandPayload A>
  RadioCommand(A payload) noexcept(std::is_nothrow_move_constructible_v<A>)  // NOLINT
      : index_(static_cast<std::uint8_t>(command_position<A>)) {
    ::new (static_cast<void*>(storage_)) A(std::move(payload));
  }
  RadioCommand(const RadioCommand& other);
  RadioCommand(RadioCommand&& other) noexcept;
  RadioCommand& operator=(const RadioCommand& other);
  RadioCommand& operator=(RadioCommand&& other) noexcept;
  ~RadioCommand();

  // Reads one command from a whole JSON text (UTF-8). The error's `text()` is the
  // message with its position: "missing field `freq` at line 1 column 27".
  static std::expected<RadioCommand, Error> from_json(std::string_view json);

  // The payload's position in the table (cmd::All).
  std::size_t index() const noexcept { return index_; }
  template <CommandPayload A>
  bool holds() const noexcept {
    return index_ == command_position<A>;
  }
  template <CommandPayload A>
  A* get_if() noexcept {
    return holds<A>() ? std::launder(reinterpret_cast<A*>(storage_)) : nullptr;
  }
  template <CommandPayload A>
  const A* get_if() const noexcept {
    return holds<A>() ? std::launder(reinterpret_cast<const A*>(storage_)) : nullptr;
  }

  // Calls `f` with the payload (as a const reference) and returns what it returns; every
  // call must return the same type.
  template <class F>
  decltype(auto) visit(F&& f) const {
    return visit_in(std::forward<F>(f), cmd::All{});
  }

  // The alternative's name ("SetRxFrequency").
  std::string_view name() const noexcept;
  // Whether this command puts the transmitter on the air: `SetPtt`, `SetCwKey` and
  // `SetTune` with true, every `SendCwMacro` and `SendCwText`, `TxLoopPlayStart` with
  // `transmit` true, `SetVoxEnabled` with true, a paddle pressed (`DitDown`, `DashDown`),
  // `ApplyTxState` with PTT, TUNE or VOX on. These pass the receive-only band check before
  // they are forwarded; commands that end transmitting never count.
  bool starts_transmission() const noexcept;
  // Whether this command keys the transmitter at once: what `starts_transmission` counts
  // except the settings that only arm it (`SetVoxEnabled`, `ApplyTxState`), which a radio
  // stores. A radio whose link is down refuses these rather than key when it comes back.
  bool keys_transmitter() const noexcept;
  // Whether this command asks for the transmitter keyed: what `keys_transmitter` counts, and a
  // whole transmit state with PTT or TUNE on (a whole state with neither unkeys, its settings
  // standing). The one rule for "does this command key" wherever a key-down is waited for.
  bool asks_key_down() const noexcept;
  // Whether this command is a whole transmit state with PTT and TUNE off: its unkey is a release
  // and goes ahead of what waits, as `ends_transmission` commands do, but its settings keep
  // their place (a drive asked before it must not be set after its own).
  bool unkeys_with_settings() const noexcept;
  // Whether this command takes the transmitter off the air (or ends the radio's task): `SetPtt`,
  // `SetCwKey` and `SetTune` with false, `TxLoopPlayStop` (an on-air playback's end),
  // `ReleaseTransmitter` and `Stop`. A radio sends these ahead of every setting still waiting
  // for it, and what they end of the key-downs asked before them is never sent
  // (`stands_after_release`).
  bool ends_transmission() const noexcept;
  // Which state echo follows the command: its payload's `changes`.
  DirtyFlags dirty_flags() const noexcept;

  friend bool operator==(const RadioCommand& a, const RadioCommand& b) noexcept;

 private:
  template <class F, class... Ts>
  decltype(auto) visit_in(F&& f, cmd::List<Ts...>) const {
    using R = std::invoke_result_t<F&, const cmd::ApplyRxState&>;
    using Call = R (*)(F&, const void*);
    static constexpr Call table[] = {[](F& fn, const void* p) -> R {
      return std::invoke(fn, *std::launder(static_cast<const Ts*>(p)));
    }...};
    return table[index_](f, storage_);
  }

  alignas(cmd::largest_alignment(cmd::All{}))
      unsigned char storage_[cmd::largest_size(cmd::All{})];
  std::uint8_t index_;
};

// Whether `earlier`, asked before `release` (an `ends_transmission` command) and not yet carried
// out, is still carried out once the release has gone ahead of it; it may be amended. What the
// release ends is not: a PTT release (PTT or TUNE off, the session's release, Stop) every
// key-down, and a whole transmit state keeps its settings without its key; a CW key-up only the
// element's key-down (the operator's PTT stays asked); an on-air playback's stop only a playback
// asked to start. Settings always stand.
bool stands_after_release(const RadioCommand& release, RadioCommand& earlier);

// "SetRxFrequency { rx: 0, freq: 7074000 }", "SetPtt(true)", "Stop"; every sample of a
// `LoadTxLoopBuffer` is shown (sessions log that command in a short form of their own).
void append_log_text(std::string& out, const RadioCommand& value);

// Decodes the base64 text of `LoadTxLoopBuffer`'s samples: signed 16-bit little-endian
// PCM, each sample divided by 32767 (so -32768 gives -1.0000305). Lenient the way
// browsers' encoders need: whitespace and '=' are dropped wherever they stand, padding
// is not required and leftover bits are not checked; a last odd byte is dropped.
// Fails with "invalid base64 PCM16 buffer" for a byte outside the standard alphabet or
// a last group of one character, and with an invalid-length error for more than
// `max_samples` samples, found before anything is allocated.
std::expected<std::vector<float>, Error> decode_pcm16_base64(
    std::string_view text, std::size_t max_samples = limits::max_loop_samples);

}  // namespace corvat::radio_messages
