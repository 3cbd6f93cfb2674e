// The configuration file on disk: finding it, loading it and saving it atomically.

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvat/config/config.hpp"
#include "corvat/config/config_check.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::config::config_file_test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }

  static void put(const fs::path& path, std::string_view bytes) { corvat::testing::write_file(path, bytes); }
  static std::string get(const fs::path& path) { return corvat::testing::read_file(path); }
  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  fs::path temp_for(const fs::path& target) const {
    return target.parent_path() / ("." + target.filename().string() + "." + std::to_string(::getpid()) + ".tmp");
  }
  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  corvat::testing::TempDir temp_{"corvat-config"};
  const fs::path dir_ = temp_.path();
  mode_t old_umask_ = 0;
};

TEST_F(ConfigFile, LoadTellsMissingFromUnreadableFromRefused) {
  EXPECT_TRUE(std::holds_alternative<NotFound>(load(dir_ / "absent.toml")));

  put(dir_ / "empty.toml", "");
  const auto empty = load(dir_ / "empty.toml");
  ASSERT_TRUE(std::holds_alternative<Loaded>(empty));
  EXPECT_EQ(std::get<Loaded>(empty).config, ProxyConfig{});

  struct Case {
    fs::path path;
    std::string expected;
  };
  fs::create_directory(dir_ / "dir.toml");
  put(dir_ / "latin1.toml", "[server]\nbind = \"caf\xe9\"\n");
  put(dir_ / "bad.toml", "[traditional]\n");
  const Case cases[] = {
      {dir_ / "dir.toml", "read " + (dir_ / "dir.toml").string() + ": Is a directory (os error 21)"},
      {dir_ / "latin1.toml",
       "read " + (dir_ / "latin1.toml").string() + ": stream did not contain valid UTF-8 at line 2, column 12"},
      {dir_ / "bad.toml", "parse " + (dir_ / "bad.toml").string() +
                              ": TOML parse error at line 1, column 1\n  |\n1 | [traditional]\n  | ^^^^^^^^^^^^^\n"
                              "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    const auto outcome = load(c.path);
    ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << c.path;
    EXPECT_EQ(std::get<Failed>(outcome).error, c.expected);
  }
  EXPECT_EQ(error_line(std::get<Failed>(load(dir_ / "latin1.toml")).error), 2u);

  // "--config /dev/null" is how one says "no file": it reads as empty, also through a link.
  fs::create_symlink("/dev/null", dir_ / "none.toml");
  for (const fs::path& null : {fs::path("/dev/null"), dir_ / "none.toml"}) {
    const auto outcome = load(null);
    ASSERT_TRUE(std::holds_alternative<Loaded>(outcome)) << null;
    EXPECT_EQ(std::get<Loaded>(outcome).config, ProxyConfig{});
  }
}

// Keys nothing reads are named wherever they sit (nested tables, array entries, map values)
// with the nearest known key; what a file may not hold although it reads is refused with
// its position, also in the positional form of an entry. A network entry's model is only
// a label and is not checked.
TEST_F(ConfigFile, UnknownKeysAreNamedAndUnusableEntriesRefused) {
  const fs::path file = dir_ / "proxy.toml";
  put(file,
      "[[traditional]]\nhost = \"10.0.0.2\"\nradio = \"ic9700\"\n\n"
      "[[composite]]\nname = \"Split\"\n[composite.roles]\ntxx = \"a\"\n\n"
      "[discovery.hooks.\"10.0.0.5\"]\npre_conect = \"echo\"\n\n"
      "[[discovery.hosts]]\naddr = \"10.0.0.5\"\nnmae = \"HL2\"\n\n"
      "[cloud]\nzzzzzzzz = 1\n");
  const auto loaded = load(file);
  ASSERT_TRUE(std::holds_alternative<Loaded>(loaded)) << std::get<Failed>(loaded).error;
  const auto& warnings = std::get<Loaded>(loaded).warnings;
  ASSERT_EQ(warnings.size(), 4u) << fmt::format("{}", fmt::join(warnings, "\n"));
  const std::string at = file.string() + ", line ";
  EXPECT_THAT(warnings[0], StartsWith(at + "8, column 1: unknown key `txx` in [composite.roles] — did you mean `tx`? "
                                           "The keys known here: tx, rx_audio, spectrum, control."));
  EXPECT_THAT(warnings[1], StartsWith(at + "11, column 1: unknown key `pre_conect` in [discovery.hooks.\"10.0.0.5\"] — "
                                           "did you mean `pre_connect`?"));
  EXPECT_THAT(warnings[2], StartsWith(at + "15, column 1: unknown key `nmae` in the [[discovery.hosts]] entry at line "
                                           "13 — did you mean `name`?"));
  EXPECT_THAT(warnings[3], StartsWith(at + "18, column 1: unknown key `zzzzzzzz` in [cloud]. The keys known here: "));
  EXPECT_THAT(warnings[3], HasSubstr("It is ignored, and a save leaves it out."));

  put(file, "traditional = [[\"\", \"Shack\", \"/dev/ttyUSB0\", \"ft891\"]]\n");
  const auto tolerated = load(file);
  ASSERT_TRUE(std::holds_alternative<Loaded>(tolerated)) << std::get<Failed>(tolerated).error;
  EXPECT_THAT(std::get<Loaded>(tolerated).warnings,
              ElementsAre(file.string() + ", line 1, column 46: unknown radio model \"ft891\", expected one of: "
                                          "x6100, qmx, ic7300, ftdx10, ftdx3000, ic705, ft991a, g90, fx4cr, fx4cr-v2, "
                                          "icom-net. Until it names one of them, this radio runs as an X6100 (plain "
                                          "CI-V)"));
  EXPECT_EQ(std::get<Loaded>(tolerated).left_out, 0u);
}

// A file an earlier writer saved with two radios of one name or id, or a model word nothing
// knows, still starts the station: each radio stays at its place in the list, a clashing id
// becomes the first free "<id>-N", and every problem is named with its line and the fix.
TEST_F(ConfigFile, StoredRadiosThatAWriterWouldRefuseStillLoad) {
  const fs::path file = dir_ / "proxy.toml";
  put(file,
      "[[traditional]]\nname = \"IC-7300\"\nport = \"/dev/ttyUSB0\"\nradio = \"ic7300\"\n\n"  // 1
      "[[traditional]]\nname = \"IC-7300\"\nport = \"/dev/ttyUSB1\"\nradio = \"ic7300\"\n\n"  // 6
      "[[traditional]]\nname = \"Rig \u03b1\"\nport = \"/dev/ttyUSB2\"\nradio = \"ic705\"\n\n"  // 11
      "[[traditional]]\nid = \"ic-7300-2\"\nport = \"/dev/ttyUSB3\"\nradio = \"g90\"\n\n"  // 16
      "[[rtl]]\nname = \"Rig \u03b2\"\n\n"  // 21
      "[[rtl]]\nname = \"Dongle\"\nid = \"rig\"\n");  // 24
  const auto loaded = load(file);
  ASSERT_TRUE(std::holds_alternative<Loaded>(loaded)) << std::get<Failed>(loaded).error;
  const auto& config = std::get<Loaded>(loaded).config;
  ASSERT_EQ(config.traditional.size(), 4u);
  ASSERT_EQ(config.rtl.size(), 2u);
  // The first of each id keeps it; the others take the first id no radio has.
  EXPECT_EQ(persist::cat_id(config.traditional[0]), "ic-7300");
  EXPECT_EQ(config.traditional[1].id, "ic-7300-3");
  EXPECT_EQ(config.traditional[1].name, "IC-7300");
  EXPECT_EQ(config.traditional[1].port, "/dev/ttyUSB1");
  EXPECT_EQ(persist::cat_id(config.traditional[2]), "rig");
  EXPECT_EQ(persist::cat_id(config.traditional[3]), "ic-7300-2");
  EXPECT_EQ(config.rtl[0].id, "rig-2");
  EXPECT_EQ(config.rtl[1].id, "rig-3");
  EXPECT_TRUE(problems(config).size() == 1u) << "only the name shown twice is left to the operator";
  const std::string at = file.string() + ", line ";
  EXPECT_THAT(std::get<Loaded>(loaded).warnings,
              ElementsAre(at + "7, column 8: the radio name \"IC-7300\" is already used by [[traditional]] entry 1: "
                               "give each radio its own name. Meanwhile this radio runs with the id \"ic-7300-3\"",
                          at + "22, column 8: this radio's id \"rig\" is already the id of [[traditional]] entry 3: "
                               "give each radio its own `name` or `id`. Meanwhile this radio runs with the id \"rig-2\"",
                          at + "26, column 6: this radio's id \"rig\" is already the id of [[traditional]] entry 3: "
                               "give each radio its own `name` or `id`. Meanwhile this radio runs with the id \"rig-3\""));
}

TEST_F(ConfigFile, SaveWritesTheDocumentAndLoadGivesItBack) {
  ProxyConfig config;
  config.server.port = 9000;
  config.rtl.emplace_back();
  config.discovery.hosts.push_back({std::nullopt, "10.1.2.3", "far", {}});
  const fs::path path = dir_ / "a" / "b" / "proxy.toml";  // parents do not exist yet

  ASSERT_TRUE(save(config, path).has_value());
  const auto outcome = load(path);
  ASSERT_TRUE(std::holds_alternative<Loaded>(outcome));
  EXPECT_EQ(std::get<Loaded>(outcome).config, config);
  EXPECT_FALSE(fs::exists(temp_for(path)));

  // An all-default configuration is an empty file, replacing the previous one.
  ASSERT_TRUE(save(ProxyConfig{}, path).has_value());
  EXPECT_EQ(fs::file_size(path), 0u);
}

TEST_F(ConfigFile, FilesHoldingASecretAreReadableByTheOwnerOnly) {
  ProxyConfig plain;
  plain.server.port = 1;
  ProxyConfig seed;
  seed.cloud.identity_key = std::string(64, 'a');
  ProxyConfig password;
  password.traditional.emplace_back().password = "pw";
  const fs::path path = dir_ / "proxy.toml";
  // A new file gets 0644, or 0600 with a secret; a save keeps the bits the file has, never
  // wider, and narrows them to the owner's for a secret. A file once private stays so.
  const struct {
    const ProxyConfig* config;
    std::optional<unsigned> chmod;  // what the operator set before the save
    unsigned mode;
  } steps[] = {
      {&plain, std::nullopt, 0644}, {&seed, std::nullopt, 0600}, {&plain, std::nullopt, 0600},
      {&plain, 0640, 0640},         {&password, std::nullopt, 0600}, {&plain, 0664, 0664},
  };
  for (const auto& step : steps) {
    if (step.chmod) fs::permissions(path, static_cast<fs::perms>(*step.chmod));
    ASSERT_TRUE(save(*step.config, path).has_value());
    EXPECT_EQ(mode_of(path), step.mode) << std::oct << (step.chmod ? *step.chmod : 0);
  }
  fs::remove(path);
  ASSERT_TRUE(save(password, path).has_value());
  EXPECT_EQ(mode_of(path), 0600u);
}

// A save writes through a link to the file it names (atomically, in that file's folder), and
// the file keeps its owner and group; what is not a regular file is never replaced.
TEST_F(ConfigFile, SaveKeepsTheFilesPlaceAndOwner) {
  fs::create_directory(dir_ / "kept");
  const fs::path target = dir_ / "kept" / "station.toml";
  put(target, "[server]\nport = 1\n");
  const fs::path link = dir_ / "proxy.toml";
  fs::create_symlink(fs::path("kept") / "station.toml", link);
  ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

  ProxyConfig config;
  config.server.port = 2;
  ASSERT_TRUE(save(config, link).has_value());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(get(target), "[server]\nport = 2\n");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "kept"), {}), 1);

  // A link to a file still to be made makes it.
  fs::create_symlink("later.toml", dir_ / "dangling.toml");
  ASSERT_TRUE(save(config, dir_ / "dangling.toml").has_value());
  EXPECT_TRUE(fs::is_symlink(dir_ / "dangling.toml"));
  EXPECT_EQ(get(dir_ / "later.toml"), "[server]\nport = 2\n");

  ASSERT_EQ(::mkfifo((dir_ / "fifo.toml").c_str(), 0600), 0);
  const auto refused = save(config, dir_ / "fifo.toml");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "write " + (dir_ / "fifo.toml").string() + ": not a regular file");
  EXPECT_TRUE(fs::is_fifo(dir_ / "fifo.toml"));
}

