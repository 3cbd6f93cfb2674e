// From an update document to the new configuration, its save and its application.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include "config_api/config_api_internal.hpp"
#include "corvat/base/log.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/devices/device_listing.hpp"
#include "corvat/devices/registry.hpp"
#include "discovery/discovery.hpp"
#include "dsp/dsp_rx_only.hpp"
#include "live_config/live_config.hpp"
#include "signaling/sessions.hpp"
#include "corvat/testing/async.hpp"
#include "test_support.hpp"

namespace corvat::proxy::config_api::config_api_update_test {
namespace {

namespace cfg = config;
namespace fs = std::filesystem;

ConfigUpdate update_of(std::string_view body) {
  auto update = base::json::from_json<ConfigUpdate>(body);
  EXPECT_TRUE(update) << (update ? "" : update.error().text());
  return update ? *update : ConfigUpdate{};
}

std::expected<cfg::ProxyConfig, Failure> build(std::string_view body, const cfg::ProxyConfig& live = {},
                                               CommandLineEntries command_line = {},
                                               const cfg::ProxyConfig& configured = {}) {
  return build_update(update_of(body), live, command_line, configured);
}

std::string with(std::string_view members) {
  return fmt::format(R"({{"radios":[],"disabled":[],"names":{{}},"cloud":{{}}{}{}}})", members.empty() ? "" : ",",
                     members);
}

std::string with_radios(std::string_view radios) {
  return fmt::format(R"({{"radios":[{}],"disabled":[],"names":{{}},"cloud":{{}}}})", radios);
}

TEST(ConfigApiUpdate, TextsAreTrimmedAndBlankMeansUnset) {
  auto next = build(with_radios(R"({"id":" a ","name":"   ","port":" /dev/ttyUSB0 ","radio":"ic7300 ",
      "username":" op ","password":" pass word ","cw_key_line":" DTR ","rx_only_bands":[[9,1]]})"));
  ASSERT_TRUE(next) << next.error().message;
  const auto& radio = next->traditional.at(0);
  EXPECT_EQ(radio.id, "a");
  EXPECT_FALSE(radio.name);
  EXPECT_EQ(radio.port, "/dev/ttyUSB0");
  EXPECT_EQ(radio.radio, "ic7300");
  EXPECT_EQ(radio.cw_key_line, "DTR");
  // A login is taken as typed: blanks can be part of a password.
  EXPECT_EQ(radio.username, " op ");
  EXPECT_EQ(radio.password, " pass word ");
  EXPECT_EQ(radio.rx_only_bands, (cfg::BandList{{9, 1}}));  // stored as sent

  auto cleared = build(with_radios(R"({"host":"10.0.0.5","username":"","password":""})"));
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->traditional.at(0).username);
  EXPECT_FALSE(cleared->traditional.at(0).password);
}

TEST(ConfigApiUpdate, SectionsAreReplacedWholeAndTheRestKept) {
  cfg::ProxyConfig live;
  live.server.port = 9000;
  live.rx_only_bands = {{1, 2}};
  live.cloud.identity_key = std::string(64, '1');
  live.rtl.emplace_back().name = "old";
  live.discovery.hosts.emplace_back().addr = "10.0.0.1";
  live.discovery.hooks["10.0.0.1"].pre_connect = "x";
  live.discovery.rx_only["AA"] = {{1, 2}};

  auto next = build(with(""), live);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->server.port, 9000);
  EXPECT_EQ(next->rx_only_bands, live.rx_only_bands);
  EXPECT_EQ(next->cloud.identity_key, live.cloud.identity_key);
  EXPECT_TRUE(next->rtl.empty());
  EXPECT_TRUE(next->discovery.hosts.empty());
  EXPECT_TRUE(next->discovery.hooks.empty());
  EXPECT_TRUE(next->discovery.rx_only.empty());
}

