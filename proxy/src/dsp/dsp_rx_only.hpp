// The receive-only check of a DSP session: its own copy of the band list (the process-wide
// list when the session started, then the radio's own bands) against the radio's frequencies.
//
//   dsp::RxOnlyGate gate(dsp::session_rx_only_bands(radio_bands), frequencies);
//   if (auto hz = gate.blocks_tx(); hz && command.starts_transmission()) refuse(*hz);
//
// Both the receive frequency and the transmit frequency (split, XIT) are checked: a radio
// listening outside a band but set to transmit into one is refused too.
#pragma once

#include <cstdint>
#include <optional>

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

class RxOnlyGate {
 public:
  RxOnlyGate(config::BandList bands, TxFrequencyCells frequencies)
      : bands_(std::move(bands)), frequencies_(std::move(frequencies)) {}

  // The frequency that forbids transmitting now, or none. With any band at all, a receive
  // frequency not yet reported (0) forbids it.
  std::optional<std::uint64_t> blocks_tx() const noexcept;

  const config::BandList& bands() const noexcept { return bands_; }
  const TxFrequencyCells& frequencies() const noexcept { return frequencies_; }

 private:
  config::BandList bands_;
  TxFrequencyCells frequencies_;
};

}  // namespace corvat::proxy::dsp
