// Key presses on the configurator's form.
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "configure/configure_form.hpp"
#include "configure/configure_keys.hpp"
#include "corvat/config/config_file.hpp"
#include "identity/identity.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::proxy::configure_keys_test {
namespace {

using namespace corvat::proxy::configure;

// Drives the form the way the terminal would: each test builds a FormState, puts the cursor on a
// row and passes Key values to handle_key, then looks at the fields, the status line and the saved
// and quit flags. What a key does depends on the row under the cursor, so go_to finds a row by its
// identity, while a few tests set the cursor by number and rely on the row order. Work that needs
// hardware is not done by the key handler but left as a request in form.pending. Tests that save
// use a temporary directory and load the file again.
const Key up{KeyCode::Up};
const Key down{KeyCode::Down};
const Key left{KeyCode::Left};
const Key right{KeyCode::Right};
const Key enter{KeyCode::Enter};
const Key backspace{KeyCode::Backspace};

// A character key as the terminal delivers it, with Ctrl as a flag beside the letter and not as a
// control code.
Key ch(char32_t c, bool ctrl = false) { return {KeyCode::Char, c, ctrl}; }
// The third value is Ctrl, so it has to be given as false to reach the Alt flag behind it.
Key alt(char32_t c) { return {KeyCode::Char, c, false, true}; }
// The text of a paste arrives whole in one key, which is how the handler can tell a pasted line
// break from a pressed Enter.
Key paste(std::string text) { return {KeyCode::Paste, 0, false, false, std::move(text)}; }

// A form without a configuration file: no radios, hosts or composites, and the cursor at 0, which
// is the row that scans for ports.
FormState empty_form(std::vector<std::string> ports = {"/dev/ttyUSB0"}) {
  FillInputs inputs;
  inputs.ports = std::move(ports);
  inputs.path = "/nonexistent/proxy.toml";
  return fill(std::move(inputs));
}

// The form with one new X6100 row, the cursor on its `field` row.
FormState one_radio_at(std::uint8_t field) {
  // The radio's rows come first in the form, so for the first radio a field's number is also its
  // cursor position.
  auto form = empty_form();
  add_radio(form);
  form.cursor = field;
  return form;
}

// Puts the cursor on a row wherever it now stands. The list is asked for again on each call
// because adding or removing anything moves the rows below it.
void go_to(FormState& form, RowId row) {
  const auto list = rows(form);
  const auto found = std::find(list.begin(), list.end(), row);
  // A fatal assertion needs a function that returns void, and it leaves only this helper: the
  // calling test goes on with the cursor where it was.
  ASSERT_NE(found, list.end());
  form.cursor = static_cast<std::size_t>(found - list.begin());
}

// The rates form a ring in which the empty value, meaning the model's default, stands between the
// highest and the lowest rate.
TEST(ConfigureKeys, BaudSteps) {
  struct Case {
    std::optional<std::uint32_t> stored;
    std::vector<Key> keys;
    std::optional<std::uint32_t> expected;
  };
  // From the default, right gives 4800 and then 9600, while left goes round to 115200. Right from
  // 115200 returns to the default, and Enter acts like right.
  const std::vector<Case> cases = {
      {std::nullopt, {right}, 4800},
      {std::nullopt, {right, right}, 9600},
      {std::nullopt, {left}, 115200},
      {115200, {right}, std::nullopt},
      {14400, {right}, 4800},  // a rate not offered counts as the default
      {std::nullopt, {enter}, 4800},
  };
  for (const auto& c : cases) {
    auto form = one_radio_at(cat_field::baud);
    form.cat_rows[0].baud = c.stored;
    for (const auto& key : c.keys) handle_key(form, key);
    EXPECT_EQ(form.cat_rows[0].baud, c.expected) << (c.stored ? *c.stored : 0);
  }
}

// Two kinds of rows behave differently at their ends: lists of choices go round, while gains stop
// at -40 and 40.
TEST(ConfigureKeys, ChoicesCycleAndGainsStopAtTheirLimits) {
  auto form = one_radio_at(cat_field::model);
  // A new radio has the first model, so one step left must land on the last one offered.
  handle_key(form, left);
  EXPECT_EQ(offered_models[form.cat_rows[0].model], config::CatModel::Fx4crV2) << "the network model is not offered";
  handle_key(form, right);
  EXPECT_EQ(form.cat_rows[0].model, 0u);

  form.cursor = cat_field::port;
  // The list holds the entry for no port and one port. A new radio starts on the found port,
  // position 1, so one step right goes round to 0.
  handle_key(form, right);
  EXPECT_EQ(form.cat_rows[0].port, 0u) << "the port wraps to (none)";

  form.cursor = cat_field::tx_gain;
  form.cat_rows[0].tx_gain_db = 40;
  handle_key(form, right);
  EXPECT_EQ(form.cat_rows[0].tx_gain_db, 40);
  form.cursor = cat_field::rx_gain;
  // Two steps down from -39.5 would pass the limit, so the result has to be held at exactly -40.
  form.cat_rows[0].rx_gain_db = -39.5;
  handle_key(form, left);
  handle_key(form, left);
  EXPECT_EQ(form.cat_rows[0].rx_gain_db, -40);

  form.cursor = cat_field::force_data;
  // A switch has only two states, so left and the space bar both just turn it over, starting from
  // on for a new radio.
  handle_key(form, left);
  EXPECT_FALSE(form.cat_rows[0].force_data);
  handle_key(form, ch(U' '));
  EXPECT_TRUE(form.cat_rows[0].force_data);
}

// Text is stored as UTF-8, but deleting and the length limit both work in whole characters.
TEST(ConfigureKeys, TypingIntoTextRows) {
  auto form = empty_form();
  go_to(form, {RowKind::CloudField, cloud_field::proxy_name, 0});
  // The a after the ä makes sure that deleting crosses from a one-byte to a two-byte character.
  for (char32_t c : std::u32string(U"qsäa")) handle_key(form, ch(c));
  handle_key(form, ch(U'c', true));  // Ctrl+C types c
  handle_key(form, left);            // changes nothing on a text row
  EXPECT_EQ(form.proxy_name_text, "qsäac");
  EXPECT_FALSE(form.quit);
  EXPECT_FALSE(form.saved);
  // Three presses remove the c, the a and the ä. Removing only one byte of the ä would leave a
  // broken UTF-8 string behind.
  handle_key(form, backspace);
  handle_key(form, backspace);
  handle_key(form, backspace);
  EXPECT_EQ(form.proxy_name_text, "qs") << "backspace takes the two-byte ä whole";
  handle_key(form, backspace);
  handle_key(form, backspace);
  // The text is already empty at this third press, which must do nothing.
  handle_key(form, backspace);
  EXPECT_EQ(form.proxy_name_text, "");

  // The é is the 120th character but takes the text to 121 bytes, so a limit counted in bytes
  // would wrongly refuse it.
  form.proxy_name_text = std::string(119, 'x');
  handle_key(form, ch(U'é'));
  handle_key(form, ch(U'y'));
  EXPECT_EQ(form.proxy_name_text, std::string(119, 'x') + "é") << "a 121st character is ignored";

  // On a text row Enter moves on to the next row, as it has no action to run there.
  const auto before = form.cursor;
  handle_key(form, enter);
  EXPECT_EQ(form.cursor, before + 1);
}

// Ctrl+S saves from any row. Letters are never commands: on a row that takes no typing
// they are refused in the status line and change nothing.
TEST(ConfigureKeys, CtrlSSavesAndLettersNeverDo) {
  testing::TempDir dir("corvat-configure");
  auto form = empty_form();
  form.path = dir / "proxy.toml";
  go_to(form, {RowKind::CloudField, cloud_field::proxy_name, 0});
  handle_key(form, ch(U's'));
  EXPECT_FALSE(std::filesystem::exists(form.path));
  // The capital letter covers Ctrl+S with Shift or Caps Lock on.
  handle_key(form, ch(U'S', true));
  // A save that succeeds also closes the form.
  EXPECT_TRUE(form.saved && form.quit);
  EXPECT_EQ(std::get<config::Loaded>(config::load(form.path)).config.cloud.proxy_name, "s");

  auto other = empty_form();
  other.path = dir / "other.toml";
  // The letters are tried on the row at cursor 0, where Enter would start a port scan, so a letter
  // taken for a command would show in one of the checks below.
  for (char32_t c : std::u32string(U"sSqQaAx")) handle_key(other, ch(c));  // on ScanPorts
  EXPECT_FALSE(other.saved || other.quit);
  EXPECT_TRUE(other.cat_rows.empty());
  EXPECT_EQ(other.status, "This row takes no typing: ←/→ change it, Enter acts on it; Ctrl+S saves, Esc quits.");
  EXPECT_FALSE(std::filesystem::exists(other.path));
  handle_key(other, ch(U's', true));
  EXPECT_TRUE(other.saved);
}

// Esc leaves at once when nothing changed; over an edit it asks, and a second Esc leaves.
TEST(ConfigureKeys, LeavingWithoutSaving) {
  auto form = empty_form();
  // A key the form does not know must not even leave a word in the status line.
  handle_key(form, Key{KeyCode::Other});
  EXPECT_FALSE(form.quit);
  EXPECT_TRUE(form.status.empty());
  handle_key(form, Key{KeyCode::Esc});
  EXPECT_TRUE(form.quit);
  EXPECT_FALSE(form.saved);

  auto edited = empty_form();
  // The edit is what makes the difference: only once the name has changed does Esc have something
  // to ask about.
  go_to(edited, {RowKind::CloudField, cloud_field::proxy_name, 0});
  handle_key(edited, ch(U'x'));
  handle_key(edited, Key{KeyCode::Esc});
  EXPECT_FALSE(edited.quit);
  EXPECT_EQ(edited.status, "Unsaved changes — Esc again discards them, Ctrl+S saves them.");
  // Moving the cursor is no edit and no answer either. It cancels the pending question, so the Esc
  // after it asks again and only the one after that leaves.
  handle_key(edited, Key{KeyCode::Down});  // any other key takes the question back
  handle_key(edited, Key{KeyCode::Esc});
  EXPECT_FALSE(edited.quit);
  handle_key(edited, Key{KeyCode::Esc});
  EXPECT_TRUE(edited.quit);
  EXPECT_FALSE(edited.saved);
}

// Alt+letter types its letter into a text row and does nothing elsewhere: Alt+s neither
// saves nor cancels, Alt+q does not quit, Alt+a adds nothing.
TEST(ConfigureKeys, AltLettersRunNoCommands) {
  testing::TempDir dir("corvat-configure");
  auto form = empty_form();
  form.path = dir / "proxy.toml";
  // The space at the end matters because a plain space acts on a row like Enter does, and here
  // that would leave a port scan in form.pending.
  for (char32_t c : std::u32string(U"sSqaA ")) handle_key(form, alt(c));
  EXPECT_FALSE(form.quit);
  EXPECT_FALSE(form.saved);
  EXPECT_TRUE(form.cat_rows.empty());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(form.pending)) << "Alt+space is no row action";
  EXPECT_FALSE(std::filesystem::exists(form.path));

