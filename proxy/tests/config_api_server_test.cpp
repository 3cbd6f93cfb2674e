// The configuration API through the real executable: what the browser sees survives a
// restart, and the guards hold on the wire.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corvat/config/config_file.hpp"
#include "corvat/testing/hub_sim.hpp"
#include "identity/identity.hpp"
#include "test_support.hpp"

namespace corvat::proxy::config_api_server_test {
namespace {

namespace fs = std::filesystem;

struct Station {
  test::TempDir dir;
  std::uint16_t port = test::free_port();
  fs::path config = dir.path() / "station" / "proxy.toml";
  int starts = 0;
  // More "NAME=value" entries for the proxy's environment.
  std::vector<std::string> environment{};

  // `run_by`: a command the proxy runs under (corvat-no-hard-links and its options), if any.
  // `limit`: how long it may take to start listening.
  std::unique_ptr<test::ProxyProcess> start(std::vector<std::string> extra = {}, std::vector<std::string> run_by = {},
                                            std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::vector<std::string> args{"--bind", "127.0.0.1", "--port", std::to_string(port), "--config", config.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    fs::path executable = test::proxy_executable();
    if (!run_by.empty()) {
      args.insert(args.begin(), executable.string());
      args.insert(args.begin(), run_by.begin() + 1, run_by.end());
      executable = run_by.front();
    }
    std::vector<std::string> env{"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir.path() / "xdg").string(),
                                 "CORVAT_LOG"};
    env.insert(env.end(), environment.begin(), environment.end());
    auto proxy = std::make_unique<test::ProxyProcess>(executable, args, env,
                                                      dir.path() / fmt::format("stderr-{}.log", ++starts));
    EXPECT_TRUE(proxy->wait_for_log(fmt::format("listening on http://127.0.0.1:{}", port), limit)) << proxy->log();
    return proxy;
  }

  std::pair<std::string, int> post(const std::string& body, const std::string& path = "/api/config") {
    return curl(fmt::format("-H 'content-type: application/json' -H 'x-corvat-config: 1' --data-binary '{}'", body),
                path);
  }

  config::ProxyConfig on_disk() const {
    auto loaded = config::load(config);
    EXPECT_TRUE(std::holds_alternative<config::Loaded>(loaded));
    auto* ok = std::get_if<config::Loaded>(&loaded);
    return ok ? ok->config : config::ProxyConfig{};
  }

  // Status line last: "<body>\n<status>".
  std::pair<std::string, int> curl(const std::string& flags, const std::string& path) {
    auto result = test::run_command(
        fmt::format("curl -sS {} -w '\\n%{{http_code}}' 'http://127.0.0.1:{}{}'", flags, port, path));
    auto cut = result.output.rfind('\n');
    if (cut == std::string::npos) return {result.output, 0};
    return {result.output.substr(0, cut), std::atoi(result.output.c_str() + cut + 1)};
  }
};

constexpr const char* document = R"({
  "radios": [
    {"name": "Shack 705", "host": "192.168.1.50", "username": "op", "password": "s3cret pass",
     "rx_only_bands": [[7000000, 7300000]]},
    {"id": "g90", "port": "/dev/ttyUSB7", "radio": "g90", "baud": 19200, "tx_audio_gain_db": -3.5}
  ],
  "disabled": ["00:1C:C0:00:00:01"],
  "names": {"00:1C:C0:A2:13:5F": "HL2 in the attic"},
  "rx_only": {"00:1C:C0:A2:13:5F": [[50000000, 54000000]]},
  "manual_hosts": [{"id": "remote", "addr": "10.0.0.5:1024", "name": "Remote HL2"}],
  "composites": [{"name": "Split", "tx": "g90", "rx_audio": "dongle", "spectrum": "dongle",
                  "spectrum_follows": "tx", "rx_cal_ppm": 1.5}],
  "hermes_hooks": [{"addr": "10.0.0.5", "pre_connect": "echo up", "hook_timeout_secs": 5}],
  "rtl": [{"name": "dongle", "device_index": 0, "gain_db": 29.7, "ppm": -2}],
  "flex1500": [],
  "cloud": {"broker_url": null, "proxy_name": "shack", "insecure_open_mode": false}
})";

TEST(ConfigApiServer, SavedDocumentSurvivesARestart) {
  Station station;
  std::string first_view;
  {
    auto proxy = station.start();
    auto [answer, status] = station.curl(
        fmt::format("-H 'content-type: application/json' -H 'x-corvat-config: 1' --data-binary '{}'", document),
        "/api/config");
    ASSERT_EQ(status, 200) << answer;
    auto [view, get_status] = station.curl("", "/api/config");
    ASSERT_EQ(get_status, 200);
    EXPECT_EQ(view, answer);
    EXPECT_EQ(view.find("s3cret"), std::string::npos);
    EXPECT_NE(view.find(R"("00:1C:C0:A2:13:5F":"HL2 in the attic")"), std::string::npos) << view;
    first_view = view;
  }

  struct stat st {};
  ASSERT_EQ(::stat(station.config.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the file holds a password
  auto loaded = config::load(station.config);
  ASSERT_TRUE(std::holds_alternative<config::Loaded>(loaded));
  EXPECT_EQ(std::get<config::Loaded>(loaded).config.traditional.at(0).password, "s3cret pass");

  auto proxy = station.start();
  auto [view, status] = station.curl("", "/api/config");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(view, first_view);

  // Posting the view back unchanged keeps everything, the stored password included.
  auto [again, again_status] = station.curl(
      fmt::format("-H 'content-type: application/json' -H 'x-corvat-config: 1' --data-binary '{}'", view),
      "/api/config");
  ASSERT_EQ(again_status, 200) << again;
  EXPECT_EQ(again, first_view);
  loaded = config::load(station.config);
  ASSERT_TRUE(std::holds_alternative<config::Loaded>(loaded));
  EXPECT_EQ(std::get<config::Loaded>(loaded).config.traditional.at(0).password, "s3cret pass");
}

void add_radio(config::ProxyConfig& config, std::string name, std::string port, std::string model) {
  auto& radio = config.traditional.emplace_back();
  radio.name = std::move(name);
  radio.port = std::move(port);
  radio.radio = std::move(model);
}

// A one-off radio from the command line runs this process only: saving from the browser
// keeps the file's own radios and switches.
TEST(ConfigApiServer, CommandLineEntriesAreNotSaved) {
  Station station;
  config::ProxyConfig configured;
  add_radio(configured, "shack", "/dev/ttyUSB3", "ic7300");
  ASSERT_TRUE(config::save(configured, station.config));

  auto proxy = station.start({"--cat-port", "/dev/ttyACM0", "--insecure-open-mode"});
  auto [view, status] = station.curl("", "/api/config");
  ASSERT_EQ(status, 200);
  EXPECT_NE(view.find(R"("port":"/dev/ttyACM0")"), std::string::npos) << view;

  auto named = view;
  auto names = named.find(R"("names":{})");
  ASSERT_NE(names, std::string::npos);
  named.replace(names, 10, R"("names":{"00:1C:C0:A2:13:5F":"attic"})");
  auto [answer, post_status] = station.curl(
      fmt::format("-H 'content-type: application/json' -H 'x-corvat-config: 1' --data-binary '{}'", named),
      "/api/config");
  ASSERT_EQ(post_status, 200) << answer;

  auto loaded = config::load(station.config);
  ASSERT_TRUE(std::holds_alternative<config::Loaded>(loaded));
  const auto& file = std::get<config::Loaded>(loaded).config;
  ASSERT_EQ(file.traditional.size(), 1u);
  EXPECT_EQ(file.traditional[0].name, "shack");
  EXPECT_FALSE(file.cloud.insecure_open_mode);
  EXPECT_EQ(file.discovery.names.at("00:1C:C0:A2:13:5F"), "attic");
}

// The view with one discovered radio named: what a page sends for a small edit.
std::string with_a_name(std::string view, std::string_view name) {
  const auto names = view.find(R"("names":{})");
  EXPECT_NE(names, std::string::npos) << view;
  if (names != std::string::npos)
    view.replace(names, 10, fmt::format(R"("names":{{"00:1C:C0:A2:13:5F":"{}"}})", name));
  return view;
}

// The uplink options of one run stay out of the file: a page that posts its view back (the
// view shows the running values) saves the file's own, and cannot change what the command
// line holds; without the options the next start runs on the file alone.
TEST(ConfigApiServer, OneRunOptionsAreNotSaved) {
  Station station;
  config::ProxyConfig configured;
  configured.cloud.proxy_name = "shack";
  ASSERT_TRUE(config::save(configured, station.config));
  const std::string before = test::read_file(station.config);
  const auto hub_key = identity::from_hex(std::string(64, '1'))->public_key_hex();
  const fs::path seed = station.dir.path() / "one-run.key";
  {
    auto proxy = station.start({"--broker-url", "ws://127.0.0.1:9", "--proxy-name", "field-day", "--hub-public-key",
                                hub_key, "--identity-file", seed.string()});
    auto [view, status] = station.curl("", "/api/config");
    ASSERT_EQ(status, 200);
    EXPECT_NE(view.find(R"("proxy_name":"field-day")"), std::string::npos) << view;

    auto [saved, saved_status] = station.post(with_a_name(view, "attic"));
    ASSERT_EQ(saved_status, 200) << saved;
    EXPECT_EQ(test::read_file(station.config),
              before + "\n[discovery.names]\n\"00:1C:C0:A2:13:5F\" = \"attic\"\n");

    std::string renamed = with_a_name(view, "attic");
    renamed.replace(renamed.find("field-day"), 9, "elsewhere");
    auto [refused, refused_status] = station.post(renamed);
    EXPECT_EQ(refused_status, 400);
    EXPECT_EQ(refused,
              "proxy_name is set by --proxy-name on the command line; restart the proxy without it to change it here");

    auto [generated, generated_status] = station.post(R"({"action":"generate"})", "/api/config/identity");
    EXPECT_EQ(generated_status, 409) << generated;
    EXPECT_NE(generated.find("given by --identity-file on the command line"), std::string::npos) << generated;
    const auto file = station.on_disk();
    EXPECT_EQ(file.cloud, configured.cloud);
  }
  auto proxy = station.start();
  auto [view, status] = station.curl("", "/api/config");
  ASSERT_EQ(status, 200);
  EXPECT_NE(view.find(R"("broker_url":null,"proxy_name":"shack","hub_public_key":null)"), std::string::npos) << view;
}

// A save of the web page never overwrites a file another writer (`corvat-proxy configure`,
// an editor) saved since the proxy read it: the proxy takes that file and refuses the save,
// saying so; the page's next save builds on it.
TEST(ConfigApiServer, AFileChangedMeanwhileIsTakenNotOverwritten) {
  Station station;
  config::ProxyConfig configured;
  add_radio(configured, "shack", "/dev/ttyUSB3", "ic7300");
  ASSERT_TRUE(config::save(configured, station.config));
  auto proxy = station.start();
  auto [stale, status] = station.curl("", "/api/config");
  ASSERT_EQ(status, 200);

  // The configurator adds a radio while the proxy runs.
  auto attic = configured;
  add_radio(attic, "attic", "/dev/ttyUSB4", "ic705");
  ASSERT_TRUE(config::save(attic, station.config));
  const std::string configurators = test::read_file(station.config);

  auto [refused, refused_status] = station.post(with_a_name(stale, "hl2"));
  EXPECT_EQ(refused_status, 409);
  EXPECT_EQ(refused, station.config.string() +
                         " changed since the proxy read it: someone else saved it meanwhile (`corvat-proxy configure` "
                         "or an editor), and this change was not saved over it. The proxy now runs on the file as it "
                         "stands: reload this page to see it, then make the change again.");
  EXPECT_EQ(test::read_file(station.config), configurators);

  auto [fresh, fresh_status] = station.curl("", "/api/config");
  ASSERT_EQ(fresh_status, 200);
  EXPECT_NE(fresh.find(R"("name":"attic")"), std::string::npos) << fresh;
  auto [saved, saved_status] = station.post(with_a_name(fresh, "hl2"));
  ASSERT_EQ(saved_status, 200) << saved;
  const auto file = station.on_disk();
  ASSERT_EQ(file.traditional.size(), 2u);
  EXPECT_EQ(file.traditional[1].name, "attic");
  EXPECT_EQ(file.discovery.names.at("00:1C:C0:A2:13:5F"), "hl2");
}

// After the configurator saves while the proxy runs, the page's next view shows what the file
// holds, with the file's stamp: the proxy runs on it from then on, and a save made on that view
// is taken. A file changed into one that does not load is said in the view, and the proxy keeps
// running as it was.
TEST(ConfigApiServer, TheViewShowsAFileSavedMeanwhile) {
  Station station;
  config::ProxyConfig configured;
  add_radio(configured, "shack", "/dev/ttyUSB3", "ic7300");
  ASSERT_TRUE(config::save(configured, station.config));
  auto proxy = station.start();
  auto [before, before_status] = station.curl("", "/api/config");
  ASSERT_EQ(before_status, 200);

  // The configurator adds a radio while the proxy runs.
  auto attic = configured;
  add_radio(attic, "attic", "/dev/ttyUSB4", "ic705");
  ASSERT_TRUE(config::save(attic, station.config));
  const std::string configurators = test::read_file(station.config);

  auto [view, status] = station.curl("", "/api/config");
  ASSERT_EQ(status, 200);
  const auto shown = nlohmann::json::parse(view);
  ASSERT_EQ(shown.at("radios").size(), 2u) << view;
  EXPECT_EQ(shown.at("radios").at(1).at("name"), "attic");
  EXPECT_NE(shown.at("stamp"), nlohmann::json::parse(before).at("stamp"));
  auto [again, again_status] = station.curl("", "/api/config");
  EXPECT_EQ(again, view) << "the same file, the same view";
  EXPECT_EQ(test::read_file(station.config), configurators) << "a view writes nothing";

  auto [saved, saved_status] = station.post(with_a_name(view, "hl2"));
  ASSERT_EQ(saved_status, 200) << saved;
  const auto file = station.on_disk();
  ASSERT_EQ(file.traditional.size(), 2u);
  EXPECT_EQ(file.traditional[1].name, "attic");
  EXPECT_EQ(file.discovery.names.at("00:1C:C0:A2:13:5F"), "hl2");

  // A hand edit that breaks the file: the view says so and still shows what is in force.
  const std::string broken = "[[traditional]]\nname = \"attic\nport = 5\n";
  test::write_file(station.config, broken);
  auto [told, told_status] = station.curl("", "/api/config");
  ASSERT_EQ(told_status, 200);
  const auto told_view = nlohmann::json::parse(told);
  EXPECT_EQ(told_view.at("radios").size(), 2u) << told;
  ASSERT_FALSE(told_view.at("warnings").empty()) << told;
  const auto warning = told_view.at("warnings").back().get<std::string>();
  EXPECT_TRUE(warning.starts_with(station.config.string() + " changed since the proxy read it, and it does not load now ("))
      << warning;
  EXPECT_TRUE(warning.ends_with("): the proxy keeps running as it was until the file is fixed")) << warning;
  EXPECT_EQ(test::read_file(station.config), broken);
}

// A save or an identity action that meets the file while an editor rewrites it in place
// (emptied, then written again) saves nothing and puts nothing of the moment's file in force: it
// is answered that the file is changing on disk, and the proxy runs as it did. The proxy is given
// a long hold, so that a test thread held up on a loaded host cannot let the empty file hold still.
TEST(ConfigApiServer, ASaveMeetingAFileBeingWrittenSavesNothing) {
  struct Case {
    const char* what;
    std::string path;
    bool sends_view;  // the body is the view with a name changed, else an identity action
  };
  const Case cases[] = {{"a save", "/api/config", true}, {"an identity action", "/api/config/identity", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Station station;
    station.environment = {"CORVAT_FILE_STILL_MS=5000"};
    config::ProxyConfig configured;
    add_radio(configured, "shack", "/dev/ttyUSB3", "ic7300");
    ASSERT_TRUE(config::save(configured, station.config));
    const std::string text = test::read_file(station.config);
    auto proxy = station.start();
    auto [before, before_status] = station.curl("", "/api/config");
    ASSERT_EQ(before_status, 200);
    const std::string body = c.sends_view ? with_a_name(before, "hl2") : R"({"action":"generate"})";

    // The editor's truncate; its write comes while the proxy holds the emptied file in view.
    std::ofstream(station.config, std::ios::binary | std::ios::trunc).flush();
    std::pair<std::string, int> answer;
    std::jthread saver([&] { answer = station.post(body, c.path); });
    EXPECT_TRUE(proxy->wait_for_log("changed on disk", std::chrono::seconds(60))) << proxy->log();
    test::write_file(station.config, text);
    saver.join();
    EXPECT_EQ(answer.second, 409) << answer.first;
    EXPECT_EQ(answer.first, station.config.string() +
                                " is changing on disk (an editor may be writing it): nothing was saved, and the proxy "
                                "keeps running as it was. Reload this page once the file is saved, then make the "
                                "change again.");
    EXPECT_EQ(test::read_file(station.config), text) << "nothing saved";

    // Still on the file as it read it: the view shows it, with its stamp, and no identity came in.
    auto [after, after_status] = station.curl("", "/api/config");
    ASSERT_EQ(after_status, 200);
    const auto shown = nlohmann::json::parse(after);
    EXPECT_EQ(shown.at("stamp"), nlohmann::json::parse(before).at("stamp"));
    ASSERT_EQ(shown.at("radios").size(), 1u) << after;
    EXPECT_EQ(shown.at("radios").at(0).at("name"), "shack");
    EXPECT_EQ(shown.at("cloud"), nlohmann::json::parse(before).at("cloud"));
  }
}

// A writer that pauses after its truncate (`cat > file` typed by hand, an editor waiting at a
// prompt) leaves the file empty for longer than the hold: the empty file holds still, and is
// still never put in force while the proxy runs on settings. A read in the pause shows the
// settings in force and says the file is empty on disk; a save or an identity action is answered
// as for a file that is changing, saving nothing. The writer's file, written 3 s after its
// truncate, is then put in force as any other. The proxy holds a changed file its usual 500 ms.
TEST(ConfigApiServer, AFileLeftEmptyLongerThanTheHoldIsNeverPutInForce) {
  enum class Asks { view, save, identity };
  const std::pair<const char*, Asks> cases[] = {
      {"a view", Asks::view}, {"a save", Asks::save}, {"an identity action", Asks::identity}};
  for (const auto& [what, asks] : cases) {
    SCOPED_TRACE(what);
    Station station;
    config::ProxyConfig configured;
    add_radio(configured, "shack", "/dev/ttyUSB3", "ic7300");
    ASSERT_TRUE(config::save(configured, station.config));
    config::ProxyConfig edited;
    add_radio(edited, "attic", "/dev/ttyUSB3", "ic7300");
    const auto serialized = config::serialize(edited);
    ASSERT_TRUE(serialized);
    const std::string edit = *serialized;
    auto proxy = station.start();
    auto [before, before_status] = station.curl("", "/api/config");
    ASSERT_EQ(before_status, 200);

    // The writer's truncate, then its pause: whatever is asked meanwhile meets the empty file.
    const auto truncated = std::chrono::steady_clock::now();
    std::ofstream(station.config, std::ios::binary | std::ios::trunc).flush();
    std::pair<std::string, int> answer;
    switch (asks) {
      case Asks::view: answer = station.curl("", "/api/config"); break;
      case Asks::save: answer = station.post(with_a_name(before, "hl2")); break;
      case Asks::identity: answer = station.post(R"({"action":"generate"})", "/api/config/identity"); break;
    }
    EXPECT_EQ(test::read_file(station.config), "") << "nothing saved over the writer's file";
    if (asks == Asks::view) {
      ASSERT_EQ(answer.second, 200) << answer.first;
      const auto shown = nlohmann::json::parse(answer.first);
      ASSERT_EQ(shown.at("radios").size(), 1u) << answer.first;
      EXPECT_EQ(shown.at("radios").at(0).at("name"), "shack") << "the settings in force stay";
      EXPECT_EQ(shown.at("stamp"), nlohmann::json::parse(before).at("stamp"));
      ASSERT_FALSE(shown.at("warnings").empty()) << answer.first;
      EXPECT_EQ(shown.at("warnings").back(),
                station.config.string() +
                    " is empty on disk (an editor may be writing it): the settings shown are those in force, and "
                    "they stay in force; view them again once it is saved. To run with an empty file, restart the "
                    "proxy");
    } else {
      EXPECT_EQ(answer.second, 409) << answer.first;
      EXPECT_EQ(answer.first, station.config.string() +
                                  " is changing on disk (an editor may be writing it): nothing was saved, and the "
                                  "proxy keeps running as it was. Reload this page once the file is saved, then make "
                                  "the change again.");
    }
    // Still in force: a second look in the pause says the same, its radio unchanged.
    auto [again, again_status] = station.curl("", "/api/config");
    ASSERT_EQ(again_status, 200);
    EXPECT_EQ(nlohmann::json::parse(again).at("radios").at(0).at("name"), "shack") << again;
    EXPECT_NE(again.find(" is empty on disk"), std::string::npos) << again;

    std::this_thread::sleep_until(truncated + std::chrono::seconds(3));
    test::write_file(station.config, edit);
    auto [after, after_status] = station.curl("", "/api/config");
    ASSERT_EQ(after_status, 200);
    const auto shown = nlohmann::json::parse(after);
    ASSERT_EQ(shown.at("radios").size(), 1u) << after;
    EXPECT_EQ(shown.at("radios").at(0).at("name"), "attic") << "the writer's file, once written";
    EXPECT_EQ(after.find(" is empty on disk"), std::string::npos) << after;
    EXPECT_EQ(shown.at("cloud"), nlohmann::json::parse(before).at("cloud")) << "no identity came in";
    EXPECT_EQ(test::read_file(station.config), edit);
  }
}

// A file an earlier writer stored with two radios of one name starts the station, and the
// page lists what the loader said of it: the file, the line and the fix. A clean file lists
// nothing.
TEST(ConfigApiServer, TheViewListsTheWarningsOfTheFileItRunsOn) {
  Station station;
  fs::create_directories(station.config.parent_path());
  test::write_file(station.config,
                   "[[traditional]]\nname = \"IC-7300\"\nport = \"/dev/ttyUSB0\"\nradio = \"ic7300\"\n\n"
                   "[[traditional]]\nname = \"IC-7300\"\nport = \"/dev/ttyUSB1\"\nradio = \"ic7300\"\n");
  {
    auto proxy = station.start();
    auto [view, status] = station.curl("", "/api/config");
    ASSERT_EQ(status, 200);
    const auto warnings = nlohmann::json::parse(view).at("warnings");
    EXPECT_EQ(warnings, nlohmann::json::array({station.config.string() +
                                               ", line 7, column 8: the radio name \"IC-7300\" is already used by "
                                               "[[traditional]] entry 1: give each radio its own name. Meanwhile "
                                               "this radio runs with the id \"ic-7300-2\""}))
        << view;
  }

  config::ProxyConfig clean;
  add_radio(clean, "IC-7300", "/dev/ttyUSB0", "ic7300");
  add_radio(clean, "IC-705", "/dev/ttyUSB1", "ic705");
  ASSERT_TRUE(config::save(clean, station.config));
  auto proxy = station.start();
  auto [view, status] = station.curl("", "/api/config");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(nlohmann::json::parse(view).at("warnings"), nlohmann::json::array()) << view;
}

// Two pages (two tabs) read the view. A renames the radio; B, still on its older view, hides a
// discovered radio: B's save is refused and changes nothing, so A's rename stays. Each page
// posts its view back as it edited it, the view's stamp with it.
TEST(ConfigApiServer, TwoPagesNeverOverwriteEachOther) {
  Station station;
  config::ProxyConfig configured;
  add_radio(configured, "Rig", "/dev/ttyUSB0", "ic7300");
  fs::create_directories(station.config.parent_path());
  ASSERT_TRUE(config::save(configured, station.config));
  auto proxy = station.start();
  auto [tab_a, status_a] = station.curl("", "/api/config");
  auto [tab_b, status_b] = station.curl("", "/api/config");
  ASSERT_EQ(status_a, 200);
  ASSERT_EQ(status_b, 200);
  const auto edited = [](std::string view, std::string_view from, std::string_view to) {
    const auto at = view.find(from);
    EXPECT_NE(at, std::string::npos) << view;
    if (at != std::string::npos) view.replace(at, from.size(), to);
    return view;
  };

  auto [renamed, renamed_status] = station.post(edited(tab_a, R"("name":"Rig")", R"("name":"Renamed")"));
  ASSERT_EQ(renamed_status, 200) << renamed;
  const std::string after_a = test::read_file(station.config);

  auto [hidden, hidden_status] = station.post(edited(tab_b, R"("disabled":[])", R"("disabled":["00:1C:C0:00:00:01"])"));
  EXPECT_EQ(hidden_status, 409) << hidden;
  EXPECT_TRUE(hidden.starts_with("The settings changed since this page read them")) << hidden;
  EXPECT_EQ(test::read_file(station.config), after_a);
  EXPECT_EQ(station.on_disk().traditional.at(0).name, "Renamed");
  auto [now, now_status] = station.curl("", "/api/config");
  EXPECT_EQ(now, renamed) << "the proxy runs on A's save";

  // B reloads and hides the radio on the new view: both changes are kept.
  auto [hidden_again, again_status] =
      station.post(edited(now, R"("disabled":[])", R"("disabled":["00:1C:C0:00:00:01"])"));
  ASSERT_EQ(again_status, 200) << hidden_again;
  EXPECT_EQ(station.on_disk().traditional.at(0).name, "Renamed");
  EXPECT_EQ(station.on_disk().discovery.disabled, std::vector<std::string>{"00:1C:C0:00:00:01"});
}

// A save carries its view's stamp as the view gave it. One of another JSON type, or given twice,
// is no view's: refused with 400, nothing saved, even when it comes from a page on an older view
// (taken as no stamp, it would overwrite the newer settings). A save without one, or with null,
// is taken as pages always were.
TEST(ConfigApiServer, AStampOfAnotherTypeOrGivenTwiceIsRefused) {
  Station station;
  config::ProxyConfig configured;
  add_radio(configured, "Rig", "/dev/ttyUSB0", "ic7300");
  fs::create_directories(station.config.parent_path());
  ASSERT_TRUE(config::save(configured, station.config));
  auto proxy = station.start();
  auto [old_view, old_status] = station.curl("", "/api/config");
  ASSERT_EQ(old_status, 200);
  auto [renamed, renamed_status] = station.post(with_a_name(old_view, "hl2"));
  ASSERT_EQ(renamed_status, 200) << renamed;
  const std::string saved = test::read_file(station.config);

  // The old view, its stamp member ("stamp":"…" last) given as `member` instead.
  const auto stamped = [&](std::string_view member) {
    std::string body = with_a_name(old_view, "attic");
    const auto at = body.rfind(R"("stamp":)");
    EXPECT_NE(at, std::string::npos) << body;
    if (at != std::string::npos) body.replace(at, body.size() - 1 - at, member);
    return body;
  };
  const auto stale = nlohmann::json::parse(old_view).at("stamp").get<std::string>();
  const struct {
    std::string member;
    std::string error;
  } refused[] = {
      {R"("stamp":5)", "invalid type: integer `5`, expected a string"},
      {R"("stamp":["a"])", "invalid type: sequence, expected a string"},
      {R"("stamp":true)", "invalid type: boolean `true`, expected a string"},
      {fmt::format(R"("stamp":"{0}","stamp":"{0}")", stale), "duplicate field `stamp`"},
  };
  for (const auto& c : refused) {
    auto [answer, status] = station.post(stamped(c.member));
    EXPECT_EQ(status, 400) << c.member << ": " << answer;
    EXPECT_TRUE(answer.starts_with("stamp: " + c.error)) << answer;
    EXPECT_TRUE(answer.ends_with("; send the view's stamp back as the view gave it (a text, once), or none")) << answer;
    EXPECT_EQ(test::read_file(station.config), saved) << c.member;
  }
  auto [stale_answer, stale_status] = station.post(stamped(fmt::format(R"("stamp":"{}")", stale)));
  EXPECT_EQ(stale_status, 409) << stale_answer;

  for (const std::string member : {R"("stamp":null)", R"("ports":[])"}) {
    auto [answer, status] = station.post(stamped(member));
    EXPECT_EQ(status, 200) << member << ": " << answer;
  }
  EXPECT_EQ(station.on_disk().discovery.names.at("00:1C:C0:A2:13:5F"), "attic");
}

// A file of 20,000 keys nothing reads still starts the station and its page still loads: the
// view names the first hundred and counts the rest.
TEST(ConfigApiServer, AFileOfTwentyThousandUnknownKeysStillGivesAView) {
  Station station;
  fs::create_directories(station.config.parent_path());
  std::string text = "[server]\n";
  for (int i = 0; i < 20'000; ++i) text += fmt::format("unknown_{} = {}\n", i, i);
  test::write_file(station.config, text);
  // It names each key in its log before it listens: 20,000 lines, which a busy test host writes
  // slowly.
  auto proxy = station.start({}, {}, std::chrono::minutes(3));
  for (int i = 0; i < 3; ++i) {
    auto [view, status] = station.curl("", "/api/config");
    ASSERT_EQ(status, 200) << view.substr(0, 200);
    const auto warnings = nlohmann::json::parse(view).at("warnings");
    ASSERT_EQ(warnings.size(), 101u);
    EXPECT_TRUE(warnings.at(0).get<std::string>().starts_with(station.config.string() +
                                                              ", line 2, column 1: unknown key `unknown_0` in [server]"))
        << warnings.at(0);
    EXPECT_EQ(warnings.at(100),
              "… and 19900 more like these (the proxy's log named each one when it read the file)");
  }
  EXPECT_EQ(test::read_file(station.config), text);
}

// The seed file the uplink loaded is replaced on disk: the page shows the key the uplink still
// signs with (the one the hub hears), and says the file now holds another.
TEST(ConfigApiServer, TheViewShowsTheKeyInForceWhenItsSeedFileIsReplaced) {
  Station station;
  auto hub = testing::HubSim::start({});
  const fs::path seed = station.dir.path() / "station" / "id.key";
  fs::create_directories(seed.parent_path());
  test::write_file(station.config, fmt::format("[cloud]\nbroker_url = \"{}\"\nidentity_file = \"{}\"\n", hub->url(),
                                               seed.string()));
  auto proxy = station.start();
  ASSERT_TRUE(hub->wait_for([&] { return hub->frames_of_kind("hello").size() == 1; })) << proxy->log();
  const auto loaded = identity::load(seed);
  ASSERT_TRUE(loaded);
  const auto in_force = loaded->public_key_hex();
  EXPECT_NE(hub->frames_of_kind("hello").at(0).find(in_force), std::string::npos) << "the hub hears it";
  const auto shown = [&] {
    auto [view, status] = station.curl("", "/api/config");
    EXPECT_EQ(status, 200);
    return nlohmann::json::parse(view);
  };
  EXPECT_EQ(shown().at("cloud").at("identity_pubkey"), in_force);
  EXPECT_EQ(shown().at("warnings"), nlohmann::json::array());

  const auto other = identity::generate();
  const auto bytes = other.seed();
  test::write_file(seed, std::string(bytes.begin(), bytes.end()));
  const auto view = shown();
  EXPECT_EQ(view.at("cloud").at("identity_pubkey"), in_force);
  EXPECT_EQ(view.at("warnings"),
            nlohmann::json::array({fmt::format("the identity seed file {} now holds another key ({}): the cloud uplink "
                                               "signs with the key it loaded ({}) until the proxy restarts",
                                               seed.string(), other.public_key_hex(), in_force)}))
      << view.dump();
}

// A file another writer made with a name longer than a page's texts and more radios than a
// page's list: the page still loads and says once what it cannot save. A name it shows back
// unchanged does not stop its saves; a list over the bound does, and the view says why.
TEST(ConfigApiServer, WhatTheFileHoldsBeyondAPagesBoundsIsSaidAndALongNameKept) {
  Station station;
  fs::create_directories(station.config.parent_path());
  const std::string long_name(5000, 'n');
  test::write_file(station.config, fmt::format("[[traditional]]\nname = \"{}\"\nport = \"/dev/ttyUSB0\"\nradio = "
                                               "\"ic7300\"\n",
                                               long_name));
  {
    auto proxy = station.start();
    auto [view, status] = station.curl("", "/api/config");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(nlohmann::json::parse(view).at("warnings"), nlohmann::json::array()) << view.substr(0, 300);
    auto [saved, saved_status] = station.post(with_a_name(view, "attic"));
    EXPECT_EQ(saved_status, 200) << saved.substr(0, 300);
    EXPECT_EQ(station.on_disk().traditional.at(0).name, long_name);
    EXPECT_EQ(station.on_disk().discovery.names.at("00:1C:C0:A2:13:5F"), "attic");
  }

  std::string many;
  for (int i = 0; i < 257; ++i)
    many += fmt::format("[[traditional]]\nname = \"r{0}\"\nport = \"/dev/ttyUSB{0}\"\nradio = \"ic7300\"\n\n", i);
  test::write_file(station.config, many);
  auto proxy = station.start();
  auto [view, status] = station.curl("", "/api/config");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(nlohmann::json::parse(view).at("warnings"),
            nlohmann::json::array({"the file holds 257 [[traditional]] radios, more than the 256 a save from this "
                                   "page can hold: no save can be made here until the file holds fewer "
                                   "(`corvat-proxy configure` or an editor can remove them)"}));
  // Too long for a command line: the body goes from a file.
  const auto body = station.dir.path() / "body.json";
  test::write_file(body, with_a_name(view, "attic"));
  auto [refused, refused_status] = station.curl(
      fmt::format("-H 'content-type: application/json' -H 'x-corvat-config: 1' --data-binary @{}", body.string()),
      "/api/config");
  EXPECT_EQ(refused_status, 422) << refused;
  EXPECT_TRUE(refused.starts_with("request body does not fit: radios: invalid length 257, expected at most 256"))
      << refused;
  EXPECT_EQ(test::read_file(station.config), many);
}

// An identity action is named as it was sent: a NUL hidden in it shows.
TEST(ConfigApiServer, AnUnknownIdentityActionShowsWhatItHolds) {
  Station station;
  auto proxy = station.start();
  auto [answer, status] = station.post(R"({"action":"generate\u0000"})", "/api/config/identity");
  EXPECT_EQ(status, 400);
  EXPECT_EQ(answer, "unknown identity action 'generate\\0'");
  EXPECT_FALSE(fs::exists(station.config));
}

// A save keeps the file the administrator keeps: a link stays a link to it, and the file
// keeps its owner, group and narrowed mode.
TEST(ConfigApiServer, ASaveKeepsTheFilesPlaceModeAndOwner) {
  Station station;
  const fs::path kept = station.dir.path() / "etc" / "station.toml";
  fs::create_directories(kept.parent_path());
  fs::create_directories(station.config.parent_path());
  test::write_file(kept, "[[traditional]]\nname = \"shack\"\npre_connect = \"notify --bearer s3cret-token\"\n");
  ASSERT_EQ(::chmod(kept.c_str(), 0600), 0);
  ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0);
  fs::create_symlink(kept, station.config);
  auto proxy = station.start();
  auto [view, status] = station.curl("", "/api/config");
  ASSERT_EQ(status, 200);
  auto [saved, saved_status] = station.post(with_a_name(view, "attic"));
  ASSERT_EQ(saved_status, 200) << saved;

  EXPECT_TRUE(fs::is_symlink(station.config));
  EXPECT_NE(test::read_file(kept).find("attic"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

TEST(ConfigApiServer, GuardsOnTheWire) {
  Station station;
  auto proxy = station.start();
  auto [refused, status] = station.curl("-H 'Origin: null' -H 'Host: 10.0.0.2:8080'", "/api/config");
  EXPECT_EQ(status, 403);
  EXPECT_EQ(refused, "cross-origin config request rejected (Origin null, Host 10.0.0.2:8080)");

  auto [missing, missing_status] =
      station.curl("-H 'content-type: application/json' --data-binary '{}'", "/api/config/identity");
  EXPECT_EQ(missing_status, 422) << missing;  // the body is judged first

  auto [no_header, no_header_status] = station.curl("-X POST", "/api/config/autodetect");
  EXPECT_EQ(no_header_status, 403);
  EXPECT_EQ(no_header, "missing x-corvat-config header");

  auto [ports, ports_status] = station.curl("-X POST -H 'x-corvat-config: 1'", "/api/config/autodetect");
  EXPECT_EQ(ports_status, 200);
  EXPECT_TRUE(ports.starts_with("[")) << ports;

  auto [nine, nine_status] = station.curl(
      "-H 'content-type: application/json' -H 'x-corvat-config: 1' --data-binary '[[],[],{},{},[],[],[],[],[]]'",
      "/api/config");
  EXPECT_EQ(nine_status, 422);
  EXPECT_NE(nine.find("invalid length 9, expected struct ConfigUpdate with 10 elements"), std::string::npos) << nine;
}

// A hub key the uplink cannot use is refused with the field and the reason, and nothing is
// saved; a usable one is saved. One a hand edit put in the file is told in the view, and a
// save that leaves it as it is goes through.
TEST(ConfigApiServer, AHubKeyTheUplinkCannotUseIsRefusedByName) {
  Station station;
  fs::create_directories(station.config.parent_path());
  const std::string hand_edit = "[cloud]\nproxy_name = \"shack\"\nhub_public_key = \"not-a-key\"\n";
  test::write_file(station.config, hand_edit);
  auto proxy = station.start();
  const auto with_key = [](std::string_view key) {
    return fmt::format(R"({{"radios":[],"disabled":[],"names":{{}},"cloud":{{"proxy_name":"shack","hub_public_key":"{}"}}}})",
                       key);
  };
  const auto problem = [](std::string_view why) {
    return fmt::format("cloud.hub_public_key: not a key the cloud uplink can use ({})", why);
  };

  auto [view, view_status] = station.curl("", "/api/config");
  ASSERT_EQ(view_status, 200);
  EXPECT_EQ(nlohmann::json::parse(view).at("warnings"),
            nlohmann::json::array({problem("Odd number of digits") +
                                   ": the cloud uplink stays off until it holds the hub's Ed25519 public key as 64 hex "
                                   "digits"}))
      << view;
  auto [kept, kept_status] = station.post(with_key("not-a-key"));
  EXPECT_EQ(kept_status, 200) << "a key already in force does not stop other saves: " << kept;
  const std::string before = test::read_file(station.config);

  const struct {
    std::string key;
    std::string why;
  } unusable[] = {
      {"not-a-key", "Odd number of digits"},
      {"not-a-key!", "Invalid character 'n' at position 0"},
      {"0200000000000000000000000000000000000000000000000000000000000000",
       "signature error: not a valid Ed25519 public key"},
      // The neutral point: on the curve, but of small order.
      {"0100000000000000000000000000000000000000000000000000000000000000",
       "signature error: not a valid Ed25519 public key"},
      {std::string(62, 'a'), "expected 32 bytes"},
      {std::string(63, 'a'), "Odd number of digits"},
  };
  // The live key first changes to a usable one, so that each refused key is a change.
  const auto usable = identity::generate().public_key_hex();
  auto [saved, saved_status] = station.post(with_key(usable));
  ASSERT_EQ(saved_status, 200) << saved;
  EXPECT_EQ(nlohmann::json::parse(saved).at("warnings"), nlohmann::json::array()) << saved;
  EXPECT_EQ(station.on_disk().cloud.hub_public_key, usable);
  const std::string with_usable = test::read_file(station.config);
  EXPECT_NE(with_usable, before);
  for (const auto& c : unusable) {
    auto [refused, status] = station.post(with_key(c.key));
    EXPECT_EQ(status, 400) << c.key;
    EXPECT_EQ(refused, problem(c.why) + "; give the hub's Ed25519 public key as 64 hex digits") << c.key;
    EXPECT_EQ(test::read_file(station.config), with_usable) << c.key;
  }
  auto [after, after_status] = station.curl("", "/api/config");
  ASSERT_EQ(after_status, 200);
  EXPECT_EQ(nlohmann::json::parse(after).at("cloud").at("hub_public_key"), usable);
}

// On a file system without hard links (link(2) answers EPERM, as on FAT or exFAT) the page's
// first save still creates the file, and the uplink its seed file; with no rename that refuses
// to replace either, the same. No temporary is left beside the file.
TEST(ConfigApiServer, TheFirstSaveCreatesTheFileWhereThereAreNoHardLinks) {
  for (const bool no_rename_noreplace : {false, true}) {
    SCOPED_TRACE(no_rename_noreplace ? "no rename without replacing either" : "rename without replacing");
    Station station;
    auto hub = testing::HubSim::start({});
    std::vector<std::string> run_by{test::no_hard_links_executable().string()};
    if (no_rename_noreplace) run_by.push_back("--no-rename-noreplace");
    auto proxy = station.start({}, run_by);
    ASSERT_FALSE(fs::exists(station.config));
    const std::string body = fmt::format(
        R"({{"radios":[{{"name":"Rig","port":"/dev/ttyUSB0","radio":"ic7300"}}],"disabled":[],"names":{{}},)"
        R"("cloud":{{"broker_url":"{}","proxy_name":"shack"}}}})",
        hub->url());
    auto [saved, status] = station.post(body);
    ASSERT_EQ(status, 200) << saved;
    const auto file = station.on_disk();
    ASSERT_EQ(file.traditional.size(), 1u);
    EXPECT_EQ(file.traditional[0].name, "Rig");
    EXPECT_EQ(file.cloud.proxy_name, "shack");

    // The uplink makes its seed file there too, and the hub hears its key.
    ASSERT_TRUE(hub->wait_for([&] { return hub->frames_of_kind("hello").size() == 1; })) << proxy->log();
    const auto seed = identity::load(station.dir.path() / "xdg" / "corvat" / "proxy_ed25519.key");
    ASSERT_TRUE(seed) << seed.error().message;
    EXPECT_NE(hub->frames_of_kind("hello").at(0).find(seed->public_key_hex()), std::string::npos);
    EXPECT_EQ(std::distance(fs::directory_iterator(station.config.parent_path()), {}), 1) << "no temporary left";
  }
}

// Renaming a radio whose id follows its name takes away the id a composite names it by: the
// refusal says that the rename did it, and what to do; nothing is saved.
TEST(ConfigApiServer, ACompositesRefusalAfterARenameSaysTheRenameChangedTheId) {
  Station station;
  fs::create_directories(station.config.parent_path());
  test::write_file(station.config,
                   "[[traditional]]\nname = \"IC-7300\"\nport = \"/dev/ttyUSB0\"\nradio = \"ic7300\"\n\n"
                   "[[rtl]]\nname = \"Dongle\"\n\n"
                   "[[composite]]\nname = \"Split\"\n[composite.roles]\ntx = \"ic-7300\"\nrx_audio = \"ic-7300\"\n"
                   "spectrum = \"dongle\"\n");
  const std::string before = test::read_file(station.config);
  auto proxy = station.start();
  auto [view, status] = station.curl("", "/api/config");
  ASSERT_EQ(status, 200);
  const std::string_view name = R"("name":"IC-7300")";
  const auto at = view.find(name);
  ASSERT_NE(at, std::string::npos) << view;
  view.replace(at, name.size(), R"("name":"IC-7300 Shack")");

  auto [refused, refused_status] = station.post(view);
  EXPECT_EQ(refused_status, 400) << refused;
  EXPECT_EQ(refused,
            "composite 'Split' references an unknown radio (tx=\"ic-7300\" rx_audio=\"ic-7300\" spectrum=\"dongle\") — "
            "renaming \"IC-7300\" to \"IC-7300 Shack\" changed its id from 'ic-7300' to 'ic-7300-shack': name "
            "'ic-7300-shack' in the composite, or give the radio the id 'ic-7300' to keep the old one");
  EXPECT_EQ(test::read_file(station.config), before);
}

// Where and as whom the uplink connects, changed through the API while the proxy runs: each
// change ends the old link and a new one says hello with the new settings.
TEST(ConfigApiServer, ConnectionSettingsRestartTheUplink) {
  Station station;
  auto first_hub = testing::HubSim::start({});
  auto second_hub = testing::HubSim::start({});
  auto proxy = station.start();
  auto post_cloud = [&](const std::string& url) {
    const std::string body = fmt::format(
        R"({{"radios":[],"disabled":[],"names":{{}},"rx_only":{{}},"manual_hosts":[],"composites":[],)"
        R"("hermes_hooks":[],"rtl":[],"flex1500":[],"cloud":{{"broker_url":"{}","proxy_name":"shack"}}}})",
        url);
    return station.curl(
        fmt::format("-H 'content-type: application/json' -H 'x-corvat-config: 1' --data-binary '{}'", body),
        "/api/config");
  };
  auto hellos = [](const testing::HubSim& hub) { return hub.frames_of_kind("hello"); };

  auto [enabled, enabled_status] = post_cloud(first_hub->url());
  ASSERT_EQ(enabled_status, 200) << enabled;
  ASSERT_TRUE(first_hub->wait_for([&] { return hellos(*first_hub).size() == 1; })) << proxy->log();

  // A new identity: the link is made again and signs with the new key.
  auto [generated, generated_status] =
      station.curl("-H 'content-type: application/json' -H 'x-corvat-config: 1' --data-binary "
                   "'{\"action\":\"generate\"}'",
                   "/api/config/identity");
  ASSERT_EQ(generated_status, 200) << generated;
  ASSERT_TRUE(first_hub->wait_for([&] { return hellos(*first_hub).size() == 2; })) << proxy->log();
  EXPECT_NE(hellos(*first_hub)[0], hellos(*first_hub)[1]);
  EXPECT_TRUE(first_hub->wait_for([&] { return !first_hub->open(0); })) << "the replaced link is dropped";

  // Another hub: the old link goes, the new hub hears the same identity.
  auto [moved, moved_status] = post_cloud(second_hub->url());
  ASSERT_EQ(moved_status, 200) << moved;
  ASSERT_TRUE(second_hub->wait_for([&] { return hellos(*second_hub).size() == 1; })) << proxy->log();
  EXPECT_EQ(hellos(*second_hub)[0], hellos(*first_hub)[1]);
  EXPECT_TRUE(first_hub->wait_for([&] { return !first_hub->open(1); }));
}

// The proxy's name goes to the hub in the hello alone: a new name saved on the page while the
// uplink runs makes the uplink connect again, and the hub hears the new name.
TEST(ConfigApiServer, ANewProxyNameReachesTheHubWhileTheUplinkRuns) {
  Station station;
  auto hub = testing::HubSim::start({});
  auto proxy = station.start();
  auto post_name = [&](const std::string& name) {
    return station.post(fmt::format(R"({{"radios":[],"disabled":[],"names":{{}},"cloud":{{"broker_url":"{}",)"
                                    R"("proxy_name":"{}"}}}})",
                                    hub->url(), name));
  };
  auto hellos = [&] { return hub->frames_of_kind("hello"); };

  auto [named, named_status] = post_name("shack");
  ASSERT_EQ(named_status, 200) << named;
  ASSERT_TRUE(hub->wait_for([&] { return hellos().size() == 1; })) << proxy->log();
  EXPECT_TRUE(hellos()[0].contains(R"("name":"shack")")) << hellos()[0];

  auto [renamed, renamed_status] = post_name("attic");
  ASSERT_EQ(renamed_status, 200) << renamed;
  EXPECT_EQ(station.on_disk().cloud.proxy_name, "attic");
  ASSERT_TRUE(hub->wait_for([&] { return hellos().size() == 2; })) << proxy->log();
  EXPECT_TRUE(hellos()[1].contains(R"("name":"attic")")) << hellos()[1];
  EXPECT_TRUE(hub->wait_for([&] { return !hub->open(0); })) << "the link that told the old name is gone";
  EXPECT_TRUE(hub->open(1));

  // The same name again tells the hub nothing new: the link stays.
  auto [again, again_status] = post_name("attic");
  ASSERT_EQ(again_status, 200) << again;
  EXPECT_FALSE(hub->wait_for([&] { return hellos().size() > 2; }, std::chrono::seconds(1)));
  EXPECT_TRUE(hub->open(1));
}

}  // namespace
}  // namespace corvat::proxy::config_api_server_test
