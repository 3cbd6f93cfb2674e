/*
 * Opens application data records that carry a record number the peer already used for a handshake
 * record in epoch 1. The numbers are collected from datagrams during the handshake; once it is
 * complete, arm() derives the peer's write key and IV from the session, and open() then decrypts
 * matching records outside the SSL object. The list of numbers steers it all: a failure in arm()
 * empties it, each opened record takes its number out, and with none left open() returns at once.
 * So arm() must come after the handshake and before the first open().
 */
#include "dtls_repeated_record.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>

namespace corvat::webrtc {
namespace {

// A DTLS record header: type, version (2), epoch (2), sequence number (6), length (2).
constexpr std::size_t record_header = 13;
constexpr std::uint8_t content_handshake = 22;
constexpr std::uint8_t content_application_data = 23;
constexpr std::size_t aead_tag = 16;
constexpr std::size_t gcm_explicit_nonce = 8;
// Sequence number 0 of epoch 1, in the form RecordView::number has.
constexpr std::uint64_t epoch_one = std::uint64_t{1} << 48;

// The spans point into the datagram, so a view is valid only as long as its bytes are.
struct RecordView {
  std::uint8_t type = 0;
  std::uint64_t number = 0;  // epoch (high 16 bits) and sequence number (low 48)
  std::span<const std::uint8_t> header;
  std::span<const std::uint8_t> fragment;
};

// Highest byte first, for at most eight bytes: 01 2C gives 300.
std::uint64_t read_be(std::span<const std::uint8_t> bytes) {
  std::uint64_t value = 0;
  for (const auto b : bytes) value = value << 8 | b;
  return value;
}

// The records of a datagram, in order, until one does not fit.
std::vector<RecordView> records_of(std::span<const std::uint8_t> datagram) {
  std::vector<RecordView> out;
  // In a datagram of 60 bytes whose first record has length 30, 43 bytes are taken and 17 remain;
  // if the next header says 10, it needs 23, and the result is one record.
  while (datagram.size() >= record_header) {
    const std::size_t length = read_be(datagram.subspan(11, 2));
    if (datagram.size() < record_header + length) break;
    out.push_back({datagram[0], read_be(datagram.subspan(3, 8)), datagram.first(record_header),
                   datagram.subspan(record_header, length)});
    datagram = datagram.subspan(record_header + length);
  }
  return out;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

void RepeatedRecord::note_handshake(std::span<const std::uint8_t> datagram) {
  // A Finished and a few retransmissions of it; a peer sending more gets no more.
  constexpr std::size_t most = 8;
  // Type and epoch stand in the clear header, so an encrypted handshake record is recognised
  // without a key. Nothing has verified that header yet; a number noted here only lets open() try,
  // and the tag decides. A datagram received twice adds its numbers once.
  for (const auto& record : records_of(datagram))
    if (record.type == content_handshake && (record.number >> 48) == 1 && numbers_.size() < most &&
        std::ranges::find(numbers_, record.number) == numbers_.end())
      numbers_.push_back(record.number);
}

void RepeatedRecord::arm(ssl_st* ssl, bool we_are_client) {
  // A peer that numbers its Finished 0 never repeats it: its application records start at 1.
  std::erase(numbers_, epoch_one);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  const SSL_SESSION* session = SSL_get_session(ssl);
  // Clearing the list is how each failure here turns open() off, so it never gets to work with a
  // missing key.
  if (numbers_.empty() || cipher == nullptr || session == nullptr) return numbers_.clear();
  cipher_nid_ = SSL_CIPHER_get_cipher_nid(cipher);
  std::size_t key_size = 0;
  std::size_t iv_size = 0;
  switch (cipher_nid_) {
    // GCM takes only 4 bytes of its nonce from the key block, the other 8 travel in each record;
    // ChaCha20-Poly1305 takes all 12 from the block.
    case NID_aes_128_gcm: key_size = 16, iv_size = 4; break;
    case NID_aes_256_gcm: key_size = 32, iv_size = 4; break;
    case NID_chacha20_poly1305: key_size = 32, iv_size = 12; break;
    default: return numbers_.clear();
  }
  // key_block = PRF(master_secret, "key expansion", server_random + client_random), cut into
  // client key, server key, client IV, server IV (no MAC keys for AEAD ciphers).
  std::array<std::uint8_t, 48> master{};
  const std::size_t master_size = SSL_SESSION_get_master_key(session, master.data(), master.size());
  // The PRF gets label and randoms as one seed, 13 + 64 = 77 bytes. The server's random comes
  // first; in the other order the derivation would succeed with wrong keys.
  constexpr std::string_view label = "key expansion";
  std::vector<std::uint8_t> seed(label.begin(), label.end());
  seed.resize(label.size() + 64);
  SSL_get_server_random(ssl, seed.data() + label.size(), 32);
  SSL_get_client_random(ssl, seed.data() + label.size() + 32, 32);
  std::vector<std::uint8_t> block(2 * (key_size + iv_size));
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_TLS1_PRF, nullptr);
  EVP_KDF_CTX* context = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  const EVP_MD* digest = SSL_CIPHER_get_handshake_digest(cipher);
  bool derived = false;
  if (context != nullptr && digest != nullptr) {
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(digest)), 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master.data(), master_size),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()), OSSL_PARAM_construct_end()};
    derived = EVP_KDF_derive(context, block.data(), block.size(), params) == 1;
  }
  // Both accept null, so this one place cleans up whichever step failed.
  EVP_KDF_CTX_free(context);
  EVP_KDF_free(kdf);
  if (!derived) return numbers_.clear();
  // The peer writes with the other side's key and IV.
  const bool peer_is_client = !we_are_client;
  // For AES-128-GCM the block has 40 bytes: client key at 0, server key at 16, client IV at 32,
  // server IV at 36. When we are the client, the peer's are those at 16 and 36.
  const auto key_at = block.begin() + static_cast<std::ptrdiff_t>(peer_is_client ? 0 : key_size);
  const auto iv_at = block.begin() + static_cast<std::ptrdiff_t>(2 * key_size + (peer_is_client ? 0 : iv_size));
  key_.assign(key_at, key_at + static_cast<std::ptrdiff_t>(key_size));
  iv_.assign(iv_at, iv_at + static_cast<std::ptrdiff_t>(iv_size));
}