TEST(ConfigApiUpdate, ManualHostsHooksAndFollows) {
  auto next = build(with(R"("manual_hosts":[{"addr":" 10.0.0.5:1024 ","name":" lab "},{"addr":"   "}],
      "hermes_hooks":[{"addr":" 10.0.0.9 ","pre_connect":" wake "},{"addr":"10.0.0.8"},
                      {"addr":"   ","pre_connect":"x"},{"addr":"10.0.0.9","post_disconnect":"later"}],
      "composites":[{"name":"c1","tx":"10.0.0.5","rx_audio":"10.0.0.5","spectrum":"10.0.0.5",
                     "spectrum_follows":" Fixed "},
                    {"name":"c2","tx":"10.0.0.5","rx_audio":"10.0.0.5","spectrum":"10.0.0.5",
                     "spectrum_follows":"both"}])"));
  ASSERT_TRUE(next) << next.error().message;
  ASSERT_EQ(next->discovery.hosts.size(), 1u);
  EXPECT_EQ(next->discovery.hosts[0].addr, "10.0.0.5:1024");
  EXPECT_EQ(next->discovery.hosts[0].name, "lab");
  // The later of two hooks for one address wins; addresses are trimmed, empty ones dropped.
  ASSERT_EQ(next->discovery.hooks.size(), 1u);
  EXPECT_FALSE(next->discovery.hooks.at("10.0.0.9").pre_connect);
  EXPECT_EQ(next->discovery.hooks.at("10.0.0.9").post_disconnect, "later");
  EXPECT_EQ(next->composite.at(0).tracking.spectrum_follows, cfg::SpectrumFollows::Fixed);
  EXPECT_FALSE(next->composite.at(1).tracking.spectrum_follows);
}

TEST(ConfigApiUpdate, RefusalsComeInOrder) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::string two_flex = R"("flex1500":[{},{}])";
  const Case cases[] = {
      {with(R"("manual_hosts":[{"addr":"radio.example"}])"), "manual host 'radio.example' is not a valid IPv4 address"},
      {with(R"("manual_hosts":[{"addr":":1024"}])"), "manual host ':1024' is not a valid IPv4 address"},
      {with(two_flex),
       "only one FLEX-1500 can be configured: the driver opens the first one on the USB bus, so a second entry would "
       "target the same radio"},
      {with(R"("manual_hosts":[{"addr":"010.0.0.1"}],)" + two_flex),
       "manual host '010.0.0.1' is not a valid IPv4 address"},
      // What start-up would refuse in the file is refused before it is saved.
      {with_radios(R"({"port":"/dev/ttyUSB0","radio":"ft891"},{"name":"Shack","port":"/dev/ttyUSB1","radio":"g90"},)"
                   R"({"name":" Shack ","port":"/dev/ttyUSB2","radio":"qmx"})"),
       "radios[0].radio: unknown radio model \"ft891\", expected one of: x6100, qmx, ic7300, ftdx10, ftdx3000, ic705, "
       "ft991a, g90, fx4cr, fx4cr-v2, icom-net; radios[2].name: the radio name \"Shack\" is already used by "
       "[[traditional]] entry 2: give each radio its own name"},
      {with(R"("composites":[{},{"name":"b","tx":"nowhere","rx_audio":"x","spectrum":"y"}])"),
       "composite 'composite #0' is missing a tx/rx_audio/spectrum role; composite 'b' references an unknown radio "
       "(tx=\"nowhere\" rx_audio=\"x\" spectrum=\"y\")"},
  };
  for (const auto& c : cases) {
    auto next = build(c.body);
    ASSERT_FALSE(next) << c.body;
    EXPECT_EQ(next.error().status, 400u);
    EXPECT_EQ(next.error().message, c.message);
  }
}

TEST(ConfigApiUpdate, PlaceholderKeepsTheStoredPasswordOfTheSameLogin) {
  cfg::ProxyConfig live;
  auto& lan = live.traditional.emplace_back();
  lan.name = "705";
  lan.host = "192.168.1.50";
  lan.username = "op";
  lan.password = "s3cret";
  const std::string placeholder(stored_password_placeholder);

  // Renamed and moved in the list, same login: the stored password stays.
  auto kept = build(with_radios(R"({"name":"serial one","port":"/dev/ttyUSB0","radio":"g90"},)"
                                R"({"name":"Shack 705","host":" 192.168.1.50","username":"op","password":")" +
                                placeholder + R"("})"),
                    live);
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(kept->traditional.at(1).password, "s3cret");
  EXPECT_FALSE(kept->traditional.at(0).password);

  auto replaced = build(with_radios(R"({"host":"192.168.1.50","username":"op","password":"new"})"), live);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->traditional.at(0).password, "new");

  // A stored password never follows a radio to another host without being typed again.
  auto moved = build(with_radios(R"({"name":"x","host":"203.0.113.9","username":"op","password":")" + placeholder +
                                 R"("})"),
                     live);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().status, 400u);
  EXPECT_NE(moved.error().message.find("enter the password again"), std::string::npos);
}

