// Start-up: how options and the configuration file combine, and the executable's start,
// logs and fatal stops seen from outside.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "startup/startup_steps.hpp"
#include "test_support.hpp"

namespace corvat::proxy::startup_test {
namespace {

namespace fs = std::filesystem;
namespace cfg = config;
using namespace std::chrono_literals;

// Sets only the port, so every other option keeps the value of a fresh `Args`. The tests below add
// options one by one to the returned copy, and a result can then be traced to the option that
// caused it.
Args args_with_port(std::string port) {
  Args args;
  args.cat_port = fs::path(std::move(port));
  return args;
}

// Checks the CAT entry built from the options alone, with no configuration file involved. The
// table covers how the id is formed; the part after it covers the remaining fields.
TEST(StartupSteps, CommandLineCatEntry) {
  struct Case {
    std::string port;
    std::optional<config::CatModel> radio;
    std::string id;
  };
  // The id is the model's word, a dash and the last component of the port in lower case, so
  // /dev/ttyACM0 with Ic705 gives "ic705-ttyacm0". Where the port yields no usable name the second
  // half is "cli": "/dev/" has nothing after its last slash, and the byte 0xff is not valid UTF-8.
  // COM3 has no directory at all and is used whole.
  for (const Case& c : {
           Case{"/dev/ttyUSB0", std::nullopt, "x6100-ttyusb0"},
           Case{"/dev/ttyACM0", config::CatModel::Ic705, "ic705-ttyacm0"},
           Case{"/dev/", config::CatModel::Qmx, "qmx-cli"},
           Case{"/dev/tty\xff", std::nullopt, "x6100-cli"},
           Case{"COM3", config::CatModel::Fx4cr, "fx4cr-com3"},
       }) {
    SCOPED_TRACE(c.port);
    Args args = args_with_port(c.port);
    args.radio = c.radio;
    auto entry = command_line_cat_entry(args);
    EXPECT_EQ(entry.id, c.id);
    // With no radio given the entry falls back to X6100, which is also why the ids of those cases
    // begin with "x6100".
    EXPECT_EQ(entry.model, c.radio.value_or(config::CatModel::X6100));
    EXPECT_EQ(entry.port, fs::path(c.port));
    // No name is made up here. The id is derived, but the name stays unset.
    EXPECT_FALSE(entry.name);
  }
  Args args = args_with_port("/dev/ttyACM0");
  args.radio = config::CatModel::Ic7300;
  args.baud = 115200;
  args.tx_audio_gain_db = -6;
  args.force_data_mode = true;
  args.audio_in = "hw:1";
  auto entry = command_line_cat_entry(args);
  EXPECT_TRUE(entry.cat_spectrum);
  EXPECT_TRUE(entry.rf_gain_poll);
  EXPECT_EQ(entry.baud, 115200u);
  // The option is given as a whole number and stored as a floating-point gain. The receive gain
  // was not given and must stay at 0.0, so the two gains are not tied together.
  EXPECT_EQ(entry.tx_audio_gain_db, -6.0);
  EXPECT_EQ(entry.rx_audio_gain_db, 0.0);
  EXPECT_TRUE(entry.force_data_mode);
  EXPECT_EQ(entry.audio_in, "hw:1");
  EXPECT_FALSE(entry.audio_out);
  EXPECT_TRUE(entry.rx_only_bands.empty());
  // The plain entry runs as an X6100 and has no CAT spectrum, so the true value above is not
  // simply what every entry gets.
  EXPECT_FALSE(command_line_cat_entry(args_with_port("/dev/ttyUSB0")).cat_spectrum);
}

// The order of precedence is option, then [server] section, then built-in default, decided for
// each field by itself. The first call, with both sources empty, pins the defaults.
TEST(StartupSteps, OptionsOverrideTheServerSection) {
  cfg::ServerConfig server;
  server.port = 8080;
  server.origins = std::vector<std::string>{"https://a", "https://b"};
  server.tls_key = fs::path("/etc/k.pem");
  server.tls = true;

  auto defaults = server_settings(Args{}, cfg::ServerConfig{});
  EXPECT_EQ(defaults.port, 8080);
  EXPECT_EQ(defaults.bind, "0.0.0.0");
  EXPECT_FALSE(defaults.tls);
  EXPECT_TRUE(defaults.origins.empty());
  EXPECT_FALSE(defaults.static_dir);

  // The option's port 9000 beats the section's 8080, and the one origin replaces the section's two
  // instead of joining them. The certificate path comes from the option while the key path still
  // comes from the section. `args.tls` is not set, and that must not turn off the section's `tls =
  // true`.
  Args args;
  args.port = 9000;
  args.origins = {"https://c"};
  args.tls_cert = fs::path("/tmp/c.pem");
  auto settings = server_settings(args, server);
  EXPECT_EQ(settings.port, 9000);
  EXPECT_EQ(settings.origins, (std::vector<std::string>{"https://c"}));
  EXPECT_EQ(settings.tls_cert, fs::path("/tmp/c.pem"));
  EXPECT_EQ(settings.tls_key, fs::path("/etc/k.pem"));
  EXPECT_TRUE(settings.tls);
}

// Checks how the options are laid over a whole loaded configuration: which lists they replace,
// which they leave alone, and which single fields they change inside a section.
TEST(StartupSteps, EffectiveConfiguration) {
  cfg::ProxyConfig loaded;
  loaded.server.port = 8080;
  // The sizes tell a replaced list from a kept one. --cat-port turns three traditional radios into
  // one and --rtl-device turns two RTL radios into one, while the two flex1500 entries have no
  // option here and must both survive.
  loaded.traditional.resize(3);
  loaded.rtl.resize(2);
  loaded.flex1500.resize(2);
  loaded.cloud.proxy_name = "file name";

  Args args = args_with_port("/dev/ttyUSB0");
  args.port = 9000;
  args.audio_in = "hw:2";
  args.rtl_device = 1;
  args.broker_url = "ws://localhost:9";
  auto effective = effective_config(args, loaded);
  EXPECT_EQ(effective.server, loaded.server);  // the command line's server options are not stored
  ASSERT_EQ(effective.traditional.size(), 1u);
  EXPECT_EQ(effective.traditional[0].port, "/dev/ttyUSB0");
  // Without --radio the model is left unset rather than written down as the X6100 it would run as.
  // Once --radio is given, further down, its word "fx4cr" is stored.
  EXPECT_FALSE(effective.traditional[0].radio);
  EXPECT_EQ(effective.traditional[0].audio_in, "hw:2");
  ASSERT_EQ(effective.rtl.size(), 1u);
  EXPECT_EQ(effective.rtl[0].name, "RTL-SDR");
  EXPECT_EQ(effective.rtl[0].device_index, 1u);
  EXPECT_EQ(effective.rtl[0].rx_only_bands, cfg::RtlConfig::default_rx_only_bands());
  EXPECT_EQ(effective.flex1500.size(), 2u);
  // The cloud section is merged field by field, unlike the radio lists: the broker comes from the
  // option and the proxy name is still the file's.
  EXPECT_EQ(effective.cloud.broker_url, "ws://localhost:9");
  EXPECT_EQ(effective.cloud.proxy_name, "file name");
  EXPECT_EQ(effective.cloud.insecure_open_mode, false);

  args.radio = config::CatModel::Fx4cr;
  EXPECT_EQ(effective_config(args, loaded).traditional[0].radio, "fx4cr");
  // With no options the file's three radios come through, so a list is replaced only when its own
  // option is present.
  EXPECT_EQ(effective_config(Args{}, loaded).traditional.size(), 3u);
}

// ---- the executable ---------------------------------------------------------------------------

using test::ProxyRun;

// SIGTERM (a service manager) and SIGINT (Ctrl-C): the port stops accepting, the process says
// it is shutting down and exits with status 0 well within 5 s.
TEST(Executable, SignalsEndTheProcessCleanly) {
  // Each signal gets a process of its own, since the first one ends the process it is sent to.
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    ProxyRun run;
    auto proxy = run.start({});
    ASSERT_TRUE(proxy->wait_for_log("listening on")) << proxy->log();
    // The port must be seen open before the signal goes out. Otherwise the unanswered request at
    // the end would also pass for a server that never accepted anything.
    ASSERT_TRUE(testing::wait_until_listening(run.port));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(proxy->pid(), signal), 0);
    // The wait is longer than the 5 s limit checked below, so a slow stop and a hang fail
    // differently: an exit after 7 s is reported with its time, and one that has not come after 10
    // s with the log so far.
    const auto status = proxy->wait_exit(10s);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_TRUE(status) << "still running 10 s after the signal\n" << proxy->log();
    EXPECT_EQ(*status, 0) << proxy->log();
    EXPECT_LT(took, 5s);
    EXPECT_NE(proxy->log().find("shutting down"), std::string::npos) << proxy->log();
    EXPECT_FALSE(test::raw_http(run.port, "GET /api/devices HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  }
}

TEST(Executable, CommandLineRadiosAreListed) {
  ProxyRun run;
  auto proxy = run.start({"--cat-port", "/dev/ttyACM0", "--radio", "ic705", "--rtl-device", "1"});
  ASSERT_TRUE(proxy->wait_for_log(fmt::format("corvat-proxy listening on http://127.0.0.1:{}", run.port))) << proxy->log();
  auto listing = test::run_command(fmt::format("curl -sS 'http://127.0.0.1:{}/api/devices?ip=127.0.0.9'", run.port));
  // The listing is compared as a whole, so field order and radio order count too: CAT radios come
  // before RTL ones. No name was given for the CAT radio, and the one shown is put together from
  // the model and the port's last component.
  EXPECT_EQ(listing.output,
            R"([{"hw_type":"IC-705 (CAT) [ttyACM0]","protocol":"CAT","addr":"0.0.0.0:0","firmware_version":0,"mac":"00:00:00:00:00:00"},)"
            R"({"hw_type":"RTL-SDR","protocol":"RTL","addr":"0.0.2.0:0","firmware_version":0,"mac":"00:00:02:00:00:00"}])");
  std::string log = proxy->log();
  EXPECT_NE(log.find("traditional-radio mode active: #0 IC-705 (CAT) on /dev/ttyACM0"), std::string::npos) << log;
  // The number after # is the radio's place in its list, not its device index: --rtl-device 1 is
  // still #0, and its listed address is 0.0.2.0.
  EXPECT_NE(log.find("RTL-SDR radios active: #0 RTL-SDR"), std::string::npos) << log;
  EXPECT_EQ(log.find("loaded config"), std::string::npos);  // no file, no line
  EXPECT_EQ(log.find("composite-radio mode active"), std::string::npos);
}

// A file that does not load stops the server before it listens: starting on the defaults
// would drop its [server] bind and TLS, its radios and its hub identity. The message names
// the file, the line, the column and the whole reason, and the file stays as it was.
TEST(Executable, AConfigurationFileThatDoesNotLoadStopsTheServer) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> expected;
  };
  const std::string station =
      "[server]\nbind = \"127.0.0.1\"\ntls = true\n\n[cloud]\nidentity_key = "
      "\"0000000000000000000000000000000000000000000000000000000000000001\"\n\n";
  // 99999999999 is valid TOML but larger than a u32 can hold (4294967295), so the kind of value
  // fails and not the syntax. In "[server" the closing bracket is missed just after seven
  // characters, at column 8. In the last case the bell is written \a because \x07 followed by "b"
  // would be read as one longer hex escape. The caret there stands under column 16, the first
  // escape byte, after the 15 characters of `proxy_name = "a`.
  for (const Case& c : {
           Case{"a value of the wrong kind",
                station + "[[traditional]]\nname = \"Shack\"\nport = \"/dev/ttyUSB0\"\nradio = \"ic7300\"\nbaud = 99999999999\n",
                {"TOML parse error at line 12, column 8", "baud = 99999999999",
                 "invalid value: integer `99999999999`, expected u32"}},
           Case{"a syntax error", "[server\nport = 1\n", {"TOML parse error at line 1, column 8"}},
           // Shown escaped: the raw bytes would clear the operator's terminal.
           Case{"terminal control bytes", "[cloud]\nproxy_name = \"a\x1b[2J\x1b]0;x\ab\"\n",
                {"2 | proxy_name = \"a\\u{1b}[2J\\u{1b}]0;x\\u{7}b\"\n  |                ^\n"}},
       }) {
    SCOPED_TRACE(c.name);
    ProxyRun run;
    // No --config is passed in this test, so this is the place where the proxy looks by itself.
    // The directories have to exist before the file can be written.
    const fs::path file = run.dir.path() / "config" / "corvat" / "proxy.toml";
    fs::create_directories(file.parent_path());
    test::write_file(file, c.text);
    auto proxy = run.start({});
    const auto status = proxy->wait_exit();
    ASSERT_TRUE(status) << proxy->log();
    EXPECT_NE(*status, 0);
    const std::string log = proxy->log();
    EXPECT_NE(log.find("error: the configuration file could not be loaded, so the proxy does not start:\nparse " +
                       file.string() + ": TOML parse error"),
              std::string::npos)
        << log;
    for (const auto& text : c.expected) EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
    // Looks for the raw escape and bell bytes anywhere in the log, not just in the quoted line.
    EXPECT_EQ(log.find_first_of("\x1b\x07"), std::string::npos) << log;
    EXPECT_NE(log.find(file.string() + " is left as it is."), std::string::npos) << log;
    EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
    // The error quotes the line that failed, but the identity key from the same file must not
    // appear in the log.
    EXPECT_EQ(log.find("0000000000000000000000000000000000000000000000000000000000000001"), std::string::npos);
    EXPECT_FALSE(test::raw_http(run.port, "GET /api/config HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    // Compared byte for byte: a failed load must not rewrite the file or put defaults in its
    // place.
    EXPECT_EQ(test::read_file(file), c.text);
  }
}

// A file an earlier writer saved with two radios of one name or id, or a model word nothing
// knows, starts the station: every radio is listed at its place in the file (the address a
// client knows), and each problem is logged with its file, line and fix.
TEST(Executable, StoredRadiosThatAWriterWouldRefuseStillStart) {
  ProxyRun run;
  const fs::path file = run.dir.path() / "config" / "corvat" / "proxy.toml";
  fs::create_directories(file.parent_path());
  const std::string text =
      "[[traditional]]\nname = \"IC-7300\"\nport = \"/dev/ttyUSB0\"\nradio = \"ic7300\"\n\n"
      "[[traditional]]\nname = \"IC-7300\"\nport = \"/dev/ttyUSB1\"\nradio = \"ic7300\"\n\n"
      "[[traditional]]\nname = \"Rig \u03b1\"\nport = \"/dev/ttyUSB2\"\nradio = \"ft891\"\n\n"
      "[[traditional]]\nname = \"Rig \u03b2\"\nport = \"/dev/ttyUSB3\"\nradio = \"ic705\"\n";
  test::write_file(file, text);
  auto proxy = run.start({});
  ASSERT_TRUE(proxy->wait_for_log("listening on")) << proxy->log();
  auto listing = test::run_command(fmt::format("curl -sS 'http://127.0.0.1:{}/api/devices?ip=127.0.0.9'", run.port));
  EXPECT_EQ(listing.output,
            R"([{"hw_type":"IC-7300","protocol":"CAT","addr":"0.0.0.0:0","firmware_version":0,"mac":"00:00:00:00:00:00"},)"
            R"({"hw_type":"IC-7300","protocol":"CAT","addr":"0.0.0.1:0","firmware_version":0,"mac":"00:00:00:00:00:01"},)"
            R"({"hw_type":"Rig )" "\u03b1" R"(","protocol":"CAT","addr":"0.0.0.2:0","firmware_version":0,"mac":"00:00:00:00:00:02"},)"
            R"({"hw_type":"Rig )" "\u03b2" R"(","protocol":"CAT","addr":"0.0.0.3:0","firmware_version":0,"mac":"00:00:00:00:00:03"}])");
  const std::string log = proxy->log();
  // The entries in these messages are counted from 1, while the addresses above count from 0:
  // entry 3 is 0.0.0.2. The two "Rig" names differ, but the Greek letter does not make it into the
  // id, so both come to "rig" and the later one gets "-2". The earlier radio of each pair keeps
  // its id.
  for (const std::string& warning : {
           file.string() + ", line 7, column 8: the radio name \"IC-7300\" is already used by [[traditional]] entry "
                           "1: give each radio its own name. Meanwhile this radio runs with the id \"ic-7300-2\"",
           file.string() + ", line 14, column 9: unknown radio model \"ft891\"",
           std::string("Until it names one of them, this radio runs as an X6100 (plain CI-V)"),
           file.string() + ", line 17, column 8: this radio's id \"rig\" is already the id of [[traditional]] entry 3: "
                           "give each radio its own `name` or `id`. Meanwhile this radio runs with the id \"rig-2\"",
       }) {
    EXPECT_NE(log.find(warning), std::string::npos) << warning << "\n" << log;
  }
  // The substitute ids are for the running process only and are not written back to the file.
  EXPECT_EQ(test::read_file(file), text);
}

// A misspelt section or key loads (the file is otherwise fine), and each is named with its
// file, line and column, the key it most likely meant and the keys known there.
TEST(Executable, MisspeltKeysAreNamed) {
  ProxyRun run;
  const fs::path file = run.dir.path() / "config" / "corvat" / "proxy.toml";
  fs::create_directories(file.parent_path());
  test::write_file(file,
                   "[[tradtional]]\nport = \"/dev/ttyUSB0\"\nradio = \"ic7300\"\n\n"
                   "[[traditional]]\nname = \"Shack\"\nprot = \"/dev/ttyUSB1\"\nradio = \"ic705\"\n\n"
                   "[server]\nmax_sesions = 4\n");
  auto proxy = run.start({});
  ASSERT_TRUE(proxy->wait_for_log("listening on")) << proxy->log();
  // The log is read once, right after the server reports that it listens, so the warnings have to
  // be written before that line.
  const std::string log = proxy->log();
  // The last message follows from the second: `prot` is ignored, which leaves the entry "shack"
  // without a port, and that entry is skipped while the server still starts.
  for (const std::string& text : {
           file.string() + ", line 1, column 3: unknown section `tradtional` — did you mean `traditional`? The "
                           "sections known here: server, cloud, traditional, composite, rtl, flex1500, discovery, "
                           "rx_only_bands. It is ignored, and a save leaves it out.",
           file.string() + ", line 7, column 1: unknown key `prot` in the [[traditional]] entry at line 5 — did you "
                           "mean `port`? The keys known here: id, name, port, radio,",
           file.string() + ", line 11, column 1: unknown key `max_sesions` in [server] — did you mean "
                           "`max_sessions`?",
           std::string("config: skipping the CAT entry \"shack\", which has no `port`"),
       }) {
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  }
}

// A --config file that does not exist is created by the first save; until then the proxy
// runs on the defaults and says so, naming the file.
TEST(Executable, AMissingConfigFileIsNamed) {
  ProxyRun run;
  const fs::path file = run.dir.path() / "etc" / "proxy.tmol";
  auto proxy = run.start({"--config", file.string()});
  ASSERT_TRUE(proxy->wait_for_log("listening on")) << proxy->log();
  EXPECT_NE(proxy->log().find("config: " + file.string() +
                              " (given by --config) does not exist: starting on the built-in defaults"),
            std::string::npos)
      << proxy->log();
  // Starting up must not create the file, not even with the defaults.
  EXPECT_FALSE(fs::exists(file));
}

TEST(Executable, FatalStops) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The bind cases are a host name instead of an address, a bracket that is never closed, and an
  // address with a port attached. The TLS case gives a certificate without its key and is stopped
  // for the missing half of the pair, with no complaint about the path that does not exist.
  for (const Case& c : {
           Case{{"--bind", "localhost"}, "invalid bind address: "},
           Case{{"--bind", "[::"}, "invalid bind address: "},
           Case{{"--bind", "[::1]:80"}, "invalid bind address: "},
           Case{{"--tls", "--tls-cert", "/nonexistent/c.pem"}, "TLS setup failed: --tls-cert and --tls-key must be passed together, or neither"},
           Case{{"--origin", "*"}, "invalid origin"},
       }) {
    SCOPED_TRACE(c.message);
    ProxyRun run;
    // The process is started directly instead of through `run.start`, so that `c.args` is the
    // whole command line.
    test::ProxyProcess proxy(test::proxy_executable(), c.args, run.env(), run.dir.path() / "stderr.log");
    auto status = proxy.wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    EXPECT_NE(proxy.log().find(c.message), std::string::npos) << proxy.log();
  }
}

// Tries a real bind to ::1, because a host can offer IPv6 sockets and still have no loopback
// address configured. The port stays 0 from the zeroed structure, so the system picks a free one
// and the probe cannot collide with a server. The result is kept in a variable so that the socket
// is closed before returning.
bool has_ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

// An IPv6 bind address is taken as operators write it, with or without brackets, and the
// address the proxy says it listens on is written with them.
TEST(Executable, BindsAnIpv6AddressWithOrWithoutItsBrackets) {
  if (!has_ipv6_loopback()) GTEST_SKIP() << "this host has no IPv6 loopback";
  for (const char* bind : {"::", "[::]", "::1", "[::1]"}) {
    SCOPED_TRACE(bind);
    ProxyRun run;
    test::ProxyProcess proxy(test::proxy_executable(), {"--bind", bind, "--port", std::to_string(run.port)}, run.env(),
                             run.dir.path() / "stderr.log");
    // "::" does not contain "::1", so this one search sorts the four spellings into the two
    // addresses that can be shown.
    const std::string shown = std::string_view(bind).find("::1") != std::string_view::npos ? "[::1]" : "[::]";
    ASSERT_TRUE(proxy.wait_for_log(fmt::format("corvat-proxy listening on http://{}:{}", shown, run.port))) << proxy.log();
    // -g keeps curl from reading the brackets as a pattern, and the doubled braces are how fmt
    // writes single ones. Every case is asked through ::1, which a server bound to "::" answers as
    // well.
    auto answer = test::run_command(
        fmt::format("curl -sS -g -m 10 -o /dev/null -w '%{{http_code}}' 'http://[::1]:{}/api/devices'", run.port));
    EXPECT_EQ(answer.output, "200") << proxy.log();
  }
}

TEST(Executable, APortInUse) {
  ProxyRun first;
  auto holder = first.start({});
  ASSERT_TRUE(holder->wait_for_log("listening on")) << holder->log();
  // `holder` keeps the port for the whole test. The failure must read the same with and without
  // TLS, so having certificates to deal with must not hide or change the bind error.
  for (bool tls : {false, true}) {
    ProxyRun second;
    // Set before `start`, so that the second proxy is sent to the port already taken.
    second.port = first.port;
    std::vector<std::string> args;
    if (tls) args = {"--tls", "--tls-cert", (second.dir.path() / "c.pem").string(), "--tls-key",
                     (second.dir.path() / "k.pem").string()};
    auto proxy = second.start(args);
    const auto status = proxy->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_NE(*status, 0);
    std::string log = proxy->log();
    // It never listened: only the failure is told.
    EXPECT_EQ(log.find("listening on"), std::string::npos) << log;
    EXPECT_NE(log.find(fmt::format("failed to bind TCP listener: 127.0.0.1:{} (the address from --bind, the port "
                                   "from --port): Address already in use (os error 98)",
                                   first.port)),
              std::string::npos)
        << log;
  }
  // A port from the file is named as such.
  ProxyRun third;
  const fs::path file = third.dir.path() / "proxy.toml";
  test::write_file(file, fmt::format("[server]\nport = {}\n", first.port));
  test::ProxyProcess proxy(test::proxy_executable(), {"--config", file.string()}, third.env(),
                           third.dir.path() / "stderr.log");
  ASSERT_TRUE(proxy.wait_exit());
  EXPECT_NE(proxy.log().find(fmt::format("failed to bind TCP listener: 0.0.0.0:{} (the address from the default, the "
                                         "port from server.port in {}): Address already in use",
                                         first.port, file.string())),
            std::string::npos)
      << proxy.log();
}

// "--port 0" asks the system for a free port: the log names the one it got. "--config
// /dev/null", the usual way to say "no file", starts on the defaults.
TEST(Executable, PortZeroAndNoFile) {
  ProxyRun run;
  test::ProxyProcess proxy(test::proxy_executable(), {"--bind", "127.0.0.1", "--port", "0", "--config", "/dev/null"},
                           run.env(), run.dir.path() / "stderr.log");
  const std::string said = "corvat-proxy listening on http://127.0.0.1:";
  ASSERT_TRUE(proxy.wait_for_log(said)) << proxy.log();
  const auto log = proxy.log();
  // Reads the digits right after the known prefix, and `atoi` stops at the first character that is
  // not one. The wait above guarantees that the prefix is in the log. A result of 0 would mean
  // that the requested port was printed instead of the assigned one.
  const int port = std::atoi(log.c_str() + log.find(said) + said.size());
  ASSERT_GT(port, 0) << log;
  auto answer = test::run_command(
      fmt::format("curl -sS -m 10 -o /dev/null -w '%{{http_code}}' 'http://127.0.0.1:{}/api/devices?ip=127.0.0.9'", port));
  EXPECT_EQ(answer.output, "200") << log;
  // /dev/null reads as an empty file and counts as loaded, so this line appears here although a
  // start without any file logs none.
  EXPECT_NE(log.find("loaded config from /dev/null"), std::string::npos) << log;
}

// A copy of the executable in a directory of its own, where it keeps its TLS files.
fs::path copy_executable(const fs::path& dir) {
  fs::create_directories(dir);
  std::error_code ec;
  // A hard link is quick and takes no space, but it cannot cross file systems. Any failure falls
  // back to a real copy.
  fs::create_hard_link(test::proxy_executable(), dir / "corvat-proxy", ec);
  if (ec) fs::copy_file(test::proxy_executable(), dir / "corvat-proxy");
  fs::permissions(dir / "corvat-proxy", fs::perms::owner_all);
  return dir / "corvat-proxy";
}

// Two runs share one executable directory: the first makes the certificate and key there, and the
// second has to find and keep them although it is asked for more names.
TEST(Executable, TlsPairNextToTheExecutable) {
  ProxyRun run;
  auto exe = copy_executable(run.dir.path() / "bin");
  auto bin = exe.parent_path().string();
  {
    // The inner scope lets go of the first process before `again` starts on the same port from the
    // same directory.
    auto proxy = run.start({"--tls"}, exe);
    ASSERT_TRUE(proxy->wait_for_log("listening on https://")) << proxy->log();
    EXPECT_NE(proxy->log().find(fmt::format("generating self-signed TLS cert: {}/cert.pem / {}/key.pem", bin, bin)),
              std::string::npos)
        << proxy->log();
    // The names a browser may use, and how to add one.
    EXPECT_NE(proxy->log().find(fmt::format(
                  "the TLS certificate {0}/cert.pem holds the names: localhost, corvat.local, 127.0.0.1, ::1. A "
                  "browser that reaches the proxy by another name or address warns of a name mismatch: add it with "
                  "--tls-san NAME (or server.tls_sans in the configuration), then remove {0}/cert.pem and "
                  "{0}/key.pem so that they are made again with it",
                  bin)),
              std::string::npos)
        << proxy->log();
    // RFC2253 output lists the subject's parts in reverse order, so O printed first means that CN
    // comes first in the certificate. openssl also prints ::1 in its long form.
    auto subject = test::run_command(fmt::format(
        "openssl x509 -in '{}/cert.pem' -noout -subject -ext subjectAltName -nameopt RFC2253", bin));
    EXPECT_NE(subject.output.find("subject=O=Corvat,CN=Corvat Proxy (self-signed)"), std::string::npos)
        << subject.output;
    EXPECT_NE(subject.output.find("DNS:localhost, DNS:corvat.local, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1"),
              std::string::npos)
        << subject.output;
    struct stat info{};
    ::stat((exe.parent_path() / "key.pem").c_str(), &info);
    // The mask leaves just the permission bits: the private key is readable and writable by its
    // owner and by nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The generated certificate is given to curl as its only authority, so the request succeeds
    // only if the certificate verifies and covers "localhost". The expected " 2" is the -w text
    // alone: HTTP/2 was negotiated and the body was empty.
    auto served = test::run_command(fmt::format(
        "curl -sS --cacert '{}/cert.pem' --http2 -w ' %{{http_version}}' 'https://localhost:{}/api/config/'", bin, run.port));
    EXPECT_EQ(served.output, " 2");
  }
  // A name added later is not in the certificate kept: the log says so, and how to add it.
  auto again = run.start({"--tls", "--tls-san", "192.168.12.1", "--tls-san", "LOCALHOST"}, exe, {}, "second.log");
  ASSERT_TRUE(again->wait_for_log("listening on https://")) << again->log();
  auto log = again->log();
  auto reuse = log.find(fmt::format("using existing TLS cert: {}/cert.pem / {}/key.pem", bin, bin));
  EXPECT_NE(reuse, std::string::npos) << log;
  // The reuse must be reported before the server listens, which places the choice of certificate
  // ahead of the first connection.
  EXPECT_LT(reuse, log.find("listening on https://"));
  EXPECT_NE(log.find(fmt::format("the TLS certificate {0}/cert.pem does not hold 192.168.12.1 (asked for with "
                                 "--tls-san or server.tls_sans): an existing certificate is kept as it is; remove "
                                 "{0}/cert.pem and {0}/key.pem so that they are made again with it",
                                 bin)),
            std::string::npos)
      << log;
  // LOCALHOST differs from the certificate's "localhost" in case alone. Host names are compared
  // without regard to case, so it must not be reported as missing.
  EXPECT_EQ(log.find("does not hold LOCALHOST"), std::string::npos) << log;
}

TEST(Executable, TlsWithoutWritableDirectoryOrHome) {
  ProxyRun run;
  auto exe = copy_executable(run.dir.path() / "bin");
  // A directory where the probe file would go: not writable, even for root.
  fs::create_directories(exe.parent_path() / ".corvat-writable-probe");
  // The bare "HOME" entry has no value and stands for a process without that variable, as the
  // expected message shows. XDG_CONFIG_HOME is still set, and it must not be taken as a substitute
  // place for the TLS files.
  test::ProxyProcess proxy(exe, {"--tls", "--bind", "127.0.0.1", "--port", std::to_string(run.port)},
                           {"HOME", "XDG_CONFIG_HOME=" + (run.dir.path() / "config").string()},
                           run.dir.path() / "stderr.log");
  auto status = proxy.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(proxy.log().find("TLS setup failed: HOME not set and exe dir not writable"), std::string::npos)
      << proxy.log();
  // The stop comes before anything is written, so no certificate is left behind.
  EXPECT_FALSE(fs::exists(exe.parent_path() / "cert.pem"));
}

}  // namespace
}  // namespace corvat::proxy::startup_test
