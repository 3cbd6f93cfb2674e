// `corvat-proxy configure` in a real terminal: the program runs in a tmux pane, the test
// types keys into it and reads the screen back. Start-up broadcasts the openHPSDR
// discovery on every interface, so each test runs in a network namespace of its own.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvat/config/config_file.hpp"
#include "corvat/testing/child_process.hpp"
#include "corvat/testing/hub_sim.hpp"
#include "corvat/testing/netns.hpp"
#include "identity/identity.hpp"
#include "test_support.hpp"

namespace corvat::proxy::configure_terminal_test {
namespace {

using namespace std::chrono_literals;

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One tmux server with one 100 × 50 pane running a command.
class Pane {
 public:
  // `terminal` is what tmux tells the program it is (TERM), unless the command sets its own.
  Pane(const test::TempDir& dir, const std::string& command, const std::string& terminal = "xterm-256color")
      : socket_((dir / "tmux.sock").string()) {
    // A 16-colour terminal that ncurses knows; the pane stays after the program ends so the
    // closing report can be read.
    test::write_file(dir / "tmux.conf", "set -g default-terminal " + terminal + "\nset -g remain-on-exit on\n");
    const auto started = tmux("-f " + shell_quote((dir / "tmux.conf").string()) +
                              " new-session -d -x 100 -y 50 " + shell_quote("LANG=C.UTF-8 " + command));
    EXPECT_EQ(started.status, 0) << started.output;
  }
  ~Pane() { tmux("kill-server"); }

  test::CommandResult tmux(const std::string& arguments) const {
    return test::run_command("LANG=C.UTF-8 tmux -S " + shell_quote(socket_) + " " + arguments + " 2>&1");
  }

  std::string screen(bool colours = false) const { return tmux(colours ? "capture-pane -p -e" : "capture-pane -p").output; }

  void keys(const std::string& names) const { tmux("send-keys " + names); }
  // Pastes `text` as a terminal does when the program asked for bracketed paste.
  void paste(const std::string& text) const {
    tmux("set-buffer -- " + shell_quote(text));
    tmux("paste-buffer -p");
  }
  void resize(int width, int height) const {
    tmux("resize-window -x " + std::to_string(width) + " -y " + std::to_string(height));
  }
  // The screen's lines.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string line;
    for (char c : screen()) {
      if (c == '\n') {
        out.push_back(std::move(line));
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) out.push_back(std::move(line));
    return out;
  }
  void type(const std::string& text) const { tmux("send-keys -l " + shell_quote(text)); }

  // Waits until the screen shows `text` and has stopped changing (a frame can be caught
  // half drawn); the screen as last seen either way.
  std::string wait_for(std::string_view text, std::chrono::milliseconds limit = 30s) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string seen;
    std::string before;
    while (std::chrono::steady_clock::now() < deadline) {
      seen = screen();
      if (seen == before && seen.find(text) != std::string::npos) break;
      before = seen;
      std::this_thread::sleep_for(100ms);
    }
    return seen;
  }

  // As wait_for, for a text the boxes may wrap; the text inside the boxes (boxed()).
  std::string wait_for_boxed(std::string_view text, std::chrono::milliseconds limit = 30s) const;

  // Esc over unsaved changes asks; the second Esc leaves. The exit status, as wait_exit.
  std::optional<int> leave_discarding() const {
    keys("Escape");
    wait_for("Unsaved changes");
    keys("Escape");
    return wait_exit();
  }

  // The program's exit status once it has ended, as the shell around it prints it.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s) const {
    const auto shown = wait_for("[exited ", limit);
    const auto at = shown.find("[exited ");
    if (at == std::string::npos) return std::nullopt;
    return std::atoi(shown.c_str() + at + 8);
  }

 private:
  std::string socket_;
};

// The text inside the boxes of a screen, the rows of each box joined: a line the box wraps
// reads whole.
std::string boxed(const std::string& screen) {
  std::string out;
  std::size_t begin = 0;
  while (begin < screen.size()) {
    auto end = screen.find('\n', begin);
    if (end == std::string::npos) end = screen.size();
    std::string_view line(screen.data() + begin, end - begin);
    if (line.starts_with("│") && line.ends_with("│")) {
      out += line.substr(3, line.size() - 6);
    } else {
      out += '\n';
    }
    begin = end + 1;
  }
  return out;
}

