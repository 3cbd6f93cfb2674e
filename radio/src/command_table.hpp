// The one table of the radio's commands (settings, VFOs, hardware registers, the transmit
// chain's processing): the same handler whether the link is up or down. While it is down
// nothing reaches the hardware and the stored state is what the next connect programs.
// Private to the radio library; the run loop and `Radio::handle_command_offline` call it.
//
//   CommandTargets to{rx, tx, rx_spectrum, tx_spectrum, rate, block};
//   to.link = link_up ? &pending : nullptr;
//   handle_command(radio, std::move(command), to);   // state, backends, events, echo
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "corvat/audio/sidetone.hpp"
#include "corvat/protocol/link_types.hpp"
#include "corvat/radio/radio.hpp"

namespace corvat::radio::detail {

// Settings the backends take that the state records do not hold; kept so a rebuilt backend
// starts from what the client last set.
struct LoopSettings {
  std::optional<double> fm_deviation_hz;
  std::optional<double> carrier_level;
  std::optional<double> freq_shift_hz;
  bool rx_eq_enabled = false;
  std::optional<std::array<double, 3>> rx_eq_gains;
};

// Where a command's effects go besides the radio's own state and events.
struct CommandTargets {
  RxBackend& rx;
  TxBackend& tx;
  SpectrumProcessor& rx_spectrum;
  SpectrumProcessor& tx_spectrum;
  std::uint32_t iq_rate;
  std::size_t& block_size;
  RxBackend* dual = nullptr;
  // The link's commands, in order; none while the link is down.
  std::vector<protocol::Protocol1Command>* link = nullptr;
  audio::Sidetone* sidetone = nullptr;
  LoopSettings* extras = nullptr;
};

// Applies one command and sends the state echo its dirty flags call for.
void handle_command(Radio& radio, RadioCommand command, CommandTargets& targets);

}  // namespace corvat::radio::detail
