// The Data Channel Establishment Protocol (RFC 8832) and the payload identifiers of RFC 8831:
// DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK on the channel's own stream, PPID 50.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvat/webrtc/data_channel.hpp"

namespace corvat::webrtc::dcep {

inline constexpr std::uint32_t ppid_control = 50;
inline constexpr std::uint32_t ppid_text = 51;
inline constexpr std::uint32_t ppid_binary = 53;
// An SCTP message cannot be empty: empty messages travel as one byte under their own PPIDs.
inline constexpr std::uint32_t ppid_text_empty = 56;
inline constexpr std::uint32_t ppid_binary_empty = 57;

inline constexpr std::uint8_t message_open = 0x03;
inline constexpr std::uint8_t message_ack = 0x02;

struct Open {
  std::string label;
  DataChannelInit init;
  std::uint16_t priority = 0;
};

std::vector<std::uint8_t> encode_open(const Open& open);
inline std::vector<std::uint8_t> encode_ack() { return {message_ack}; }
// nullopt when the message is not a well-formed DATA_CHANNEL_OPEN.
std::optional<Open> decode_open(std::span<const std::uint8_t> message);

// The PPID a message goes out with, and the message a PPID and payload stand for (nullopt for
// PPIDs that carry no channel data).
std::uint32_t ppid_of(const Message& message);
std::optional<Message> message_of(std::uint32_t ppid, std::string payload);

}  // namespace corvat::webrtc::dcep
