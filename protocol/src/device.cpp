/*
 * Turns discovered radios and protocol errors into values and text for the rest of the program. A
 * board id means something only together with the protocol it came from, so each protocol has its
 * own mapping to the one shared set of hardware kinds. The errors are built by named factories
 * that fill in a code, a text or both, and `to_string` picks what to print from these.
 */
#include "corvat/protocol/device.hpp"

#include <fmt/format.h>

namespace corvat::protocol {

namespace {
// Indexed by the hardware kind, so the order here must follow the enumerators.
constexpr std::string_view hw_names[] = {"Atlas",     "Hermes",     "HermesII", "Angelia",    "Orion",
                                         "OrionMkII", "HermesLite", "Saturn",   "SaturnMkII", "Unknown"};
}  // namespace

HwType HwType::from_p1_board_id(std::uint8_t id) noexcept {
  switch (id) {
    case 0: return Atlas;
    case 1: return Hermes;
    case 2: return HermesII;
    case 4: return Angelia;
    case 5: return Orion;
    case 6: return HermesLite;
    // Ids 3, 5 and 10 to 12 differ from Protocol 2: 10 is an OrionMkII here and a Saturn there.
    case 10: return OrionMkII;
    case 11: return SaturnMkII;
    case 12: return Saturn;
    default: return unknown(id);
  }
}

HwType HwType::from_p2_board_id(std::uint8_t id) noexcept {
  switch (id) {
    case 0: return Atlas;
    case 1: return Hermes;
    case 2: return HermesII;
    case 3: return Angelia;
    case 4: return Orion;
    case 5: return OrionMkII;
    case 6: return HermesLite;
    case 10: return Saturn;
    case 11: return SaturnMkII;
    default: return unknown(id);
  }
}

std::string HwType::to_string() const {
  // The raw id is printed, so that a board missing from the tables can still be told apart in a
  // log.
  if (kind_ == Unknown) return fmt::format("Unknown({})", raw_);
  return std::string(hw_names[kind_]);
}

std::string_view to_string(ProtocolVersion version) noexcept {
  return version == ProtocolVersion::P1 ? "Protocol 1" : "Protocol 2";
}

std::string endpoint_to_string(const boost::asio::ip::udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::string DiscoveredDevice::to_string() const {
  return fmt::format("{} at {} (MAC={}, FW={}, RXs={}, {})", hw_type.to_string(), endpoint_to_string(addr),
                     mac.to_string(LetterCase::lower), firmware_version, num_receivers, protocol::to_string(protocol));
}

ProtocolError ProtocolError::io(std::error_code error) {
  ProtocolError e(Kind::Io);
  e.code_ = error;
  return e;
}

ProtocolError ProtocolError::io(std::string message) {
  ProtocolError e(Kind::Io);
  // A generic code, so that an error made from a message alone still carries a failure code.
  e.code_ = std::make_error_code(std::errc::io_error);
  e.text_ = std::move(message);
  return e;
}

ProtocolError ProtocolError::invalid_packet(std::string what) {
  ProtocolError e(Kind::InvalidPacket);
  e.text_ = std::move(what);
  return e;
}

std::string ProtocolError::to_string() const {
  switch (kind_) {
    // The text wins over the code, whose own message would only be the generic one when a text was
    // given.
    case Kind::Io: return fmt::format("IO error: {}", text_.empty() ? code_.message() : text_);
    case Kind::NoDevicesFound: return "no devices found";
    case Kind::NotConnected: return "not connected";
    case Kind::InvalidPacket: return fmt::format("invalid packet: {}", text_);
    case Kind::Timeout: return "timeout";
    case Kind::ConnectionLost: return "connection lost";
  }
  return "unknown protocol error";
}

}  // namespace corvat::protocol