TEST(ConfigApiUpdate, CommandLineSectionsCannotBeEdited) {
  cfg::ProxyConfig live;
  live.traditional.emplace_back().port = "/dev/ttyACM0";  // the --cat-port radio
  live.cloud.insecure_open_mode = true;
  CommandLineEntries command_line{.cat_port = true, .rtl_device = false, .insecure_open_mode = true};

  auto unchanged = build(R"({"radios":[{"port":"/dev/ttyACM0"}],"disabled":[],"names":{"AA":"x"},
                            "cloud":{"insecure_open_mode":true}})",
                         live, command_line);
  EXPECT_TRUE(unchanged);

  auto edited = build(R"({"radios":[{"port":"/dev/ttyACM1"}],"disabled":[],"names":{},
                         "cloud":{"insecure_open_mode":true}})",
                      live, command_line);
  ASSERT_FALSE(edited);
  EXPECT_NE(edited.error().message.find("--cat-port"), std::string::npos);

  auto flag_off = build(R"({"radios":[{"port":"/dev/ttyACM0"}],"disabled":[],"names":{},
                           "cloud":{"insecure_open_mode":false}})",
                        live, command_line);
  ASSERT_FALSE(flag_off);
  EXPECT_NE(flag_off.error().message.find("--insecure-open-mode"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Saving and applying, against the process's CONFIG and CONFIG_PATH.

const fs::path& test_root() {
  static const fs::path root = fs::temp_directory_path() / fmt::format("corvat-config-api-{}", ::getpid());
  return root;
}
fs::path config_dir() { return test_root() / "conf"; }
fs::path config_file() { return config_dir() / "proxy.toml"; }

class FakePeer final : public signaling::PeerConnection {
 public:
  boost::asio::awaitable<void> close() override {
    ++closes;
    co_return;
  }
  boost::asio::awaitable<void> end(std::string why) override {
    told.push_back(std::move(why));
    co_await close();
  }
  int closes = 0;
  std::vector<std::string> told;
};

// A session running `radio`, registered.
void add_session(const std::shared_ptr<FakePeer>& peer, std::optional<dsp::RegistryEntry> radio) {
  signaling::SessionEntry entry{.peer = peer};
  if (radio) entry.radio->hold(std::move(*radio));
  signaling::SESSIONS.add(entry);
}

// A CAT radio that is in no configuration of these tests.
cfg::TraditionalCfg gone_radio() {
  cfg::TraditionalCfg gone;
  gone.id = "gone";
  gone.model = cfg::CatModel::Ic7300;
  gone.port = "/dev/ttyGONE";
  return gone;
}

class ConfigApiPersist : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CONFIG_PATH.reset_for_tests();
    CONFIG_PATH.set(config_file());
    // The files here are written before a request looks: the hold only slows the tests.
    set_file_still_for_tests(std::chrono::milliseconds(20));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(test_root(), ec);
  }
  void SetUp() override {
    std::error_code ec;
    fs::remove_all(test_root(), ec);
    fs::create_directories(config_dir());
    CONFIG.replace({});
    set_file_as_read(std::nullopt);
    set_command_line_entries({});
  }

  http::Response post(std::string body, std::string header = "1") {
    http::Request request;
    request.method = "POST";
    request.path = "/api/config";
    request.headers = {{"content-type", "application/json"}, {"origin", "http://127.0.0.1:8080"},
                       {"host", "127.0.0.1:8080"}};
    if (!header.empty()) request.headers.emplace_back("x-corvat-config", header);
    request.body = std::move(body);
    auto routes = std::make_shared<const Routes>();
    return corvat::testing::run_awaitable(post_config(routes)(std::move(request)));
  }

  http::Response post_identity(std::string action) {
    http::Request request;
    request.method = "POST";
    request.path = "/api/config/identity";
    request.headers = {{"content-type", "application/json"}, {"origin", "http://127.0.0.1:8080"},
                       {"host", "127.0.0.1:8080"}, {"x-corvat-config", "1"}};
    request.body = fmt::format(R"({{"action":"{}"}})", action);
    auto routes = std::make_shared<const Routes>();
    return corvat::testing::run_awaitable(identity(routes)(std::move(request)));
  }

  http::Response get() {
    http::Request request;
    request.method = "GET";
    request.path = "/api/config";
    request.headers = {{"origin", "http://127.0.0.1:8080"}, {"host", "127.0.0.1:8080"}};
    auto routes = std::make_shared<const Routes>();
    return corvat::testing::run_awaitable(get_config(routes)(std::move(request)));
  }

  cfg::ProxyConfig file_content() {
    auto loaded = cfg::load(config_file());
    EXPECT_TRUE(std::holds_alternative<cfg::Loaded>(loaded));
    auto* ok = std::get_if<cfg::Loaded>(&loaded);
    return ok ? ok->config : cfg::ProxyConfig{};
  }

  static unsigned mode_of(const fs::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
  }
};

TEST_F(ConfigApiPersist, AcceptedUpdateIsSavedAppliedAndAnsweredWithTheView) {
  auto response = post(with_radios(R"({"name":"Rig","port":"/dev/ttyUSB0","radio":"g90"})"));
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_NE(response.body.find(R"("name":"Rig")"), std::string::npos);
  EXPECT_EQ(file_content().traditional.at(0).name, "Rig");
  EXPECT_EQ(CONFIG.copy().traditional.at(0).name, "Rig");
  EXPECT_EQ(mode_of(config_file()), 0644u);

  // With a password the file is readable by its owner only.
  response = post(with_radios(R"({"host":"10.0.0.5","username":"op","password":"pw"})"));
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_EQ(mode_of(config_file()), 0600u);
  EXPECT_EQ(response.body.find(R"("pw")"), std::string::npos);
  EXPECT_EQ(file_content().traditional.at(0).password, "pw");
}

TEST_F(ConfigApiPersist, GuardsAndBodyAnswersComeBeforeAnyChange) {
  EXPECT_EQ(post(with(""), "").status, 403u);
  EXPECT_EQ(post(with(""), "true").status, 403u);
  EXPECT_EQ(post("{not json", "").status, 400u);  // the body is judged before the guard
  EXPECT_EQ(post("{}", "").status, 422u);
  auto refused = post(with(R"("manual_hosts":[{"addr":"radio.example"}])"));
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, "manual host 'radio.example' is not a valid IPv4 address");
  EXPECT_FALSE(fs::exists(config_file()));
}

// A seed file path the uplink could not read is refused by its key before anything is
// saved; a FIFO there would otherwise hang the uplink's start now and at every restart.
TEST_F(ConfigApiPersist, IdentityFilesThatCannotBeReadAreRefusedBeforeTheSave) {
  const fs::path fifo = config_dir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(config_dir() / "folder");
  test::write_file(config_dir() / "short", "12345");
  const struct {
    fs::path path;
    std::string message;
  } cases[] = {
      {fifo, "cloud.identity_file: " + fifo.string() + ": not a regular file"},
      {config_dir() / "folder", "cloud.identity_file: " + (config_dir() / "folder").string() + ": Is a directory"},
      {config_dir() / "short",
       "cloud.identity_file: identity file " + (config_dir() / "short").string() + " is not a 32-byte seed"},
  };
  const auto with_identity_file = [](const fs::path& path) {
    return fmt::format(R"({{"radios":[],"disabled":[],"names":{{}},"cloud":{{"identity_file":"{}"}}}})", path.string());
  };
  for (const auto& c : cases) {
    auto response = post(with_identity_file(c.path));
    EXPECT_EQ(response.status, 422u) << c.path;
    EXPECT_TRUE(response.body.starts_with(c.message)) << response.body;
  }
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(CONFIG.copy(), cfg::ProxyConfig{});
  EXPECT_TRUE(fs::is_fifo(fifo));

  // A seed file still to be made is fine: the uplink creates it.
  auto accepted = post(with_identity_file(config_dir() / "new.key"));
  ASSERT_EQ(accepted.status, 200u) << accepted.body;
  EXPECT_EQ(file_content().cloud.identity_file, config_dir() / "new.key");
}