  go_to(form, {RowKind::CloudField, cloud_field::proxy_name, 0});
  handle_key(form, alt(U's'));
  EXPECT_EQ(form.proxy_name_text, "s");
}

// A paste types into a text row (line breaks as spaces, the 120-character cap kept) and
// changes nothing anywhere else: a pasted line break never moves on or runs a command.
TEST(ConfigureKeys, PastesTypeIntoTextRowsOnly) {
  struct Case {
    const char* name;
    std::string pasted;
    std::string typed;
  };
  // CR and LF are replaced one by one, so a CR LF pair becomes two spaces, and a tab becomes one.
  // From the escape sequence only the Escape byte is dropped, and the printable rest, "[2J",
  // stays.
  const std::vector<Case> cases = {
      {"line break and letters that are commands elsewhere", " two\nso", " two so"},
      {"CR LF and tab", "a\r\nb\tc", "a  b c"},
      {"control characters dropped", std::string("x\x1b[2Jy\x07", 7), "x[2Jy"},
      {"long paste capped", std::string(10'000, 'p'), std::string(120, 'p')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto form = empty_form();
    go_to(form, {RowKind::CloudField, cloud_field::proxy_name, 0});
    // The position is taken before the paste so that a line break acting as Enter, which would
    // move one row down, is noticed.
    const auto cursor = form.cursor;
    handle_key(form, paste(c.pasted));
    EXPECT_EQ(form.proxy_name_text, c.typed);
    EXPECT_EQ(form.cursor, cursor);
    EXPECT_FALSE(form.quit || form.saved);
  }
  testing::TempDir dir("corvat-configure");
  auto form = empty_form();
  form.path = dir / "proxy.toml";
  // On an action row the leading line break must not act as Enter, or a port scan would be pending
  // afterwards.
  handle_key(form, paste("\nsqa\n"));  // on ScanPorts
  EXPECT_EQ(form.cursor, 0u);
  EXPECT_FALSE(form.quit || form.saved);
  EXPECT_TRUE(form.cat_rows.empty());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(form.pending));
}

// A composite's number that the file cannot take is named in the status line when the
// cursor leaves it, and again before saving; saving once more saves without it.
TEST(ConfigureKeys, NumbersTheFileWillNotTakeAreNamed) {
  struct Case {
    std::uint8_t field;
    std::string text;
    std::string status;  // empty: no word
  };
  // The offsets take a sign and the two times do not, so "-250" passes in silence while "-5" is
  // refused with the words "0 or more". The run of nines is too large for a number and gets the
  // same message. Blank text counts as no value and needs no warning.
  const std::vector<Case> cases = {
      {composite_field::rx_offset, "12a5", "Composite 1 RX offset Hz \"12a5\" is not saved: it takes a whole number."},
      {composite_field::spectrum_offset, "+", "Composite 1 Spectrum offset Hz \"+\" is not saved: it takes a whole number."},
      {composite_field::pre_tx_delay, "-5",
       "Composite 1 Pre-TX delay ms \"-5\" is not saved: it takes a whole number, 0 or more."},
      {composite_field::hang, "99999999999999999999999",
       "Composite 1 TX hang ms \"99999999999999999999999\" is not saved: it takes a whole number, 0 or more."},
      {composite_field::rx_offset, "-250", ""},
      {composite_field::pre_tx_delay, "0", ""},
      {composite_field::hang, " ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    testing::TempDir dir("corvat-configure");
    FillInputs inputs;
    inputs.path = dir / "proxy.toml";
    // An empty configuration is put in first, because loaded is an optional and has to hold a
    // value before the next line can reach into it.
    inputs.loaded = config::ProxyConfig{};
    auto& rig = inputs.loaded->traditional.emplace_back();  // the radio the composite's roles name
    rig.name = "Rig";
    rig.port = "/dev/ttyUSB0";
    rig.radio = "ic7300";
    auto form = fill(std::move(inputs));
    CompositeRow composite;
    // The address "rig" comes from the name "Rig". With the three roles pointing to a radio that
    // exists, the save can only be held up by the number, not by a missing radio.
    composite.tx = composite.rx_audio = composite.spectrum = "rig";
    form.composites.push_back(composite);
    go_to(form, {RowKind::CompositeField, c.field, 0});
    // The texts are plain ASCII, so each byte can be turned directly into one character.
    for (char32_t k : std::u32string(c.text.begin(), c.text.end())) handle_key(form, ch(k));
    // Leaving the row is what sets the first message. While typing, a text such as "-" may still
    // be on its way to becoming a number.
    handle_key(form, down);
    EXPECT_EQ(form.status, c.status);
    // The cursor is on another row by now, so the save has to look through the composites itself
    // and not only at the current row.
    handle_key(form, ch(U's', true));
    if (c.status.empty()) {
      EXPECT_TRUE(form.saved);
      continue;
    }
    EXPECT_FALSE(form.saved);
    EXPECT_EQ(form.status, c.status + " Ctrl+S again saves without it.");
    handle_key(form, ch(U's', true));
    EXPECT_TRUE(form.saved) << "the second save goes through, without the value";
  }
}

// A radio without an id, so its address is made from its name, "Rig B" giving "rig-b". A rename in
// the form therefore changes the address too.
config::TraditionalConfig serial(std::string name, std::string port) {
  config::TraditionalConfig entry;
  entry.name = std::move(name);
  entry.port = std::move(port);
  entry.radio = "ic7300";
  return entry;
}

// The network radios the form does not show keep their place among the serial ones as
// radios are removed and added: a radio's address is its place in the list.
TEST(ConfigureKeys, RemovingAndAddingKeepTheNetworkRadiosInPlace) {
  FillInputs inputs;
  inputs.path = "/nonexistent/proxy.toml";
  config::TraditionalConfig network;
  network.name = "LAN";
  network.host = "10.0.0.40";
  inputs.loaded = config::ProxyConfig{};
  // The network radio stands between the two serial ones, so the form's rows 0 and 1 are entries 0
  // and 2 of this list.
  inputs.loaded->traditional = {serial("A", "/dev/ttyUSB0"), network, serial("B", "/dev/ttyUSB1")};
  auto form = fill(std::move(inputs));
  // Builds the configuration anew at each call, so the order compared is the one a save at that
  // moment would write.
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& entry : build_config(form).traditional) out.push_back(entry.name.value_or(""));
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "LAN", "B"}));
  // Only the first serial radio may go. The network radio then moves to the front because the
  // entry before it is gone, and B still comes after it.
  go_to(form, {RowKind::RemoveRadio, 0, 0});
  handle_key(form, enter);
  EXPECT_EQ(names(), (std::vector<std::string>{"LAN", "B"}));
  add_radio(form);
  // add_radio leaves the cursor on the new radio's name, so the letter can be typed at once. The
  // radio is written at all only because it has a port: no port was passed as found, but the two
  // stored ones are among the choices, and a row without a port would be left out.
  for (char32_t c : std::u32string(U"C")) handle_key(form, ch(c));
  EXPECT_EQ(names(), (std::vector<std::string>{"LAN", "B", "C"}));
}

