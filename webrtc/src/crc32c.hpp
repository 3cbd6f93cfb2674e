// CRC32c (Castagnoli), the checksum of every SCTP packet (RFC 4960 appendix B), by the
// processor's own instruction where there is one (x86 SSE 4.2), else by a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvat::webrtc {

// Whether the processor computes it (otherwise a byte-wise table does, slower than usrsctp's
// own code: leave the checksums to usrsctp then).
bool crc32c_in_hardware();
// The finished CRC32c of `data` (initial value and final inversion included).
std::uint32_t crc32c(std::span<const std::uint8_t> data);
// The same by table, whatever the processor: the reference the fast path is checked against.
std::uint32_t crc32c_by_table(std::span<const std::uint8_t> data);

// An SCTP packet's checksum field: bytes 8 to 11 of the common header, lowest byte first.
inline constexpr std::size_t sctp_checksum_offset = 8;
// Writes the checksum of `packet` (at least a common header) into its field.
void sctp_write_checksum(std::span<std::uint8_t> packet);
// Whether `packet`'s checksum field holds its checksum.
bool sctp_checksum_ok(std::span<const std::uint8_t> packet);

}  // namespace corvat::webrtc
