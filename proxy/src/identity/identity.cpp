/*
 * Turns a 32-byte seed into an Ed25519 key pair with libsodium, reads and creates the file that
 * holds the seed, and keeps a small note telling other processes which key a running proxy signs
 * with. Hex text, a seed file and fresh random bytes all end in the same seed-to-key step, which
 * makes sure libsodium is initialised first. Loading checks the size before it derives a key, and
 * creation follows only when loading reports a missing file. The note is separate from the seed:
 * it pairs a process id with a public key, and readers believe it only while that process exists.
 */
#include "identity.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <signal.h>
#include <sodium.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/base/files.hpp"
#include "corvat/config/config_file.hpp"

namespace corvat::proxy::identity {
namespace {

constexpr std::string_view identity_log_target = "corvat_proxy::identity";

// The arrays reach libsodium as bare pointers, so a size that differed would read or write past
// their ends; this stops the build instead. The secret key's 64 bytes are the 32-byte seed
// followed by the 32-byte public key.
static_assert(crypto_sign_SEEDBYTES == seed_size);
static_assert(crypto_sign_PUBLICKEYBYTES == public_key_size);
static_assert(crypto_sign_SECRETKEYBYTES == 64);
static_assert(crypto_sign_BYTES == signature_size);

// The static local runs sodium_init once, even when several threads arrive together. A return of 1
// means already initialised, so only a negative result aborts.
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

// The code matters as well as the text: it differs from no_such_file_or_directory, so
// load_or_generate never takes malformed data for a missing file.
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
  // Cut to what was read, so the caller can judge by size alone: an empty file gives 0, a short
  // one perhaps 31, and a longer one 33, none of which equals seed_size.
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

// Declaring the copy operations and the destructor leaves the class without moves, so moving a key
// copies it, and each object wipes its own secret when destroyed.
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
  // Copies the seed back out of the first 32 bytes of the secret key; nothing is derived anew.
  crypto_sign_ed25519_sk_to_seed(seed.data(), secret_.data());
  return seed;
}

std::string SigningKey::seed_hex() const {
  Seed s = seed();
  std::string text = base::hex_encode(s);
  sodium_memzero(s.data(), s.size());
  return text;
}

// Needs no ensure_sodium, because every key originates in from_seed, which has called it. The
// length pointer is null since a detached signature has a fixed size.
Signature SigningKey::sign(std::span<const std::uint8_t> message) const noexcept {
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

bool verify(const PublicKey& public_key, std::span<const std::uint8_t> message, const Signature& signature) noexcept {
  // A signature can be checked before this process has made any key, so initialisation cannot be
  // left to from_seed.
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

std::expected<PublicKey, std::string> parse_hub_key(std::string_view hex) {
  auto bytes = base::hex_decode(hex);
  if (!bytes) return std::unexpected(bytes.error().text());
  // Must come before the copy and the point check, which both rely on exactly 32 bytes.
  if (bytes->size() != public_key_size) return std::unexpected(std::string("expected 32 bytes"));
  PublicKey key{};
  std::ranges::copy(*bytes, key.begin());
  ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(key.data()) != 1)
    return std::unexpected(std::string("signature error: not a valid Ed25519 public key"));
  return key;
}

std::expected<SigningKey, Error> from_hex(std::string_view text) {
  auto decoded = base::hex_decode(base::trim(text));
  if (!decoded) return std::unexpected(invalid_data(fmt::format("bad identity hex: {}", decoded.error().text())));
  // A reference, so the wipes below clear the decoder's own buffer and not a copy of it.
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
    // Even a file of the wrong size may hold secret bytes, so they are cleared on this path too.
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
  // Only a missing file goes on to creation. A wrong size, a denied read or any other error is
  // returned as it is, so an existing identity is not replaced by a new one.
  if (loaded.error().code != std::errc::no_such_file_or_directory) return loaded;

  // A bare file name has an empty parent path, and then there is no directory to create.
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
  // Wiped before the result is looked at, so that success and failure both clear the seed.
  sodium_memzero(seed.data(), seed.size());
  if (!written) return std::unexpected(os_error(written.error()));
  CORVAT_INFO(identity_log_target, "generated new proxy identity at {} (public key {})", base::loggable(shown),
              key.public_key_hex());
  return key;
}

namespace {

// For example, "/etc/x/proxy.key" gives "/etc/x/.proxy.key.in-use". Writer, remover and reader all
// build the name here, so they agree on it.
std::filesystem::path in_use_note(const std::filesystem::path& seed_file) {
  return seed_file.parent_path() / fmt::format(".{}.in-use", seed_file.filename().string());
}

}  // namespace

void note_key_in_use(const std::filesystem::path& seed_file, const std::string& public_key_hex) {
  // Best effort: without the note the configurator shows the file's own key, as it always did.
  (void)base::write_file_atomically(in_use_note(seed_file), fmt::format("{} {}\n", ::getpid(), public_key_hex), 0644);
}

void drop_key_in_use(const std::filesystem::path& seed_file) {
  const auto note = in_use_note(seed_file);
  auto text = base::read_file(note, 256);
  // The space belongs to the prefix: without it process 12 would take a note starting "123 " for
  // its own and remove it.
  if (text && text->starts_with(fmt::format("{} ", ::getpid()))) ::unlink(note.c_str());
}

// Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does but
// belongs to another user, so the note still counts.
std::optional<std::string> key_in_use(const std::filesystem::path& seed_file) {
  auto text = base::read_file(in_use_note(seed_file), 256);
  if (!text) return std::nullopt;
  // "<pid> <key>\n"
  const std::string_view note = base::trim(*text);
  const auto space = note.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view digits = note.substr(0, space);
  const std::string_view key = note.substr(space + 1);
  pid_t pid = 0;
  const auto [end, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // from_chars stops at the first non-digit, so "12x" parses as 12 and is refused only by the end
  // check. Zero and negative ids must not reach kill, where they address process groups instead of
  // one process.
  if (parsed != std::errc{} || end != digits.data() + digits.size() || pid <= 0 || pid == ::getpid())
    return std::nullopt;
  // A note of a proxy that has ended (a crash leaves one) says nothing.
  if (::kill(pid, 0) != 0 && errno != EPERM) return std::nullopt;
  // A 32-byte key takes 64 hex digits; a cut or damaged note yields no key.
  if (key.size() != 2 * public_key_size || !base::hex_decode(key)) return std::nullopt;
  return std::string(key);
}

std::optional<std::string> seed_file_note(const std::filesystem::path& seed_file, const std::string& key_in_use) {
  const auto loaded = load(seed_file);
  const auto on_disk = loaded ? std::optional(loaded->public_key_hex()) : std::nullopt;
  // An empty optional equals no string, so a failed load always goes on to the message. The
  // comparison is textual: key_in_use has to be in the lower-case form public_key_hex gives.
  if (on_disk == key_in_use) return std::nullopt;
  const auto holds = on_disk ? fmt::format("now holds another key ({})", *on_disk) : std::string("no longer holds a seed");
  return fmt::format("the identity seed file {} {}: the cloud uplink signs with the key it loaded ({}) until the proxy "
                     "restarts",
                     config::display(seed_file), holds, key_in_use);
}

// Presence alone decides; neither the file nor the embedded hex is checked here, so a named file
// that cannot be loaded does not fall back to the embedded key.
InForce in_force(const config::CloudConfig& cloud) {
  if (cloud.identity_file) return InForce{InForce::Source::seed_file, *cloud.identity_file};
  if (cloud.identity_key) return InForce{InForce::Source::embedded};
  return InForce{};
}

}  // namespace corvat::proxy::identity
