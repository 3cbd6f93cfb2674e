// The configurator's form: filling it from a configuration and building the configuration
// it saves, as the file on disk shows it.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configure/configure_form.hpp"
#include "configure/configure_keys.hpp"
#include "configure/configure_screen.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/testing/temp_dir.hpp"
#include "identity/identity.hpp"

namespace corvat::proxy::configure_form_test {
namespace {

using namespace corvat::proxy::configure;
using config::ProxyConfig;
using config::TraditionalConfig;

// Checks the form in both directions: a ProxyConfig goes through form_of into fill, the test edits
// the resulting FormState, and build_config or save turns it back into a configuration. Most tests
// start from serial_entry or full_config, so that a setting lost on the way shows up as a
// difference. Tests that save first replace the form's path with one in a temporary directory,
// then read the file back with config::load and compare what it holds. Rows are addressed by
// cursor number in places, so adding a row to the form shifts those numbers.
base::MacAddress mac(std::string_view text) { return *base::MacAddress::parse(text); }

// An entry with many optional settings given, including ones the form has no row for, such as the
// CW key line, the power-on timeout and the hook. A comparison after a round trip then notices any
// of them being dropped.
TraditionalConfig serial_entry() {
  TraditionalConfig entry;
  // The explicit id differs from what the name "Shack" would give, and it is the id that
  // composites use to refer to this radio.
  entry.id = "shack-7300";
  entry.name = "Shack";
  entry.port = "/dev/ttyUSB0";
  entry.radio = "ic7300";
  entry.audio_in = "USB Audio CODEC in";
  entry.force_data_mode = false;
  // This is not the model's default: 19200 is the rate that is left out for an ic7300, so 115200
  // has to be written.
  entry.baud = 115200;
  entry.tx_audio_gain_db = -3.5;
  entry.cw_key_line = "rts";
  entry.cw_key_port = "/dev/ttyUSB1";
  entry.power_on_connect = true;
  entry.power_on_timeout_secs = 12;
  entry.cat_spectrum = false;
  entry.rf_gain_poll = false;
  entry.rx_only_bands = {{1'800'000, 2'000'000}};
  entry.pre_connect = "relay on";
  entry.hook_timeout_secs = 4;
  return entry;
}

// A radio reached by host instead of by port. The form gives it no row, so its settings, the
// password among them, can only survive a save if they are carried along unseen.
TraditionalConfig network_entry() {
  TraditionalConfig entry;
  entry.name = "Remote 705";
  entry.radio = "icom-net";
  entry.host = "192.168.1.40";
  entry.control_port = 50001;
  entry.username = "op";
  entry.password = "secret";
  return entry;
}

// A configuration with something in every part the form does not show.
ProxyConfig full_config() {
  // Each section gets values that differ from an empty configuration, because a section silently
  // reset to its defaults would otherwise still compare equal.
  ProxyConfig cfg;
  cfg.server.port = 9090;
  cfg.server.bind = "127.0.0.1";
  cfg.cloud.insecure_open_mode = true;
  cfg.cloud.identity_file = "/etc/corvat/id.key";
  cfg.cloud.broker_url = "wss://hub.example.org";
  config::RtlConfig rtl;
  rtl.name = "Dongle";
  rtl.device_index = 1;
  cfg.rtl.push_back(rtl);
  config::Flex1500Config flex;
  flex.name = "Flex";
  flex.lo_offset_hz = -3800;
  cfg.flex1500.push_back(flex);
  cfg.rx_only_bands = {{0, 1'000'000}};
  // These settings belong to addresses for which no radio need be found. They must be kept even
  // when discovery turns up nothing, as in the tests that pass no discovered radios.
  cfg.discovery.rx_only["00:1C:C0:00:00:01"] = {{7'000'000, 7'300'000}};
  cfg.discovery.hooks["192.168.1.20"].pre_connect = "amp on";
  cfg.discovery.hosts.push_back({"far", "10.1.2.3:1024", "Far away", {{1, 2}}});
  // The network radio comes first on purpose: the form's CAT row 0 is then entry 1 of this list,
  // so mixing up the two kinds of index would change the order or overwrite the wrong entry.
  cfg.traditional = {network_entry(), serial_entry()};
  config::CompositeConfig composite;
  composite.name = "Pair";
  // The roles name radios of three kinds: a serial one by its id, a manual host by its id, and the
  // dongle by an address made from its name, "Dongle" becoming "dongle". The last role stays
  // unset.
  composite.roles = {"shack-7300", "far", "dongle", std::nullopt};
  composite.tracking = {config::SpectrumFollows::Tx, -250, 1.5, 10, -0.5};
  composite.tx_sequencing = {30, 200, false, true};
  cfg.composite.push_back(composite);
  return cfg;
}

// Fills a form as start-up would, with fixed ports and audio devices in place of those of the
// machine. Passing nullopt for cfg stands for having no configuration file.
FormState form_of(std::optional<ProxyConfig> cfg, std::vector<DiscoveredRadio> found = {},
                  std::vector<std::string> ports = {"/dev/ttyUSB0", "/dev/ttyACM0"}) {
  FillInputs inputs;
  inputs.loaded = std::move(cfg);
  inputs.ports = std::move(ports);
  inputs.audio_inputs = {"HDA Intel", "USB Audio CODEC in"};
  inputs.audio_outputs = {"HDA Intel", "USB Audio CODEC out"};
  inputs.discovered = std::move(found);
  // This directory is not expected to exist, so a test that saves has to set form.path to a
  // temporary one first.
  inputs.path = "/nonexistent/proxy.toml";
  return fill(std::move(inputs));
}

// The strictest check here: a form that nobody edited must build exactly the configuration it was
// filled from, first in memory and then through the file.
TEST(ConfigureForm, ShowsSerialRadiosOnlyAndWritesBackEverythingItDoesNotShow) {
  const auto cfg = full_config();
  auto form = form_of(cfg);
  ASSERT_EQ(form.cat_rows.size(), 1u) << "the network radio is not shown";
  const auto& row = form.cat_rows[0];
  EXPECT_EQ(row.name, "Shack");
  // A row stores positions in the form's choice lists, not texts, so each check looks the position
  // up again.
  EXPECT_EQ(offered_models[row.model], config::CatModel::Ic7300);
  EXPECT_EQ(form.ports[row.port], "/dev/ttyUSB0");
  EXPECT_EQ(form.audio_inputs[row.audio_in], "USB Audio CODEC in");
  // The entry names no output device, and position 0 stands for the system default.
  EXPECT_EQ(row.audio_out, 0u);
  EXPECT_EQ(row.tx_gain_db, -3.5);

  const auto built = build_config(form);
  // Everything as loaded, the radios in the file's order (their addresses follow it).
  const auto& expected = cfg;
  EXPECT_EQ(built, expected);

  // And through the file: every section loads back equal.
  testing::TempDir dir("corvat-configure");
  form.path = dir / "proxy.toml";
  // save reports through the form and returns nothing that is used here, so the next line has to
  // look at form.saved and shows form.status when it failed.
  save(form);
  ASSERT_TRUE(form.saved) << form.status;
  auto loaded = config::load(form.path);
  ASSERT_TRUE(std::holds_alternative<config::Loaded>(loaded));
  EXPECT_EQ(std::get<config::Loaded>(loaded).config, expected);
}

// Each case edits one row made from serial_entry and looks at the list that would be written. A
// value that equals the default is left out, so the optional is expected to be empty.
TEST(ConfigureForm, CatRowsAsWritten) {
  struct Case {
    const char* name;
    std::function<void(CatRow&)> edit;
    std::function<void(const std::vector<TraditionalConfig>&)> check;
  };
  // The checks use at(0) so that a row missing by mistake raises an exception instead of reading
  // past the end of an empty vector.
  const std::vector<Case> cases = {
      {"a row without a port is not written", [](CatRow& r) { r.port = 0; },
       [](const auto& written) { EXPECT_TRUE(written.empty()); }},
      {"the model's default baud is left out", [](CatRow& r) { r.baud = 19200; },
       [](const auto& w) { EXPECT_EQ(w.at(0).baud, std::nullopt); }},
      {"another baud is kept", [](CatRow& r) { r.baud = 4800; },
       [](const auto& w) { EXPECT_EQ(w.at(0).baud, 4800u); }},
      {"gains of 0 are left out, force DATA always written",
       [](CatRow& r) {
         // The stored gain is -3.5, so setting 0 must clear a value that was in the file and not
         // leave the old one behind.
         r.tx_gain_db = 0;
         r.rx_gain_db = 0;
         r.force_data = false;
       },
       [](const auto& w) {
         EXPECT_EQ(w.at(0).tx_audio_gain_db, std::nullopt);
         EXPECT_EQ(w.at(0).rx_audio_gain_db, std::nullopt);
         EXPECT_EQ(w.at(0).force_data_mode, false);
       }},
      {"a blank name is left out, a padded one trimmed", [](CatRow& r) { r.name = "  "; },
       [](const auto& w) { EXPECT_EQ(w.at(0).name, std::nullopt); }},
      {"system default audio is left out", [](CatRow& r) { r.audio_in = 0; },
       [](const auto& w) { EXPECT_EQ(w.at(0).audio_in, std::nullopt); }},
  };
  for (const auto& c : cases) {
    // The configuration and the form are made anew for each case, so no edit carries over into the
    // next.
    ProxyConfig cfg;
    cfg.traditional = {serial_entry()};
    auto form = form_of(cfg);
    c.edit(form.cat_rows[0]);
    SCOPED_TRACE(c.name);
    c.check(build_config(form).traditional);
  }
}

// A stored port that is not plugged in must not be lost. It joins the end of the choices, while a
// model that cannot be parsed and a blank audio name fall back to position 0.
TEST(ConfigureForm, UnknownTextsBecomeChoicesAndUnparsableModelsTheFirst) {
  ProxyConfig cfg;
  auto entry = serial_entry();
  entry.port = "/dev/ttyGONE";
  entry.radio = "ts-590";
  entry.audio_in = "  ";
  cfg.traditional = {entry};
  auto form = form_of(cfg);
  // Position 0 is the entry for no port, and the two ports found take 1 and 2, so the missing one
  // gets 3.
  EXPECT_EQ(form.ports, (std::vector<std::string>{"(none — pick a port)", "/dev/ttyUSB0", "/dev/ttyACM0", "/dev/ttyGONE"}));
  EXPECT_EQ(form.cat_rows[0].port, 3u);
  EXPECT_EQ(form.cat_rows[0].model, 0u);
  EXPECT_EQ(form.cat_rows[0].audio_in, 0u);
  // Building turns position 3 back into the stored text, so saving while the radio is unplugged
  // keeps its port.
  EXPECT_EQ(build_config(form).traditional.at(0).port, "/dev/ttyGONE");
}

// Each case changes the one composite of full_config. Number rows hold free text that is only
// parsed when the configuration is built, so the cases cover both what is left out and what counts
// as a number.
TEST(ConfigureForm, CompositesAsWritten) {
  struct Case {
    const char* name;
    std::function<void(CompositeRow&)> edit;
    std::function<void(const std::vector<config::CompositeConfig>&)> check;
  };
  // Makes a case from one typed text and the offset expected from it. The lambdas keep only the
  // pointer, which works because each text passed in is a string literal that lives as long as the
  // program. The composite starts with an offset of -250, so an expected nullopt also shows that
  // the old number does not linger behind text that gives none.
  const auto offset = [](const char* text, std::optional<std::int64_t> expected) {
    return Case{text, [text](CompositeRow& r) { r.rx_offset_text = text; },
                [expected, text](const auto& w) { EXPECT_EQ(w.at(0).tracking.rx_offset_hz, expected) << text; }};
  };
  // One sign and surrounding blanks are accepted, so " +75 " gives 75, but "+-5" has two signs and
  // gives nothing. 9223372036854775808 is one more than a signed 64-bit integer can hold and is
  // dropped, not wrapped round to a negative number. A typed 0 counts as no offset.
  const std::vector<Case> cases = {
      {"without a spectrum role it is not written", [](CompositeRow& r) { r.spectrum.reset(); },
       [](const auto& w) { EXPECT_TRUE(w.empty()); }},
      {"empty numbers are left out, the switches always written",
       [](CompositeRow& r) {
         r.rx_offset_text = r.spectrum_offset_text = r.pre_tx_delay_text = r.hang_text = "";
       },
       [](const auto& w) {
         EXPECT_EQ(w.at(0).tracking.rx_offset_hz, std::nullopt);
         EXPECT_EQ(w.at(0).tx_sequencing.pre_tx_delay_ms, std::nullopt);
         EXPECT_EQ(w.at(0).tx_sequencing.hang_ms, std::nullopt);
         // The follow setting and the two switches come from full_config and are written as they
         // stand, even when all the numbers around them are empty.
         EXPECT_EQ(w.at(0).tracking.spectrum_follows, config::SpectrumFollows::Tx);
         EXPECT_EQ(w.at(0).tx_sequencing.rx_mute_on_tx, false);
         EXPECT_EQ(w.at(0).tx_sequencing.spectrum_freeze_on_tx, true);
       }},
      offset("-250", -250),
      offset(" +75 ", 75),
      offset("0", std::nullopt),
      offset("abc", std::nullopt),
      offset("+", std::nullopt),
      offset("+-5", std::nullopt),
      offset("12x", std::nullopt),
      offset("9223372036854775808", std::nullopt),
      {"a delay takes no minus sign", [](CompositeRow& r) { r.pre_tx_delay_text = "-30"; },
       [](const auto& w) { EXPECT_EQ(w.at(0).tx_sequencing.pre_tx_delay_ms, std::nullopt); }},
      {"a blank control role is left out", [](CompositeRow& r) { r.control = " "; },
       [](const auto& w) { EXPECT_EQ(w.at(0).roles.control, std::nullopt); }},
  };
  for (const auto& c : cases) {
    auto form = form_of(full_config());
    c.edit(form.composites.at(0));
    SCOPED_TRACE(c.name);
    c.check(build_config(form).composite);
  }
}

// An address that cannot be parsed stops the whole save, whereas a host with a blank address is
// merely left out. The form stays open in between, so the same form can be corrected and saved.
TEST(ConfigureForm, SavingRefusesAnInvalidHostAndWritesNothing) {
  testing::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  auto form = form_of(std::nullopt);
  form.path = path;
  // The last part, 300, is above the 255 an IPv4 address allows. The blanks around it are trimmed
  // before it is quoted in the status.
  form.hosts.push_back({" 192.168.1.300 ", "", {}});
  form.hosts.push_back({"", "blank address", {}});
  save(form);
  EXPECT_EQ(form.status, "Invalid manual host IP 192.168.1.300 — fix or clear it before saving.");
  EXPECT_FALSE(form.saved);
  EXPECT_FALSE(form.quit);
  // The check comes before any writing, so the refused save must not leave even an empty file.
  EXPECT_FALSE(std::filesystem::exists(path));

  // An address may carry a port, and it is stored with it.
  form.hosts[0].address = "192.168.1.50:1024";
  save(form);
  ASSERT_TRUE(form.saved) << form.status;
  const auto loaded = std::get<config::Loaded>(config::load(path)).config;
  ASSERT_EQ(loaded.discovery.hosts.size(), 1u) << "the host with a blank address is dropped";
  EXPECT_EQ(loaded.discovery.hosts[0].addr, "192.168.1.50:1024");
}

// A save that the file system refuses must neither end the form nor lose what was typed.
TEST(ConfigureForm, SaveFailureStaysInTheStatusLine) {
  testing::TempDir dir("corvat-configure");
  testing::write_file(dir / "file", "x");
  auto form = form_of(std::nullopt);
  // No directory can be made where a plain file already stands, so creating the parent fails
  // whatever rights the test runs with.
  form.path = dir / "file" / "proxy.toml";  // its parent is a file
  form.proxy_name_text = "shack";
  save(form);
  EXPECT_FALSE(form.saved);
  // Only the start of the message is compared, because the rest depends on the path and the
  // system's wording.
  EXPECT_TRUE(form.status.starts_with("save failed: create ")) << form.status;
  EXPECT_EQ(form.proxy_name_text, "shack");
}

// The identity key is a secret seed, so the file that embeds it must be readable and writable by
// its owner alone.
TEST(ConfigureForm, TheFileIsOwnerOnlyOnceItHoldsAnIdentity) {
  testing::TempDir dir("corvat-configure");
  auto form = form_of(std::nullopt);
  form.path = dir / "proxy.toml";
  form.cursor = 5;  // Identity, with no CAT rows
  // Guards the fixed number above: if the row order changes, the test stops here and does not
  // press Enter on some other row.
  ASSERT_EQ(current_row(form), (RowId{RowKind::CloudField, cloud_field::identity, 0}));
  handle_key(form, {KeyCode::Enter});
  ASSERT_TRUE(form.identity_key);
  save(form);
  ASSERT_TRUE(form.saved) << form.status;
  struct stat info {};
  ASSERT_EQ(::stat(form.path.c_str(), &info), 0);
  // The mask removes the file type bits and leaves the nine permission bits, which must be exactly
  // 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(std::get<config::Loaded>(config::load(form.path)).config.cloud.identity_key, form.identity_key);
}

// The identity row shows the identity in force: a named seed file over an embedded seed.
// Generating one there embeds it and stops naming the file, and says so; the file stays.
TEST(ConfigureForm, TheIdentityRowShowsASeedFileInForce) {
  testing::TempDir dir("corvat-configure");
  const auto seed_file = dir / "station.key";
  // Creates a real seed file, because the row has to read it to show its public key.
  const auto made = identity::load_or_generate(seed_file);
  ASSERT_TRUE(made);
  ProxyConfig cfg;
  cfg.cloud.identity_file = seed_file;
  // A seed is embedded as well, so that the row has two identities to choose between and the file
  // must win.
  cfg.cloud.identity_key = std::string(64, '7');
  auto form = form_of(cfg);
  form.path = dir / "proxy.toml";
  form.cursor = 5;
  ASSERT_EQ(current_row(form), (RowId{RowKind::CloudField, cloud_field::identity, 0}));
  const auto shown = layout(frame(form), 200, 80);
  std::string text;
  // The rows are joined with line breaks, so the search below succeeds only if the path and the
  // start of the public key stand together in one row.
  for (std::size_t r = 0; r < shown.height; ++r) text += shown.row_text(r) + "\n";
  EXPECT_NE(text.find("seed file " + seed_file.string() + " (pubkey " + made->public_key_hex().substr(0, 16)),
            std::string::npos)
      << text;

  handle_key(form, {KeyCode::Enter});
  ASSERT_TRUE(form.identity_key);
  // The key must be newly generated, not the embedded one that was stored before.
  EXPECT_NE(*form.identity_key, std::string(64, '7'));
  EXPECT_NE(form.status.find("the seed file " + seed_file.string() + " is no longer used (it stays on disk)"),
            std::string::npos)
      << form.status;
  save(form);
  ASSERT_TRUE(form.saved) << form.status;
  const auto file = std::get<config::Loaded>(config::load(form.path)).config;
  EXPECT_EQ(file.cloud.identity_key, form.identity_key);
  // Were the file still named, it would stay in force over the new key at the next start.
  EXPECT_FALSE(file.cloud.identity_file);
  EXPECT_TRUE(std::filesystem::exists(seed_file));
}

// Mend: no hub address or key is built in, so a first save never points the station at a
// hub its operator did not name.
TEST(ConfigureForm, CloudRowsStartEmptyWithoutAFileAndAsStoredWithOne) {
  auto fresh = form_of(std::nullopt);
  EXPECT_EQ(fresh.broker_url_text, "");
  EXPECT_EQ(fresh.hub_key_text, "");
  EXPECT_EQ(fresh.proxy_name_text, "");
  // Comparing the whole section also catches a default that appears in a field without a row.
  EXPECT_EQ(build_config(fresh).cloud, config::CloudConfig{});

  ProxyConfig cfg;
  cfg.cloud.broker_url = "wss://hub.example.org";
  cfg.cloud.hub_public_key = std::string(64, 'a');
  cfg.cloud.proxy_name = "Shack";
  const auto stored = form_of(cfg);
  EXPECT_EQ(stored.broker_url_text, "wss://hub.example.org");
  EXPECT_EQ(stored.hub_key_text, std::string(64, 'a'));
  EXPECT_EQ(stored.proxy_name_text, "Shack");
}

// Discovery settings are stored by MAC address for radios that may be switched off today. Saving
// rewrites the entries of radios that were found and keeps those of the others.
TEST(ConfigureForm, DiscoveredRadiosKeepTheSettingsOfRadiosNotFound) {
  ProxyConfig cfg;
  // The same address can be written in several ways in the file, so it has to be parsed before
  // comparing. The first entry matches the radio ending in 01 despite its dashes and small
  // letters.
  cfg.discovery.disabled = {"00-1c-c0-00-00-01", "00:1C:C0:00:00:02", "not a mac"};
  cfg.discovery.names = {{"00:1c:c0:00:00:01", "Hermes in the loft"}, {"00:1C:C0:00:00:03", "Away"}};
  auto form = form_of(cfg, {{"HermesLite @ 10.77.0.2:1024", mac("00:1C:C0:00:00:01")},
                            {"Angelia @ 10.77.0.3:1024", mac("00:1C:C0:00:00:04")}});
  ASSERT_EQ(form.discovered.size(), 2u);
  EXPECT_EQ(form.discovered[0].name, "Hermes in the loft");
  EXPECT_FALSE(form.discovered[0].visible);
  EXPECT_TRUE(form.discovered[1].visible);

  // Showing the first radio again must remove it from the disabled list, and clearing its name
  // must remove its stored name.
  form.discovered[0].visible = true;
  form.discovered[0].name = "";
  form.discovered[1].visible = false;
  form.discovered[1].name = " Angie ";
  const auto discovery = build_config(form).discovery;
  // The found radio that is now hidden comes first, then 02, which was not found and stays
  // disabled. 01 is gone because it was made visible, and the text that is no address is dropped.
  EXPECT_EQ(discovery.disabled, (std::vector<std::string>{"00:1C:C0:00:00:04", "00:1C:C0:00:00:02"}));
  EXPECT_EQ(discovery.names, (std::map<std::string, std::string>{{"00:1C:C0:00:00:03", "Away"},
                                                                  {"00:1C:C0:00:00:04", "Angie"}}));
}

// Fixes the order of the rows, on which the cursor numbers used in tests depend, and the list of
// radios a composite can choose from.
TEST(ConfigureForm, RowListAndSelectableRadios) {
  auto cfg = full_config();
  TraditionalConfig qmx;
  // With a blank name and no id, the address has to come from the model and the port, giving
  // "qmx-ttyacm0".
  qmx.name = " ";
  qmx.port = "/dev/ttyACM0";
  qmx.radio = "qmx";
  cfg.traditional.push_back(qmx);
  config::ManualHost unnamed;
  unnamed.addr = " 10.1.2.4 ";
  cfg.discovery.hosts.push_back(unnamed);
  auto form = form_of(cfg, {{"HermesLite @ 10.77.0.2:1024", mac("00:1C:C0:00:00:01")}});
  // Two CAT rows, two hosts, one composite, one discovered radio.
  const auto list = rows(form);
  // Each radio takes 11 rows, each host 3, the composite 13 and the discovered radio 2. With the 8
  // rows that are there in any case this makes 51.
  EXPECT_EQ(list.size(), 11u * 2 + 3 * 2 + 13 + 2 + 8);
  // Two radios fill positions 0 to 21, so the first row after them is 22.
  EXPECT_EQ(list[22], (RowId{RowKind::ScanPorts, 0, 0}));
  EXPECT_EQ(list[11], (RowId{RowKind::CatField, cat_field::name, 1}));
  EXPECT_EQ(list.back(), (RowId{RowKind::DiscoveredField, discovered_field::visible, 0}));

  // Each pair is the address that gets stored and the label that is shown. The network radio and
  // the Flex are absent, so they cannot be picked for a role. The unnamed host shows its trimmed
  // address and is stored with dashes for the dots.
  const std::vector<SelectableRadio> expected = {
      {"shack-7300", "Shack"},
      {"qmx-ttyacm0", "QMX+ (CAT) [/dev/ttyACM0]"},
      {"far", "Far away"},
      {"10-1-2-4", "10.1.2.4"},
      {"dongle", "Dongle"},
      {"00:1C:C0:00:00:01", "HermesLite @ 10.77.0.2:1024"},
  };
  EXPECT_EQ(selectable_radios(form), expected);
}

}  // namespace
}  // namespace corvat::proxy::configure_form_test
