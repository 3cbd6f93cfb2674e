/*
 * Converts DATA_CHANNEL_OPEN messages to and from bytes, and channel messages to and from their
 * PPIDs. An open message has a fixed part of 12 bytes, high byte first: message type, channel
 * type, priority, reliability and two lengths, with the label and the protocol behind it. Decoding
 * checks the lengths against the real size before it reads either string.
 */
#include "dcep.hpp"

namespace corvat::webrtc::dcep {
namespace {

// Channel types: bit 7 unordered; low bits reliable (0), by retransmissions (1), by lifetime (2).
constexpr std::uint8_t unordered_bit = 0x80;
constexpr std::uint8_t partial_rtx = 0x01;
constexpr std::uint8_t partial_timed = 0x02;

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Does not check the range: `at + 1` must lie inside `in`.
std::uint16_t get16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(in[at] << 8 | in[at + 1]);
}

}  // namespace

std::vector<std::uint8_t> encode_open(const Open& open) {
  std::uint8_t type = open.init.ordered ? 0 : unordered_bit;
  std::uint32_t reliability = 0;
  // One field holds either limit, so retransmissions win when both are set. Unordered with a
  // lifetime of 500 ms gives type 0x82 and reliability bytes 00 00 01 F4.
  if (open.init.max_retransmits) {
    type |= partial_rtx;
    reliability = *open.init.max_retransmits;
  } else if (open.init.max_lifetime_ms) {
    type |= partial_timed;
    reliability = *open.init.max_lifetime_ms;
  }
  std::vector<std::uint8_t> out{message_open, type};
  put16(out, open.priority);
  put16(out, static_cast<std::uint16_t>(reliability >> 16));
  put16(out, static_cast<std::uint16_t>(reliability));
  // The lengths have 16 bits, so label and protocol may be at most 65535 bytes each.
  put16(out, static_cast<std::uint16_t>(open.label.size()));
  put16(out, static_cast<std::uint16_t>(open.init.protocol.size()));
  out.insert(out.end(), open.label.begin(), open.label.end());
  out.insert(out.end(), open.init.protocol.begin(), open.init.protocol.end());
  return out;
}

std::optional<Open> decode_open(std::span<const std::uint8_t> in) {
  if (in.size() < 12 || in[0] != message_open) return std::nullopt;
  const std::uint8_t type = in[1];
  const std::uint32_t reliability = static_cast<std::uint32_t>(get16(in, 4)) << 16 | get16(in, 6);
  const std::size_t label_length = get16(in, 8);
  const std::size_t protocol_length = get16(in, 10);
  // The lengths must account for every byte: a label of 4 and no protocol need exactly 16. This
  // also keeps the two reads at the end in range.
  if (in.size() != 12 + label_length + protocol_length) return std::nullopt;
  Open open;
  open.priority = get16(in, 2);
  open.init.ordered = (type & unordered_bit) == 0;
  switch (type & ~unordered_bit) {
    case 0: break;
    // The wire has 32 bits, the option 16. Capped, not cut: cutting 65536 would give 0, no
    // retransmission at all.
    case partial_rtx: open.init.max_retransmits = static_cast<std::uint16_t>(std::min<std::uint32_t>(reliability, 0xffff)); break;
    case partial_timed: open.init.max_lifetime_ms = reliability; break;
    default: return std::nullopt;
  }
  open.label.assign(reinterpret_cast<const char*>(in.data() + 12), label_length);
  open.init.protocol.assign(reinterpret_cast<const char*>(in.data() + 12 + label_length), protocol_length);
  return open;
}

std::uint32_t ppid_of(const Message& message) {
  if (message.binary) return message.data.empty() ? ppid_binary_empty : ppid_binary;
  return message.data.empty() ? ppid_text_empty : ppid_text;
}

std::optional<Message> message_of(std::uint32_t ppid, std::string payload) {
  switch (ppid) {
    case ppid_text: return Message{false, std::move(payload)};
    case ppid_binary: return Message{true, std::move(payload)};
    // The filler byte that stood for an empty message is dropped here.
    case ppid_text_empty: return Message{false, {}};
    case ppid_binary_empty: return Message{true, {}};
    default: return std::nullopt;
  }
}

}  // namespace corvat::webrtc::dcep
