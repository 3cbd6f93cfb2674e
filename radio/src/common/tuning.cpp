/*
 * Applies tuning commands to a VFO state. Having an apply_tuning overload is what makes a command
 * a tuning command: the checks below test for one at compile time, so both follow the same set.
 * The reach then decides at run time whether the panel-only commands count.
 */
#include "corvat/radio/tuning.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace corvat::radio {

namespace cmd = radio_messages::cmd;

void apply_tuning(VfoState& vfo, const cmd::SetRxFrequency& c) {
  // Other receivers leave the VFOs alone, yet the command still counts as tuning, so tuned()
  // returns an unchanged copy.
  if (c.rx == 0) (vfo.active_vfo == Vfo::B ? vfo.vfo_b_hz : vfo.vfo_a_hz) = c.freq;
}
void apply_tuning(VfoState& vfo, const cmd::SetVfoAFrequency& c) { vfo.vfo_a_hz = c.value; }
void apply_tuning(VfoState& vfo, const cmd::SetVfoBFrequency& c) { vfo.vfo_b_hz = c.value; }
void apply_tuning(VfoState& vfo, const cmd::SetActiveVfo& c) { vfo.active_vfo = c.value; }
void apply_tuning(VfoState& vfo, const cmd::ToggleSplit& c) { vfo.split = c.value; }
// The active VFO is the source: with B active at 14,074,000, A becomes 14,074,000 too.
void apply_tuning(VfoState& vfo, const cmd::VfoEqualize&) {
  if (vfo.active_vfo == Vfo::B)
    vfo.vfo_a_hz = vfo.vfo_b_hz;
  else
    vfo.vfo_b_hz = vfo.vfo_a_hz;
}
// Only the frequencies trade places; the active VFO and split stay.
void apply_tuning(VfoState& vfo, const cmd::VfoSwap&) { std::swap(vfo.vfo_a_hz, vfo.vfo_b_hz); }
void apply_tuning(VfoState& vfo, const cmd::VfoReverse& c) { vfo.reverse = c.value; }
void apply_tuning(VfoState& vfo, const cmd::SetRit& c) {
  vfo.rit_enabled = c.enabled;
  // The offset is stored even when RIT is off. The clamp keeps it within the margin
  // fits_hardware() allows for.
  vfo.rit_offset_hz = std::clamp(c.offset_hz, -max_rit_xit_hz, max_rit_xit_hz);
}
void apply_tuning(VfoState& vfo, const cmd::SetXit& c) {
  vfo.xit_enabled = c.enabled;
  vfo.xit_offset_hz = std::clamp(c.offset_hz, -max_rit_xit_hz, max_rit_xit_hz);
}
void apply_tuning(VfoState& vfo, const cmd::SetDualWatch& c) { vfo.dual_watch = c.value; }

namespace {

// The commands that move what only a radio's own front panel holds on a CAT radio.
template <class C>
constexpr bool panel_only = std::is_same_v<C, cmd::SetRit> || std::is_same_v<C, cmd::SetXit> ||
                            std::is_same_v<C, cmd::VfoReverse> || std::is_same_v<C, cmd::SetDualWatch>;

template <class C>
bool reaches(TuningReach reach) {
  if constexpr (!requires(VfoState& v, const C& c) { apply_tuning(v, c); })
    return false;
  else
    return reach == TuningReach::every || !panel_only<C>;
}

}  // namespace

// Judges the command's type alone, not its values or whether it would change anything.
bool tunes(const radio_messages::RadioCommand& command, TuningReach reach) {
  return command.visit([&](const auto& payload) { return reaches<std::decay_t<decltype(payload)>>(reach); });
}

std::optional<VfoState> tuned(const VfoState& vfo, const radio_messages::RadioCommand& command, TuningReach reach) {
  return command.visit([&](const auto& payload) -> std::optional<VfoState> {
    // Decided at compile time, because the call below would not compile for a command without an
    // overload.
    if constexpr (requires(VfoState& v) { apply_tuning(v, payload); }) {
      if (!reaches<std::decay_t<decltype(payload)>>(reach)) return std::nullopt;
      // Works on a copy, so the caller can judge the result before adopting it.
      VfoState next = vfo;
      apply_tuning(next, payload);
      return next;
    } else {
      return std::nullopt;
    }
  });
}

}  // namespace corvat::radio
