/*
 * Exercises the identity action of the configuration API by calling its handler in-process, then
 * checks the answer against the file on disk and the configuration in force. The path, the live
 * configuration and the write lock are process-wide, so the fixture points the path at a private
 * directory and empties both directory and configuration before a test runs. A typical test puts a
 * configuration in force with CONFIG.replace, sends a request, and reads the file back through the
 * normal loader.
 */
#include <gtest/gtest.h>

#include <sodium.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "config_api/config_api_internal.hpp"
#include "corvat/base/text.hpp"
#include "corvat/config/config_file.hpp"
#include "identity/identity.hpp"
#include "live_config/live_config.hpp"
#include "corvat/testing/async.hpp"
#include "test_support.hpp"

namespace corvat::proxy::config_api::config_api_identity_test {
namespace {

namespace cfg = config;
namespace fs = std::filesystem;

const fs::path& test_root() {
  // The process id keeps test processes that run at the same time out of each other's files.
  static const fs::path root = fs::temp_directory_path() / fmt::format("corvat-identity-api-{}", ::getpid());
  return root;
}
fs::path config_dir() { return test_root() / "conf"; }
fs::path config_file() { return config_dir() / "proxy.toml"; }

http::Request identity_request(std::string body, bool with_header = true) {
  http::Request request;
  request.method = "POST";
  request.path = "/api/config/identity";
  request.headers = {{"content-type", "application/json"}};
  if (with_header) request.headers.emplace_back("x-corvat-config", "1");
  request.body = std::move(body);
  return request;
}

class ConfigApiIdentity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CONFIG_PATH.reset_for_tests();
    CONFIG_PATH.set(config_file());
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(test_root(), ec);
  }
  void SetUp() override {
    std::error_code ec;
    // Removes the root, not just the conf directory's content: FailedSaveKeepsTheOldIdentity
    // leaves a regular file named conf, and create_directories would fail on it.
    fs::remove_all(test_root(), ec);
    fs::create_directories(config_dir());
    CONFIG.replace({});
    config_api::set_file_as_read(std::nullopt);
  }

  // Runs the handler to its end before returning, so a test that holds CONFIG_WRITE_LOCK cannot
  // use it: the request would wait for a lock its own caller holds.
  http::Response send(http::Request request) {
    auto handler = identity(std::make_shared<const Routes>());
    return corvat::testing::run_awaitable(handler(std::move(request)));
  }

  cfg::ProxyConfig file_content() {
    auto loaded = cfg::load(config_file());
    auto* ok = std::get_if<cfg::Loaded>(&loaded);
    EXPECT_TRUE(ok);
    // EXPECT_TRUE records a failed load but does not stop the function, so a default configuration
    // is returned instead of dereferencing null.
    return ok ? ok->config : cfg::ProxyConfig{};
  }

  static unsigned mode_of(const fs::path& path) {
    // Zeroed first, so a failed stat yields mode 0, which matches neither 0600 nor 0644.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
};

// The public key libsodium derives from a hex seed.
std::string public_key_of(const std::string& seed_hex) {
  auto seed = base::hex_decode(seed_hex);
  EXPECT_TRUE(seed && seed->size() == crypto_sign_SEEDBYTES);
  // The length is checked again because libsodium reads exactly crypto_sign_SEEDBYTES (32) bytes
  // from the pointer, whatever the vector holds.
  if (!seed || seed->size() != crypto_sign_SEEDBYTES) return {};
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk, sk, seed->data());
  return base::hex_encode(std::span<const std::uint8_t>(pk, sizeof pk));
}

TEST_F(ConfigApiIdentity, GenerateEmbedsANewSeedReadableByTheOwnerOnly) {
  cfg::ProxyConfig live;
  live.cloud.identity_file = "/some/seed.key";
  CONFIG.replace(live);

  auto first = send(identity_request(R"({"action":"generate"})"));
  ASSERT_EQ(first.status, 200u) << first.body;
  auto file = file_content();
  ASSERT_TRUE(file.cloud.identity_key);
  const std::string seed = *file.cloud.identity_key;
  // 32 seed bytes at two hex digits each make 64 characters.
  EXPECT_EQ(seed.size(), 64u);
  EXPECT_EQ(seed.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(file.cloud.identity_file);
  EXPECT_EQ(mode_of(config_file()), 0600u);
  // The delimiter x is needed because the text contains a closing parenthesis followed by a quote,
  // which would end a plain raw string early. Doubled braces are fmt's escape for single ones.
  EXPECT_EQ(first.body, fmt::format(R"x({{"has_identity":true,"identity_pubkey":"{}","seed_file_note":"the seed )x"
                                    R"x(file /some/seed.key is no longer used: the new embedded identity replaces )x"
                                    R"x(it (the file itself is left on disk)"}})x",
                                    public_key_of(seed)));
  // The answer may carry the public key but must not reveal the seed.
  EXPECT_EQ(first.body.find(seed), std::string::npos);

  // The action is also accepted as a one-element array. The first generate dropped identity_file,
  // so this time there is no seed file to mention and the note is null.
  auto second = send(identity_request(R"(["generate"])"));
  ASSERT_EQ(second.status, 200u);
  EXPECT_NE(second.body, first.body);
  const auto key = public_key_of(*file_content().cloud.identity_key);
  EXPECT_EQ(second.body, fmt::format(R"({{"has_identity":true,"identity_pubkey":"{}","seed_file_note":null}})", key));
  EXPECT_EQ(build_view().cloud.identity_pubkey, key);
}