std::string Pane::wait_for_boxed(std::string_view text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string seen;
  std::string before;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = screen();
    if (seen == before && boxed(seen).find(text) != std::string::npos) break;
    before = seen;
    std::this_thread::sleep_for(100ms);
  }
  return boxed(seen);
}

// The characters of a UTF-8 line (the box glyphs take three bytes each).
std::size_t characters(const std::string& line) {
  std::size_t n = 0;
  for (char c : line) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string configure_command(const std::filesystem::path& config) {
  return shell_quote(test::proxy_executable().string()) + " configure --config " + shell_quote(config.string()) +
         "; echo \"[exited $?]\"";
}

// Adds a radio from the first screen; the cursor is then on its name.
void add_radio(const Pane& pane) {
  pane.wait_for("Proxy name:");
  pane.keys("Down Enter");
  pane.wait_for("Added a radio");
}

#define CONFIGURE_NEEDS_TMUX() \
  if (!testing::on_path("tmux")) GTEST_SKIP() << "tmux is not installed (scripts/deps installs it)"

TEST(ConfigureTerminal, EscRightAfterStartUpLeavesTheFileAlone) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.EscRightAfterStartUpLeavesTheFileAlone");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  const std::string original = "[server]\nport = 8080\n# a note of the operator's\n";
  test::write_file(path, original);
  Pane pane(dir, configure_command(path));

  const auto shown = pane.wait_for("Proxy name:");
  EXPECT_NE(shown.find("┌ corvat-proxy configure  (" + path.string() + ")"), std::string::npos) << shown;
  EXPECT_NE(shown.find("│  No CAT radios configured. Add one below, or save to use Hermes only."), std::string::npos);
  EXPECT_NE(shown.find("│    › ⟳ Autodetect radios (scan all serial ports)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Discovered Hermes radios: none found"), std::string::npos);
  EXPECT_NE(shown.find("└───"), std::string::npos);

  pane.keys("Escape");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
  const auto after = pane.screen();
  EXPECT_NE(after.find("Cancelled — configuration not changed."), std::string::npos) << after;
  EXPECT_EQ(after.find("Proxy name:"), std::string::npos) << "the normal screen is back";
  EXPECT_EQ(test::read_file(path), original);
}

