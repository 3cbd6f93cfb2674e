// The one record of a peer that numbers its first epoch wrongly (werift, as server and as
// client): it sends its Finished in epoch 1 under the number its epoch-0 records had reached
// (8, say), then starts its application records at 1. Its eighth application record then
// repeats the Finished's number, and OpenSSL's replay window drops it, silently and rightly;
// the peer's SCTP sends the lost data again a second later, so every session stalls for a
// second once, at the start. Such a record is opened here instead, with the session's own
// keys, once for each number the peer's Finished used: any later record under that number is
// a replay and goes to OpenSSL, which drops it.
//
//   RepeatedRecord repeated;
//   repeated.note_handshake(datagram);              // while handshaking
//   repeated.arm(ssl, we_are_client);               // once connected
//   if (auto n = repeated.open(datagram, plain)) …  // before SSL_read; nullopt: OpenSSL's
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct ssl_st;

namespace corvat::webrtc {

class RepeatedRecord {
 public:
  // A datagram of the handshake: remembers the numbers of the peer's epoch-1 handshake
  // records (its Finished).
  void note_handshake(std::span<const std::uint8_t> datagram);
  // Once the handshake is done: derives the keys of the peer's records (TLS 1.2 key
  // expansion from the session's master secret). Forgets everything when the peer numbered
  // its Finished as it should (0), or for a cipher it does not know.
  void arm(ssl_st* ssl, bool we_are_client);
  // When `datagram` is one application record under a number the peer's Finished used, and
  // it authenticates: its plaintext in `out` and its length. Otherwise nullopt, and the
  // datagram is OpenSSL's.
  std::optional<std::size_t> open(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out);

 private:
  std::vector<std::uint64_t> numbers_;  // epoch and sequence number, as in the record header
  int cipher_nid_ = 0;
  std::vector<std::uint8_t> key_;
  std::vector<std::uint8_t> iv_;  // GCM: the 4-byte salt; ChaCha20-Poly1305: the 12-byte IV
};

}  // namespace corvat::webrtc