// A writer that read the file never overwrites another's save made since; a file that has
// gone since holds no one's work, and one that appeared since does.
TEST_F(ConfigFile, SaveRefusesAFileChangedSinceItWasRead) {
  const fs::path path = dir_ / "proxy.toml";
  put(path, "[server]\nport = 1\n");
  const auto read = stamp_of(load(path));
  ASSERT_TRUE(read.has_value());
  put(path, "[server]\nport = 1\n\n[[rtl]]\nname = \"added meanwhile\"\n");

  ProxyConfig mine;
  mine.server.port = 3;
  auto refused = save(mine, path, SaveOptions{.read_as = read});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().changed);
  EXPECT_EQ(refused.error().message,
            path.string() + " changed since it was read: someone else saved it meanwhile (the web page, "
                            "`corvat-proxy configure` or an editor), and nothing was written over it");
  EXPECT_THAT(get(path), HasSubstr("added meanwhile"));
  EXPECT_EQ(entries(), 1u);

  // Read again, the save goes through and its stamp is what the next load sees.
  const auto again = stamp_of(load(path));
  const auto written = save(mine, path, SaveOptions{.read_as = again});
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, stamp_of(load(path)));
  EXPECT_TRUE(save(mine, path, SaveOptions{.read_as = *written}).has_value());

  fs::remove(path);
  EXPECT_TRUE(save(mine, path, SaveOptions{.read_as = again}).has_value());

  const fs::path fresh = dir_ / "fresh.toml";
  const auto absent = stamp_of(load(fresh));
  put(fresh, "[server]\nport = 9\n");
  refused = save(mine, fresh, SaveOptions{.read_as = absent});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().changed);
  EXPECT_EQ(get(fresh), "[server]\nport = 9\n");
}

