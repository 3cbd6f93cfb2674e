// Datagrams of the Icom network remote-control protocol (control, CI-V and audio ports).
// Every datagram opens with a 16-byte header; numbers are little-endian unless a builder
// says big-endian. Builders return zero-filled buffers of the packet's full length.
//
//   auto hello = proto::write_header(16, PacketType::AreYouThere, 0, local_id, 0);
//   auto login = control::login_packet(local_id, remote_id, 0x30, req_id, user, pass, "corvat");
//   auto radios = control::parse_capabilities(reply);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvat/base/mac_address.hpp"

namespace corvat::cat::icom_net {

using Bytes = std::vector<std::uint8_t>;

enum class PacketType : std::uint16_t {
  Data = 0,
  Retransmit = 1,
  AreYouThere = 3,
  IAmHere = 4,
  Disconnect = 5,
  AreYouReady = 6,
  Ping = 7,
};

struct PacketHeader {
  std::uint32_t length = 0;
  std::uint16_t type = 0;
  std::uint16_t seq = 0;
  std::uint32_t sender = 0;
  std::uint32_t receiver = 0;

  static constexpr std::size_t size = 16;
  // Needs at least 16 bytes.
  static PacketHeader read(std::span<const std::uint8_t> datagram);
};

enum class ControlRequest : std::uint8_t {
  Login = 0,
  TokenRemove = 1,
  TokenConfirm = 2,
  StreamRequest = 3,
  TokenRenew = 5,
};

struct RadioCap {
  std::array<std::uint8_t, 16> guid{};
  std::uint16_t common_cap = 0;
  base::MacAddress mac{};
  std::string name;
  std::string audio_name;
  std::uint16_t conn_type = 0;
  std::uint8_t civ_addr = 0;
  std::uint16_t rx_sample_caps = 0;
  std::uint16_t tx_sample_caps = 0;
  std::uint32_t baud_rate = 0;
};

// The fields a client fills into a stream request.
struct StreamRequestRecord {
  std::string radio_name;
  std::string user;
  std::uint32_t token = 0;
  std::uint32_t rx_sample_rate = 0;
  std::uint32_t tx_sample_rate = 0;
  std::uint32_t tx_buffer = 0;
  std::uint16_t inner_seq = 0;
  std::uint16_t token_request_id = 0;
  std::uint16_t civ_port = 0;
  std::uint16_t audio_port = 0;
  std::uint8_t rx_codec = 0;
  std::uint8_t tx_codec = 0;
  bool identity_is_guid = true;
  std::array<std::uint8_t, 16> identity{};  // GUID, or the MAC in the first 6
  bool rx_enable = false;
  bool tx_enable = false;
};

namespace proto {

std::uint16_t get_u16le(std::span<const std::uint8_t> b, std::size_t at);
std::uint32_t get_u32le(std::span<const std::uint8_t> b, std::size_t at);
std::uint16_t get_u16be(std::span<const std::uint8_t> b, std::size_t at);
void put_u16le(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v);
void put_u32le(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v);
void put_u16be(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v);
void put_u32be(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v);

// `length` bytes (at least 16), header written, the rest zero.
Bytes write_header(std::uint32_t length, PacketType type, std::uint16_t seq, std::uint32_t sender,
                   std::uint32_t receiver);
Bytes ping_packet(std::uint16_t seq, std::uint32_t sender, std::uint32_t receiver, bool reply, std::uint32_t time);
// Milliseconds since midnight UTC.
std::uint32_t time_of_day_ms();
// Bytes up to the first 0 (at most `max`, never past the end), invalid UTF-8 as U+FFFD.
std::string read_cstr(std::span<const std::uint8_t> datagram, std::size_t offset, std::size_t max);
Bytes token_packet(std::uint32_t sender, std::uint32_t receiver, std::uint16_t inner_seq,
                   std::uint16_t token_request_id, std::uint32_t token, ControlRequest code);
// The numbers a retransmit request asks for: ascending, without duplicates.
std::vector<std::uint16_t> retransmit_list(std::span<const std::uint8_t> datagram);
// One missing number: header only; several: each number written twice.
Bytes retransmit_request(std::span<const std::uint16_t> seqs, std::uint32_t sender, std::uint32_t receiver);
// A fresh odd id per call.
std::uint16_t token_request_id();

}  // namespace proto

namespace control {

void write_control_header(std::span<std::uint8_t> packet, ControlRequest code, std::uint16_t inner_seq,
                          std::uint16_t token_request_id, std::uint32_t token);
Bytes login_packet(std::uint32_t sender, std::uint32_t receiver, std::uint16_t inner_seq,
                   std::uint16_t token_request_id, std::string_view user, std::string_view password,
                   std::string_view client_name);
Bytes stream_request_packet(std::uint32_t sender, std::uint32_t receiver, const StreamRequestRecord& request);
std::vector<RadioCap> parse_capabilities(std::span<const std::uint8_t> datagram);
std::array<std::uint8_t, 16> scramble_credential(std::string_view text);

}  // namespace control

namespace civ_link {

Bytes open_close_packet(std::uint32_t sender, std::uint32_t receiver, std::uint16_t counter, bool open);
// A CI-V data packet around one encoded frame.
Bytes data_packet(std::span<const std::uint8_t> frame, std::uint16_t counter);

}  // namespace civ_link

}  // namespace corvat::cat::icom_net
