// The proxy's Ed25519 identity: seeds from hex, the seed file, new identities.

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "corvat/base/log.hpp"
#include "identity/identity.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::proxy::identity::identity_test {
namespace {

namespace fs = std::filesystem;

// RFC 8032, section 7.1, test 1.
constexpr std::string_view rfc_seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view rfc_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view rfc_signature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
    "655141438e7a100b";

// Two lowercase digits a byte, zero-padded (0x0a gives "0a"), so the result compares directly with
// the lowercase RFC constants. Empty input gives an empty string.
std::string hex_of(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (const auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST(Identity, SeedGivesTheRfc8032KeyPair) {
  const auto key = from_hex(rfc_seed);
  ASSERT_TRUE(key.has_value()) << key.error().message;
  EXPECT_EQ(key->public_key_hex(), rfc_public);
  EXPECT_EQ(key->seed_hex(), rfc_seed);
  // The empty message of the same test vector.
  const Signature signature = key->sign({});
  // Ed25519 signatures are deterministic: the same seed and message give the same 64 bytes, which
  // is why a fixed value can be expected here.
  EXPECT_EQ(hex_of(signature), rfc_signature);
  EXPECT_TRUE(verify(key->public_key(), {}, signature));
  // A one-byte message against the signature of the empty one: verify has to depend on the
  // message, not just on the key and a well-formed signature.
  const std::uint8_t other[] = {1};
  EXPECT_FALSE(verify(key->public_key(), other, signature));
}

TEST(Identity, HexSeedsAreReadLeniently) {
  std::string upper(rfc_seed);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Surrounding white space is trimmed, including the non-ASCII U+00A0 and U+3000. These take
  // several bytes in UTF-8, so a bytewise ASCII trim would leave them in and fail the third case.
  for (const std::string& text : {" \t" + std::string(rfc_seed) + "\r\n", upper,
                                  "\u00a0" + std::string(rfc_seed) + "\u3000"}) {
    const auto key = from_hex(text);
    ASSERT_TRUE(key.has_value()) << text;
    EXPECT_EQ(key->public_key_hex(), rfc_public);
  }
}

TEST(Identity, MalformedHexSeedsAreRefused) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  // The length message is for text that is valid hex but not 32 bytes: 66 digits give 33 bytes,
  // and the empty text gives none. The other three fail as hex: 63 digits are odd, while the "g"
  // and the inner space each replace one digit, keeping 64 characters so that the bad character is
  // what gets reported. Only outer white space is forgiven.
  const Case cases[] = {
      {std::string(rfc_seed) + "00", "identity key must be a 32-byte (64 hex char) seed"},
      {"", "identity key must be a 32-byte (64 hex char) seed"},
      {std::string(rfc_seed.substr(1)), "bad identity hex: Odd number of digits"},
      {"g" + std::string(rfc_seed.substr(1)), "bad identity hex: Invalid character 'g' at position 0"},
      {std::string(rfc_seed.substr(0, 10)) + " " + std::string(rfc_seed.substr(11)),
       "bad identity hex: Invalid character ' ' at position 10"},
  };
  for (const auto& c : cases) {
    const auto key = from_hex(c.text);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error().message, c.message);
    EXPECT_EQ(key.error().code, std::errc::invalid_argument);
  }
}

TEST(Identity, GeneratedIdentitiesDiffer) {
  const SigningKey a = generate();
  const SigningKey b = generate();
  EXPECT_NE(a.public_key(), b.public_key());
  EXPECT_EQ(a.public_key_hex().size(), 64u);
  // The seed that a caller stores gives the same identity back.
  EXPECT_EQ(from_hex(a.seed_hex())->public_key(), a.public_key());
}

// Gives each test a fresh directory and a known umask. The umask belongs to the whole process, so
// TearDown puts the earlier one back.
class SeedFile : public ::testing::Test {
 protected:
  // Under 022 a file created with mode 0666 would end up as 0644, so the 0600 checked below has to
  // come from the code that writes the seed, not from the environment's umask.
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  static std::string get(const fs::path& path) { return corvat::testing::read_file(path); }