TEST_F(ConfigFile, AStaleTemporaryFileFailsOneSaveAndIsRemoved) {
  const fs::path path = dir_ / "proxy.toml";
  ProxyConfig before;
  before.server.bind = "127.0.0.1";
  ASSERT_TRUE(save(before, path).has_value());
  put(temp_for(path), "left by a crash");

  ProxyConfig after;
  after.server.bind = "::1";
  const auto failed = save(after, path);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "write " + path.string() + ": File exists (os error 17)");
  EXPECT_EQ(get(path), "[server]\nbind = \"127.0.0.1\"\n");
  EXPECT_FALSE(fs::exists(temp_for(path)));

  ASSERT_TRUE(save(after, path).has_value());
  EXPECT_EQ(get(path), "[server]\nbind = \"::1\"\n");
}

TEST_F(ConfigFile, FailedSavesLeaveTheTargetAndNoTemporaryFile) {
  ProxyConfig config;
  config.server.port = 1;

  // A directory where the file should be: the rename fails.
  const fs::path dir_target = dir_ / "proxy.toml";
  fs::create_directory(dir_target);
  auto failed = save(config, dir_target);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message, StartsWith("write " + dir_target.string() + ": "));
  EXPECT_TRUE(fs::is_directory(dir_target));
  EXPECT_EQ(entries(), 1u);

  // A file where a parent directory should be.
  put(dir_ / "plain", "x");
  failed = save(config, dir_ / "plain" / "proxy.toml");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message, StartsWith("create " + (dir_ / "plain").string() + ": "));

  // A value the writer refuses: nothing is written at all.
  const fs::path path = dir_ / "kept.toml";
  ASSERT_TRUE(save(config, path).has_value());
  ProxyConfig too_big;
  too_big.server.max_sessions = 9223372036854775808ull;
  failed = save(too_big, path);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "serialize: out-of-range value for u64 type");
  EXPECT_EQ(get(path), "[server]\nport = 1\n");
  EXPECT_EQ(entries(), 3u);
}

