// The configuration document as text: the writer's exact layout and the reader's rules.

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvat/config/config.hpp"
#include "corvat/config/config_file.hpp"

namespace corvat::config::config_toml_test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Parses text that a test expects to be accepted. A refusal is recorded as a non-fatal failure
// with the reader's message, and the default configuration is returned so that the rest of the
// test still runs. Comparing the result with ProxyConfig{} alone would therefore not show a
// refusal; the EXPECT_TRUE does.
ProxyConfig read(std::string_view text) {
  auto config = deserialize(text);
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message);
  return config ? *config : ProxyConfig{};
}

// The counterpart of read() for text that must be refused. When the text is accepted it records a
// failure quoting it and returns an empty string. An empty string would satisfy a check that
// something is absent from the message, so callers making such a check also need one for text that
// must be present.
std::string read_error(std::string_view text) {
  auto config = deserialize(text);
  EXPECT_FALSE(config.has_value()) << "accepted:\n" << text;
  return config ? std::string() : config.error().message;
}

// Serializes a configuration the writer must accept. An empty string is also the correct output
// for an all-default configuration, so only the recorded failure tells a refusal from that result.
std::string write(const ProxyConfig& config) {
  auto text = serialize(config);
  EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().message);
  return text ? *text : std::string();
}

// Every key of every section set, plus entries that exercise the "always written" rules.
ProxyConfig populated() {
  ProxyConfig c;
  // Two bands make a list of several elements, which the writer spreads over lines. Lists with one
  // element, such as tls_sans or the rig's single band below, keep their outer brackets together,
  // so the expected text covers both layouts.
  c.rx_only_bands = {{1, 2}, {3, 4}};
  // These values are positional and follow the member order of ServerConfig: port, bind,
  // static_dir, origins, max_sessions, tls, tls_cert, tls_key, tls_sans. A member inserted or
  // moved there shifts the values here, and neighbours of one type, such as the two TLS paths,
  // would swap without a compile error.
  c.server = {8443, "0.0.0.0", "/srv/www", std::vector<std::string>{"https://a.example", "https://b.example"}, 4,
              true, "/etc/c.pem", "/etc/k.pem", std::vector<std::string>{"radio.local"}};
  // The quotes inside the proxy name make the writer escape a value within the full document as
  // well as in the small cases further down.
  c.cloud = {"wss://hub.example", "Shack \"A\"", "ab", false, "/var/lib/id.key", std::string(64, '7')};

  TraditionalConfig rig;
  rig.id = "rig";
  rig.name = "IC-7300";
  rig.port = "/dev/ttyUSB0";
  rig.radio = "ic7300";
  rig.audio_in = "hw:1";
  rig.audio_out = "hw:1";
  rig.force_data_mode = true;
  // An optional set to false is still a set value and must appear in the text. Leaving it out
  // would read back as unset, which compares unequal.
  rig.cat_spectrum = false;
  rig.rf_gain_poll = true;
  rig.baud = 115200;
  // A whole number in a floating-point field has to be written as 3.0, so that it remains a float
  // in the document.
  rig.tx_audio_gain_db = 3.0;
  rig.rx_audio_gain_db = -1.5;
  rig.cw_key_line = "dtr";
  rig.cw_key_port = "/dev/ttyUSB1";
  rig.power_on_connect = true;
  rig.power_off_disconnect = false;
  rig.power_on_timeout_secs = 10;
  rig.host = "192.168.1.20";
  rig.control_port = 50001;
  rig.username = "op";
  rig.password = "pw";
  rig.rx_only_bands = {{0, 1800000}};
  rig.pre_connect = "echo pre";
  rig.post_disconnect = "echo post";
  rig.hook_timeout_secs = 5;
  // The default entry yields a bare [[traditional]] header. Dropping it as empty would change the
  // length of the list and the place of any entry after it.
  c.traditional = {rig, TraditionalConfig{}};

  CompositeConfig combo;
  combo.name = "Combo";
  // The roles are given in the order tx, rx_audio, spectrum, control. No entry here sets the id
  // "rtl-0", and the document still round-trips: neither serialize() nor deserialize() checks that
  // a role names an existing radio.
  combo.roles = {"rig", "rtl-0", "rtl-0", "rig"};
  // The spectrum offset of 0 is deliberate input: it must be written as spectrum_offset_hz = 0,
  // because a set zero differs from an unset key.
  combo.tracking = {SpectrumFollows::Tx, -120, 0.5, 0, 1.0};
  combo.tx_sequencing = {50, 200, true, false};
  // A default composite still gets its [composite.roles] header, whereas its tracking and
  // tx_sequencing tables are left out while nothing in them is set.
  c.composite = {combo, CompositeConfig{}};

  // The bands of this entry are not assigned, so it carries the default of RtlConfig, and the
  // expected text spells that out as 0 to 5000000000.
  RtlConfig dongle;
  dongle.id = "dongle";
  dongle.name = "RTL";
  dongle.device_index = 1;
  dongle.serial = "00000001";
  dongle.frequency = 7100000;
  dongle.sample_rate = 2048000;
  dongle.gain_db = 12.5;
  dongle.ppm = -2;
  dongle.bias_tee = false;
  dongle.dc_block = true;
  RtlConfig unrestricted;
  // An emptied list must be written as rx_only_bands = []. If the key were left out, the reader
  // would fill in the default band and the entry would come back restricted.
  unrestricted.rx_only_bands.clear();
  c.rtl = {dongle, unrestricted};

  Flex1500Config flex;
  flex.id = "flex";
  flex.name = "FLEX";
  flex.frequency = 14100000;
  flex.rx_antenna = "pa";
  flex.tx_antenna = "xvtx";
  flex.dc_block = true;
  flex.lo_offset_hz = -3800;
  flex.iq_balance = false;
  flex.rx_only_bands = {{50000000, 54000000}};
  c.flex1500 = {flex};

  c.discovery.disabled = {"00:1c:c0:12:34:56"};
  c.discovery.names = {{"00:1C:C0:12:34:56", "Hermes"}};
  c.discovery.hosts = {ManualHost{"h1", "10.0.0.5:1024", "Far", {{7000000, 7300000}}}};
  c.discovery.rx_only = {{"001cc0123456", {{1, 2}}}};
  // The second hook has no values, yet its header must be written, since the address itself is the
  // map key and would otherwise be lost.
  c.discovery.hooks = {{"10.0.0.5", HermesHooks{"a", "b", 3}}, {"10.0.0.6", HermesHooks{}}};
  return c;
}

