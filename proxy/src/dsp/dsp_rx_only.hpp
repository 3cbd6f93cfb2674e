// The receive-only check of a DSP session: the bands in force for its radio (the process-wide
// list, then the radio's own bands) against the radio's frequencies.
//
//   auto gate = std::make_shared<dsp::RxOnlyGate>(dsp::session_rx_only_bands(radio_bands), frequencies);
//   if (auto hz = gate->blocks_tx(); hz && command.starts_transmission()) refuse(*hz);
//   if (gate->replace(new_bands)) ...                 // a change in force: the session is told
//
// Both the receive frequency and the transmit frequency (split, XIT) are checked: a radio
// listening outside a band but set to transmit into one is refused too.
//
// A change of the settings reaches a running session through `replace`: what a radio may
// transmit on takes effect at once, in both directions, not at the session's next connect.
// The session's watch learns of it through `take_changes` (one value per change, at most
// one waiting).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "corvat/base/channel.hpp"
#include "corvat/config/config.hpp"
#include "corvat/radio-messages/radio_command.hpp"
#include "dsp_media.hpp"

namespace corvat::proxy::dsp {

// The radio's frequencies as its events report them; 0 until the first report. The event
// sender writes them, the checks read them.
struct TxFrequencyCells {
  Cell<std::uint64_t> rx0_freq_hz;
  // Where the radio would transmit: the transmit VFO plus XIT.
  Cell<std::uint64_t> tx_freq_hz;

  static TxFrequencyCells make() { return {make_cell<std::uint64_t>(0), make_cell<std::uint64_t>(0)}; }
};

// The process-wide list as it is now, followed by the radio's own bands.
config::BandList session_rx_only_bands(const config::BandList& radio_bands);

// What a session's watch is woken with: the bands in force changed.
struct BandsChanged {};

class RxOnlyGate {
 public:
  RxOnlyGate(config::BandList bands, TxFrequencyCells frequencies);

  // The frequency that forbids transmitting now, or none. With any band at all, a receive
  // frequency not yet reported (0) forbids it.
  std::optional<std::uint64_t> blocks_tx() const;

  // A copy of the bands in force.
  config::BandList bands() const;
  // Puts `bands` in force for every check from now on; false (and nothing else) when they are
  // the bands already in force.
  bool replace(config::BandList bands);
  // Where each change is told, once (none after the first call).
  std::optional<base::Receiver<BandsChanged>> take_changes();

  const TxFrequencyCells& frequencies() const noexcept { return frequencies_; }

 private:
  std::shared_ptr<const config::BandList> current() const;

  mutable std::mutex mutex_;  // held for a pointer's copy or swap only
  std::shared_ptr<const config::BandList> bands_;
  TxFrequencyCells frequencies_;
  base::Sender<BandsChanged> changed_;
  std::optional<base::Receiver<BandsChanged>> changes_;
};

}  // namespace corvat::proxy::dsp