TEST(ConfigureTerminal, KeysEditTheFormAndCtrlSSaves) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.KeysEditTheFormAndCtrlSSaves");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  Pane pane(dir, configure_command(path));
  pane.wait_for("Proxy name:");

  // Add a radio (the cursor goes to its name), step down to Baud and change it.
  pane.keys("Down Enter");
  pane.keys("Down Down Down Right");
  auto shown = pane.wait_for("Baud:       4800");
  EXPECT_NE(shown.find("│    › Baud:       4800"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Added a radio — pick its port."), std::string::npos) << shown;

  // The port row takes a typed path.
  pane.keys("Up");
  pane.type("/dev/ttyUSB9");
  shown = pane.wait_for("Port:       /dev/ttyUSB9█");
  EXPECT_NE(shown.find("│    › Port:       /dev/ttyUSB9█"), std::string::npos) << shown;

  // Up to the top wraps to the last row; Down from there is the first row again, the
  // radio's name. q and s are typed there, not taken as commands; Backspace takes the
  // last character.
  pane.keys("Up Up Up Down");
  pane.type("qs Shäckx");
  pane.keys("BSpace");
  shown = pane.wait_for("Shäck█");
  EXPECT_NE(shown.find("│    › Name:       qs Shäck█"), std::string::npos) << shown;
  // The selected value is black on cyan, bold.
  const auto coloured = pane.screen(true);
  EXPECT_NE(coloured.find("\033[1m\033[30m\033[46mqs Shäck█"), std::string::npos) << coloured;

  // Thirteen rows down is the proxy name.
  pane.keys("Down Down Down Down Down Down Down Down Down Down Down Down Down");
  pane.type("Shack proxy");
  pane.wait_for("Proxy name: Shack proxy█");
  pane.keys("C-s");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
  const auto report = pane.screen();
  EXPECT_NE(report.find("Saved configuration to " + path.string()), std::string::npos) << report;
  const auto loaded = config::load(path);
  ASSERT_TRUE(std::holds_alternative<config::Loaded>(loaded));
  const auto& cfg = std::get<config::Loaded>(loaded).config;
  config::CloudConfig expected_cloud;
  expected_cloud.proxy_name = "Shack proxy";
  EXPECT_EQ(cfg.cloud, expected_cloud) << "no hub is filled in for the operator";
  ASSERT_EQ(cfg.traditional.size(), 1u);
  EXPECT_EQ(cfg.traditional[0].name, "qs Shäck");
  EXPECT_EQ(cfg.traditional[0].port, "/dev/ttyUSB9");
  EXPECT_EQ(cfg.traditional[0].radio, "x6100");
  EXPECT_EQ(cfg.traditional[0].baud, 4800u);
  EXPECT_NE(report.find("1 CAT radio configured."), std::string::npos) << report;
}


// Keys the form ignores reach the program as escape sequences (Alt+letter is Esc and the
// letter; Home is unknown to the terminal database when TERM names another terminal than
// tmux): neither cancels the form or saves it, and the edits made so far stay.
TEST(ConfigureTerminal, EscapeSequencesOfIgnoredKeysNeitherCancelNorSave) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.EscapeSequencesOfIgnoredKeysNeitherCancelNorSave");
  CONFIGURE_NEEDS_TMUX();
  struct Case {
    const char* tmux_terminal;
    const char* program_term;  // empty: tmux's
  };
  for (const auto& c : {Case{"xterm-256color", ""}, Case{"tmux-256color", "xterm-256color"}}) {
    SCOPED_TRACE(c.program_term[0] ? c.program_term : c.tmux_terminal);
    test::TempDir dir("corvat-configure");
    const auto path = dir / "proxy.toml";
    const std::string original = "[server]\nport = 8080\n";
    test::write_file(path, original);
    const std::string term = c.program_term[0] ? std::string("TERM=") + c.program_term + " " : "";
    Pane pane(dir, term + configure_command(path), c.tmux_terminal);
    pane.wait_for("Proxy name:");
    // On "+ Add radio", a row that takes no typing, where s saves, q quits and a adds.
    pane.keys("Down M-s Home M-q End M-a F5 C-Home PPage");
    pane.keys("Down");
    pane.type("ok");
    const auto shown = pane.wait_for("Proxy name: ok█");
    EXPECT_NE(shown.find("Proxy name: ok█"), std::string::npos) << shown;
    EXPECT_NE(shown.find("No CAT radios configured."), std::string::npos) << "Alt+a added no radio";
    EXPECT_EQ(shown.find("Cancelled"), std::string::npos) << shown;
    EXPECT_EQ(test::read_file(path), original);
    // The name was edited: the first Esc asks, the second leaves.
    pane.keys("Escape");
    EXPECT_NE(pane.wait_for("Unsaved changes").find("Unsaved changes — Esc again discards them, Ctrl+S saves them."),
              std::string::npos);
    pane.keys("Escape");
    EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
    EXPECT_NE(pane.screen().find("Cancelled — configuration not changed."), std::string::npos);
    EXPECT_EQ(test::read_file(path), original);
  }
}

// A pasted line break is text: on a radio's name the paste is typed, and the "s" after the
// break does not save on the row below.
TEST(ConfigureTerminal, APasteIsTypedNotRun) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.APasteIsTypedNotRun");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  Pane pane(dir, configure_command(path));
  add_radio(pane);
  pane.paste("two\nso");
  const auto shown = pane.wait_for("two so█");
  EXPECT_NE(shown.find("│    › Name:       two so█"), std::string::npos) << shown;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(pane.leave_discarding(), 0) << pane.screen();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A window change redraws the form at once at the new size, without a key, however often it