// Serves as the writer's expected output and as the reader's input, so every space and the final
// newline count. The top-level rx_only_bands has to come before the first header: in TOML a key
// after a header belongs to that table.
constexpr std::string_view populated_text = R"(rx_only_bands = [
    [
    1,
    2,
],
    [
    3,
    4,
],
]

[server]
port = 8443
bind = "0.0.0.0"
static_dir = "/srv/www"
origins = [
    "https://a.example",
    "https://b.example",
]
max_sessions = 4
tls = true
tls_cert = "/etc/c.pem"
tls_key = "/etc/k.pem"
tls_sans = ["radio.local"]

[cloud]
broker_url = "wss://hub.example"
proxy_name = "Shack \"A\""
hub_public_key = "ab"
insecure_open_mode = false
identity_file = "/var/lib/id.key"
identity_key = "7777777777777777777777777777777777777777777777777777777777777777"

[[traditional]]
id = "rig"
name = "IC-7300"
port = "/dev/ttyUSB0"
radio = "ic7300"
audio_in = "hw:1"
audio_out = "hw:1"
force_data_mode = true
cat_spectrum = false
rf_gain_poll = true
baud = 115200
tx_audio_gain_db = 3.0
rx_audio_gain_db = -1.5
cw_key_line = "dtr"
cw_key_port = "/dev/ttyUSB1"
power_on_connect = true
power_off_disconnect = false
power_on_timeout_secs = 10
host = "192.168.1.20"
control_port = 50001
username = "op"
password = "pw"
rx_only_bands = [[
    0,
    1800000,
]]
pre_connect = "echo pre"
post_disconnect = "echo post"
hook_timeout_secs = 5

