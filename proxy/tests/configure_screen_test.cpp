// What the configurator's screen shows for a form, line by line and cell by cell.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "configure/configure_form.hpp"
#include "configure/configure_screen.hpp"

namespace corvat::proxy::configure_screen_test {
namespace {

using namespace corvat::proxy::configure;

// Joins the spans and drops their styles, so wording and colours can be checked apart.
std::string text_of(const Line& line) {
  std::string out;
  for (const auto& span : line) out += span.text;
  return out;
}

std::vector<std::string> texts(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(text_of(line));
  return out;
}

// Matches a whole line, indent and cursor mark included. A negative check therefore only rules out
// that exact line, not a similar one.
bool has_line(const std::vector<Line>& lines, std::string_view text) {
  const auto all = texts(lines);
  return std::find(all.begin(), all.end(), text) != all.end();
}

FormState form_with_ports(std::vector<std::string> ports, std::filesystem::path path) {
  FillInputs inputs;
  inputs.ports = std::move(ports);
  inputs.path = std::move(path);
  return fill(std::move(inputs));
}

// The path is part of the expected output: it appears in the title, which the layout test also
// sees cut off at the box's edge.
FormState empty_form() { return form_with_ports({}, "/home/op/.config/corvat/proxy.toml"); }

TEST(ConfigureScreen, AnEmptyConfiguration) {
  auto form = empty_form();
  // The cursor counts only rows that can be selected, not headings, notes or blank lines: the scan
  // is 0, adding a radio 1 and the proxy name 2.
  form.cursor = 2;  // Proxy name
  const auto f = frame(form);
  EXPECT_EQ(f.title, " corvat-proxy configure  (/home/op/.config/corvat/proxy.toml)");
  const std::vector<std::string> expected = {
      "  No CAT radios configured. Add one below, or save to use Hermes only.",
      "",
      "      ⟳ Autodetect radios (scan all serial ports)",
      "      + Add radio",
      "",
      "  ── Cloud uplink (optional) ──",
      "    › Proxy name: █",
      "      Broker URL: (unset)",
      "      Hub key:    (unset)",
      "      Identity:   (none — uses key file / auto) · Enter to generate",
      "",
      "  ── Manual Hermes hosts (off-LAN, reachable from the proxy) ──",
      "      + Add manual host",
      "",
      "  ── Composite radios (combine two radios into one device) ──",
      "      + Add composite",
      "",
      "  Discovered Hermes radios: none found",
  };
  EXPECT_EQ(texts(f.form), expected);
  // The frame carries the longest help and leaves shortening it to the layout, which knows the
  // width. The second line is the status, present even when empty.
  EXPECT_EQ(texts(f.keys), (std::vector<std::string>{
                               "↑/↓ move   ←/→ change   Enter/Space act   type text or a port (⌫ del)   Ctrl+S save   Esc quit",
                               ""}));
  // The selected value stands out; the others keep the terminal's colours.
  const auto& selected = f.form[6];
  EXPECT_EQ(selected[2].style, (Style{Colour::Black, Colour::Cyan, true}));
  EXPECT_EQ(selected[1].style, (Style{Colour::Gray, std::nullopt, false}));
  EXPECT_EQ(f.form[7][2].style, Style{});
  EXPECT_EQ(f.form[3][1].style, (Style{Colour::Green, std::nullopt, false}));
}

TEST(ConfigureScreen, CatRadioLines) {
  auto form = form_with_ports({"/dev/ttyUSB0"}, "p");
  form.cat_rows.push_back({});
  // 0 stands for no port, so 1 is the first port in the list.
  form.cat_rows[0].port = 1;
  // Gains are shown in whole decibels: 2.4 appears as 2 dB, though the form keeps the fraction.
  form.cat_rows[0].tx_gain_db = 2.4;
  form.cat_rows[0].rx_gain_db = -3;
  form.cursor = 8;  // RX audio gain
  form.status = "Removed radio.";
  const auto f = frame(form);
  // Labels are padded to 12 columns. "TX audio gain:" already takes 14, so its value follows with
  // no space.
  const std::vector<std::string> expected = {
      "  ── Radio 1 ──",
      "      Name:       (unnamed)",
      "      Model:      X6100 (CAT)",
      "      Port:       /dev/ttyUSB0",
      "      Baud:       (default 19200)",
      "      Audio in:   (system default)",
      "      Audio out:  (system default)",
      "      Force DATA: [x] yes",
      "      TX audio gain:2 dB",
      "    › RX audio gain:-3 dB",
      "      ⟳ Autodetect this radio (/dev/ttyUSB0)",
      "      Remove this radio",
  };
  const auto all = texts(f.form);
  // Guards the copy of the first twelve lines below, which would otherwise run past the end of a
  // shorter form. The sections after the radio are not compared here.
  ASSERT_GE(all.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 12), expected);
  EXPECT_EQ(text_of(f.keys[1]), "Removed radio.");
  EXPECT_EQ(f.keys[1][0].style.fg, Colour::LightYellow);