TEST_F(ConfigApiPersist, UnwritableDirectoryFailsWithoutApplying) {
  ASSERT_EQ(post(with(R"("disabled_unused":1)")).status, 200u);
  auto before = CONFIG.copy();
  // Root ignores permissions, so make the configuration directory's place a plain file.
  fs::remove_all(config_dir());
  test::write_file(config_dir(), "not a directory");

  auto response = post(with_radios(R"({"name":"Rig","port":"/dev/ttyUSB0","radio":"g90"})"));
  EXPECT_EQ(response.status, 500u);
  EXPECT_TRUE(response.body.starts_with("persist config: ")) << response.body;
  EXPECT_EQ(CONFIG.copy(), before);
}

TEST_F(ConfigApiPersist, UnparsableFileIsNeverOverwritten) {
  const std::string hand_written = "[server]\nport = 8080\n[[traditional]\nname = \"half edited\"\n";
  test::write_file(config_file(), hand_written);
  auto response = post(with(""));
  EXPECT_EQ(response.status, 500u);
  EXPECT_NE(response.body.find(config_file().string()), std::string::npos) << response.body;
  EXPECT_EQ(test::read_file(config_file()), hand_written);
}

TEST_F(ConfigApiPersist, CommandLineEntriesStayOutOfTheFile) {
  cfg::ProxyConfig configured;
  auto& shack = configured.traditional.emplace_back();
  shack.name = "shack";
  shack.port = "/dev/ttyUSB3";
  shack.radio = "ic7300";
  configured.cloud.insecure_open_mode = std::nullopt;
  ASSERT_TRUE(cfg::save(configured, config_file()));

  cfg::ProxyConfig live;  // as start-up builds it for --cat-port /dev/ttyACM0 --insecure-open-mode
  live.traditional.emplace_back().port = "/dev/ttyACM0";
  live.cloud.insecure_open_mode = true;
  CONFIG.replace(live);
  set_command_line_entries({.cat_port = true, .rtl_device = false, .insecure_open_mode = true});

  // A composite over the configured radio still resolves while the command line stands in.
  auto response = post(R"({"radios":[{"port":"/dev/ttyACM0"}],"disabled":[],"names":{"00:11:22:33:44:55":"hl2"},
      "rtl":[{"name":"dongle"}],
      "composites":[{"name":"combo","tx":"shack","rx_audio":"dongle","spectrum":"dongle"}],
      "cloud":{"insecure_open_mode":true}})");
  ASSERT_EQ(response.status, 200u) << response.body;

  auto file = file_content();
  ASSERT_EQ(file.traditional.size(), 1u);
  EXPECT_EQ(file.traditional[0].name, "shack");
  EXPECT_FALSE(file.cloud.insecure_open_mode);
  EXPECT_EQ(file.discovery.names.at("00:11:22:33:44:55"), "hl2");
  EXPECT_EQ(CONFIG.copy().traditional.at(0).port, "/dev/ttyACM0");
  ASSERT_EQ(devices::registry::composites().size(), 1u);
  // The command-line radio start-up registered keeps running.
  EXPECT_TRUE(devices::registry::cat_entries().empty());
}

TEST_F(ConfigApiPersist, SessionsCloseOnlyWhenRadiosChange) {
  auto configured_peer = std::make_shared<FakePeer>();
  auto hermes_peer = std::make_shared<FakePeer>();
  auto add_sessions = [&] {
    add_session(configured_peer, gone_radio());
    add_session(hermes_peer, std::nullopt);
  };
  add_sessions();
  base::log::Capture capture;
  const std::string document = with_radios(R"({"name":"Rig","port":"/dev/ttyUSB0","radio":"g90"})");

  ASSERT_EQ(post(document).status, 200u);
  EXPECT_EQ(configured_peer->closes, 1);
  EXPECT_EQ(hermes_peer->closes, 0);
  EXPECT_EQ(capture.count("config change: force-disconnected 1 active session(s) to reload radios"), 1u);

  // The same document again changes no radio: a session on a radio in force goes on, nothing
  // is logged.
  add_session(configured_peer, devices::registry::cat_entries().at(0));
  add_session(hermes_peer, std::nullopt);
  ASSERT_EQ(post(document).status, 200u);
  EXPECT_EQ(configured_peer->closes, 1);
  EXPECT_EQ(capture.count("force-disconnected"), 1u);

  // Naming a discovered radio is no radio change either.
  ASSERT_EQ(post(R"({"radios":[{"name":"Rig","port":"/dev/ttyUSB0","radio":"g90"}],"disabled":["AA"],
                     "names":{"AA":"x"},"cloud":{}})")
                .status,
            200u);
  EXPECT_EQ(configured_peer->closes, 1);
  EXPECT_EQ(hermes_peer->closes, 0);
}

// Two views meet two hand edits one after the other, each having seen its file hold still: the
// view that saw the newer file takes it in first, and the one that saw the older file, late to
// the lock, then puts nothing of it in force over the newer one.
TEST_F(ConfigApiPersist, AViewLateToTheLockNeverPutsAnOlderFileInForce) {
  ASSERT_EQ(post(with_radios(R"({"name":"Rig","port":"/dev/ttyUSB0","radio":"g90"})")).status, 200u);
  const auto edit = [&](std::string name) {
    auto edited = file_content();
    edited.traditional.at(0).name = std::move(name);
    ASSERT_TRUE(cfg::save(edited, config_file()));
  };
  edit("Older");
  const auto older = file_saved_meanwhile();
  ASSERT_TRUE(older);
  const auto older_again = look_at(config_file());
  edit("Newer");
  const auto newer = file_saved_meanwhile();
  ASSERT_TRUE(newer);
  EXPECT_TRUE(take_file_seen(*newer, look_at(config_file())).taken);
  ASSERT_EQ(CONFIG.copy().traditional.at(0).name, "Newer");

  const auto late = take_file_seen(*older, older_again);
  EXPECT_FALSE(late.taken);
  EXPECT_FALSE(late.unloadable);
  EXPECT_EQ(CONFIG.copy().traditional.at(0).name, "Newer");
  EXPECT_EQ(devices::registry::cat_entries().at(0).name, "Newer");
}

