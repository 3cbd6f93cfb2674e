#include "common/band_rules.hpp"

#include <utility>

#include "common/tuning.hpp"

namespace corvat::radio::detail {

namespace {

// A key-down as its refusal names it: "PTT" for the client's PTT, else the command.
std::string key_down_name(const radio_messages::RadioCommand& command) {
  if (command.holds<radio_messages::cmd::SetPtt>()) return "PTT";
  std::string shown;
  radio_messages::append_log_text(shown, command);
  return shown;
}

}  // namespace

std::optional<BandRefusal> refused_by_bands(const BandGate* gate, const VfoState& vfo,
                                            const radio_messages::RadioCommand& command, bool on_the_air) {
  if (!gate) return std::nullopt;
  if (command.starts_transmission()) {
    auto text = key_down_refused(gate, vfo, key_down_name(command));
    if (!text) return std::nullopt;
    return BandRefusal{false, std::move(*text)};
  }
  if (!on_the_air) return std::nullopt;
  const auto next = tuned(vfo, command);
  if (!next) return std::nullopt;
  return retune_refused(gate, vfo, *next, on_the_air);
}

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
  return BandRefusal{true, retune_refusal_text(*hz)};
}

std::optional<std::string> key_down_refused(const BandGate* gate, const VfoState& vfo, std::string_view what) {
  if (!gate) return std::nullopt;
  const auto hz = gate->forbids(vfo.rx_frequency(), vfo.tx_frequency());
  if (!hz) return std::nullopt;
  return refusal_text(what, *hz);
}

}  // namespace corvat::radio::detail