// comes; a small window keeps the keys that save and cancel in its help line.
TEST(ConfigureTerminal, AResizeRedrawsAtOnce) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.AResizeRedrawsAtOnce");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  Pane pane(dir, configure_command(path));
  pane.wait_for("Proxy name:");
  // The key box is the last four lines of the window, its bottom edge on the last line, on
  // a screen that has stopped changing (a frame can be caught half drawn).
  const auto key_box_at_bottom = [&](int width, int height) {
    std::vector<std::string> before;
    for (int tries = 0; tries < 300; ++tries) {
      const auto lines = pane.lines();
      if (lines == before && static_cast<int>(lines.size()) == height && lines.back().starts_with("└") &&
          lines[lines.size() - 4].starts_with("┌") && characters(lines.back()) == static_cast<std::size_t>(width))
        return true;
      before = lines;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  pane.resize(60, 15);
  EXPECT_TRUE(key_box_at_bottom(60, 15)) << pane.screen();
  EXPECT_NE(pane.screen().find("Ctrl+S save   Esc quit"), std::string::npos) << pane.screen();
  for (const auto& [width, height] : {std::pair{120, 40}, std::pair{60, 15}, std::pair{120, 40}, std::pair{60, 15}}) {
    pane.resize(width, height);
    std::this_thread::sleep_for(50ms);
  }
  pane.resize(120, 40);
  EXPECT_TRUE(key_box_at_bottom(120, 40)) << pane.screen();
  EXPECT_NE(pane.screen().find("type text or a port (⌫ del)   Ctrl+S save   Esc quit"), std::string::npos);
  pane.keys("Escape");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
}

// A file the configurator cannot read is shown with the whole reason and the line to fix.
// Saving over it takes the typed word "replace"; anything else leaves it as it was, and a
// confirmed save keeps the old file beside the new one, named on screen.
TEST(ConfigureTerminal, AFileThatCannotBeReadIsReplacedOnlyWhenTheOperatorSaysSo) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.AFileThatCannotBeReadIsReplacedOnlyWhenTheOperatorSaysSo");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  const std::string original =
      "[server]\nbind = \"127.0.0.1\"\ntls = true\n\n[[traditional]]\nname = \"Shack\"\nport = "
      "\"/dev/ttyUSB0\"\nradio = \"ic7300\"\nbaud = \"19200\"\n";
  test::write_file(path, original);
  Pane pane(dir, configure_command(path));
  auto shown = pane.wait_for("Proxy name:");
  EXPECT_NE(shown.find(path.string() + " could not be read, so this form starts empty:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("invalid type: string \"19200\", expected u32"), std::string::npos) << "the whole reason\n"
                                                                                             << shown;
  EXPECT_NE(shown.find("Fix line 9 of it in an editor"), std::string::npos) << shown;

  // Ctrl+S asks; a wrong word, then Esc, leave the file as it was.
  pane.keys("C-s");
  shown = pane.wait_for("Type replace and Enter");
  EXPECT_NE(shown.find("Type replace and Enter to save over the unreadable file (Esc keeps it): █"), std::string::npos)
      << shown;
  pane.type("yes");
  pane.keys("Enter");
  pane.type("s");
  pane.keys("Escape");
  shown = pane.wait_for("Not saved");
  EXPECT_NE(shown.find("Not saved — the file is left as it was."), std::string::npos) << shown;
  EXPECT_EQ(test::read_file(path), original);
  EXPECT_FALSE(std::filesystem::exists(dir / "proxy.toml.bak"));

  pane.keys("C-s");
  pane.wait_for("Type replace and Enter");
  pane.type("replace");
  pane.keys("Enter");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
  const auto report = pane.screen();
  EXPECT_NE(report.find("Saved configuration to " + path.string()), std::string::npos) << report;
  EXPECT_NE(report.find("The file that could not be read is kept as " + path.string() + ".bak"), std::string::npos)
      << report;
  EXPECT_EQ(test::read_file(dir / "proxy.toml.bak"), original);
  EXPECT_TRUE(std::holds_alternative<config::Loaded>(config::load(path)));
}

