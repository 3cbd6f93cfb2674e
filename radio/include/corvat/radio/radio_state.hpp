// The state block of a radio object: transmitter, receivers, VFOs, rates and filter sizes,
// with the defaults a fresh radio starts from, and the error of the radio component.
//
//   RadioState state = RadioState::create(HwType::HermesLite, ProtocolVersion::P1, 4);
//   state.receivers.size();                 // 2: a HermesLite has two receivers
//   state.vfo.rx_frequency();               // from VFO A/B, split, RIT, reverse, dual watch
//   hardware_frequency(hz, state.qrg_offset_hz);  // none when the radio cannot be told it
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvat/protocol/device.hpp"
#include "corvat/radio-messages/dsp_profile.hpp"
#include "corvat/radio-messages/keyer_config.hpp"
#include "corvat/radio-messages/states.hpp"

namespace corvat::radio {

using radio_messages::DspProfile;
using radio_messages::FilterSize;
using radio_messages::Mode;
using radio_messages::RxState;
using radio_messages::TxState;
using radio_messages::Vfo;

// VFO A/B with split, RIT/XIT, reverse and dual watch. Receiver 0 and the transmitter are
// tuned from it (see rx_frequency / tx_frequency).
struct VfoState {
  std::uint64_t vfo_a_hz = 7'074'000;
  std::uint64_t vfo_b_hz = 7'074'000;
  std::int32_t rit_offset_hz = 0;
  std::int32_t xit_offset_hz = 0;
  Vfo active_vfo = Vfo::A;
  bool split = false;
  bool rit_enabled = false;
  bool xit_enabled = false;
  bool reverse = false;
  bool dual_watch = false;

  // Reverse listens on the transmit VFO without RIT; otherwise the selected VFO (A while dual
  // watch keeps B for the second channel) plus RIT, never below 0.
  std::uint64_t rx_frequency() const noexcept;
  // Reverse transmits on A without XIT; otherwise B under split or with B selected, plus XIT,
  // never below 0.
  std::uint64_t tx_frequency() const noexcept;

  friend bool operator==(const VfoState&, const VfoState&) = default;
};

// The receiver state every receiver of a fresh radio starts with: 7,074,000 Hz USB with the
// 2.9k preset (100..3000 Hz), medium AGC.
RxState default_rx_state();
// The transmitter state of a fresh radio: 7,074,000 Hz USB, full drive, leveler, compressor
// and CESSB on, SWR protection off (3.5 for 200 ms when enabled).
TxState default_tx_state();

// A whole state a client sent, with what only the structural commands (mode, tuning,
// squelch; PTT and TUNE) may change taken from the current one, and no origin: stored
// states never carry one.
RxState merge_client_rx_state(RxState incoming, const RxState& current);
TxState merge_client_tx_state(TxState incoming, const TxState& current);

// Receivers a board can run at once, by board (a HermesLite 2, an unknown board 1).
std::size_t board_max_receivers(protocol::HwType board) noexcept;

struct RadioState {
  TxState tx = default_tx_state();
  DspProfile dsp_profile = radio_messages::dsp_profile::Full{};
  // One per receiver, never empty once built by `create`; a Protocol 1 link uses at most the
  // first 12.
  std::vector<RxState> receivers;
  VfoState vfo;
  std::uint32_t sample_rate = 48'000;
  // Added to every frequency sent to the hardware (a transverter or a reference offset).
  std::int32_t qrg_offset_hz = 0;
  FilterSize rx_filter_size = FilterSize::S4096;
  FilterSize tx_filter_size = FilterSize::S4096;
  protocol::HwType board;
  protocol::ProtocolVersion protocol = protocol::ProtocolVersion::P1;

  // min(what the board runs, requested) receivers, each at the default state.
  static RadioState create(protocol::HwType board, protocol::ProtocolVersion protocol, std::size_t requested);
};

// The keyer's settings as the session's commands left them (its configuration, whether the
// client wants it, practice). The run loop works on the radio's copy, so that they outlive the
// loop (a link that reconnects) and a session that connects to this radio again starts from
// them with the radio's other settings.
struct KeyerSettings {
  radio_messages::KeyerConfig config;
  bool enabled = false;
  bool practice = false;
  friend bool operator==(const KeyerSettings&, const KeyerSettings&) = default;
};

// The frequency register of an openHPSDR radio is 32 bits wide.
inline constexpr std::uint64_t max_hardware_hz = 0xFFFF'FFFFu;

// The frequency the hardware is told: `hz` plus the offset, 0 when that is zero or negative;
// none when it does not fit the 32-bit register (such a frequency is refused, never cut to
// its low bits or capped: either would tune somewhere the client did not ask for).
std::optional<std::uint32_t> hardware_frequency(std::uint64_t hz, std::int32_t qrg_offset_hz) noexcept;

// RIT and XIT move the tuned frequency by at most this much either way.
inline constexpr std::int32_t max_rit_xit_hz = 10'000;

// Whether a VFO or receiver frequency can be stored: with the widest RIT/XIT and the QRG
// offset it still fits the hardware register.
bool fits_hardware(std::uint64_t hz, std::int32_t qrg_offset_hz) noexcept;

// "protocol: connection lost", "audio: …", or an other failure's own text.
class RadioError {
 public:
  static RadioError protocol(protocol::ProtocolError error) { return RadioError(std::move(error)); }
  static RadioError audio(std::string text) { return RadioError(Audio{std::move(text)}); }
  static RadioError other(std::string text) { return RadioError(std::move(text)); }

  bool is_protocol() const noexcept { return std::holds_alternative<protocol::ProtocolError>(error_); }
  bool is_audio() const noexcept { return std::holds_alternative<Audio>(error_); }
  const protocol::ProtocolError* protocol_error() const noexcept { return std::get_if<protocol::ProtocolError>(&error_); }
  std::string to_string() const;

 private:
  struct Audio {
    std::string text;
  };
  explicit RadioError(protocol::ProtocolError error) : error_(std::move(error)) {}
  explicit RadioError(Audio audio) : error_(std::move(audio)) {}
  explicit RadioError(std::string text) : error_(std::move(text)) {}
  std::variant<protocol::ProtocolError, Audio, std::string> error_;
};

}  // namespace corvat::radio