// Sessions on two CAT radios: a change ends only the session whose radio it removed or whose
// settings it changed, and that client is told why; a rename, a radio added and a hand edit
// picked up by a refused save end nothing else.
TEST_F(ConfigApiPersist, AChangeEndsOnlyTheSessionsOnTheRadiosItChangedAndTellsThemWhy) {
  const auto radios = [](std::string_view yaesu, std::string_view yaesu_port) {
    return with_radios(fmt::format(R"({{"name":"Icom","port":"/dev/ttyUSB0","radio":"ic7300"}},
                                      {{"name":"{}","port":"{}","radio":"ft991a","baud":38400}})",
                                   yaesu, yaesu_port));
  };
  ASSERT_EQ(post(radios("Yaesu", "/dev/ttyUSB1")).status, 200u);
  ASSERT_EQ(devices::registry::cat_entries().size(), 2u);
  auto icom = std::make_shared<FakePeer>();
  auto yaesu = std::make_shared<FakePeer>();
  add_session(icom, devices::registry::cat_entries()[0]);
  add_session(yaesu, devices::registry::cat_entries()[1]);
  base::log::Capture capture;

  // Renamed (its id, made from its name, with it): both go on.
  ASSERT_EQ(post(radios("Shack 991", "/dev/ttyUSB1")).status, 200u);
  EXPECT_EQ(devices::registry::cat_entries()[1].id, "shack-991");
  EXPECT_EQ(icom->closes + yaesu->closes, 0);
  EXPECT_EQ(capture.count("force-disconnected"), 0u);

  // A hand edit adds a third radio; the page's next save finds it (409) and puts it into force.
  auto edited = file_content();
  auto& third = edited.traditional.emplace_back();
  third.name = "Third";
  third.port = "/dev/ttyUSB2";
  third.radio = "ic705";
  ASSERT_TRUE(cfg::save(edited, config_file()));
  EXPECT_EQ(post(radios("Shack 991", "/dev/ttyUSB1")).status, 409u);
  EXPECT_EQ(devices::registry::cat_entries().size(), 3u);
  EXPECT_EQ(icom->closes + yaesu->closes, 0);

  // The FT-991A moves to another port: its session ends, told why; the IC-7300's goes on.
  const auto three = [&](std::string_view yaesu_port) {
    return with_radios(fmt::format(R"({{"name":"Icom","port":"/dev/ttyUSB0","radio":"ic7300"}},
                                      {{"name":"Shack 991","port":"{}","radio":"ft991a","baud":38400}},
                                      {{"name":"Third","port":"/dev/ttyUSB2","radio":"ic705"}})",
                                   yaesu_port));
  };
  ASSERT_EQ(post(three("/dev/ttyUSB3")).status, 200u);
  EXPECT_EQ(icom->closes, 0);
  EXPECT_EQ(yaesu->closes, 1);
  EXPECT_EQ(yaesu->told, std::vector<std::string>{"The settings of Shack 991 were changed: this session ended so that "
                                                  "the radio opens with them. Connect again."});
  EXPECT_EQ(capture.count("config change: force-disconnected 1 active session(s) to reload radios"), 1u);

  // The IC-7300 removed: its session ends, told so.
  ASSERT_EQ(post(with_radios(R"({"name":"Third","port":"/dev/ttyUSB2","radio":"ic705"})")).status, 200u);
  EXPECT_EQ(icom->closes, 1);
  EXPECT_EQ(icom->told, std::vector<std::string>{"Icom was removed from the settings: this session ended."});
}

