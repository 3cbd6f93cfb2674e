#include "corvat/radio/tuning.hpp"

#include <algorithm>
#include <utility>

namespace corvat::radio {

namespace cmd = radio_messages::cmd;

void apply_tuning(VfoState& vfo, const cmd::SetRxFrequency& c) {
  if (c.rx == 0) (vfo.active_vfo == Vfo::B ? vfo.vfo_b_hz : vfo.vfo_a_hz) = c.freq;
}
void apply_tuning(VfoState& vfo, const cmd::SetVfoAFrequency& c) { vfo.vfo_a_hz = c.value; }
void apply_tuning(VfoState& vfo, const cmd::SetVfoBFrequency& c) { vfo.vfo_b_hz = c.value; }
void apply_tuning(VfoState& vfo, const cmd::SetActiveVfo& c) { vfo.active_vfo = c.value; }
void apply_tuning(VfoState& vfo, const cmd::ToggleSplit& c) { vfo.split = c.value; }
void apply_tuning(VfoState& vfo, const cmd::VfoEqualize&) {
  if (vfo.active_vfo == Vfo::B)
    vfo.vfo_a_hz = vfo.vfo_b_hz;
  else
    vfo.vfo_b_hz = vfo.vfo_a_hz;
}
void apply_tuning(VfoState& vfo, const cmd::VfoSwap&) { std::swap(vfo.vfo_a_hz, vfo.vfo_b_hz); }
void apply_tuning(VfoState& vfo, const cmd::VfoReverse& c) { vfo.reverse = c.value; }
void apply_tuning(VfoState& vfo, const cmd::SetRit& c) {
  vfo.rit_enabled = c.enabled;
  vfo.rit_offset_hz = std::clamp(c.offset_hz, -max_rit_xit_hz, max_rit_xit_hz);
}
void apply_tuning(VfoState& vfo, const cmd::SetXit& c) {
  vfo.xit_enabled = c.enabled;
  vfo.xit_offset_hz = std::clamp(c.offset_hz, -max_rit_xit_hz, max_rit_xit_hz);
}
void apply_tuning(VfoState& vfo, const cmd::SetDualWatch& c) { vfo.dual_watch = c.value; }

std::optional<VfoState> tuned(const VfoState& vfo, const radio_messages::RadioCommand& command) {
  return command.visit([&](const auto& payload) -> std::optional<VfoState> {
    if constexpr (requires(VfoState& v) { apply_tuning(v, payload); }) {
      VfoState next = vfo;
      apply_tuning(next, payload);
      return next;
    } else {
      return std::nullopt;
    }
  });
}

}  // namespace corvat::radio