// On a choice row letters are no commands: they are refused in the status line and the
// form stays as it was. The port row takes a typed path; Esc over unsaved work asks.
TEST(ConfigureTerminal, LettersOnAChoiceRowAreRefusedAndThePortTakesATypedPath) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.LettersOnAChoiceRowAreRefusedAndThePortTakesATypedPath");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  Pane pane(dir, configure_command(path));
  add_radio(pane);
  pane.keys("Down");  // the model
  pane.type("asq");
  auto shown = pane.wait_for("This row takes no typing");
  EXPECT_NE(shown.find("This row takes no typing: ←/→ change it, Enter acts on it; Ctrl+S saves, Esc quits."),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("│    › Model:      X6100 (CAT)"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Radio 2"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path));

  const std::string by_id = "/dev/serial/by-id/usb-Icom_Inc._IC-7300_03001234-if00-port0";
  pane.keys("Down");
  pane.type(by_id);
  shown = pane.wait_for(by_id + "█");
  EXPECT_NE(shown.find("│    › Port:       " + by_id + "█"), std::string::npos) << shown;

  pane.keys("Escape");
  shown = pane.wait_for("Unsaved changes");
  EXPECT_NE(shown.find("Unsaved changes — Esc again discards them, Ctrl+S saves them."), std::string::npos) << shown;
  pane.keys("C-s");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
  const auto loaded = config::load(path);
  ASSERT_TRUE(std::holds_alternative<config::Loaded>(loaded));
  const auto& cfg = std::get<config::Loaded>(loaded).config;
  ASSERT_EQ(cfg.traditional.size(), 1u);
  EXPECT_EQ(cfg.traditional[0].port, by_id);
  EXPECT_EQ(cfg.traditional[0].radio, "x6100");
}

// A radio left without a port cannot be saved: saving names it and writes nothing.
TEST(ConfigureTerminal, ARadioWithoutAPortIsNamedNotDropped) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.ARadioWithoutAPortIsNamedNotDropped");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  Pane pane(dir, configure_command(path));
  add_radio(pane);
  pane.type("Shack");
  pane.keys("Down Down");  // the port: back to "(none — pick a port)"
  pane.keys("BSpace");  // a port from the list, or none: either way the row is left without one
  pane.wait_for("Port:       (none — pick a port)");
  pane.keys("C-s");
  const auto shown = pane.wait_for("has no port");
  EXPECT_NE(shown.find("Radio 1 (\"Shack\") has no port — pick or type one, or remove the radio. Not saved."),
            std::string::npos)
      << shown;
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(pane.leave_discarding(), 0) << pane.screen();
  EXPECT_FALSE(std::filesystem::exists(path));
}