std::optional<std::size_t> RepeatedRecord::open(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> out) {
  if (numbers_.empty() || datagram.size() < record_header || datagram[0] != content_application_data) return {};
  const auto records = records_of(datagram);
  // Exactly one record filling the datagram: the result describes a single plaintext, so further
  // records or trailing bytes are refused.
  if (records.size() != 1 || records[0].header.size() + records[0].fragment.size() != datagram.size()) return {};
  const auto& record = records[0];
  const auto known = std::ranges::find(numbers_, record.number);
  if (known == numbers_.end()) return {};
  // Nonce: GCM's salt and the record's explicit part; ChaCha20-Poly1305's IV xor the number.
  const bool gcm = cipher_nid_ != NID_chacha20_poly1305;
  std::array<std::uint8_t, 12> nonce{};
  auto sealed = record.fragment;
  if (gcm) {
    // Also keeps the subtraction of the tag's size below from wrapping around.
    if (sealed.size() < gcm_explicit_nonce + aead_tag) return {};
    std::ranges::copy(iv_, nonce.begin());
    std::ranges::copy(sealed.first(gcm_explicit_nonce), nonce.begin() + 4);
    sealed = sealed.subspan(gcm_explicit_nonce);
  } else {
    if (sealed.size() < aead_tag) return {};
    std::ranges::copy(iv_, nonce.begin());
    // The eight number bytes of the header go over the last eight of the IV; the first four stay
    // as they are.
    for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] ^= record.header[3 + i];
  }
  const std::size_t plain_size = sealed.size() - aead_tag;
  if (plain_size > out.size()) return {};
  // Additional data: the number, type and version, and the plaintext's length.
  std::array<std::uint8_t, record_header> aad{};
  // The length here is the plaintext's, not the header's: a GCM record with length 124 holds 124 -
  // 8 - 16 = 100 bytes, so the last two bytes are 0 and 100.
  std::ranges::copy(record.header.subspan(3, 8), aad.begin());
  std::ranges::copy(record.header.first(3), aad.begin() + 8);
  aad[11] = static_cast<std::uint8_t>(plain_size >> 8);
  aad[12] = static_cast<std::uint8_t>(plain_size);
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const EVP_CIPHER* cipher = EVP_get_cipherbynid(cipher_nid_);
  int length = 0;
  // The order matters to OpenSSL: the cipher before the nonce length, that before key and nonce,
  // additional data (no output buffer) before the ciphertext, and the tag before the final step,
  // which compares it. Plaintext is written to `out` before that comparison, so `out` means
  // nothing when no size is returned.
  const bool opened =
      context && cipher != nullptr && EVP_DecryptInit_ex(context.get(), cipher, nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) == 1 &&
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key_.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(context.get(), out.data(), &length, sealed.data(), static_cast<int>(plain_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(aead_tag),
                          const_cast<std::uint8_t*>(sealed.data() + plain_size)) == 1 &&
      EVP_DecryptFinal_ex(context.get(), out.data() + length, &length) == 1;
  if (!opened) return {};
  // Once: a second record under this number is a replay.
  numbers_.erase(known);
  return plain_size;
}

}  // namespace corvat::webrtc
