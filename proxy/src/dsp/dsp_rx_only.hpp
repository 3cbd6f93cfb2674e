// The receive-only check of a DSP session: the bands in force for its radio (the process-wide
// list, then the radio's own bands) against the radio's frequencies, those it reported and
// those the client asked for that it has not reported yet.
//
//   auto gate = std::make_shared<dsp::RxOnlyGate>(dsp::session_rx_only_bands(radio_bands), frequencies,
//                                                 ends.band_gate);
//   gate->asked(command);                             // every command on its way to the radio
//   if (auto hz = gate->blocks_tx(); hz && command.starts_transmission()) refuse(*hz);
//   if (gate->replace(new_bands)) ...                 // a change in force: the session is told
//
// Both the receive frequency and the transmit frequency (split, XIT) are checked: a radio
// listening outside a band but set to transmit into one is refused too. A key-down sent right
// behind a set into a band is refused here although the radio has not answered the set yet;
// the radio judges it again where it takes it (`radio::BandGate`, shared with its task).
//
// A change of the settings reaches a running session through `replace`: what a radio may
// transmit on takes effect at once, in both directions, not at the session's next connect.
// The session's watch learns of it through `take_changes` (one value per change, at most
// one waiting).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvat/base/channel.hpp"
#include "corvat/config/config.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "corvat/radio/band_gate.hpp"
#include "dsp_media.hpp"

namespace corvat::proxy::dsp {

// The frequencies the client asked the radio for that it has not reported yet, oldest first.
// The intake notes each ask; the event sender answers them as the radio reports.
class AskedFrequencies {
 public:
  // Beyond this the oldest asks are forgotten: a knob spun fast sends many, and the radio
  // judges each key-down again where it takes it.
  static constexpr std::size_t kept = 32;

  void ask(std::uint64_t hz);
  // Receiver 0 reported on `hz`: the asks up to the last one of `hz` are answered. When none
  // was of `hz`, every ask is: the radio answered with another frequency (it refused a set, or
  // rounded it), and an ask it will never report must not refuse every key-down after it.
  void reported_rx(std::uint64_t hz);
  // The VFOs reported: the asks up to the last one of either frequency are answered.
  void reported_vfos(std::uint64_t a, std::uint64_t b);
  // The first frequency asked that lies in one of `gate`'s bands.
  std::optional<std::uint64_t> first_in_band(const radio::BandGate& gate) const;

 private:
  // Answers the asks up to the last one `pred` holds for; false when it held for none.
  template <class Pred>
  bool answer_through(Pred pred);

  mutable std::mutex mutex_;  // held for one ask, one report or one look
  std::vector<std::uint64_t> asked_;
};

// The radio's frequencies as its events report them; 0 until the first report. The event
// sender writes them, the checks read them.
struct TxFrequencyCells {
  Cell<std::uint64_t> rx0_freq_hz;
  // Where the radio would transmit: the transmit VFO plus XIT.
  Cell<std::uint64_t> tx_freq_hz;
  std::shared_ptr<AskedFrequencies> asked;

  static TxFrequencyCells make() {
    return {make_cell<std::uint64_t>(0), make_cell<std::uint64_t>(0), std::make_shared<AskedFrequencies>()};
  }
};

// The process-wide list as it is now, followed by the radio's own bands.
config::BandList session_rx_only_bands(const config::BandList& radio_bands);

// What a session's watch is woken with: the bands in force changed.
struct BandsChanged {};

class RxOnlyGate {
 public:
  // `shared`: the gate the radio's task judges with (its ends), which then holds the bands in
  // force; none: this gate holds them alone.
  RxOnlyGate(config::BandList bands, TxFrequencyCells frequencies, std::shared_ptr<radio::BandGate> shared = nullptr);

  // The frequency that forbids transmitting now, or none. With any band at all, a receive
  // frequency not yet reported (0) forbids it; so does a frequency asked and not yet reported.
  std::optional<std::uint64_t> blocks_tx() const;
  // Notes the frequency `command` asks the radio for (receiver 0's, or a VFO's), if any.
  void asked(const radio_messages::RadioCommand& command) const;

  // A copy of the bands in force.
  config::BandList bands() const;
  // Puts `bands` in force for every check from now on; false (and nothing else) when they are
  // the bands already in force.
  bool replace(config::BandList bands);
  // Where each change is told, once (none after the first call).
  std::optional<base::Receiver<BandsChanged>> take_changes();

  const TxFrequencyCells& frequencies() const noexcept { return frequencies_; }

 private:
  std::shared_ptr<radio::BandGate> bands_;
  TxFrequencyCells frequencies_;
  base::Sender<BandsChanged> changed_;
  std::mutex changes_mutex_;  // held for the receiver's one take
  std::optional<base::Receiver<BandsChanged>> changes_;
};

}  // namespace corvat::proxy::dsp