  form.cat_rows[0].tx_gain_db = 0;
  form.cat_rows[0].baud = 4800;
  // With a radio in the form its rows come first, so row 0 is now its name and no longer the scan.
  form.cursor = 0;
  form.cat_rows[0].name = "Shack";
  const auto g = frame(form);
  EXPECT_TRUE(has_line(g.form, "      TX audio gain:0 dB (unity)"));
  EXPECT_TRUE(has_line(g.form, "      Baud:       4800"));
  EXPECT_TRUE(has_line(g.form, "    › Name:       Shack█"));
}

TEST(ConfigureScreen, CompositeRolesAndTheSharedSpectrumWarning) {
  const std::string warning = "     ⚠ Spectrum is the same radio as Transmit — pick a dedicated spectrum source.";
  struct Case {
    std::optional<std::string> tx, rx_audio, spectrum;
    bool warns;
  };
  // The warning needs transmit and spectrum to be the same radio and RX audio to be another. With
  // a, b, a it shows; with a, a, a one radio does everything and it doesn't. Spaces around a value
  // are ignored, so " a " equals "a" and " " counts as nothing chosen.
  const std::vector<Case> cases = {
      {"a", "b", "a", true},
      {"a", "a", "a", false},
      {"a", "b", " a ", true},
      {"a", "b", "c", false},
      {std::nullopt, "b", std::nullopt, false},
      {" ", "b", " ", false},
  };
  for (const auto& c : cases) {
    auto form = empty_form();
    form.hosts.push_back({"10.0.0.1", "A", {}});
    CompositeRow row;
    row.tx = c.tx;
    row.rx_audio = c.rx_audio;
    row.spectrum = c.spectrum;
    form.composites.push_back(row);
    EXPECT_EQ(has_line(frame(form).form, warning), c.warns) << c.tx.value_or("-") << c.spectrum.value_or("-");
  }

  auto form = empty_form();
  form.hosts.push_back({"10.0.0.1", "A", {}});
  CompositeRow row;
  row.tx = "a";
  // No host here matches this value, so it is shown as typed and marked manual, while "a" finds
  // the host and shows its name A.
  row.rx_audio = "ic-7610";
  row.freeze_spectrum_on_tx = false;
  row.spectrum_follows = config::SpectrumFollows::Tx;
  form.composites.push_back(row);
  const auto f = frame(form);
  // Roles left empty read differently: the spectrum asks for a choice, while control falls back to
  // the transmit radio. Muting was not set above, so its line shows the default.
  for (const char* line : {"  ── Composite 1 ──", "      Transmit:   A", "      RX audio:   ic-7610 (manual)",
                           "      Spectrum:   (select)", "      Control:    (= Transmit)",
                           "      Spectrum follows:TX (VFO B)", "      Freeze spectrum on TX:[ ] no",
                           "      Mute RX on TX:[x] yes", "      RX offset Hz:(unset)"}) {
    EXPECT_TRUE(has_line(f.form, line)) << line;
  }
}

TEST(ConfigureScreen, IdentityAndDiscoveredRadios) {
  auto form = empty_form();
  // 64 hex digits, the length of a 32-byte key. The screen shows the start of a public key, not
  // the text stored here.
  form.identity_key = std::string(64, '0');
  // The last field is the visible flag, and false gives the unchecked box. The address is given
  // without separators and shown in capitals with colons.
  form.discovered.push_back({"HermesLite @ 10.77.0.2:1024", "", *base::MacAddress::parse("001cc0a2135f"), false});
  const auto f = frame(form);
  EXPECT_TRUE(has_line(f.form, "      Identity:   embedded (pubkey 3b6a27bcceb6a42d…)"));
  EXPECT_TRUE(has_line(f.form, "  Discovered Hermes radios (rename / uncheck to hide):"));
  EXPECT_TRUE(has_line(f.form, "  ── HermesLite @ 10.77.0.2:1024  00:1C:C0:A2:13:5F ──"));
  EXPECT_TRUE(has_line(f.form, "      Visible:    [ ] hidden"));
  EXPECT_FALSE(has_line(f.form, "  Discovered Hermes radios: none found"));

  // A key that can't be decoded still counts as embedded: drawing goes on and the line says the
  // key is invalid.
  form.identity_key = "not hex";
  EXPECT_TRUE(has_line(frame(form).form, "      Identity:   embedded (invalid key)"));
}

// The form box wraps its lines; the key box shows the keys that fit and the whole status,
// on as many rows as it takes.
TEST(ConfigureScreen, LayoutBoxesWrapsTheFormAndTheStatus) {
  auto form = empty_form();
  form.status = std::string(30, 's');
  // The status fits one row, so the key box takes four: two borders, the help and the status. The
  // other ten go to the form, which has eight lines between its borders.
  auto grid = layout(frame(form), 40, 14);
  EXPECT_EQ(grid.row_text(0), "┌ corvat-proxy configure  (/home/op/.co┐");
  EXPECT_EQ(grid.row_text(1), "│  No CAT radios configured. Add one be│");
  EXPECT_EQ(grid.row_text(2), "│low, or save to use Hermes only.      │") << "wrapped, leading text kept";
  EXPECT_EQ(grid.row_text(9), "└──────────────────────────────────────┘") << "the form box takes all but four rows";
  EXPECT_EQ(grid.row_text(10), "┌──────────────────────────────────────┐");
  EXPECT_EQ(grid.row_text(11), "│↑/↓ move   Ctrl+S save   Esc quit     │") << "the keys that fit";
  EXPECT_EQ(grid.row_text(12), "│ssssssssssssssssssssssssssssss        │");
  EXPECT_EQ(grid.row_text(13), "└──────────────────────────────────────┘");
  // Column 0 is the border, so column 1 holds the first character of the help.
  EXPECT_EQ(grid.cells[11][1].style.fg, Colour::Yellow);

  // 42 characters in a box 38 wide need two rows. The key box grows to five, and the form box
  // shrinks from ten rows to nine.
  form.status = std::string(38, 's') + "tail";
  grid = layout(frame(form), 40, 14);
  EXPECT_EQ(grid.row_text(8), "└──────────────────────────────────────┘") << "a row less for the form";
  EXPECT_EQ(grid.row_text(9), "┌──────────────────────────────────────┐");
  EXPECT_EQ(grid.row_text(10), "│↑/↓ move   Ctrl+S save   Esc quit     │");
  EXPECT_EQ(grid.row_text(11), "│ssssssssssssssssssssssssssssssssssssss│");
  EXPECT_EQ(grid.row_text(12), "│tail                                  │") << "the status's end is shown";
  EXPECT_EQ(grid.row_text(13), "└──────────────────────────────────────┘");

}

// The form box follows the cursor: a selected row below the box's edge is shown, with the
// form's end at the box's bottom when the cursor is near it; while the row fits from the
// top, the top is shown.
TEST(ConfigureScreen, TheFormFollowsTheCursor) {
  auto form = empty_form();
  // A composite and a discovered radio make the form longer than the box, without which nothing
  // would have to scroll.
  form.composites.push_back({});
  form.discovered.push_back({"HermesLite @ 10.77.0.2:1024", "", *base::MacAddress::parse("001cc0a2135f"), true});
  const auto list = rows(form);
  const auto shown_selected = [&](std::size_t width, std::size_t height) {
    const auto grid = layout(frame(form), width, height);
    std::vector<std::size_t> at;
    // Looks only at lines inside the form box. At height 15 that is rows 1 to 9: row 0 and row 10
    // are its borders, and the key box fills rows 11 to 14.
    for (std::size_t r = 1; r + 5 < grid.height; ++r) {
      if (grid.row_text(r).find("›") != std::string::npos) at.push_back(r);
    }
    return std::pair(grid, at);
  };
  // Tries each row that can be selected, so a wrong scroll offset shows up wherever in the form it
  // happens.
  for (std::size_t cursor = 0; cursor < list.size(); ++cursor) {
    form.cursor = cursor;
    const auto [grid, at] = shown_selected(60, 15);
    EXPECT_EQ(at.size(), 1u) << "row " << cursor << " is on the screen once";
  }
  form.cursor = 0;
  EXPECT_TRUE(shown_selected(60, 15).first.row_text(1).starts_with("│  No CAT radios configured.")) << "the top";
  form.cursor = list.size() - 1;
  const auto [bottom, at] = shown_selected(60, 15);
  EXPECT_NE(bottom.row_text(9).find("Visible:"), std::string::npos) << "the last row is the box's last line";
  EXPECT_EQ(at, std::vector<std::size_t>{9});
}

// However narrow the box, the help keeps the keys that save and cancel, dropping the others
// from the least needed.
TEST(ConfigureScreen, TheHelpLineKeepsSaveAndCancel) {
  struct Case {
    std::size_t width;
    std::string help;
  };
  // Widths include the borders. At 42 there are 40 columns inside: move, save and quit take 33,
  // and adding change would make 46, so it is dropped. At 60 those 46 fit in 58, but Enter/Space
  // would make 64. At 20 the last two entries stay even though their 22 characters exceed the 18
  // columns.
  const std::vector<Case> cases = {
      {100, "↑/↓ move   ←/→ change   Enter/Space act   type text or a port (⌫ del)   Ctrl+S save   Esc quit"},
      {80, "↑/↓ move   ←/→ change   Enter/Space act   Ctrl+S save   Esc quit"},
      {60, "↑/↓ move   ←/→ change   Ctrl+S save   Esc quit"},
      {42, "↑/↓ move   Ctrl+S save   Esc quit"},
      {20, "Ctrl+S save   Esc quit"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_help(c.width - 2), c.help) << c.width;
  // The same choice seen through the layout, which must take off the borders itself before it asks
  // for the help, then pad the line to the box.
  const auto grid = layout(frame(empty_form()), 60, 15);
  EXPECT_EQ(grid.row_text(12), "│↑/↓ move   ←/→ change   Ctrl+S save   Esc quit            │");
}

}  // namespace
}  // namespace corvat::proxy::configure_screen_test
