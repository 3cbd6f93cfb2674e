#include "common/band_rules.hpp"

#include <utility>

#include "common/tuning.hpp"
#include "corvat/base/log.hpp"

#include <fmt/format.h>

namespace corvat::radio::detail {

namespace {

// A key-down as its refusal names it: "PTT" for the client's PTT, else the command.
std::string key_down_name(const radio_messages::RadioCommand& command) {
  if (command.holds<radio_messages::cmd::SetPtt>()) return "PTT";
  std::string shown;
  radio_messages::append_log_text(shown, command);
  return shown;
}

// Why `command` is dropped at `radio`, or none; no gate: nothing is refused.
std::optional<BandRefusal> refused_by_bands(const RadioAtTheGate& radio, const radio_messages::RadioCommand& command) {
  const BandGate* gate = radio.gate;
  if (!gate) return std::nullopt;
  const VfoState& vfo = radio.vfo;
  if (command.starts_transmission()) {
    if (!radio.frequency_known) {
      // The radio may be anywhere a lost retune took it: with any band in force it keys nowhere
      // until it says where it is. Not a band's refusal: the operator is told why, and that it
      // ends by itself.
      if (gate->bands().empty()) return std::nullopt;
      return BandRefusal{.text = unknown_frequency_refusal_text(key_down_name(command)), .told = true};
    }
    auto text = key_down_refused(gate, vfo, key_down_name(command));
    if (!text) return std::nullopt;
    return BandRefusal{.text = std::move(*text)};
  }
  if (!radio.on_the_air) return std::nullopt;
  const auto next = tuned(vfo, command);
  if (!next) return std::nullopt;
  return retune_refused(gate, vfo, *next, radio.on_the_air);
}

}  // namespace

std::optional<BandRefusal> retune_refused(const BandGate* gate, const VfoState& now, const VfoState& next,
                                          bool on_the_air) {
  if (!gate || !on_the_air) return std::nullopt;
  const auto rx = next.rx_frequency();
  const auto tx = next.tx_frequency();
  // Only a move is judged: a radio keyed where it stands (at its own front panel) is not
  // refused a command that leaves its frequencies as they are.
  if (rx == now.rx_frequency() && tx == now.tx_frequency()) return std::nullopt;
  const auto hz = gate->forbids(rx, tx);
  if (!hz) return std::nullopt;
  return BandRefusal{.retune = true, .text = retune_refusal_text(*hz)};
}

std::optional<std::string> key_down_refused(const BandGate* gate, const VfoState& vfo, std::string_view what) {
  if (!gate) return std::nullopt;
  const auto hz = gate->forbids(vfo.rx_frequency(), vfo.tx_frequency());
  if (!hz) return std::nullopt;
  return refusal_text(what, *hz);
}

std::string unknown_frequency_refusal_text(std::string_view what) {
  return fmt::format("{} refused — the radio's frequency is not known (the answers to a retune were lost); it is "
                     "read again until the radio says where it is",
                     what);
}

bool dropped_for_bands(const RadioAtTheGate& radio, const radio_messages::RadioCommand& command,
                       const BandTelling& telling) {
  if (!radio.on_the_air) telling.retune_told = false;
  const auto refusal = refused_by_bands(radio, command);
  if (!refusal) return false;
  CORVAT_INFO(telling.log_target, "{}{}", telling.log_prefix, refusal->text);
  if (refusal->retune) {
    if (!std::exchange(telling.retune_told, true)) telling.send(event::Error{refusal->text});
    // The page shows where the radio stays, its knob moved back.
    telling.show_kept();
  } else if (command.asks_key_down() && !radio.keyed) {
    if (refusal->told) telling.send(event::Error{refusal->text});
    // The client asked to key and hears it was not: its page (and its on-air watch) stop
    // waiting for the radio to say so.
    telling.send(event::Ptt{false});
  }
  return true;
}

}  // namespace corvat::radio::detail