[[traditional]]

[[composite]]
name = "Combo"

[composite.roles]
tx = "rig"
rx_audio = "rtl-0"
spectrum = "rtl-0"
control = "rig"

[composite.tracking]
spectrum_follows = "tx"
rx_offset_hz = -120
rx_cal_ppm = 0.5
spectrum_offset_hz = 0
spectrum_cal_ppm = 1.0

[composite.tx_sequencing]
pre_tx_delay_ms = 50
hang_ms = 200
rx_mute_on_tx = true
spectrum_freeze_on_tx = false

[[composite]]

[composite.roles]

[[rtl]]
id = "dongle"
name = "RTL"
device_index = 1
serial = "00000001"
frequency = 7100000
sample_rate = 2048000
gain_db = 12.5
ppm = -2
bias_tee = false
dc_block = true
rx_only_bands = [[
    0,
    5000000000,
]]

[[rtl]]
rx_only_bands = []

[[flex1500]]
id = "flex"
name = "FLEX"
frequency = 14100000
rx_antenna = "pa"
tx_antenna = "xvtx"
dc_block = true
lo_offset_hz = -3800
iq_balance = false
rx_only_bands = [[
    50000000,
    54000000,
]]

[discovery]
disabled = ["00:1c:c0:12:34:56"]

[discovery.names]
"00:1C:C0:12:34:56" = "Hermes"

[[discovery.hosts]]
id = "h1"
addr = "10.0.0.5:1024"
name = "Far"
rx_only_bands = [[
    7000000,
    7300000,
]]

[discovery.rx_only]
001cc0123456 = [[
    1,
    2,
]]

[discovery.hooks."10.0.0.5"]
pre_connect = "a"
post_disconnect = "b"
hook_timeout_secs = 3

[discovery.hooks."10.0.0.6"]
)";

// Both directions are compared with fixed data instead of with each other. A plain round trip
// would still pass if writer and reader shared the same mistake, such as a misspelt key.
TEST(ConfigWriter, FullyPopulatedConfigHasTheExactLayoutAndReadsBackEqual) {
  const ProxyConfig config = populated();
  EXPECT_EQ(write(config), populated_text);
  EXPECT_EQ(read(populated_text), config);
}

TEST(ConfigWriter, SectionsAreLeftOutOrKeptByTheirOwnRules) {
  struct Case {
    const char* what;
    ProxyConfig config;
    std::string_view text;
  };
  ProxyConfig origins_only;
  // An empty list that is present differs from no list: the first is written as origins = [], the
  // second leaves no trace.
  origins_only.server.origins = std::vector<std::string>{};
  ProxyConfig names_only;
  // Only the subtable has content, so the expected text starts directly with [discovery.names] and
  // has no [discovery] header before it.
  names_only.discovery.names = {{"aa:bb", "x"}};
  ProxyConfig one_rtl;
  one_rtl.rtl.emplace_back();
  ProxyConfig empty_hook;
  empty_hook.discovery.hooks = {{"1.2.3.4", {}}};
  ProxyConfig empty_text;
  empty_text.cloud.proxy_name = "";
  ProxyConfig escapes;
  escapes.cloud.proxy_name = "tab\tquote\" back\\ nl\n del\x7f é";
  const Case cases[] = {
      {"all defaults", ProxyConfig{}, ""},
      {"empty origins list", origins_only, "[server]\norigins = []\n"},
      {"names without disabled", names_only, "[discovery.names]\n\"aa:bb\" = \"x\"\n"},
      {"rtl default band", one_rtl, "[[rtl]]\nrx_only_bands = [[\n    0,\n    5000000000,\n]]\n"},
      {"hook without keys", empty_hook, "[discovery.hooks.\"1.2.3.4\"]\n"},
      {"present empty text", empty_text, "[cloud]\nproxy_name = \"\"\n"},
      {"escaped text", escapes, "[cloud]\nproxy_name = \"tab\\tquote\\\" back\\\\ nl\\n del\\u007F é\"\n"},
  };
  // Each text is also read back, which proves that leaving a section out loses nothing and that a
  // kept empty one is really needed for equality.
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.config), c.text) << c.what;
    EXPECT_EQ(read(c.text), c.config) << c.what;
  }
}

