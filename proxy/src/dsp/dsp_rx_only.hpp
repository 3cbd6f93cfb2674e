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
#include "corvat/radio/radio_state.hpp"
#include "corvat/radio/tuning.hpp"
#include "dsp_media.hpp"

namespace corvat::proxy::dsp {

// What the client asked of the radio's tuning that the radio has not reported yet, oldest first:
// each ask as the radio's one tuning model (radio/tuning.hpp) says the VFOs will stand once the
// radio takes it, after the asks before it and from the VFOs as last reported, with the receive
// and transmit frequencies that follow (split, XIT, swap, reverse, the VFO selected), as far as
// the radio acts on them (a CAT radio leaves RIT and XIT to its front panel). The intake notes
// each ask; the event sender answers them as the radio reports, and as it says it is done with
// them (`radio::event::TuningDone`).
class AskedFrequencies {
 public:
  // Beyond this the oldest asks count as taken: a knob spun fast sends many, and the radio
  // judges each key-down again where it takes it.
  static constexpr std::size_t kept = 32;

  // `reach`: the tuning commands the radio acts on; the others ask it nothing, and are not asks.
  explicit AskedFrequencies(radio::TuningReach reach = radio::TuningReach::every) : reach_(reach) {}

  // Notes `command` when it tunes the VFOs; nothing otherwise.
  void ask(const radio_messages::RadioCommand& command);
  // The radio is done with the first `count` asks it was sent (taken, replaced by a later one,
  // or refused): what it did with them is in the reports before, and they are answered.
  void done(std::uint64_t count);
  // What forbids a key-down now: while asks wait, the first frequency asked, received or
  // transmitted on, that lies in one of `gate`'s bands; with none waiting, the frequencies
  // reported (`rx`, `tx`) as `gate` judges them.
  std::optional<std::uint64_t> forbids(const radio::BandGate& gate, std::uint64_t rx, std::uint64_t tx) const;
  // Receiver 0 reported on `hz`: the asks up to the last one that receives on `hz` are answered.
  // When none does, the oldest is: the radio answered it with another frequency (it refused a
  // set, or rounded it), and an ask it will never report must not refuse every key-down after it;
  // the newer asks still stand. A report that repeats the VFOs just reported answers nothing.
  void reported_rx(std::uint64_t hz);
  // The VFOs reported: the asks up to the last one that leaves the radio receiving and
  // transmitting where they say are answered; when none does, the oldest is, unless the report
  // is of the VFOs as already known (a poll that came before the radio took the ask).
  void reported_vfos(const radio::VfoState& vfo);

 private:
  struct Ask {
    radio_messages::RadioCommand command;
    radio::VfoState after;  // the VFOs once the radio takes it
    std::uint64_t number = 0;  // its place among the asks sent (the first is 1)
  };
  // The first `count` asks are past: the VFOs stand as the last of them leaves them.
  void answer(std::size_t count);
  // Each ask's VFOs again, from the VFOs reported.
  void project();

  radio::TuningReach reach_;
  mutable std::mutex mutex_;  // held for one ask, one report or one look
  std::uint64_t sent_ = 0;    // asks noted so far
  radio::VfoState reported_{};
  // The last report was of the VFOs: receiver 0's report of the same change follows.
  bool vfos_just_reported_ = false;
  std::vector<Ask> asked_;
};

// The radio's frequencies as its events report them; 0 until the first report. The event
// sender writes them, the checks read them.
struct TxFrequencyCells {
  Cell<std::uint64_t> rx0_freq_hz;
  // Where the radio would transmit: the transmit VFO plus XIT.
  Cell<std::uint64_t> tx_freq_hz;
  std::shared_ptr<AskedFrequencies> asked;

  static TxFrequencyCells make(radio::TuningReach reach = radio::TuningReach::every) {
    return {make_cell<std::uint64_t>(0), make_cell<std::uint64_t>(0), std::make_shared<AskedFrequencies>(reach)};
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
  // While asks wait, what they leave is judged, not the frequencies reported that they replace:
  // a key-down sent with them reaches the radio behind them, and is judged there again.
  std::optional<std::uint64_t> blocks_tx() const;
  // Notes what `command` asks of the radio's tuning, if anything (AskedFrequencies).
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
