// The receive-only bands in force for one radio, shared by the radio's task and whoever drives
// it (a session): the driver puts the bands in force, and replaces them when the settings
// change; the task judges each key-down where it is taken for the radio (after every set asked
// before it), and each retune of a radio on the air. One rule for "may this radio transmit
// here", for the session's checks and the radio's.
//
//   RadioQueues queues = make_radio_queues();             // one gate in both ends
//   ends.band_gate->replace(bands);                        // the opener, then the session on a change
//   if (auto hz = gate.forbids(vfo.rx_frequency(), vfo.tx_frequency())) refuse(*hz);
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "corvat/config/config.hpp"

namespace corvat::radio {

class BandGate {
 public:
  explicit BandGate(config::BandList bands = {});

  // The frequency that forbids transmitting with receiver 0 on `rx_hz` and the transmitter on
  // `tx_hz`, or none. With any band at all, a receive frequency not known yet (0) forbids it (it
  // is then the frequency given); a transmit frequency not known yet (0) is not judged.
  std::optional<std::uint64_t> forbids(std::uint64_t rx_hz, std::uint64_t tx_hz = 0) const;
  // `hz` when it lies in a band (both bounds belong to it), else none.
  std::optional<std::uint64_t> in_band(std::uint64_t hz) const;

  // A copy of the bands in force.
  config::BandList bands() const;
  // Puts `bands` in force for every judgement from now on; false (and nothing else) when they
  // are the bands in force already.
  bool replace(config::BandList bands);

 private:
  std::shared_ptr<const config::BandList> current() const;

  mutable std::mutex mutex_;  // held for a pointer's copy or swap only
  std::shared_ptr<const config::BandList> bands_;
};

// "<what> refused — <hz> Hz is in a receive-only band": the line a refused key-down is logged
// with, wherever it is refused ("PTT", "CW", a command's own text).
std::string refusal_text(std::string_view what, std::uint64_t hz);

// What a radio on the air tells its client when a change of its frequencies is not made: the
// carrier never moves into a band.
std::string retune_refusal_text(std::uint64_t hz);

}  // namespace corvat::radio