// Renames move the roles with their radio, also when two radios trade names.
TEST(ConfigureKeys, CompositeRolesFollowARename) {
  FillInputs inputs;
  inputs.path = "/nonexistent/proxy.toml";
  inputs.loaded = config::ProxyConfig{};
  inputs.loaded->traditional = {serial("Rig", "/dev/ttyUSB0"), serial("Rig B", "/dev/ttyUSB1")};
  config::CompositeConfig split;
  // The roles are given in the order tx, rx_audio, spectrum and control.
  split.roles = {"rig", "rig-b", "rig-b", std::nullopt};
  inputs.loaded->composite = {split};
  auto form = fill(std::move(inputs));
  go_to(form, {RowKind::CatField, cat_field::name, 0});
  // The first radio becomes "Rig A" before the second takes the name "Rig". Its role has then
  // already moved to "rig-a", so freeing and reusing "rig" cannot mix up the two radios.
  for (char32_t c : std::u32string(U" A")) handle_key(form, ch(c));
  go_to(form, {RowKind::CatField, cat_field::name, 1});
  // Two presses remove the B and the space before it, turning "Rig B" into "Rig".
  handle_key(form, backspace);
  handle_key(form, backspace);
  const auto built = build_config(form);
  EXPECT_EQ(built.traditional[0].name, "Rig A");
  EXPECT_EQ(built.traditional[1].name, "Rig");
  ASSERT_EQ(built.composite.size(), 1u);
  // Both addresses have to be right: had the roles stayed as stored, "rig" would now mean the
  // other radio and "rig-b" none at all.
  EXPECT_EQ(built.composite[0].roles.tx, "rig-a");
  EXPECT_EQ(built.composite[0].roles.rx_audio, "rig");
  EXPECT_EQ(built.composite[0].roles.spectrum, "rig");
}

