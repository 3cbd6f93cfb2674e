// The proxy's long-term Ed25519 identity.
//
// A 32-byte secret seed gives the key pair; the public key, as 64 lower-case hex
// digits, is the id by which the hub and remote clients know this proxy. The seed
// lives either in the configuration (`identity_key`, hex) or in a seed file holding
// the 32 raw bytes, readable by its owner only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "corvat/config/config.hpp"

namespace corvat::proxy::identity {

inline constexpr std::size_t seed_size = 32;
inline constexpr std::size_t public_key_size = 32;
inline constexpr std::size_t signature_size = 64;

using Seed = std::array<std::uint8_t, seed_size>;
using PublicKey = std::array<std::uint8_t, public_key_size>;
using Signature = std::array<std::uint8_t, signature_size>;

// A key pair derived from a seed. The secret half is wiped when the key goes away.
class SigningKey {
 public:
  static SigningKey from_seed(std::span<const std::uint8_t, seed_size> seed);

  SigningKey(const SigningKey& other) noexcept;
  SigningKey& operator=(const SigningKey& other) noexcept;
  ~SigningKey();

  const PublicKey& public_key() const noexcept { return public_key_; }
  // 64 lower-case hex digits.
  std::string public_key_hex() const;

  // The seed, for a caller that keeps the identity (as 64 lower-case hex digits in
  // `identity_key`). The caller should wipe its copy once stored.
  Seed seed() const noexcept;
  std::string seed_hex() const;

  Signature sign(std::span<const std::uint8_t> message) const noexcept;

 private:
  SigningKey() = default;
  std::array<std::uint8_t, 64> secret_{};  // seed followed by the public key
  PublicKey public_key_{};
};

// Why an identity could not be had. `code` is the operating-system error for a
// file that could not be read or written, std::errc::invalid_argument for data that
// is not a seed; `message` is the text shown to the operator.
struct Error {
  std::error_code code;
  std::string message;
};

// A seed given as 64 hex digits of either case, white space around them ignored.
std::expected<SigningKey, Error> from_hex(std::string_view text);

// Loads the seed file at `path` without creating or changing anything. Only a regular
// file of exactly 32 bytes is a seed file; anything else at the path (a FIFO, a device, a
// directory) is refused without waiting on it. A missing file comes back as
// std::errc::no_such_file_or_directory.
std::expected<SigningKey, Error> load(const std::filesystem::path& path);

// Loads the seed file at `path`, or creates it with a new seed (0600, missing
// directories created) when there is nothing at the path. A file of the wrong size, or
// anything that is not a regular file, is reported, never replaced. The new file is
// written to a temporary beside it, flushed and linked in place only while the name is
// still free, so a crash leaves either no seed file or a whole one.
std::expected<SigningKey, Error> load_or_generate(const std::filesystem::path& path);

// A new identity from the operating system's secure random source; nothing is stored.
SigningKey generate();

// Which identity a [cloud] section puts in force; the uplink signs with it, and the
// configuration view and the configurator show it. A named seed file wins over an
// embedded seed (a station that keeps its key in a file keeps it whatever else the
// section says); with neither, the default seed file.
struct InForce {
  enum class Source : std::uint8_t { seed_file, embedded, default_file };
  Source source = Source::default_file;
  std::filesystem::path file{};  // seed_file: cloud.identity_file; default_file: empty
};
InForce in_force(const config::CloudConfig& cloud);

// A running uplink signs with the key it loaded from its seed file until the proxy restarts,
// also when the file is replaced on disk since. The configurator, another process, learns that
// key from a note the uplink leaves beside the file (".<name>.in-use": the process id and the
// public key).
void note_key_in_use(const std::filesystem::path& seed_file, const std::string& public_key_hex);
// Removes the note, when it is this process's.
void drop_key_in_use(const std::filesystem::path& seed_file);
// The key a running proxy's uplink signs with for this seed file: a note of a process that
// still runs, other than this one; none otherwise.
std::optional<std::string> key_in_use(const std::filesystem::path& seed_file);
// When the seed file no longer holds the key in use (replaced on disk, or gone), the sentence
// that says so: "the identity seed file … now holds another key (…): the cloud uplink signs with
// the key it loaded (…) until the proxy restarts". The web page's view and the configurator show it.
std::optional<std::string> seed_file_note(const std::filesystem::path& seed_file, const std::string& key_in_use);

// A hub's Ed25519 public key given as hex digits of either case, or why it is none the cloud
// uplink can use: the hex decoder's error, "expected 32 bytes", or that the bytes are no point
// a signature can be checked against (off the curve, not canonical, or of small order). The
// uplink, the configuration API and the configurator judge a hub key by this one rule.
std::expected<PublicKey, std::string> parse_hub_key(std::string_view hex);

// Whether `signature` is `public_key`'s signature of `message`.
bool verify(const PublicKey& public_key, std::span<const std::uint8_t> message, const Signature& signature) noexcept;

}  // namespace corvat::proxy::identity