// Clear removes an embedded seed only: a seed file the configuration names stays, and so
// does the station's identity.
TEST_F(ConfigApiIdentity, ClearKeepsANamedSeedFile) {
  cfg::ProxyConfig live;
  live.cloud.identity_key = std::string(64, '7');
  live.cloud.identity_file = "/some/seed.key";
  CONFIG.replace(live);

  auto cleared = send(identity_request(R"({"action":"clear"})"));
  ASSERT_EQ(cleared.status, 200u) << cleared.body;
  EXPECT_EQ(cleared.body, R"({"has_identity":false,"identity_pubkey":null,"seed_file_note":"the seed file )"
                          R"(/some/seed.key stays the identity in force: clear removes only an embedded identity"})");
  auto file = file_content();
  EXPECT_FALSE(file.cloud.identity_key);
  EXPECT_EQ(file.cloud.identity_file, fs::path("/some/seed.key"));
  // With the embedded seed gone the file is written as 0644, where generate gave 0600.
  EXPECT_EQ(mode_of(config_file()), 0644u);
}

// One rule decides which identity is in force: a named seed file over an embedded seed. The
// view shows the key the uplink signs with, and a clear leaves a seed-file station's key.
TEST_F(ConfigApiIdentity, ASeedFileIsTheIdentityInForce) {
  const fs::path seed_file = config_dir() / "station.key";
  const auto made = identity::load_or_generate(seed_file);
  ASSERT_TRUE(made);
  const auto file_key = made->public_key_hex();
  cfg::ProxyConfig live;
  live.cloud.identity_file = seed_file;
  // This seed differs from the one in the file, so the public key in the view tells which of the
  // two won.
  live.cloud.identity_key = std::string(64, '7');
  CONFIG.replace(live);
  EXPECT_EQ(build_view().cloud.identity_pubkey, file_key);

  // Now there is no embedded seed to remove: clear must still succeed and report the file's key.
  live.cloud.identity_key.reset();
  CONFIG.replace(live);
  auto cleared = send(identity_request(R"({"action":"clear"})"));
  ASSERT_EQ(cleared.status, 200u) << cleared.body;
  EXPECT_NE(cleared.body.find(fmt::format(R"("identity_pubkey":"{}")", file_key)), std::string::npos) << cleared.body;
  EXPECT_EQ(file_content().cloud.identity_file, seed_file);
  EXPECT_EQ(build_view().cloud.identity_pubkey, file_key);
}

TEST_F(ConfigApiIdentity, RefusalsChangeNothing) {
  struct Case {
    http::Request request;
    unsigned status;
    std::string body;
  };
  auto no_type = identity_request(R"({"action":"generate"})", false);
  // This request lacks both the content type and the x-corvat-config header. Expecting 415, not
  // 403, pins the order: the content type is judged first.
  no_type.headers.clear();
  const Case cases[] = {
      {identity_request(R"({"action":"Generate"})"), 400, "unknown identity action 'Generate'"},
      {identity_request(R"({"action":" clear"})"), 400, "unknown identity action ' clear'"},
      {identity_request(R"({"action":"generate"})", false), 403, "missing x-corvat-config header"},
      {no_type, 415, ""},
      {identity_request("{}"), 422, ""},
  };
  for (const auto& c : cases) {
    auto response = send(c.request);
    EXPECT_EQ(response.status, c.status) << c.request.body;
    // An empty body in the table means that only the status is compared.
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
  }
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(CONFIG.copy(), cfg::ProxyConfig{});
}

TEST_F(ConfigApiIdentity, FailedSaveKeepsTheOldIdentity) {
  cfg::ProxyConfig live;
  live.cloud.identity_key = std::string(64, '7');
  CONFIG.replace(live);
  fs::remove_all(config_dir());
  // With a regular file in place of the directory, proxy.toml cannot be created under it, even
  // when the tests run as root, which permission bits would not ensure.
  test::write_file(config_dir(), "a file where the directory should be");

  auto response = send(identity_request(R"({"action":"generate"})"));
  EXPECT_EQ(response.status, 500u);
  EXPECT_TRUE(response.body.starts_with("persist config: ")) << response.body;
  // The live configuration must still equal the old one, so a new seed may not stay in force
  // unless it was saved.
  EXPECT_EQ(CONFIG.copy(), live);
}

// An identity change that arrives during another write waits for it and then builds on
// its result, so neither change is lost.
TEST_F(ConfigApiIdentity, WaitsForTheWriterBeforeIt) {
  boost::asio::io_context io;
  auto writer = CONFIG_WRITE_LOCK.try_lock();
  ASSERT_TRUE(writer);
  auto handler = identity(std::make_shared<const Routes>());
  // Spawned on an io_context the test drives itself, so the request can be left suspended at the
  // lock while the test goes on.
  corvat::testing::Spawned<http::Response> request(io, handler(identity_request(R"({"action":"generate"})")));
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(request.done());

  cfg::ProxyConfig updated;
  updated.discovery.names["00:11:22:33:44:55"] = "written meanwhile";
  // Replaced while the request waits. A handler that copied the configuration before it got the
  // lock would write the file without this name.
  CONFIG.replace(updated);
  writer.reset();
  // run_for may leave the context stopped, and run would then return at once without resuming the
  // request; restart clears that state.
  io.restart();
  io.run();
  ASSERT_TRUE(request.done());
  ASSERT_FALSE(request.error());
  ASSERT_EQ(request.get().status, 200u);
  auto file = file_content();
  EXPECT_EQ(file.discovery.names.at("00:11:22:33:44:55"), "written meanwhile");
  EXPECT_TRUE(file.cloud.identity_key);
}

}  // namespace
}  // namespace corvat::proxy::config_api::config_api_identity_test
