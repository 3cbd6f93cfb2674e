// The one table of the radio's commands (settings, VFOs, hardware registers, the transmit
// chain's processing, modes, rate, profile, whole states, TUNE and VOX): the same handler
// whether the link is up or down, with or without a run loop. While the link is down
// nothing reaches the hardware, nothing keys, and the stored state is what the next connect
// programs. Private to the radio library; the run loop and `Radio::handle_command_offline`
// call it.
//
//   CommandTargets to{rx, tx, rx_spectrum, tx_spectrum, pipeline};
//   to.link = link_up ? &pending : nullptr;
//   if (!refused_without_link(radio, command, to.link != nullptr))
//     handle_command(radio, std::move(command), to);  // state, backends, events, echo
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

// What mode, rate, profile and keying commands ask of whoever runs the chains: a run loop
// rebuilds its chains and buffers and keys through its sequencer; without one the given
// backends are rebuilt in place and nothing keys.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  // The I/Q rate and the audio block the chains run at now.
  virtual std::uint32_t rate() const = 0;
  virtual std::size_t block() const = 0;
  // Both chains for another audio block (a mode change between CW and voice).
  virtual void rebuild_for_block(Mode rx_mode, Mode tx_mode, std::size_t block) = 0;
  // Both chains for the stored profile.
  virtual void rebuild_for_profile() = 0;
  // The receive side for another I/Q rate.
  virtual void rebuild_for_rate(std::uint32_t rate) = 0;
  // Dual watch from the stored state; false when it cannot run.
  virtual bool rebuild_dual_watch() = 0;
  // The transmit mode is about to change to `to`, before the state or a chain does (what is
  // sounding goes down on a ramp first).
  virtual void tx_mode_changing(Mode) {}
  // A new receive or transmit mode's consequences besides the chains (the keyer, a CW
  // release in progress).
  virtual void rx_mode_changed(Mode) {}
  virtual void tx_mode_changed(Mode) {}
  virtual void set_tune(bool) {}
  virtual void vox_switched(bool) {}
  // A client's key change: true when it is placed on the transmit stream and keyed there
  // later (through `key_straight`); false: it keys now.
  virtual bool place_cw_key(const radio_messages::cmd::SetCwKey&) { return false; }
  // Receiver 0's and the transmitter's whole states are applied at most once a second:
  // true when this one waits for the tick (kept there); false: applied now.
  virtual bool defer(const RxState&, std::optional<ChangeOrigin>) { return false; }
  virtual bool defer(const TxState&, std::optional<ChangeOrigin>) { return false; }
};

// Where a command's effects go besides the radio's own state and events.
struct CommandTargets {
  RxBackend& rx;
  TxBackend& tx;
  SpectrumProcessor& rx_spectrum;
  SpectrumProcessor& tx_spectrum;
  Pipeline& pipeline;
  RxBackend* dual = nullptr;
  // The link's commands, in order; none while the link is down.
  std::vector<protocol::Protocol1Command>* link = nullptr;
  audio::Sidetone* sidetone = nullptr;
  LoopSettings* extras = nullptr;
};

// A client's straight key: the transmitter's envelope and the operator's sidetone follow it.
void key_straight(TxBackend& tx, audio::Sidetone* sidetone, bool down);

// What the radio offers at this I/Q rate with its stored board and profile.
Capabilities capabilities_of(const RadioState& state, std::uint32_t rate);

// Applies one command and sends the state echo its dirty flags call for (none when the
// command changed nothing or waits for the tick).
void handle_command(Radio& radio, RadioCommand command, CommandTargets& targets);

// Without a link nothing may key: the session would be told of a transmission the radio
// never makes. True (with the warning, or a capture's empty answer) when the command is
// refused for that.
bool refused_without_link(Radio& radio, const RadioCommand& command, bool link_up);

}  // namespace corvat::radio::detail