TEST(ConfigWriter, FloatsAreShortestAndReadBack) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {
      {3.0, "3.0"},          {0.1, "0.1"},   {-1.5, "-1.5"}, {1e20, "100000000000000000000.0"},
      {1e-7, "0.0000001"},   {-0.0, "-0.0"}, {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      // Too long for the reader in plain form: 309 and 324 digits.
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::denorm_min(), "-5e-324"},
  };
  // Each value goes through a real field of a [[traditional]] entry, so the check covers the
  // number as it stands in a document, in both directions.
  for (const auto& c : cases) {
    ProxyConfig config;
    config.traditional.emplace_back().tx_audio_gain_db = c.value;
    const std::string expected = "[[traditional]]\ntx_audio_gain_db = " + std::string(c.text) + "\n";
    EXPECT_EQ(write(config), expected);
    const auto back = read(expected).traditional.at(0).tx_audio_gain_db;
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.value);
    // The comparison above cannot tell -0.0 from 0.0 because they are equal, so the sign is
    // checked separately.
    EXPECT_EQ(std::signbit(*back), std::signbit(c.value)) << c.text;
  }
  ProxyConfig nan;
  // The sign of a NaN is dropped: the negative one is written as plain nan. It needs its own check
  // outside the table because a NaN never equals itself, so both EXPECT_EQ on the value and a
  // comparison of whole configurations would fail.
  nan.traditional.emplace_back().tx_audio_gain_db = -std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(write(nan), "[[traditional]]\ntx_audio_gain_db = nan\n");
  EXPECT_TRUE(std::isnan(*read(write(nan)).traditional.at(0).tx_audio_gain_db));
}

TEST(ConfigWriter, RefusesValuesTheFileCannotHold) {
  ProxyConfig too_many;
  // This is 2^63, one more than the largest signed 64-bit integer, which is the range TOML
  // integers have here. The field itself is unsigned and can hold it, so the writer has to refuse
  // it.
  too_many.server.max_sessions = 9223372036854775808ull;
  ProxyConfig wide_band;
  wide_band.rx_only_bands = {{0, 9223372036854775808ull}};
  ProxyConfig bad_path;
  // The byte 0xff occurs nowhere in valid UTF-8. Paths and ordinary text are refused with
  // different messages, hence a case for each.
  bad_path.server.static_dir = std::string("/srv/\xff");
  ProxyConfig bad_text;
  // 0xc3 opens a two-byte UTF-8 character, and the string ends before the second byte.
  bad_text.traditional.emplace_back().name = std::string("rig \xc3");
  const std::pair<ProxyConfig, std::string_view> cases[] = {
      {too_many, "out-of-range value for u64 type"},
      {wide_band, "out-of-range value for u64 type"},
      {bad_path, "path contains invalid UTF-8 characters"},
      {bad_text, "text contains invalid UTF-8 characters"},
  };
  for (const auto& [config, message] : cases) {
    // Calls serialize() directly, because write() would record the expected refusal as a test
    // failure.
    auto text = serialize(config);
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message, message);
  }
  // The widest band a file can hold still round-trips.
  ProxyConfig widest;
  widest.rx_only_bands = {{0, 9223372036854775807ull}};
  EXPECT_EQ(read(write(widest)), widest);
}