// What the proxy would refuse is refused before anything is written, naming the radio: two
// radios of one name, or two names that give one id. A file an earlier writer saved that
// way is read (not "could not be read"), every warning is shown in full on rows of their
// own, and a save that would leave out what the file holds asks first.
TEST(ConfigureTerminal, ASaveTheProxyWouldRefuseIsRefusedAndNamesTheRadio) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.ASaveTheProxyWouldRefuseIsRefusedAndNamesTheRadio");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  const std::string original =
      "[[traditional]]\nname = \"IC-7300\"\nport = \"/dev/ttyUSB0\"\nradio = \"ic7300\"\n\n"
      "[[traditional]]\nname = \"IC-7300\"\nport = \"/dev/ttyUSB1\"\nradio = \"ic7300\"\n\n"
      "[[traditionl]]\nname = \"G90\"\nport = \"/dev/ttyUSB2\"\nradio = \"g90\"\n";
  test::write_file(path, original);
  Pane pane(dir, configure_command(path));
  auto shown = pane.wait_for_boxed("Proxy name:");
  EXPECT_EQ(shown.find("could not be read"), std::string::npos) << shown;
  EXPECT_NE(shown.find("⚠ 2 warnings about this file (↑/↓ walk the list):"), std::string::npos) << shown;
  EXPECT_NE(shown.find("the radio name \"IC-7300\" is already used by [[traditional]] entry 1"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("unknown section `traditionl` — did you mean `traditional`?"), std::string::npos) << shown;
  EXPECT_NE(shown.find("a save leaves it out."), std::string::npos) << "the whole warning\n" << shown;

  // Ctrl+S says `status` (whose start is `first`) and leaves the file as it was.
  const auto save_refused = [&](std::string_view first, std::string_view status) {
    pane.keys("C-s");
    const auto seen = pane.wait_for_boxed(first);
    EXPECT_NE(seen.find(status), std::string::npos) << seen;
    EXPECT_EQ(test::read_file(path), original);
  };
  save_refused("Radio 2 (",
               "Radio 2 (\"IC-7300\"): the radio name \"IC-7300\" is already used by [[traditional]] entry 1: give each "
               "radio its own name. Not saved.");

  // The cursor is on that radio's name. Then two radios whose names differ but give one id.
  pane.type(" B");
  pane.wait_for("Name:       IC-7300 B█");
  // From a radio's name, twelve rows down is "+ Add radio"; the new radio's name is then
  // selected, its port two rows below.
  for (const auto& [name, port] : {std::pair{"Rig α", "/dev/ttyUSB3"}, std::pair{"Rig β", "/dev/ttyUSB4"}}) {
    pane.keys("Down Down Down Down Down Down Down Down Down Down Down Down Enter");
    pane.type(name);
    pane.keys("Down Down");
    pane.type(port);
    pane.keys("Up Up");
    pane.wait_for(std::string(name) + "█");
  }
  save_refused("Radio 4 (",
               "Radio 4 (\"Rig β\"): this radio's id \"rig\" is already the id of [[traditional]] entry 3: give each "
               "radio its own `name` or `id`. Not saved.");

  pane.type(" 2");
  pane.wait_for("Rig β 2█");
  save_refused("Saving leaves out",
               "Saving leaves out a section or key the file holds but nothing reads (the warning at the top). Ctrl+S "
               "again saves without it.");
  pane.keys("C-s");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
  EXPECT_NE(pane.screen().find("4 CAT radios configured."), std::string::npos) << pane.screen();
  const auto loaded = config::load(path);
  ASSERT_TRUE(std::holds_alternative<config::Loaded>(loaded)) << std::get<config::Failed>(loaded).error;
  EXPECT_TRUE(std::get<config::Loaded>(loaded).warnings.empty());
  const auto& radios = std::get<config::Loaded>(loaded).config.traditional;
  ASSERT_EQ(radios.size(), 4u);
  EXPECT_EQ(radios[1].name, "IC-7300 B");
  EXPECT_EQ(radios[1].id, "ic-7300-2") << "the id it ran with while its name was taken";
  EXPECT_EQ(radios[2].name, "Rig α");
  EXPECT_EQ(radios[3].name, "Rig β 2");
}

// A model word the proxy does not know shows as the first model offered; the first Ctrl+S says
// what the save would write over it and leaves the file alone, the second saves.
TEST(ConfigureTerminal, AnUnknownModelWordIsNamedBeforeASaveReplacesIt) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.AnUnknownModelWordIsNamedBeforeASaveReplacesIt");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  const std::string original = "[[traditional]]\nname = \"Shack\"\nport = \"/dev/ttyUSB0\"\nradio = \"x6100x\"\n";
  test::write_file(path, original);
  Pane pane(dir, configure_command(path));
  auto shown = pane.wait_for_boxed("Proxy name:");
  EXPECT_NE(shown.find("x6100x"), std::string::npos) << "the loader's warning names it\n" << shown;

  pane.keys("C-s");
  shown = pane.wait_for_boxed("Saving leaves out");
  EXPECT_NE(shown.find("Saving leaves out radio 1's model \"x6100x\", which names no model the proxy knows (it is "
                       "saved as x6100). Ctrl+S again saves without it."),
            std::string::npos)
      << shown;
  EXPECT_EQ(test::read_file(path), original);

  pane.keys("C-s");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
  const auto loaded = config::load(path);
  ASSERT_TRUE(std::holds_alternative<config::Loaded>(loaded));
  EXPECT_EQ(std::get<config::Loaded>(loaded).config.traditional.at(0).radio, "x6100");
}