// A removed radio that a composite still uses would have start-up skip the composite: the
// save stops, naming the composite and its roles, and the file stays as it was.
TEST(ConfigureKeys, ASaveThatLeavesACompositeWithoutItsRadioIsRefused) {
  testing::TempDir dir("corvat-configure");
  config::ProxyConfig stored;
  stored.traditional = {serial("Rig", "/dev/ttyUSB0"), serial("Rig B", "/dev/ttyUSB1")};
  config::CompositeConfig split;
  split.name = "Split";
  split.roles = {"rig", "rig-b", "rig-b", std::nullopt};
  stored.composite = {split};
  const auto path = dir / "proxy.toml";
  // The file is written first so that there is something a refused save could damage.
  ASSERT_TRUE(config::save(stored, path));
  const auto before = testing::read_file(path);

  FillInputs inputs;
  inputs.path = path;
  inputs.loaded = stored;
  auto form = fill(std::move(inputs));
  // The third value picks the second radio, "Rig B", which the composite uses for both receive
  // audio and spectrum.
  go_to(form, {RowKind::RemoveRadio, 0, 1});
  handle_key(form, enter);
  handle_key(form, ch(U's', true));
  EXPECT_FALSE(form.saved || form.quit);
  // The message lists the roles with their addresses, so it can be seen that tx still has its
  // radio while the other two have lost theirs.
  EXPECT_EQ(form.status, "composite 'Split' references an unknown radio (tx=\"rig\" rx_audio=\"rig-b\" "
                         "spectrum=\"rig-b\"). Not saved.");
  // The bytes are compared, not the loaded values, so even a rewrite with the same settings would
  // be noticed.
  EXPECT_EQ(testing::read_file(path), before);

  // Giving the composite a radio the file holds saves it.
  form.composites[0].rx_audio = form.composites[0].spectrum = "rig";
  handle_key(form, ch(U's', true));
  EXPECT_TRUE(form.saved) << form.status;
  const auto saved = std::get<config::Loaded>(config::load(path)).config;
  ASSERT_EQ(saved.composite.size(), 1u);
  EXPECT_EQ(saved.composite[0].roles.rx_audio, "rig");
}

