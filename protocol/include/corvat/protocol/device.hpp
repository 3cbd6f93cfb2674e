// What an openHPSDR radio says about itself when it answers a discovery request,
// and the error type of the whole openHPSDR layer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "corvat/base/mac_address.hpp"

namespace corvat::protocol {

// The board. The position of a variant indexes per-board tables elsewhere, so the order is fixed.
class HwType {
 public:
  enum Kind : std::uint8_t {
    Atlas,
    Hermes,
    HermesII,
    Angelia,
    Orion,
    OrionMkII,
    HermesLite,
    Saturn,
    SaturnMkII,
    Unknown,
  };

  constexpr HwType(Kind kind = Unknown) noexcept : kind_(kind) {}  // NOLINT: implicit on purpose
  // A board id the maps do not know; kept so it can be shown.
  static constexpr HwType unknown(std::uint8_t raw_id) noexcept { return HwType(Unknown, raw_id); }

  // Protocol 1 numbers Angelia 4, Orion 5, OrionMkII 10, SaturnMkII 11 and Saturn 12.
  static HwType from_p1_board_id(std::uint8_t id) noexcept;
  // Protocol 2 numbers the first seven boards 0-6 in order, Saturn 10 and SaturnMkII 11.
  static HwType from_p2_board_id(std::uint8_t id) noexcept;

  constexpr Kind kind() const noexcept { return kind_; }
  // The table position (Atlas 0 … Unknown 9).
  constexpr std::size_t index() const noexcept { return kind_; }
  // The raw board id of an `Unknown` board (0 for the known ones).
  constexpr std::uint8_t raw_id() const noexcept { return raw_; }

  // "HermesLite", "Unknown(7)".
  std::string to_string() const;

  friend constexpr bool operator==(HwType, HwType) noexcept = default;

 private:
  constexpr HwType(Kind kind, std::uint8_t raw) noexcept : kind_(kind), raw_(raw) {}
  Kind kind_;
  std::uint8_t raw_ = 0;
};

enum class ProtocolVersion : std::uint8_t { P1, P2 };

// "Protocol 1", "Protocol 2".
std::string_view to_string(ProtocolVersion version) noexcept;

using base::LetterCase;
using base::MacAddress;

// "192.168.1.20:1024", "[fe80::1]:1024".
std::string endpoint_to_string(const boost::asio::ip::udp::endpoint& endpoint);

// The openHPSDR port every radio listens on.
inline constexpr std::uint16_t openhpsdr_port = 1024;

// One radio that answered a discovery request. Its identity is `mac`.
struct DiscoveredDevice {
  // The address the reply came from, always with port 1024 (never the reply's source port).
  boost::asio::ip::udp::endpoint addr;
  HwType hw_type;
  MacAddress mac{};
  ProtocolVersion protocol = ProtocolVersion::P1;
  std::uint8_t firmware_version = 0;
  std::uint8_t num_receivers = 1;
  // 2 idle, 3 busy (streaming to another client).
  std::uint8_t status = 2;

  // "HermesLite at 192.168.1.20:1024 (MAC=00:1c:c0:a2:13:5f, FW=31, RXs=4, Protocol 1)".
  std::string to_string() const;

  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

// The error of every discovery, Protocol 1 session and radio link operation.
class ProtocolError {
 public:
  enum class Kind : std::uint8_t { Io, NoDevicesFound, NotConnected, InvalidPacket, Timeout, ConnectionLost };

  // An operating-system or library I/O error.
  static ProtocolError io(std::error_code error);
  // An I/O error of the generic kind that carries only its message.
  static ProtocolError io(std::string message);
  static ProtocolError invalid_packet(std::string what);
  static ProtocolError no_devices_found() { return ProtocolError(Kind::NoDevicesFound); }
  static ProtocolError not_connected() { return ProtocolError(Kind::NotConnected); }
  static ProtocolError timeout() { return ProtocolError(Kind::Timeout); }
  static ProtocolError connection_lost() { return ProtocolError(Kind::ConnectionLost); }

  Kind kind() const noexcept { return kind_; }
  // The I/O error of `Io` (std::errc::io_error with a message-only error).
  std::error_code io_error() const noexcept { return code_; }

  // "IO error: …", "no devices found", "not connected", "invalid packet: …", "timeout", "connection lost".
  std::string to_string() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  explicit ProtocolError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::error_code code_;
  std::string text_;  // I/O message or invalid-packet detail
};

}  // namespace corvat::protocol

template <>
struct fmt::formatter<corvat::protocol::HwType> : fmt::formatter<std::string_view> {
  auto format(const corvat::protocol::HwType& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<corvat::protocol::ProtocolVersion> : fmt::formatter<std::string_view> {
  auto format(corvat::protocol::ProtocolVersion v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(corvat::protocol::to_string(v), ctx);
  }
};
template <>
struct fmt::formatter<corvat::protocol::DiscoveredDevice> : fmt::formatter<std::string_view> {
  auto format(const corvat::protocol::DiscoveredDevice& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<corvat::protocol::ProtocolError> : fmt::formatter<std::string_view> {
  auto format(const corvat::protocol::ProtocolError& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.to_string(), ctx);
  }
};
