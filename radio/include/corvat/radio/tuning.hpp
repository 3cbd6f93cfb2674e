// What a client's tuning commands do to a radio's VFOs (A and B, the one selected, split, RIT,
// XIT, reverse, dual watch): the one model that a radio's tuning and the judgement of its
// receive-only bands both follow, so that what is judged is what the radio will be tuned to.
//
//   apply_tuning(state.vfo, c);                           // the radio's own handler
//   if (auto next = tuned(state.vfo, command)) judge(next->rx_frequency(), next->tx_frequency());
//
// A session follows the same model for the frequencies its client asked and the radio has not
// reported yet.
#pragma once

#include <cstdint>
#include <optional>

#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/radio_state.hpp"

namespace corvat::radio {

namespace tuning_cmd = radio_messages::cmd;

// Receiver 0's frequency is the selected VFO's; another receiver's tunes no VFO.
void apply_tuning(VfoState& vfo, const tuning_cmd::SetRxFrequency& c);
void apply_tuning(VfoState& vfo, const tuning_cmd::SetVfoAFrequency& c);
void apply_tuning(VfoState& vfo, const tuning_cmd::SetVfoBFrequency& c);
void apply_tuning(VfoState& vfo, const tuning_cmd::SetActiveVfo& c);
void apply_tuning(VfoState& vfo, const tuning_cmd::ToggleSplit& c);
// The VFO not selected takes the selected one's frequency.
void apply_tuning(VfoState& vfo, const tuning_cmd::VfoEqualize& c);
void apply_tuning(VfoState& vfo, const tuning_cmd::VfoSwap& c);
void apply_tuning(VfoState& vfo, const tuning_cmd::VfoReverse& c);
// RIT and XIT move the tuned frequency by at most `max_rit_xit_hz` either way.
void apply_tuning(VfoState& vfo, const tuning_cmd::SetRit& c);
void apply_tuning(VfoState& vfo, const tuning_cmd::SetXit& c);
void apply_tuning(VfoState& vfo, const tuning_cmd::SetDualWatch& c);

// Which of the tuning commands a radio acts on. A CAT radio is sent its VFOs, the one selected
// and split; its RIT, XIT, reverse and dual watch stay its own front panel's (those commands ask
// it nothing), so they move nothing a key-down there is judged on.
enum class TuningReach : std::uint8_t { every, vfos };

// Whether `command` tunes a radio of `reach`.
bool tunes(const radio_messages::RadioCommand& command, TuningReach reach = TuningReach::every);
// The VFOs as `command` leaves them on a radio of `reach`; none for a command that tunes none
// of them there.
std::optional<VfoState> tuned(const VfoState& vfo, const radio_messages::RadioCommand& command,
                              TuningReach reach = TuningReach::every);

}  // namespace corvat::radio