// Every warning is shown whole, however many: they are the form's first rows, and ↓ walks
// the box down to the last of them.
TEST(ConfigureTerminal, EveryWarningIsShownInAListThatScrolls) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.EveryWarningIsShownInAListThatScrolls");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  std::string text = "[server]\n";
  for (int i = 1; i <= 20; ++i) text += fmt::format("unknown_{:02} = {}\n", i, i);
  test::write_file(path, text);
  Pane pane(dir, configure_command(path));
  auto shown = pane.wait_for_boxed("unknown_01");
  EXPECT_NE(shown.find("⚠ 20 warnings about this file"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("unknown_20"), std::string::npos) << shown;
  for (int i = 1; i < 20; ++i) pane.keys("Down");
  shown = pane.wait_for_boxed("unknown_20");
  EXPECT_NE(shown.find("line 21, column 1: unknown key `unknown_20` in [server]"), std::string::npos) << shown;
  pane.keys("Escape");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
  EXPECT_EQ(test::read_file(path), text);
}

// A save keeps the radios in the file's order (a client's address 0.0.0.I is the I-th), a
// port typed with a blank is saved without it, and a composite follows its radio's rename.
TEST(ConfigureTerminal, ASaveKeepsTheOrderTrimsThePortAndFollowsARename) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.ASaveKeepsTheOrderTrimsThePortAndFollowsARename");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  test::write_file(path,
                   "[[traditional]]\nname = \"IC-705 LAN\"\nhost = \"10.0.0.40\"\n\n"
                   "[[traditional]]\nname = \"IC-7300\"\nport = \"/dev/ttyUSB0\"\nradio = \"ic7300\"\n\n"
                   "[[rtl]]\nname = \"Dongle\"\n\n"
                   "[[composite]]\nname = \"Split\"\n[composite.roles]\ntx = \"ic-7300\"\nrx_audio = \"ic-7300\"\n"
                   "spectrum = \"dongle\"\n");
  Pane pane(dir, configure_command(path));
  pane.wait_for("Proxy name:");
  pane.type(" Shack");
  pane.keys("Down Down");
  pane.keys("Space");
  pane.wait_for("Port:       /dev/ttyUSB0 █");
  pane.keys("C-s");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
  const auto loaded = config::load(path);
  ASSERT_TRUE(std::holds_alternative<config::Loaded>(loaded)) << std::get<config::Failed>(loaded).error;
  const auto& cfg = std::get<config::Loaded>(loaded).config;
  ASSERT_EQ(cfg.traditional.size(), 2u);
  EXPECT_EQ(cfg.traditional[0].host, "10.0.0.40") << "the network radio stays at 0.0.0.0";
  EXPECT_EQ(cfg.traditional[1].name, "IC-7300 Shack");
  EXPECT_EQ(cfg.traditional[1].port, "/dev/ttyUSB0");
  ASSERT_EQ(cfg.composite.size(), 1u);
  EXPECT_EQ(cfg.composite[0].roles.tx, "ic-7300-shack");
  EXPECT_EQ(cfg.composite[0].roles.rx_audio, "ic-7300-shack");
  EXPECT_EQ(cfg.composite[0].roles.spectrum, "dongle");
}

// The Hub key row judges its key as the uplink does: one a hand edit left in the file is shown
// with a warning; a typed key the uplink cannot use stops the save, named as the web page names
// it, and the file stays as it was; a usable key is saved.
TEST(ConfigureTerminal, AHubKeyTheUplinkCannotUseIsWarnedOfAndNotSaved) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.AHubKeyTheUplinkCannotUseIsWarnedOfAndNotSaved");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  const std::string no_point = "02" + std::string(62, '0');
  const std::string original = "[cloud]\nproxy_name = \"shack\"\nhub_public_key = \"" + no_point + "\"\n";
  test::write_file(path, original);
  Pane pane(dir, configure_command(path));
  auto shown = pane.wait_for_boxed("Hub key:");
  EXPECT_NE(shown.find("⚠ Not a key the cloud uplink can use (signature error: not a valid Ed25519 public key): the "
                       "uplink stays off with it."),
            std::string::npos)
      << shown;

  // From the first row, four down is the Hub key.
  pane.keys("Down Down Down Down");
  pane.wait_for(no_point + "█");
  for (std::size_t i = 0; i < no_point.size(); ++i) pane.keys("BSpace");
  pane.type("not-a-key");
  pane.wait_for("not-a-key█");
  pane.keys("C-s");
  shown = pane.wait_for_boxed("Not saved.");
  EXPECT_NE(shown.find("Hub key: not a key the cloud uplink can use (Odd number of digits) — give the "
                       "hub's Ed25519 public key as 64 hex digits, or clear it. Not saved."),
            std::string::npos)
      << shown;
  EXPECT_EQ(test::read_file(path), original);

  const auto usable = identity::generate().public_key_hex();
  for (int i = 0; i < 9; ++i) pane.keys("BSpace");
  pane.type(usable);
  pane.wait_for(usable + "█");
  pane.keys("C-s");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
  const auto loaded = config::load(path);
  ASSERT_TRUE(std::holds_alternative<config::Loaded>(loaded));
  EXPECT_EQ(std::get<config::Loaded>(loaded).config.cloud.hub_public_key, usable);
}