  corvat::testing::TempDir temp_{"corvat-identity"};
  // Must stay declared after temp_: members are initialised in declaration order, and this one
  // reads temp_.
  const fs::path dir_ = temp_.path();
  mode_t old_umask_ = 0;
};

TEST_F(SeedFile, MissingFileIsCreatedPrivatelyAndLoadedNextTime) {
  // Neither "a" nor "b" exists yet, so the parent directories have to be created too.
  const fs::path path = dir_ / "a" / "b" / "proxy_ed25519.key";
  base::log::Capture capture;

  const auto created = load_or_generate(path);
  ASSERT_TRUE(created.has_value()) << created.error().message;
  EXPECT_TRUE(capture.contains("generated new proxy identity at " + path.string() + " (public key " +
                               created->public_key_hex() + ")"));
  // The file holds the 32 raw bytes, not the 64 hex digits.
  EXPECT_EQ(fs::file_size(path), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The 07777 mask keeps the set-id and sticky bits in the comparison, so those must be clear as
  // well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Only the seed is left in its directory: the temporary file was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), {}), 1);
  // The string from get(path) is a temporary that lives to the end of this full expression, long
  // enough for hex_of to read it through the span.
  EXPECT_EQ(created->seed_hex(), hex_of(std::span(reinterpret_cast<const std::uint8_t*>(get(path).data()), 32)));

  const auto loaded = load_or_generate(path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->public_key(), created->public_key());
  EXPECT_TRUE(capture.contains("loaded proxy identity from " + path.string()));
}

TEST_F(SeedFile, ExistingSeedFileGivesItsKey) {
  const fs::path path = dir_ / "seed";
  const auto seed = from_hex(rfc_seed)->seed();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before load_or_generate opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()), seed.size());
  const auto key = load_or_generate(path);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->public_key_hex(), rfc_public);
}

TEST_F(SeedFile, FilesThatAreNotASeedAreReportedAndLeftAlone) {
  const fs::path path = dir_ / "seed";
  // One byte too many, nothing at all, and one byte too few. The empty file matters most: it
  // counts as a bad seed, not as a missing one, so no new identity is written over it.
  for (const std::string& content : {std::string(33, 'x'), std::string(), std::string(31, 'x')}) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    const auto key = load_or_generate(path);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message, "identity file " + path.string() + " is not a 32-byte seed");
    EXPECT_EQ(key.error().code, std::errc::invalid_argument);
    EXPECT_EQ(get(path), content);
  }
}

TEST_F(SeedFile, UnreadablePathsFailWithTheSystemErrorAndCreateNothing) {
  fs::create_directory(dir_ / "dir");
  std::ofstream(dir_ / "file") << "x";
  // Neither error means "no such file", so neither may lead to a new identity. The second path
  // runs through a regular file as if it were a directory, which the system reports as error 20.
  const std::pair<fs::path, std::string_view> cases[] = {
      {dir_ / "dir", "Is a directory (os error 21)"},
      {dir_ / "file" / "seed", "Not a directory (os error 20)"},
  };
  for (const auto& [path, message] : cases) {
    const auto key = load_or_generate(path);
    ASSERT_FALSE(key.has_value()) << path;
    EXPECT_EQ(key.error().message, message);
  }
  // Still just "dir" and "file"; a leftover temporary file would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 2);
  EXPECT_TRUE(fs::is_empty(dir_ / "dir"));
}

// Whatever else stands at the path is neither waited on nor replaced: a FIFO with no writer
// is refused at once, and a link to nowhere keeps pointing there.
TEST_F(SeedFile, OnlyARegularFileIsReadAndNothingElseIsReplaced) {
  // A plain blocking open of a FIFO for reading waits until a writer appears. There is none here,
  // so such an open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  // Opening the dangling link gives the same "no such file" as a missing seed, yet the call must
  // end in error 17 because the name itself is taken. Renaming a new file over the link would
  // succeed and destroy it.
  const std::pair<fs::path, std::string_view> cases[] = {
      {dir_ / "fifo", "not a regular file"},
      {dir_ / "dangling", "File exists (os error 17)"},
  };
  for (const auto& [path, message] : cases) {
    const auto key = load_or_generate(path);
    ASSERT_FALSE(key.has_value()) << path;
    EXPECT_EQ(key.error().message, message);
    EXPECT_FALSE(load(path)) << path;
  }
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling"));
  // No seed was written through the link to its target.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 2);
}

}  // namespace
}  // namespace corvat::proxy::identity::identity_test