// The last row depends on what was discovered, so going up from the first row is tried without a
// discovered radio and then with one.
TEST(ConfigureKeys, CursorWrapsAtBothEnds) {
  auto form = empty_form();
  handle_key(form, up);
  EXPECT_EQ(current_row(form), (RowId{RowKind::AddComposite, 0, 0})) << "no radio was discovered";
  handle_key(form, down);
  EXPECT_EQ(form.cursor, 0u);

  // Added while the cursor is at 0, so one step up must find the end of the longer list and not a
  // position remembered from before.
  form.discovered.push_back({"HermesLite @ 10.77.0.2:1024", "", {}, true});
  handle_key(form, up);
  EXPECT_EQ(current_row(form), (RowId{RowKind::DiscoveredField, discovered_field::visible, 0}));
  // The row is a switch, so Enter turns it over, here from visible to hidden.
  handle_key(form, enter);
  EXPECT_FALSE(form.discovered[0].visible);
}

// Walks through adding and removing radios, hosts and composites and checks where the cursor ends
// up, since each change moves the rows below it. The form starts without any port.
TEST(ConfigureKeys, AddingAndRemoving) {
  auto form = empty_form({});
  handle_key(form, enter);  // cursor 0 is ScanPorts
  // The key handler only notes the request. Nothing here carries it out, so the test clears it
  // before looking for the next one.
  EXPECT_TRUE(std::holds_alternative<ScanPortsAction>(form.pending));
  form.pending = {};

  handle_key(form, down);  // AddRadio
  handle_key(form, enter);
  ASSERT_EQ(form.cat_rows.size(), 1u);
  EXPECT_EQ(form.cat_rows[0].port, 0u) << "no port was found";
  EXPECT_TRUE(form.cat_rows[0].force_data);
  // The new radio's rows are put in front of the row that added it, so its name takes position 0.
  EXPECT_EQ(form.cursor, 0u) << "on the new radio's name";
  EXPECT_EQ(form.status, "Added a radio — pick its port.");

  form.status.clear();
  add_radio(form);
  EXPECT_EQ(form.cat_rows.size(), 2u);
  // The first radio fills positions 0 to 10, so the second one's name is at 11.
  EXPECT_EQ(form.cursor, 11u);
  EXPECT_TRUE(form.status.empty()) << "only the add row says so";

  form.cursor = 9;  // DetectRadio of the first
  handle_key(form, enter);
  // The request carries the number of the radio, which tells the detection whose row to fill in.
  EXPECT_EQ(form.pending, PendingAction(DetectRadioAction{0}));
  form.pending = {};

  // Removing the second radio leaves the first; removing that one from its remove row,
  // now below the shorter form's end, puts the cursor on the new last row.
  form.cursor = 21;
  ASSERT_EQ(current_row(form), (RowId{RowKind::RemoveRadio, 0, 1}));
  handle_key(form, enter);
  EXPECT_EQ(form.cat_rows.size(), 1u);
  EXPECT_EQ(form.status, "Removed radio.");
  go_to(form, {RowKind::RemoveRadio, 0, 0});
  handle_key(form, enter);
  EXPECT_TRUE(form.cat_rows.empty());
  EXPECT_EQ(current_row(form), (RowId{RowKind::AddComposite, 0, 0}));
  // The remove row was at position 10, but only the 8 fixed rows are left, so the cursor must be
  // pulled back to 7. A position past the end would point to no row.
  EXPECT_EQ(form.cursor, rows(form).size() - 1);

  go_to(form, {RowKind::AddHost, 0, 0});
  const auto at = form.cursor;
  // The space bar acts on a row just as Enter does, as long as the row takes no typing.
  handle_key(form, ch(U' '));
  EXPECT_EQ(form.hosts.size(), 1u);
  EXPECT_EQ(form.cursor, at);
  EXPECT_EQ(form.status, "Added a manual host — type its IP address.");
  go_to(form, {RowKind::AddComposite, 0, 0});
  handle_key(form, enter);
  ASSERT_EQ(form.composites.size(), 1u);
  // Both switches start on in a new composite, so the receiver is muted and the spectrum frozen
  // while transmitting unless that is turned off.
  EXPECT_TRUE(form.composites[0].mute_rx_on_tx && form.composites[0].freeze_spectrum_on_tx);
  EXPECT_EQ(form.status, "Added a composite — pick its TX / RX / spectrum radios.");
  go_to(form, {RowKind::RemoveComposite, 0, 0});
  handle_key(form, enter);
  EXPECT_TRUE(form.composites.empty());
  EXPECT_EQ(form.status, "Removed composite.");
  go_to(form, {RowKind::RemoveHost, 0, 0});
  handle_key(form, enter);
  EXPECT_TRUE(form.hosts.empty());
  EXPECT_EQ(form.status, "Removed manual host.");
}

