#include "identity.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sodium.h>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/base/files.hpp"
#include "corvat/config/config_file.hpp"

namespace corvat::proxy::identity {
namespace {

constexpr std::string_view identity_log_target = "corvat_proxy::identity";

static_assert(crypto_sign_SEEDBYTES == seed_size);
static_assert(crypto_sign_PUBLICKEYBYTES == public_key_size);
static_assert(crypto_sign_SECRETKEYBYTES == 64);
static_assert(crypto_sign_BYTES == signature_size);

void ensure_sodium() {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("corvat-proxy: libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

// The length of the UTF-8 sequence at the start of `text` if it encodes a Unicode
// White_Space character, else 0.
std::size_t white_space_at(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto b = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
  const unsigned c0 = b(0);
  if ((c0 >= 0x09 && c0 <= 0x0D) || c0 == 0x20) return 1;
  if (c0 == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c0 == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                 // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c0 == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c0 == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view trim(std::string_view text) noexcept {
  while (std::size_t n = white_space_at(text)) text.remove_prefix(n);
  for (;;) {
    // Look back for a white-space sequence of one to three bytes that ends the text.
    std::size_t cut = 0;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (white_space_at(text.substr(text.size() - n)) == n) {
        cut = n;
        break;
      }
    }
    if (cut == 0) return text;
    text.remove_suffix(cut);
  }
}

Error invalid_data(std::string message) {
  return Error{std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

Error os_error(std::error_code code) { return Error{code, config::os_error_text(code)}; }

// Up to seed_size + 1 bytes of the file: enough to tell whether it holds exactly a seed.
std::expected<std::string, std::error_code> read_seed_file(const std::filesystem::path& path) {
  auto file = base::open_regular_file(path);
  if (!file) return std::unexpected(file.error());
  std::string data(seed_size + 1, '\0');
  auto have = file->read(data.data(), data.size());
  if (!have) {
    sodium_memzero(data.data(), data.size());
    return std::unexpected(have.error());
  }
  data.resize(*have);
  return data;
}

}  // namespace

SigningKey SigningKey::from_seed(std::span<const std::uint8_t, seed_size> seed) {
  ensure_sodium();
  SigningKey key;
  crypto_sign_seed_keypair(key.public_key_.data(), key.secret_.data(), seed.data());
  return key;
}

SigningKey::SigningKey(const SigningKey& other) noexcept : secret_(other.secret_), public_key_(other.public_key_) {}

SigningKey& SigningKey::operator=(const SigningKey& other) noexcept {
  secret_ = other.secret_;
  public_key_ = other.public_key_;
  return *this;
}

SigningKey::~SigningKey() { sodium_memzero(secret_.data(), secret_.size()); }

std::string SigningKey::public_key_hex() const { return base::hex_encode(public_key_); }

Seed SigningKey::seed() const noexcept {
  Seed seed;
  crypto_sign_ed25519_sk_to_seed(seed.data(), secret_.data());
  return seed;
}

std::string SigningKey::seed_hex() const {
  Seed s = seed();
  std::string text = base::hex_encode(s);
  sodium_memzero(s.data(), s.size());
  return text;
}

Signature SigningKey::sign(std::span<const std::uint8_t> message) const noexcept {
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

bool verify(const PublicKey& public_key, std::span<const std::uint8_t> message, const Signature& signature) noexcept {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

std::expected<SigningKey, Error> from_hex(std::string_view text) {
  auto decoded = base::hex_decode(trim(text));
  if (!decoded) return std::unexpected(invalid_data(fmt::format("bad identity hex: {}", decoded.error().text())));
  std::vector<std::uint8_t>& bytes = *decoded;
  if (bytes.size() != seed_size) {
    sodium_memzero(bytes.data(), bytes.size());
    return std::unexpected(invalid_data("identity key must be a 32-byte (64 hex char) seed"));
  }
  Seed seed;
  std::memcpy(seed.data(), bytes.data(), seed_size);
  sodium_memzero(bytes.data(), bytes.size());
  SigningKey key = SigningKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

SigningKey generate() {
  ensure_sodium();
  Seed seed;
  randombytes_buf(seed.data(), seed.size());
  SigningKey key = SigningKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::expected<SigningKey, Error> load(const std::filesystem::path& path) {
  const std::string shown = config::display(path);
  auto data = read_seed_file(path);
  if (!data) return std::unexpected(os_error(data.error()));
  if (data->size() != seed_size) {
    sodium_memzero(data->data(), data->size());
    return std::unexpected(invalid_data(fmt::format("identity file {} is not a 32-byte seed", shown)));
  }
  Seed seed;
  std::memcpy(seed.data(), data->data(), seed_size);
  sodium_memzero(data->data(), data->size());
  SigningKey key = SigningKey::from_seed(seed);
  sodium_memzero(seed.data(), seed.size());
  return key;
}

std::expected<SigningKey, Error> load_or_generate(const std::filesystem::path& path) {
  const std::string shown = config::display(path);
  auto loaded = load(path);
  if (loaded) {
    CORVAT_INFO(identity_log_target, "loaded proxy identity from {}", base::loggable(shown));
    return loaded;
  }
  if (loaded.error().code != std::errc::no_such_file_or_directory) return loaded;

  if (const auto parent = path.parent_path(); !parent.empty()) {
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(os_error(error));
  }
  SigningKey key = generate();
  Seed seed = key.seed();
  // Created, never put over something: a link or a FIFO that appeared at the name since
  // the read stays as it is, and the identity is not made.
  const auto written = base::create_file_atomically(
      path, std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()), 0600);
  sodium_memzero(seed.data(), seed.size());
  if (!written) return std::unexpected(os_error(written.error()));
  CORVAT_INFO(identity_log_target, "generated new proxy identity at {} (public key {})", base::loggable(shown),
              key.public_key_hex());
  return key;
}

}  // namespace corvat::proxy::identity