// Empty [[rtl]] entries expand to their default band on saving: a small document can
// grow past what load() reads. Such a save is refused and the file kept.
TEST_F(ConfigFile, ASaveLoadCouldNotReadBackIsRefused) {
  const fs::path path = dir_ / "proxy.toml";
  ProxyConfig small;
  small.server.port = 1;
  ASSERT_TRUE(save(small, path).has_value());

  ProxyConfig many;
  many.rtl.resize(3);
  const auto text = serialize(many);
  ASSERT_TRUE(text.has_value());
  ASSERT_TRUE(save(many, dir_ / "exact.toml", text->size()).has_value());  // the bound itself fits

  const auto failed = save(many, path, text->size() - 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().too_large);
  EXPECT_EQ(failed.error().message,
            fmt::format("the configuration would take {} bytes, more than the {} bytes a configuration file may hold",
                        text->size(), text->size() - 1));
  EXPECT_EQ(get(path), "[server]\nport = 1\n");
  EXPECT_EQ(entries(), 2u);
  EXPECT_TRUE(save(small, path).has_value());
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConfigPath, GivenPathIsUsedUnchangedElseTheUserConfigDirectory) {
  EXPECT_EQ(resolve_path(fs::path("~/x.toml")), fs::path("~/x.toml"));
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/xdg");
    EXPECT_EQ(resolve_path(std::nullopt), fs::path("/xdg/corvat/proxy.toml"));
    EXPECT_EQ(default_identity_file(), fs::path("/xdg/corvat/proxy_ed25519.key"));
  }
  for (const char* ignored : {"relative/xdg", ""}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", ignored);
    ScopedEnv home("HOME", "/home/op");
    EXPECT_EQ(resolve_path(std::nullopt), fs::path("/home/op/.config/corvat/proxy.toml")) << ignored;
  }
  {
    // Without HOME the password database names the home directory.
    ScopedEnv xdg("XDG_CONFIG_HOME", nullptr);
    ScopedEnv home("HOME", "");
    const passwd* user = ::getpwuid(::getuid());
    const fs::path expected = user && user->pw_dir && *user->pw_dir
                                  ? fs::path(user->pw_dir) / ".config/corvat/proxy.toml"
                                  : fs::path("./corvat/proxy.toml");
    EXPECT_EQ(resolve_path(std::nullopt), expected);
  }
}

}  // namespace
}  // namespace corvat::config::config_file_test
