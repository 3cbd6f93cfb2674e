// The compact form of a Protocol 1 receive frame (0xEE frames) that the passthrough relay
// sends a browser in place of the radio's 1032-byte datagram: the two subframes' C&C bytes
// and each receiver's I/Q cut to 16 bits, without the microphone samples. Over a data
// channel this is about half the bytes of the radio's frame.
//
//   if (protocol1::is_compactable(datagram)) channel.send(protocol1::compact_iq_frame(datagram, receivers));
//   if (auto n = protocol1::announced_receivers(client_frame)) receivers = *n;
//
// Layout: 0xEE, C0..C4 of subframe 1 (bytes 3..7), C0..C4 of subframe 2, then for each
// subframe, sample by sample, each receiver's I and Q as their two high bytes (big-endian),
// 11 + 8·r·s bytes for r receivers of s samples per subframe. Nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace corvat::protocol::protocol1 {

// The largest compact frame: eight receivers, ten samples each per subframe.
inline constexpr std::size_t max_compact_frame = 11 + 8 * 8 * 10;

// Whether the radio's datagram is a whole receive frame (1032 bytes, EF FE 01, both subframes
// in sync) that compact_iq_frame can cut. Its endpoint byte is not looked at.
bool is_compactable(std::span<const std::uint8_t> datagram) noexcept;

// The compact form of a compactable datagram for `receivers` receivers (taken as 1..8, as the
// radio does), written to `out` with its size returned, or returned.
std::size_t compact_iq_frame_into(std::span<const std::uint8_t> datagram, std::uint8_t receivers,
                                  std::span<std::uint8_t, max_compact_frame> out) noexcept;
std::string compact_iq_frame(std::span<const std::uint8_t> datagram, std::uint8_t receivers);

// The receiver count that a client's data packet (EF FE 01 02) sets in register 0 (C4 bits
// 3..5 plus one), from the first subframe in sync that carries register 0; none for any
// other datagram.
std::optional<std::uint8_t> announced_receivers(std::span<const std::uint8_t> client_frame) noexcept;

}  // namespace corvat::protocol::protocol1