TEST(ConfigReader, MissingKeysStayUnsetAndUnknownKeysAreIgnored) {
  EXPECT_EQ(read(""), ProxyConfig{});
  EXPECT_EQ(read("# only a comment\n\n"), ProxyConfig{});
  const ProxyConfig c = read(R"(
    surprise = { deep = [1, "x"] }
    [server]
    max_session = 3
    port = 9000
    [[traditional]]
    misspelt = true
    name = "  "
    tx_audio_gain_db = 3
    [[traditional]]
    [[rtl]]
    [[rtl]]
    rx_only_bands = []
    [[flex1500]]
    lo_offset_hz = -500
    [discovery.hooks.1.2.3.4]
    pre_connect = "x"
  )");
  EXPECT_EQ(c.server.port, 9000);
  // The misspelt max_session must neither set max_sessions nor stop the reader from taking the
  // port on the next line.
  EXPECT_FALSE(c.server.max_sessions.has_value());
  ASSERT_EQ(c.traditional.size(), 2u);
  // A name of blanks only is kept as written; the reader neither trims it nor turns it into an
  // unset name.
  EXPECT_EQ(c.traditional[0].name, "  ");
  // The document says 3 without a decimal point: an integer is accepted for a floating-point
  // field. The reverse is refused, as the baud = 9600.0 case further down shows.
  EXPECT_EQ(c.traditional[0].tx_audio_gain_db, 3.0);
  EXPECT_EQ(c.traditional[1], TraditionalConfig{});
  ASSERT_EQ(c.rtl.size(), 2u);
  // The two rtl entries separate a missing key, which gives the default band, from an explicit
  // empty list, which stays empty. The flex1500 entry shows that a missing list there simply means
  // no bands.
  EXPECT_EQ(c.rtl[0].rx_only_bands, (BandList{{0, 5000000000}}));
  EXPECT_TRUE(c.rtl[1].rx_only_bands.empty());
  EXPECT_EQ(c.flex1500.at(0).lo_offset_hz, -500);
  EXPECT_TRUE(c.flex1500.at(0).rx_only_bands.empty());
  // An unquoted address in a header nests tables: one key "1" whose entry holds nothing known.
  ASSERT_EQ(c.discovery.hooks.size(), 1u);
  EXPECT_EQ(c.discovery.hooks.begin()->first, "1");
  EXPECT_EQ(c.discovery.hooks.begin()->second, HermesHooks{});
  // The next save drops what was not understood.
  EXPECT_THAT(write(c), Not(HasSubstr("surprise")));
}

TEST(ConfigReader, RecordsMayBeWrittenAsArraysOfTheirValues) {
  const ProxyConfig c = read(R"(
    traditional = [["rig", "Rig", "/dev/ttyUSB0"]]
    rtl = [["a", "b", 2]]
    [discovery]
    hosts = [["h", "10.0.0.1"], ["h2", "10.0.0.2", "Two", [[1, 2]], "surplus"]]
    [[composite]]
    roles = ["a", "b", "c"]
    tracking = { spectrum_follows = { tx = {} } }
    [composite.tx_sequencing]
    hang_ms = 5
  )");
  ASSERT_EQ(c.traditional.size(), 1u);
  EXPECT_EQ(c.traditional[0].id, "rig");
  EXPECT_EQ(c.traditional[0].name, "Rig");
  EXPECT_EQ(c.traditional[0].port, "/dev/ttyUSB0");
  // The array ends after three values, so the members from radio onward stay unset instead of
  // causing an error.
  EXPECT_FALSE(c.traditional[0].radio.has_value());
  // A positional record whose band list is missing still gets the reader's default.
  EXPECT_EQ(c.rtl.at(0).device_index, 2u);
  EXPECT_EQ(c.rtl.at(0).rx_only_bands, RtlConfig::default_rx_only_bands());
  ASSERT_EQ(c.discovery.hosts.size(), 2u);
  EXPECT_EQ(c.discovery.hosts[0], (ManualHost{"h", "10.0.0.1", std::nullopt, {}}));
  // The values map to id, addr, name and bands in that order, and the fifth, "surplus", is
  // dropped. Too few values are an error only when a required one is missing: an entry holding
  // just an id is refused because addr is absent.
  EXPECT_EQ(c.discovery.hosts[1], (ManualHost{"h2", "10.0.0.2", "Two", {{1, 2}}}));
  const CompositeConfig& composite = c.composite.at(0);
  // Three values fill tx, rx_audio and spectrum, and control stays unset.
  EXPECT_EQ(composite.roles, (CompositeRoles{"a", "b", "c", std::nullopt}));
  // The choice may also be written as a table with exactly one key, so { tx = {} } means the same
  // as "tx". None or two keys are refused in the error cases below.
  EXPECT_EQ(composite.tracking.spectrum_follows, SpectrumFollows::Tx);
  EXPECT_EQ(composite.tx_sequencing.hang_ms, 5u);
}

