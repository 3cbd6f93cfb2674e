// How a radio's task meets a client's command where its receive-only bands are concerned: a
// key-down on a frequency in a band is refused where it is taken for the radio, after every
// set asked before it (logged, not told: the session refuses alike), and the client hears that
// the key is not keyed; a change of frequencies that would move a radio on the air into a band
// is not made (told, with the frequency the radio keeps). Each radio kind calls this where it
// takes a command, with its own VFOs and its own way of telling its client.
//
//   const RadioAtTheGate at{gate.get(), state.vfo, frequency_known, on_the_air, keyed};
//   if (dropped_for_bands(at, command, telling)) return;   // the command is dropped
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/band_gate.hpp"
#include "corvat/radio/events.hpp"
#include "corvat/radio/radio_state.hpp"

namespace corvat::radio::detail {

struct BandRefusal {
  // A change of frequencies refused while on the air (the client is told); else a key-down.
  bool retune = false;
  std::string text;
  // A key-down refused for another reason than a band (the radio's frequency not known): the
  // client is told it, as the operator can act on it; a band's refusal is logged only.
  bool told = false;
};

// "<what> refused — the radio's frequency is not known …": a key-down refused while a retune
// whose answers were lost may have moved the radio anywhere.
std::string unknown_frequency_refusal_text(std::string_view what);

// Why moving a radio on the air from `now` to `next` is not made, or none: a move whose receive
// or transmit frequency lies in a band (one that leaves both as they are is not judged). A
// composite judges with it the retune its transmitter would refuse, before moving its own model.
std::optional<BandRefusal> retune_refused(const BandGate* gate, const VfoState& now, const VfoState& next,
                                          bool on_the_air);

// The line a key-down the radio makes of its own accord (VOX, the keyer's QSK, a PTT that
// waited behind the key changes) is refused with, as `what`; none when it may key here.
std::optional<std::string> key_down_refused(const BandGate* gate, const VfoState& vfo, std::string_view what);

// A radio as its bands judge a command that reaches it.
struct RadioAtTheGate {
  const BandGate* gate = nullptr;
  VfoState vfo;
  // False while the radio may be on other frequencies than `vfo` says (a retune, a VFO switch,
  // a swap or a split change whose answer and read-back were both lost may have moved it into
  // a band): with any band in force, no key-down passes until it is known again, and the client
  // is told why.
  bool frequency_known = true;
  // Keyed, a key-down under way, or a release the radio has not taken yet: it may transmit.
  bool on_the_air = false;
  // Keyed now (its key reported): a refused key-down leaves the key as the radio has it.
  bool keyed = false;
};

// How a radio's task tells its client of a command its bands dropped.
struct BandTelling {
  std::string_view log_target;
  std::string_view log_prefix;  // the radio's own prefix to its log lines, or empty
  std::function<void(RadioEvent)> send;
  // Receiver 0's frequency and the VFOs as the radio keeps them: the page's knob moved back.
  std::function<void()> show_kept;
  // The radio's own record of whether this over's refused retunes were told: a knob turned into
  // a band is told once an over, not at each step (the knob is moved back at each).
  bool& retune_told;
};

// Whether `command` is dropped at `radio`, having logged and told it: a refused key-down is
// logged and the client told the key is not keyed (unless the radio is keyed already), so that
// its page and its on-air watch stop waiting for a key that never comes, and told why when it
// was not a band that refused it; a refused retune is told once an over, and the page shown
// where the radio stays each time.
bool dropped_for_bands(const RadioAtTheGate& radio, const radio_messages::RadioCommand& command,
                       const BandTelling& telling);

}  // namespace corvat::radio::detail
