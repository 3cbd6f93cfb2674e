// `corvat-proxy configure` in a real terminal: the program runs in a tmux pane, the test
// types keys into it and reads the screen back. Start-up broadcasts the openHPSDR
// discovery on every interface, so each test runs in a network namespace of its own.
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvat/config/config_file.hpp"
#include "corvat/testing/child_process.hpp"
#include "corvat/testing/netns.hpp"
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
  Pane(const test::TempDir& dir, const std::string& command) : socket_((dir / "tmux.sock").string()) {
    // A 16-colour terminal that ncurses knows; the pane stays after the program ends so the
    // closing report can be read.
    test::write_file(dir / "tmux.conf", "set -g default-terminal xterm-256color\nset -g remain-on-exit on\n");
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

std::string configure_command(const std::filesystem::path& config) {
  return shell_quote(test::proxy_executable().string()) + " configure --config " + shell_quote(config.string()) +
         "; echo \"[exited $?]\"";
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

  // Up to the top wraps to the last row; Down from there is the first row again, the
  // radio's name. q and s are typed there, not taken as commands; Backspace takes the
  // last character.
  pane.keys("Up Up Up Up Down");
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
  // The new radio took the first serial port this host has, if it has one.
  if (cfg.traditional.empty()) {
    EXPECT_NE(report.find("No CAT radios configured — proxy will use Hermes discovery only."), std::string::npos) << report;
  } else {
    ASSERT_EQ(cfg.traditional.size(), 1u);
    EXPECT_EQ(cfg.traditional[0].name, "qs Shäck");
    EXPECT_EQ(cfg.traditional[0].baud, 4800u);
    EXPECT_NE(report.find("1 CAT radio configured."), std::string::npos) << report;
  }
}

}  // namespace
}  // namespace corvat::proxy::configure_terminal_test
