/*
 * Supplies the printable name of each radio event and the capabilities reported for a Hermes
 * board, which depend on the board kind, the DSP profile and the sample rate.
 */
#include "corvat/radio/events.hpp"

namespace corvat::radio {

namespace {

// Looked up by the variant's index, so the order must follow the alternatives of RadioEvent: index
// 2 gives "Ptt".
constexpr std::array<std::string_view, 33> event_names{
    "Connected",   "Disconnected",  "Ptt",          "Tune",         "TunePower",      "RfGain",
    "Squelch",     "RxFrequency",   "RxMode",       "RxFilter",     "RxMeter",        "TxMeters",
    "DspLoad",     "LinkStatus",    "DspProfile",   "SampleRate",   "VfoState",       "RxState",
    "TxState",     "Reconnecting",  "Reconnected",  "CwKey",        "KeyerOutput",    "SwrTrip",
    "MicCaptured", "TxLoopStatus",  "TxLoopRecorded", "IqCalibration", "Capabilities", "FilterLadders",
    "SpectrumSpans", "Error",       "TuningDone"};

constexpr std::uint16_t all_modes = 0xFFFF;
constexpr std::uint16_t wfm_bit = 1u << static_cast<unsigned>(radio_messages::Mode::WFM);
// Wide FM needs the full chain's 192 kHz demodulator.
constexpr std::uint32_t wfm_min_rate = 192'000;

}  // namespace

Capabilities Capabilities::hermes(protocol::HwType board, bool full_profile, std::uint32_t sample_rate) {
  const bool lite = board.kind() == protocol::HwType::HermesLite;
  Capabilities c;
  // Both conditions are needed for wide FM: a full profile at 96000 still has the WFM bit cleared,
  // at 192000 it keeps all bits.
  c.supported_modes = full_profile && sample_rate >= wfm_min_rate ? all_modes : all_modes & ~wfm_bit;
  if (lite) {
    c.rf_gain_min_db = -12;
    c.rf_gain_max_db = 48;
  }
  // Filled by position, so reordering the flags' fields would silently change their meaning.
  c.flags = {true, true, true, true, full_profile, false, lite, !lite, true, true, true, false};
  return c;
}

std::string_view event_name(const RadioEvent& event) noexcept { return event_names[event.index()]; }

}  // namespace corvat::radio
