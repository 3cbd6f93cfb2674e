// The state block of a radio object, as far as a hardware link reads it when it connects, and
// the error a link's connect returns.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "corvat/protocol/device.hpp"
#include "corvat/radio-messages/states.hpp"

namespace corvat::radio {

struct RadioState {
  // One per receiver; a Protocol 1 radio uses at most the first 12.
  std::vector<radio_messages::RxState> receivers;
  radio_messages::TxState tx;
  std::uint32_t sample_rate = 48'000;
  // Added to every frequency sent to the hardware (a transverter or a reference offset).
  std::int32_t qrg_offset_hz = 0;
};

// The frequency the hardware is told: `hz` plus the offset, 0 when that is zero or negative,
// at most what 32 bits hold.
std::uint32_t hardware_frequency(std::uint64_t hz, std::int32_t qrg_offset_hz) noexcept;

// "protocol: connection lost", or an other failure's own text.
class RadioError {
 public:
  static RadioError protocol(protocol::ProtocolError error) { return RadioError(std::move(error)); }
  static RadioError other(std::string text) { return RadioError(std::move(text)); }

  bool is_protocol() const noexcept { return std::holds_alternative<protocol::ProtocolError>(error_); }
  const protocol::ProtocolError* protocol_error() const noexcept { return std::get_if<protocol::ProtocolError>(&error_); }
  std::string to_string() const;

 private:
  explicit RadioError(protocol::ProtocolError error) : error_(std::move(error)) {}
  explicit RadioError(std::string text) : error_(std::move(text)) {}
  std::variant<protocol::ProtocolError, std::string> error_;
};

}  // namespace corvat::radio