TEST(ConfigReader, BandListsKeepTheirFirstTwoValuesAsWritten) {
  const ProxyConfig c = read(R"(
    rx_only_bands = [[10, 5, 99], [0, 9223372036854775807]]
    [discovery.rx_only]
    "aa" = [[1, 2]]
  )");
  // The third value, 99, is dropped, and the reversed pair 10, 5 is neither swapped nor refused.
  EXPECT_EQ(c.rx_only_bands, (BandList{{10, 5}, {0, 9223372036854775807ull}}));
  // 7 lies between the two numbers, but with the bounds reversed the band contains nothing there.
  // Sorting them on reading would change this answer.
  EXPECT_FALSE(c.rx_only_bands[0].contains(7));
  // The lower bound belongs to the band.
  EXPECT_TRUE(c.rx_only_bands[1].contains(0));
  EXPECT_EQ(c.discovery.rx_only.at("aa"), (BandList{{1, 2}}));
}

TEST(ConfigReader, RefusesValuesOfTheWrongKindOrRange) {
  struct Case {
    std::string_view text;
    std::string_view reason;
  };
  // A value of the wrong kind gives "invalid type", while an integer that does not fit the field
  // gives "invalid value" and names the expected width. The last case shows that duplicate keys
  // are refused even inside a table nobody knows, although unknown keys as such are ignored.
  const Case cases[] = {
      {"[traditional]\nport = \"x\"", "invalid type: map, expected a sequence"},
      {"[rtl]", "invalid type: map, expected a sequence"},
      {"composite = \"x\"", "invalid type: string \"x\", expected a sequence"},
      {"server = 5", "invalid type: integer `5`, expected struct ServerConfig"},
      {"cloud = true", "invalid type: boolean `true`, expected struct CloudConfig"},
      {"[server]\nport = 70000", "invalid value: integer `70000`, expected u16"},
      {"[server]\nport = -1", "invalid value: integer `-1`, expected u16"},
      {"[server]\nport = \"8080\"", "invalid type: string \"8080\", expected u16"},
      {"[server]\ntls = \"yes\"", "invalid type: string \"yes\", expected a boolean"},
      {"[server]\norigins = \"*\"", "invalid type: string \"*\", expected a sequence"},
      {"[server]\norigins = [1]", "invalid type: integer `1`, expected a string"},
      {"[[traditional]]\nbaud = 9600.0", "invalid type: floating point `9600.0`, expected u32"},
      {"[[traditional]]\nbaud = -1", "invalid value: integer `-1`, expected u32"},
      {"[[traditional]]\ncontrol_port = 70000", "invalid value: integer `70000`, expected u16"},
      {"[[traditional]]\ntx_audio_gain_db = \"3\"", "invalid type: string \"3\", expected f64"},
      {"[[rtl]]\nppm = 3000000000", "invalid value: integer `3000000000`, expected i32"},
      {"[[rtl]]\ndevice_index = -1", "invalid value: integer `-1`, expected u32"},
      {"[[flex1500]]\nlo_offset_hz = 3000000000", "invalid value: integer `3000000000`, expected i32"},
      {"[[composite]]\ntracking = { rx_offset_hz = 1.5 }", "invalid type: floating point `1.5`, expected i64"},
      {"[[composite]]\ntx_sequencing = { hang_ms = -1 }", "invalid value: integer `-1`, expected u64"},
      {"[[composite]]\ntracking = 1", "invalid type: integer `1`, expected struct CompositeTracking"},
      {"[[composite]]\ntracking = { spectrum_follows = \"TX\" }",
       "unknown variant `TX`, expected one of `rx`, `tx`, `fixed`"},
      {"[[composite]]\ntracking = { spectrum_follows = {} }", "wanted exactly 1 element, found 0 elements"},
      {"[[composite]]\ntracking = { spectrum_follows = { rx = {}, tx = {} } }",
       "wanted exactly 1 element, more than 1 element"},
      {"[[composite]]\ntracking = { spectrum_follows = 2 }", "wanted string or table"},
      {"[discovery]\nhosts = [{ name = \"x\" }]", "missing field `addr`"},
      {"[[discovery.hosts]]\nid = \"x\"", "missing field `addr`"},
      {"[discovery]\nhosts = [[\"only-id\"]]", "invalid length 1, expected struct ManualHost with 4 elements"},
      {"[discovery]\nhosts = { addr = \"1.2.3.4\" }", "invalid type: map, expected a sequence"},
      {"[discovery]\nnames = { a = 1 }", "invalid type: integer `1`, expected a string"},
      {"[discovery]\nhooks = { a = \"x\" }", "invalid type: string \"x\", expected struct HermesHooks"},
      {"[discovery.hooks.\"1.2.3.4\"]\nhook_timeout_secs = 1.5", "invalid type: floating point `1.5`, expected u64"},
      {"rx_only_bands = [1, 2]", "invalid type: integer `1`, expected an array of length 2"},
      {"rx_only_bands = [[1]]", "invalid length 1, expected an array of length 2"},
      {"rx_only_bands = [[-1, 2]]", "invalid value: integer `-1`, expected u64"},
      {"rx_only_bands = [[1, 2.5]]", "invalid type: floating point `2.5`, expected u64"},
      {"rx_only_bands = { a = 1 }", "invalid type: map, expected a sequence"},
      {"[server]\nport = 1\nport = 2", "duplicate key `port`"},
      {"[server]\n[server]", "duplicate key `server`"},
      {"a = { \"b\" = 1, \"b\" = 2 }", "duplicate key `b`"},
  };
  for (const auto& c : cases) {
    const std::string message = read_error(c.text);
    EXPECT_THAT(message, HasSubstr("TOML parse error at line ")) << c.text;
    // The reason must be the very end of the message, after the quoted source line. A plain
    // substring check would let extra text follow it.
    EXPECT_TRUE(message.ends_with(c.reason)) << c.text << "\n---\n" << message;
  }
}