// The choices of a role are the selectable radios plus one for no radio, and the row stores the
// address, not a position.
TEST(ConfigureKeys, CompositeRolesCycleThroughTheSelectableRadios) {
  auto form = empty_form();
  // The hosts have names, so their addresses are "a" and "b". There are no CAT radios here, which
  // leaves these two as the whole list.
  form.hosts.push_back({"10.0.0.1", "A", {}});
  form.hosts.push_back({"10.0.0.2", "B", {}});
  form.composites.push_back({});
  go_to(form, {RowKind::CompositeField, composite_field::tx, 0});
  std::vector<std::optional<std::string>> seen;
  // A new composite has no radio chosen. Three steps right go through both hosts and back to none,
  // and one step left from there lands on the last host.
  for (int i = 0; i < 3; ++i) {
    handle_key(form, right);
    seen.push_back(form.composites[0].tx);
  }
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"a", "b", std::nullopt}));
  handle_key(form, left);
  EXPECT_EQ(form.composites[0].tx, "b");

  go_to(form, {RowKind::CompositeField, composite_field::spectrum_follows, 0});
  // The setting starts at Rx, the first value, so left goes round to Fixed and Enter, which steps
  // like right, comes back.
  handle_key(form, left);
  EXPECT_EQ(form.composites[0].spectrum_follows, config::SpectrumFollows::Fixed);
  handle_key(form, enter);
  EXPECT_EQ(form.composites[0].spectrum_follows, config::SpectrumFollows::Rx);
}

// A second press must not replace the key, because a new key would give the station a different
// public identity.
TEST(ConfigureKeys, IdentityIsEmbeddedOnce) {
  auto form = empty_form();
  go_to(form, {RowKind::CloudField, cloud_field::identity, 0});
  handle_key(form, enter);
  ASSERT_TRUE(form.identity_key);
  EXPECT_EQ(form.identity_key->size(), 64u);
  // The public key is worked out again from the stored text, which shows that the text is a usable
  // seed and that the status line names the matching key.
  const auto pubkey = identity::from_hex(*form.identity_key)->public_key_hex();
  EXPECT_EQ(form.status, "Embedded new identity (pubkey " + pubkey.substr(0, 16) + "…)");
  const auto first = *form.identity_key;
  handle_key(form, enter);
  // The whole key is compared with the copy taken before, as the status line alone would not show
  // a silent replacement.
  EXPECT_EQ(form.identity_key, first);
  EXPECT_EQ(form.status, "Identity already embedded — clear identity_key in the file to reset.");
}

}  // namespace
}  // namespace corvat::proxy::configure_keys_test
