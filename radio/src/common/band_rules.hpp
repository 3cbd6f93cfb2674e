// How a radio's task meets a client's command where its receive-only bands are concerned: a
// key-down on a frequency in a band is refused where it is taken for the radio, after every
// set asked before it (logged, not told: the session refuses alike); a change of frequencies
// that would move a radio on the air into a band is not made (told, with the frequency the
// radio keeps). Each radio kind calls this where it takes a command, with its own VFOs.
//
//   if (auto refusal = refused_by_bands(gate.get(), state.vfo, command, on_the_air)) {
//     log(refusal->text);
//     if (refusal->retune) tell(refusal->text);
//     return;                                            // the command is dropped
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/band_gate.hpp"
#include "corvat/radio/radio_state.hpp"

namespace corvat::radio::detail {

struct BandRefusal {
  // A change of frequencies refused while on the air (the client is told); else a key-down.
  bool retune = false;
  std::string text;
};

// Why `command` is dropped, or none. `on_the_air`: the transmitter is keyed (or a key-down is
// under way with the radio, or a release still holds it); no gate: nothing is refused.
std::optional<BandRefusal> refused_by_bands(const BandGate* gate, const VfoState& vfo,
                                            const radio_messages::RadioCommand& command, bool on_the_air);

// Why moving a radio on the air from `now` to `next` is not made, or none: a move whose receive
// or transmit frequency lies in a band (one that leaves both as they are is not judged). A
// composite judges with it the retune its transmitter would refuse, before moving its own model.
std::optional<BandRefusal> retune_refused(const BandGate* gate, const VfoState& now, const VfoState& next,
                                          bool on_the_air);

// The line a key-down the radio makes of its own accord (VOX, the keyer's QSK, a PTT that
// waited behind the key changes) is refused with, as `what`; none when it may key here.
std::optional<std::string> key_down_refused(const BandGate* gate, const VfoState& vfo, std::string_view what);

}  // namespace corvat::radio::detail