TEST(ConfigReader, ErrorsQuoteTheLineAndMarkTheOffendingText) {
  // The opening quote of "80" is the eighth character of its line, and the four carets cover the
  // value with both quotes.
  EXPECT_EQ(read_error("[server]\nport = \"80\"\n"),
            "TOML parse error at line 2, column 8\n"
            "  |\n"
            "2 | port = \"80\"\n"
            "  |        ^^^^\n"
            "invalid type: string \"80\", expected u16");
  // For a repeated key the mark goes to the second occurrence, and to the key, not its value.
  EXPECT_EQ(read_error("[server]\nbind = \"x\"\nbind = \"y\"\n"),
            "TOML parse error at line 3, column 1\n"
            "  |\n"
            "3 | bind = \"y\"\n"
            "  | ^^^^\n"
            "duplicate key `bind`");
  // Columns count characters, not bytes.
  EXPECT_THAT(read_error("[[traditional]]\nname = \"ü\"\nbaud = \"é\"\n"),
              HasSubstr("line 3, column 8\n  |\n3 | baud = \"é\"\n  |        ^^^\n"));
  // A syntax error keeps the parser's own reason.
  EXPECT_THAT(read_error("[server]\nport = = 1\n"), HasSubstr("TOML parse error at line 2, column "));
}