// A hand edit put into force by an identity action (refused with 409: the file changed) reaches
// the sessions as a save's does: the session on the radio it changed ends, told why; the other
// goes on. A session a path left on old settings is reached by the next save, which judges what
// is in force rather than what the save changed.
TEST_F(ConfigApiPersist, WhateverPutsAChangedFileInForceReachesTheSessions) {
  ASSERT_EQ(post(with_radios(R"({"name":"A","port":"/dev/ttyUSB0","radio":"ic7300"},
                                {"name":"B","port":"/dev/ttyUSB1","radio":"ft991a","baud":38400})"))
                .status,
            200u);
  auto on_a = std::make_shared<FakePeer>();
  auto on_b = std::make_shared<FakePeer>();
  add_session(on_a, devices::registry::cat_entries().at(0));
  add_session(on_b, devices::registry::cat_entries().at(1));

  auto edited = file_content();
  edited.traditional.at(1).baud = 9600;
  ASSERT_TRUE(cfg::save(edited, config_file()));
  auto refused = post_identity("generate");
  EXPECT_EQ(refused.status, 409u) << refused.body;
  EXPECT_EQ(devices::registry::cat_entries().at(1).baud, 9600u);
  EXPECT_EQ(on_b->told, std::vector<std::string>{"The settings of B were changed: this session ended so that the "
                                                 "radio opens with them. Connect again."});
  EXPECT_EQ(on_a->closes, 0);

  // A session still on B's old settings (as one a path before this left untold): the next save,
  // which changes nothing, ends it all the same.
  auto stale = std::make_shared<FakePeer>();
  auto old_b = devices::registry::cat_entries().at(1);
  old_b.baud = 38400;
  add_session(stale, old_b);
  ASSERT_EQ(post(with_radios(R"({"name":"A","port":"/dev/ttyUSB0","radio":"ic7300"},
                                {"name":"B","port":"/dev/ttyUSB1","radio":"ft991a","baud":9600})"))
                .status,
            200u);
  EXPECT_EQ(stale->closes, 1);
  EXPECT_EQ(on_a->closes, 0);
}

// The station-wide receive-only bands, added by hand and taken in by a page's save (409), are in
// force at once in a running CAT session's gate, after the radio's own: its next key-down on
// 14.074 MHz is refused.
TEST_F(ConfigApiPersist, TheStationsReceiveOnlyBandsReachARunningSessionsGate) {
  ASSERT_EQ(post(with_radios(R"({"name":"A","port":"/dev/ttyUSB0","radio":"ic7300",
                                 "rx_only_bands":[[50000000,54000000]]})"))
                .status,
            200u);
  auto peer = std::make_shared<FakePeer>();
  signaling::SessionEntry entry{.peer = peer};
  entry.radio->hold(devices::registry::cat_entries().at(0));
  auto frequencies = dsp::TxFrequencyCells::make();
  frequencies.rx0_freq_hz->store(14'074'000);
  auto gate = std::make_shared<dsp::RxOnlyGate>(dsp::session_rx_only_bands({{50'000'000, 54'000'000}}), frequencies);
  entry.radio->attach(gate);
  signaling::SESSIONS.add(entry);
  EXPECT_EQ(gate->blocks_tx(), std::nullopt);

  std::string text = test::read_file(config_file());
  test::write_file(config_file(), "rx_only_bands = [[\n    14000000,\n    14350000,\n]]\n" + text);
  EXPECT_EQ(post(with_radios(R"({"name":"A","port":"/dev/ttyUSB0","radio":"ic7300",
                                 "rx_only_bands":[[50000000,54000000]]})"))
                .status,
            409u);
  EXPECT_EQ(gate->bands(), (cfg::BandList{{14'000'000, 14'350'000}, {50'000'000, 54'000'000}}));
  EXPECT_EQ(gate->blocks_tx(), 14'074'000u);
  EXPECT_EQ(peer->closes, 0);
}

// Two pages read the view; each sends back the view's stamp with its save. The one made on the
// older view is refused and changes nothing, so neither overwrites the other unseen. A save
// that sends no stamp is taken as before.
TEST_F(ConfigApiPersist, ASaveMadeOnAnOlderViewIsRefusedAndChangesNothing) {
  ASSERT_EQ(post(with_radios(R"({"name":"Rig","port":"/dev/ttyUSB0","radio":"g90"})")).status, 200u);
  const auto stamp_of = [](const http::Response& view) {
    auto read = base::json::from_json<ViewStamp>(view.body);
    return read && read->stamp ? *read->stamp : std::string();
  };
  const auto tab_a = get();
  const auto tab_b = get();
  ASSERT_EQ(tab_a.status, 200u);
  ASSERT_FALSE(stamp_of(tab_a).empty()) << tab_a.body;
  const auto with_stamp = [](std::string body, const std::string& stamp) {
    body.pop_back();
    return body + fmt::format(R"(,"stamp":"{}"}})", stamp);
  };

  // A renames the radio.
  auto renamed = post(with_stamp(with_radios(R"({"name":"Renamed","port":"/dev/ttyUSB0","radio":"g90"})"), stamp_of(tab_a)));
  ASSERT_EQ(renamed.status, 200u) << renamed.body;
  EXPECT_NE(stamp_of(renamed), stamp_of(tab_a));  // the answer is a view of the new file

  // B, on its older view, hides a discovered radio: refused, nothing saved or applied.
  const std::string after_a = test::read_file(config_file());
  const auto live_after_a = CONFIG.copy();
  auto hidden = post(with_stamp(
      R"({"radios":[{"name":"Rig","port":"/dev/ttyUSB0","radio":"g90"}],"disabled":["AA"],"names":{},"cloud":{}})",
      stamp_of(tab_b)));
  EXPECT_EQ(hidden.status, 409u);
  EXPECT_TRUE(hidden.body.starts_with("The settings changed since this page read them")) << hidden.body;
  EXPECT_EQ(test::read_file(config_file()), after_a);
  EXPECT_EQ(CONFIG.copy(), live_after_a);
  EXPECT_EQ(file_content().traditional.at(0).name, "Renamed");

  // B reloads and makes its change on the new view: saved, A's rename kept.
  auto reloaded = get();
  auto again = post(with_stamp(
      R"({"radios":[{"name":"Renamed","port":"/dev/ttyUSB0","radio":"g90"}],"disabled":["AA"],"names":{},"cloud":{}})",
      stamp_of(reloaded)));
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(file_content().discovery.disabled, std::vector<std::string>{"AA"});
  EXPECT_EQ(file_content().traditional.at(0).name, "Renamed");

  // The view posted back whole carries its stamp too; a client that sends none is taken as before.
  auto posted_back = post(again.body);
  EXPECT_EQ(posted_back.status, 200u) << posted_back.body;
  EXPECT_EQ(post(with_radios(R"({"name":"Plain","port":"/dev/ttyUSB0","radio":"g90"})")).status, 200u);
  EXPECT_EQ(file_content().traditional.at(0).name, "Plain");
}

// A file another writer saved since the proxy read it is put into force, not overwritten:
// the save is refused with 409, and sessions on radios it changed reopen them.
TEST_F(ConfigApiPersist, AFileSavedMeanwhileIsTakenAndItsRadiosReopened) {
  set_file_as_read(FileAsRead{cfg::ProxyConfig{}, cfg::FileStamp{}});  // no file at start-up
  cfg::ProxyConfig configurators;
  auto& rig = configurators.traditional.emplace_back();
  rig.name = "attic";
  rig.port = "/dev/ttyUSB4";
  rig.radio = "ic705";
  ASSERT_TRUE(cfg::save(configurators, config_file()));
  const std::string written = test::read_file(config_file());

  auto peer = std::make_shared<FakePeer>();
  add_session(peer, gone_radio());
  auto response = post(R"({"radios":[],"disabled":[],"names":{"AA":"x"},"cloud":{}})");
  EXPECT_EQ(response.status, 409u) << response.body;
  EXPECT_EQ(test::read_file(config_file()), written);
  EXPECT_EQ(CONFIG.copy().traditional, configurators.traditional);
  ASSERT_EQ(devices::registry::cat_entries().size(), 1u);
  EXPECT_EQ(peer->closes, 1);

  // Built on the file now in force, the next save goes through.
  response = post(R"({"radios":[{"name":"attic","port":"/dev/ttyUSB4","radio":"ic705"}],"disabled":[],
                      "names":{"AA":"x"},"cloud":{}})");
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_EQ(file_content().discovery.names.at("AA"), "x");
  EXPECT_EQ(file_content().traditional.size(), 1u);
}

TEST_F(ConfigApiPersist, AppliesRegistryListsAndTheCloudOnlyWhenItChanged) {
  base::log::Capture capture;
  const std::string disabled_uplink = "cloud uplink disabled (no broker_url configured)";
  ASSERT_EQ(post(with_radios(R"({"name":"Rig","port":"/dev/ttyUSB0","radio":"g90"},{"name":"half"})")).status, 200u);
  ASSERT_EQ(devices::registry::cat_entries().size(), 1u);  // the incomplete entry is saved, not registered
  EXPECT_EQ(devices::registry::cat_entries()[0].id, "rig");
  EXPECT_EQ(file_content().traditional.size(), 2u);
  EXPECT_EQ(capture.count(disabled_uplink), 0u);  // cloud settings unchanged

  const std::string renamed = R"({"radios":[],"disabled":[],"names":{},"cloud":{"proxy_name":"shack"}})";
  ASSERT_EQ(post(renamed).status, 200u);
  EXPECT_EQ(capture.count(disabled_uplink), 1u);
  ASSERT_EQ(post(renamed).status, 200u);
  EXPECT_EQ(capture.count(disabled_uplink), 1u);
  EXPECT_TRUE(devices::registry::cat_entries().empty());
}

TEST_F(ConfigApiPersist, AppliesDiscoveryTables) {
  ASSERT_EQ(post(with(R"("manual_hosts":[{"addr":"10.0.0.7","name":"far"}],
                        "hermes_hooks":[{"addr":"10.0.0.7","pre_connect":"wake"}])"))
                .status,
            200u);
  EXPECT_TRUE(discovery::is_manual_host(config::Ipv4Address{{10, 0, 0, 7}}));
  EXPECT_EQ(discovery::manual_host_name(config::Ipv4Address{{10, 0, 0, 7}}), "far");
}

std::string repeated(std::string_view item, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + std::string(item);
  return out;
}

// A document of `count` names of `length` characters each.
std::string names_of(std::size_t count, std::size_t length) {
  std::string names;
  for (std::size_t i = 0; i < count; ++i)
    names += fmt::format(R"({}"{:03}":"{}")", i ? "," : "", i, std::string(length, 'n'));
  return fmt::format(R"({{"radios":[],"disabled":[],"names":{{{}}},"cloud":{{}}}})", names);
}

// Documents that could never be saved, or saved only to make the file unloadable, or that
// hold far more than a station needs, are refused by name before anything changes.
TEST_F(ConfigApiPersist, DocumentsBeyondTheFileAreRefusedByName) {
  const std::string too_many = fmt::format("{}", max_list_entries + 1);
  const struct {
    const char* what;
    std::string body;
    unsigned status;
    std::string message;
  } cases[] = {
      {"one rtl entry too many", with(fmt::format(R"("rtl":[{}])", repeated("{}", max_list_entries + 1))), 422,
       "rtl: invalid length " + too_many + ", expected at most 256 elements"},
      {"one disabled MAC too many", fmt::format(R"({{"radios":[],"disabled":[{}],"names":{{}},"cloud":{{}}}})",
                                                repeated(R"("x")", max_list_entries + 1)),
       422, "disabled: invalid length " + too_many},
      {"one name too many",
       fmt::format(R"({{"radios":[],"disabled":[],"names":{{{}}},"cloud":{{}}}})", [] {
         std::string names;
         for (std::size_t i = 0; i <= max_list_entries; ++i) names += fmt::format(R"({}"{}":"n")", i ? "," : "", i);
         return names;
       }()),
       422, "names: invalid length " + too_many},
      {"names longer than a station needs", names_of(max_list_entries, 7000), 422,
       "names.000: invalid length 7000, expected a string of at most 4096 bytes"},
      {"a document past the saved bound", names_of(max_list_entries, max_string_bytes), 413,
       "persist config: the configuration would take "},
      {"frequency beyond the file's integers", with(R"("rtl":[{"frequency":9223372036854775808}])"), 422,
       "rtl[0].frequency: invalid value: integer `9223372036854775808`"},
      {"band beyond the file's integers", with_radios(R"({"rx_only_bands":[[1,18446744073709551615]]})"), 422,
       "radios[0].rx_only_bands[0]: invalid value: integer `18446744073709551615`, expected at most "
       "9223372036854775807"},
      {"hang time beyond the file's integers", with(R"("composites":[{"hang_ms":9223372036854775808}])"), 422,
       "composites[0].hang_ms: invalid value"},
      {"repeated name key", R"({"radios":[],"disabled":[],"names":{"AA":"a","AA":"b"},"cloud":{}})", 422,
       "names: duplicate key `AA`"},
      {"repeated rx_only key", with(R"("rx_only":{"AA":[[1,2]],"AA":[]})"), 422, "rx_only: duplicate key `AA`"},
      {"one band too many for a radio",
       with(fmt::format(R"("rx_only":{{"AA":[],"BB":[{}]}})", repeated("[1,2]", max_bands_per_radio + 1))), 422,
       "rx_only.BB: invalid length 257, expected at most 256 elements"},
      {"one band too many in all", with(fmt::format(R"("rx_only":{{{}}})", [] {
         std::string lists;
         for (std::size_t i = 0; i < 16; ++i) {
           lists += fmt::format(R"({}"{:02X}":[{}])", i ? "," : "", i, repeated("[1,2]", max_bands_per_radio));
         }
         return lists + R"(,"FF":[[3,4]])";
       }())),
       422, "rx_only: 4097 bands in all, expected at most 4096"},
      {"one band too many for a CAT radio",
       with_radios(fmt::format(R"({{}},{{"rx_only_bands":[{}]}})", repeated("[1,2]", max_bands_per_radio + 1))), 422,
       "radios[1].rx_only_bands: invalid length 257, expected at most 256 elements"},
      {"one band too many for a dongle",
       with(fmt::format(R"("rtl":[{{"rx_only_bands":[{}]}}])", repeated("[1,2]", max_bands_per_radio + 1))), 422,
       "rtl[0].rx_only_bands: invalid length 257, expected at most 256 elements"},
      {"one band too many for a FLEX-1500",
       with(fmt::format(R"("flex1500":[{{"rx_only_bands":[{}]}}])", repeated("[1,2]", max_bands_per_radio + 1))),
       422, "flex1500[0].rx_only_bands: invalid length 257, expected at most 256 elements"},
      {"one band too many for a manual host",
       with(fmt::format(R"("manual_hosts":[{{"addr":"10.0.0.7","rx_only_bands":[{}]}}])",
                        repeated("[1,2]", max_bands_per_radio + 1))),
       422, "manual_hosts[0].rx_only_bands: invalid length 257, expected at most 256 elements"},
      {"one band too many in all, across the entries",
       with(fmt::format(R"("rtl":[{}],"flex1500":[{{"rx_only_bands":[[3,4]]}}])",
                        repeated(fmt::format(R"({{"rx_only_bands":[{}]}})", repeated("[1,2]", max_bands_per_radio)),
                                 max_bands_in_all / max_bands_per_radio))),
       422, "flex1500[0].rx_only_bands: 4097 bands in all, expected at most 4096"},
      {"one band too many in all, the map and a radio",
       fmt::format(R"({{"radios":[{{"rx_only_bands":[[3,4]]}}],"disabled":[],"names":{{}},"cloud":{{}},)"
                   R"("rx_only":{{{}}}}})",
                   [] {
                     std::string lists;
                     for (std::size_t i = 0; i < max_bands_in_all / max_bands_per_radio; ++i) {
                       lists += fmt::format(R"({}"{:02X}":[{}])", i ? "," : "", i,
                                            repeated("[1,2]", max_bands_per_radio));
                     }
                     return lists;
                   }()),
       422, "rx_only: 4097 bands in all, expected at most 4096"},
  };
  for (const auto& c : cases) {
    auto response = post(c.body);
    EXPECT_EQ(response.status, c.status) << c.what << ": " << response.body;
    EXPECT_NE(response.body.find(c.message), std::string::npos) << c.what << ": " << response.body;
  }
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_EQ(CONFIG.copy(), cfg::ProxyConfig{});

  // The largest lists, strings and integers still fit.
  auto longest = post(names_of(8, max_string_bytes));
  ASSERT_EQ(longest.status, 200u) << longest.body;
  auto most = post(with(fmt::format(R"("rtl":[{}])", repeated(R"({"frequency":9223372036854775807})",
                                                                     max_list_entries))));
  ASSERT_EQ(most.status, 200u) << most.body;
  EXPECT_EQ(file_content().rtl.size(), max_list_entries);
}

// Empty entries expand when saved: a document whose file would pass the loader's bound is
// refused, the file and the running configuration kept. (The bound is lowered here; the
// real one is 1 MiB.)
TEST_F(ConfigApiPersist, DocumentsWhoseFileCouldNotBeLoadedAreRefused) {
  ASSERT_EQ(post(with(R"("rtl":[{"name":"one"}])")).status, 200u);
  const std::string saved = test::read_file(config_file());
  const auto live = CONFIG.copy();

  set_file_size_limit_for_tests(saved.size() + 100);
  auto response = post(with(fmt::format(R"("rtl":[{}])", repeated("{}", 4))));
  set_file_size_limit_for_tests(max_saved_bytes);
  EXPECT_EQ(response.status, 413u);
  EXPECT_TRUE(response.body.starts_with("persist config: the configuration would take ")) << response.body;
  EXPECT_NE(response.body.find(fmt::format("more than the {} bytes", saved.size() + 100)), std::string::npos)
      << response.body;
  EXPECT_EQ(test::read_file(config_file()), saved);
  EXPECT_EQ(CONFIG.copy(), live);
}

}  // namespace
}  // namespace corvat::proxy::config_api::config_api_update_test
