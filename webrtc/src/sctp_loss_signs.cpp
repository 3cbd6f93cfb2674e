#include "sctp_loss_signs.hpp"

#include <cstddef>

namespace corvat::webrtc {
namespace {

// RFC 4960 §3: a 12-byte common header, then chunks of type, flags and length, each padded to
// four bytes. The chunk types whose fields are read here (I-DATA, RFC 8260, keeps DATA's TSN).
constexpr std::size_t common_header = 12;
constexpr std::uint8_t data_type = 0;
constexpr std::uint8_t sack_type = 3;
constexpr std::uint8_t i_data_type = 64;

std::uint32_t read_u32(std::span<const std::uint8_t> p, std::size_t at) {
  return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) | (std::uint32_t{p[at + 2]} << 8) | p[at + 3];
}
std::uint16_t read_u16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

}  // namespace

void SctpLossSigns::received(std::span<const std::uint8_t> packet) noexcept { read(packet, Way::in); }
void SctpLossSigns::sent(std::span<const std::uint8_t> packet) noexcept { read(packet, Way::out); }

void SctpLossSigns::read(std::span<const std::uint8_t> packet, Way way) noexcept {
  for (std::size_t at = common_header; at + 4 <= packet.size();) {
    const std::uint8_t type = packet[at];
    const std::size_t length = read_u16(packet, at + 2);
    if (length < 4 || at + length > packet.size()) return;  // malformed: the association drops it
    if ((type == data_type || type == i_data_type) && length >= 8) data_chunk(read_u32(packet, at + 4), way);
    // Gap blocks or duplicate TSNs in the peer's acknowledgement: what we sent arrived with a
    // hole, or twice because the peer's earlier acknowledgement of it was lost.
    if (type == sack_type && way == Way::in && length >= 16 && (read_u16(packet, at + 12) | read_u16(packet, at + 14)) != 0)
      sign();
    if (type == sack_type && length >= 16) acknowledgement(read_u32(packet, at + 4), way);
    at += (length + 3) & ~std::size_t{3};
  }
}

void SctpLossSigns::data_chunk(std::uint32_t tsn, Way way) noexcept {
  if (way == Way::in) {
    // At or below what we last acknowledged as all come (serial number arithmetic): the peer
    // sends again what we told it we have.
    const auto ours = ours_acked_.load(std::memory_order_relaxed);
    if ((ours >> 32) != 0 && static_cast<std::int32_t>(tsn - static_cast<std::uint32_t>(ours)) <= 0)
      repeated_.fetch_add(1, std::memory_order_relaxed);
  }
  Highest& highest = way == Way::in ? in_ : out_;
  // Serial number arithmetic: TSNs wrap.
  const auto ahead = highest.seen ? static_cast<std::int32_t>(tsn - highest.tsn) : 1;
  // Ours again is a retransmission; the peer's again, or one that skips others, says a packet
  // of its or an acknowledgement of ours went missing.
  if (highest.seen && (ahead <= 0 || (way == Way::in && ahead > 1))) sign();
  if (ahead <= 0) return;
  highest = {.tsn = tsn, .seen = true};
  if (way == Way::in) fresh_.fetch_add(1, std::memory_order_relaxed);
}

void SctpLossSigns::acknowledgement(std::uint32_t cumulative_tsn, Way way) noexcept {
  if (way == Way::out) {
    ours_acked_.store((std::uint64_t{1} << 32) | cumulative_tsn, std::memory_order_relaxed);
    return;
  }
  // Only a cumulative TSN past the highest is news (the same one again comes with the peer's
  // retransmissions, its reports of holes, its duplicates).
  if (acked_.seen && static_cast<std::int32_t>(cumulative_tsn - acked_.tsn) <= 0) return;
  acked_ = {.tsn = cumulative_tsn, .seen = true};
  acknowledged_.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace corvat::webrtc