TEST(ConfigReader, ErrorsNeverShowASecretValue) {
  struct Case {
    const char* what;
    std::string_view text;
    std::string_view secret;
  };
  // The cases place the error on the secret itself, later on its line, or in the syntax around it.
  // In the positional one "hunter2" is the 21st value, the place of password in TraditionalConfig,
  // and the 5 two places later is refused because pre_connect wants text. In the last one the
  // string already ends after "hun", so hiding only the parsed string would leave ter2 visible.
  const Case cases[] = {
      {"password of the wrong type", "[[traditional]]\npassword = 8675309\n", "8675309"},
      {"seed of the wrong type", "[cloud]\nidentity_key = 1234567890123\n", "1234567890123"},
      {"syntax error in a password", "[[traditional]]\npassword = \"hunter2\\q\"\n", "hunter2"},
      {"error later on a password's line",
       "traditional = [{ password = \"hunter2\", baud = \"fast\" }]\n", "hunter2"},
      {"positional password", "traditional = [[\"a\", \"b\", \"c\", \"d\", \"e\", \"f\", true, true, true, 1, 1.0, 1.0, "
                              "\"g\", \"h\", true, true, 1, \"h\", 1, \"u\", \"hunter2\", [], 5]]\n",
       "hunter2"},
      {"multi-line password", "[[traditional]]\npassword = \"\"\"\nhunter2\\q\"\"\"\n", "hunter2"},
      {"seed in a bad cloud line", "cloud = { identity_key = \"c0ffee42\", insecure_open_mode = 1 }\n", "c0ffee42"},
      // Typing mistakes around a secret: the parser stops on the secret's own line.
      {"password without '='", "[[traditional]]\npassword \"hunter2\"\n", "hunter2"},
      {"seed after ':'", "[cloud]\nidentity_key: \"c0ffee42\"\n", "c0ffee42"},
      {"unescaped quote in a password", "[[traditional]]\npassword = \"hun\"ter2\"\n", "ter2"},
  };
  for (const auto& c : cases) {
    const std::string message = read_error(c.text);
    // Without this check an accepted document would pass the next one, since read_error() then
    // returns an empty string that contains no secret.
    EXPECT_THAT(message, HasSubstr("TOML parse error at line")) << c.what;
    EXPECT_THAT(message, Not(HasSubstr(c.secret))) << c.what << "\n" << message;
  }
  // Redaction only covers the secret: the rest of the message stays useful.
  EXPECT_EQ(read_error("[[traditional]]\npassword = 8675309\n"),
            "TOML parse error at line 2, column 12\n"
            "  |\n"
            "2 | password = ***\n"
            "  |            ^^^\n"
            "invalid type: integer, expected a string");
  // The carets must line up with the redacted line, not the original. "fast" starts at column 47
  // of the input, but *** is six characters shorter than the quoted password, so the marks start
  // under column 41.
  EXPECT_THAT(read_error("traditional = [{ password = \"hunter2\", baud = \"fast\" }]\n"),
              HasSubstr("1 | traditional = [{ password = ***, baud = \"fast\" }]\n"
                        "  |                                         ^^^^^^\n"
                        "invalid type: string \"fast\", expected u32"));
}

}  // namespace
}  // namespace corvat::config::config_toml_test
