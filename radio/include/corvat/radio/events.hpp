// What a radio task tells the session that uses it: connection changes, state echoes,
// meters, transmit status, capabilities and the lists the client builds its controls from.
//
//   events.try_send(event::RxFrequency{0, 7'074'000});   // never waits; full drops it
//   if (const auto* f = std::get_if<event::RxFrequency>(&e)) ...;
//   e.index();                                            // fixed: the session's frame table
//
// The alternatives' order is part of the interface: the session's event frames are keyed by it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corvat/protocol/device.hpp"
#include "corvat/protocol/link_types.hpp"
#include "corvat/radio-messages/dsp_profile.hpp"
#include "corvat/radio-messages/states.hpp"
#include "corvat/radio/radio_state.hpp"

namespace corvat::radio {

// What a radio offers its client. Bit i of `supported_modes` is the mode with index i.
struct Capabilities {
  std::uint16_t supported_modes = 0;
  std::int8_t rf_gain_min_db = 0;
  std::int8_t rf_gain_max_db = 0;
  // Indexed by the named positions below; the others are carried to the client as they are.
  std::array<bool, 12> flags{};
  static constexpr std::size_t full_dsp = 4;
  static constexpr std::size_t cat_radio = 5;
  static constexpr std::size_t rf_gain = 6;
  static constexpr std::size_t attenuator = 7;
  static constexpr std::size_t squelch = 10;

  // A Hermes-class radio: every mode but WFM, which needs the full profile and at least
  // 192 kHz; a HermesLite has RF gain (-12..48 dB), the others an attenuator.
  static Capabilities hermes(protocol::HwType board, bool full_profile, std::uint32_t sample_rate);

  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// One notice of the CW keyer's output queue, forwarded unchanged.
struct KeyerNotice {
  std::uint8_t kind = 0;
  std::array<std::uint8_t, 4> data{};
  friend bool operator==(const KeyerNotice&, const KeyerNotice&) = default;
};

namespace event {
struct Connected { protocol::DiscoveredDevice device; };
struct Disconnected {};
// `at_radio`: keyed at the radio's own front panel (a CAT radio reports it), not by the session.
struct Ptt {
  bool on = false;
  bool at_radio = false;
};
struct Tune { bool on = false; };
struct TunePower { std::uint8_t percent = 0; };
struct RfGain { std::uint8_t percent = 0; };
struct Squelch { std::uint8_t level = 0; };
struct RxFrequency { std::size_t rx = 0; std::uint64_t hz = 0; };
struct RxMode { std::size_t rx = 0; radio_messages::Mode mode{}; };
struct RxFilter { std::size_t rx = 0; std::int32_t low = 0; std::int32_t high = 0; };
// Receive level in dBm, the same as a meter position 0..1 (-121..-13 dBm), AGC gain in dB.
struct RxMeter { double level_dbm = 0; double s_meter = 0; double agc_gain_db = 0; };
// The transmit meter snapshot: watts, SWR 1..99, levels in dB, smoothed exciter reading.
struct TxMeters {
  double fwd_w = 0, rev_w = 0, swr = 1, out_level_db = 0, alc_gain_db = 0, mic_level_db = 0, exciter = 0;
};
// Processing time over the processed blocks' duration since the previous report.
struct DspLoad { double rx_load = 0; double tx_load = 0; };
struct LinkStatus { protocol::LinkStatus status; };
struct DspProfile { radio_messages::DspProfile profile; };
struct SampleRate { std::uint32_t hz = 0; };
struct VfoState { radio::VfoState vfo; };
// Receiver 0's whole state, with the origin of the change that produced it.
struct RxState { radio_messages::RxState state; };
struct TxState { radio_messages::TxState state; };
// The next reconnect attempt and the wait before it (at most 30 s).
struct Reconnecting { double backoff_s = 0; std::uint32_t attempt = 0; };
struct Reconnected {};
struct CwKey { bool down = false; };
struct KeyerOutput { KeyerNotice notice; };
struct SwrTrip { double swr = 0; double threshold = 0; };
// An empty list when the capture could not start; the rate is 48000.
struct MicCaptured { std::vector<float> samples; std::uint32_t sample_rate = 48'000; };
// Position and length of the loop buffer in seconds.
struct TxLoopStatus { float position_s = 0; float length_s = 0; bool recording = false; bool playing = false; };
struct TxLoopRecorded { std::vector<float> samples; std::uint32_t sample_rate = 48'000; };
struct IqCalibration { float re = 0; float im = 0; };
struct Capabilities { radio::Capabilities capabilities; };
// The receive filter widths the radio offers, per mode.
struct FilterLadders { std::vector<std::pair<radio_messages::Mode, std::vector<std::uint32_t>>> ladders; };
// The spectrum widths the client may choose, Hz.
struct SpectrumSpans { std::vector<std::uint32_t> spans; };
struct Error { std::string text; };
// The radio is done with the first `count` commands that tune it it was sent (`tunes`, with its
// reach): each taken, replaced by a later set of the same setting, or refused. What it did is in
// the reports before this one. A radio that does not say so leaves its client to go by those
// reports alone.
struct TuningDone { std::uint64_t count = 0; };
}  // namespace event

using RadioEvent =
    std::variant<event::Connected, event::Disconnected, event::Ptt, event::Tune, event::TunePower, event::RfGain,
                 event::Squelch, event::RxFrequency, event::RxMode, event::RxFilter, event::RxMeter, event::TxMeters,
                 event::DspLoad, event::LinkStatus, event::DspProfile, event::SampleRate, event::VfoState,
                 event::RxState, event::TxState, event::Reconnecting, event::Reconnected, event::CwKey,
                 event::KeyerOutput, event::SwrTrip, event::MicCaptured, event::TxLoopStatus, event::TxLoopRecorded,
                 event::IqCalibration, event::Capabilities, event::FilterLadders, event::SpectrumSpans, event::Error, event::TuningDone>;

static_assert(std::variant_size_v<RadioEvent> == 33);

// Every radio object's event queue holds this many; a full queue drops further events.
inline constexpr std::size_t event_queue_capacity = 256;

// The variant's name ("RxFrequency").
std::string_view event_name(const RadioEvent& event) noexcept;

}  // namespace corvat::radio