// On a file system without hard links (link(2) answers EPERM, as on FAT or exFAT) the
// configurator's first save still creates the file.
TEST(ConfigureTerminal, TheFirstSaveCreatesTheFileWhereThereAreNoHardLinks) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.TheFirstSaveCreatesTheFileWhereThereAreNoHardLinks");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "station" / "proxy.toml";
  Pane pane(dir, shell_quote(test::no_hard_links_executable().string()) + " " + configure_command(path));
  pane.wait_for("Proxy name:");
  // From the first row, two down is the proxy name.
  pane.keys("Down Down");
  pane.type("Shack");
  pane.wait_for("Proxy name: Shack█");
  pane.keys("C-s");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
  EXPECT_NE(pane.screen().find("Saved configuration to " + path.string()), std::string::npos) << pane.screen();
  const auto loaded = config::load(path);
  ASSERT_TRUE(std::holds_alternative<config::Loaded>(loaded));
  EXPECT_EQ(std::get<config::Loaded>(loaded).config.cloud.proxy_name, "Shack");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1) << "no temporary left";
}

// The seed file a running proxy's uplink loaded is replaced on disk: the Identity row shows the
// key the uplink still signs with (the one the hub hears), and says, as the web page does, that
// the file now holds another.
TEST(ConfigureTerminal, TheIdentityRowShowsTheKeyTheRunningUplinkSignsWith) {
  CORVAT_RUN_IN_NETNS("ConfigureTerminal.TheIdentityRowShowsTheKeyTheRunningUplinkSignsWith");
  CONFIGURE_NEEDS_TMUX();
  test::TempDir dir("corvat-configure");
  const auto path = dir / "proxy.toml";
  const auto seed = dir / "id.key";
  auto hub = testing::HubSim::start({});
  test::write_file(path, fmt::format("[cloud]\nbroker_url = \"{}\"\nidentity_file = \"{}\"\n", hub->url(), seed.string()));
  const auto port = test::free_port();
  test::ProxyProcess proxy(test::proxy_executable(),
                           {"--bind", "127.0.0.1", "--port", std::to_string(port), "--config", path.string()},
                           {"HOME=" + dir.path().string(), "XDG_CONFIG_HOME=" + (dir / "xdg").string(), "CORVAT_LOG"},
                           dir / "stderr.log");
  ASSERT_TRUE(hub->wait_for([&] { return hub->frames_of_kind("hello").size() == 1; })) << proxy.log();
  const auto loaded = identity::load(seed);
  ASSERT_TRUE(loaded);
  const auto in_force = loaded->public_key_hex();
  EXPECT_NE(hub->frames_of_kind("hello").at(0).find(in_force), std::string::npos) << "the hub hears it";
  const auto other = identity::generate();
  const auto bytes = other.seed();
  test::write_file(seed, std::string(bytes.begin(), bytes.end()));

  Pane pane(dir, configure_command(path));
  const auto shown = pane.wait_for_boxed("Enter embeds a new one instead");
  EXPECT_NE(shown.find(fmt::format("Identity:   seed file {} (pubkey {}…)", seed.string(), in_force.substr(0, 16))),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find(fmt::format("⚠ the identity seed file {} now holds another key ({}): the cloud uplink signs with "
                                   "the key it loaded ({}) until the proxy restarts",
                                   seed.string(), other.public_key_hex(), in_force)),
            std::string::npos)
      << shown;
  pane.keys("Escape");
  EXPECT_EQ(pane.wait_exit(), 0) << pane.screen();
}

}  // namespace
}  // namespace corvat::proxy::configure_terminal_test
