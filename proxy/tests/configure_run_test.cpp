// The configurator's run with a scripted terminal: start-up, autodetection on simulated
// serial radios, saving and the closing report.
#include <sys/stat.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configure/configure_run.hpp"
#include "configure/configure_screen.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/testing/async.hpp"
#include "corvat/testing/serial_sim.hpp"
#include "corvat/testing/temp_dir.hpp"

namespace corvat::proxy::configure_run_test {
namespace {

using namespace corvat::proxy::configure;

// A stream whose text the test reads back.
class Captured {
 public:
  // The stream writes through pointers to data_ and size_, so both must be declared before file_.
  // Members are initialised in declaration order, and a later default initialiser would overwrite
  // what open_memstream stored.
  Captured() : file_(open_memstream(&data_, &size_)) {}
  // fclose writes out the buffer a last time, and only then does the memory belong to this object
  // to free. Freeing first would leave the stream writing into released memory.
  ~Captured() {
    std::fclose(file_);
    std::free(data_);
  }
  std::FILE* file() { return file_; }
  // A memory stream updates data_ and size_ only on a flush or close, so the flush has to come
  // before they are read. The text is copied, and later writes don't alter a string already taken.
  std::string text() {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
};

// Hands out keys in order; every frame it is asked to draw is kept as text.
class ScriptedTerminal final : public Terminal {
 public:
  explicit ScriptedTerminal(std::vector<Key> keys) : keys_(keys.begin(), keys.end()) {}

  std::expected<void, std::string> enter() override {
    // Counted before the error check, so a refused enter counts too.
    ++entered;
    if (enter_error) return std::unexpected(*enter_error);
    return {};
  }
  std::expected<void, std::string> draw(const FormState& form) override {
    if (draw_error) return std::unexpected(*draw_error);
    // The frame goes through the real layout at 100 by 80, borders included. A search in a kept
    // frame only finds text that fits one row, 98 columns inside the box, because wrapped text has
    // borders and a newline in its middle.
    const auto grid = layout(frame(form), 100, 80);
    std::string text;
    for (std::size_t r = 0; r < grid.height; ++r) text += grid.row_text(r) + "\n";
    frames.push_back(std::move(text));
    return {};
  }
  // An exhausted script is an error, not a wait, so a run that asks for more keys than the test
  // planned ends instead of hanging. The hook for a key runs before the key is taken, when the
  // frame that precedes it has already been kept; a read past the end runs no hook.
  std::expected<std::optional<Key>, std::string> read_key() override {
    if (keys_.empty()) return std::unexpected(std::string("the script ended"));
    if (auto before = before_key.find(handed_out); before != before_key.end()) before->second();
    ++handed_out;
    const auto key = keys_.front();
    keys_.pop_front();
    return key;
  }
  void leave() override { ++left; }
  std::size_t keys_left() const { return keys_.size(); }

  int entered = 0;
  int left = 0;
  // Unset means the call succeeds; a set text is returned as the error on each call.
  std::optional<std::string> enter_error;
  std::optional<std::string> draw_error;
  std::vector<std::string> frames;
  // What happens outside the configurator before the n-th key (counted from 0) is read.
  std::map<std::size_t, std::function<void()>> before_key;

 private:
  std::deque<Key> keys_;
  // Index of the next key, which is also the key into before_key.
  std::size_t handed_out = 0;
};

const Key enter_key{KeyCode::Enter};
const Key esc_key{KeyCode::Esc};
const Key ctrl_s{KeyCode::Char, U's', true};

// One configurator run with its own directory and streams. The path names a file that doesn't
// exist until a test or a save writes it. The environments built here point back into the Rig, so
// it has to outlive the run and stay where it is.
struct Rig {
  testing::TempDir dir{"corvat-configure"};
  std::filesystem::path path = dir / "proxy.toml";
  Captured out;
  Captured err;
  // Read when the configurator asks for the ports, not when env() is called.
  std::vector<std::string> ports;
  // Ports in the order they were probed, silent ones included; filled only by scripted_env.
  std::vector<std::string> probed;

  // Leaves the probe as RunEnv sets it up, which lets the scan test talk to a simulated radio
  // through a real port. scripted_env replaces it.
  RunEnv env(Terminal& terminal) {
    RunEnv e;
    e.serial_ports = [this]() -> std::expected<std::vector<std::string>, std::string> { return ports; };
    // The lists differ in order and letter case on purpose for the audio guess: the scan test
    // expects the second entry of each, so the match ignores case, accepts the codec's or the
    // radio's name and takes the first hit.
    e.sound_devices = [](bool capture) -> std::vector<std::string> {
      if (capture) return {"HDA Intel PCH", "usb audio codec: capture", "IC-7300 capture"};
      return {"HDA Intel PCH", "hw:IC-7300 playback", "USB Audio CODEC playback"};
    };
    // The LAN is not asked: the broadcast is replaced by an empty answer.
    e.discover = []() -> boost::asio::awaitable<protocol::DiscoveryResult> {
      co_return std::vector<protocol::DiscoveredDevice>{};
    };
    e.terminal = &terminal;
    e.out = out.file();
    e.err = err.file();
    return e;
  }

  // An env whose probe answers from a table instead of a serial port.
  RunEnv scripted_env(Terminal& terminal, std::map<std::string, Detection> answers) {
    auto e = env(terminal);
    // This lambda is not itself a coroutine: it hands everything to scripted_probe. A coroutine
    // lambda would reach its captures through the closure, which may be gone by the time it
    // resumes.
    e.probe = [this, answers](std::string port) { return scripted_probe(probed, answers, std::move(port)); };
    return e;
  }

  // The table and the port are taken by value, so they live in the coroutine's frame across
  // suspensions. The record is a reference into the Rig, which outlives the run.
  static boost::asio::awaitable<std::optional<Detection>> scripted_probe(std::vector<std::string>& probed,
                                                                         std::map<std::string, Detection> answers,
                                                                         std::string port) {
    probed.push_back(port);
    const auto found = answers.find(port);
    // A port missing from the table counts as one where nothing answered, which is not an error.
    if (found == answers.end()) co_return std::nullopt;
    co_return found->second;
  }

  // Blocks until the coroutine has finished, so a test can inspect files, streams and frames
  // straight afterwards.
  std::expected<void, std::string> run(RunEnv e) {
    return testing::run_awaitable(configure::run(path, std::move(e)));
  }

  // std::get throws when loading gave anything but a loaded configuration, so a missing or broken
  // file fails the test here.
  config::ProxyConfig saved() { return std::get<config::Loaded>(config::load(path)).config; }
};

TEST(ConfigureRun, EscRightAfterStartUpChangesNothing) {
  Rig rig;
  const std::string original = "[server]\nport = 8080\n# the operator's own note\n";
  testing::write_file(rig.path, original);
  // The time is compared as well as the text, since a rewrite with the same bytes would pass a
  // check of the text alone.
  const auto before = std::filesystem::last_write_time(rig.path);
  ScriptedTerminal terminal({esc_key});
  ASSERT_TRUE(rig.run(rig.env(terminal)));
  EXPECT_EQ(rig.out.text(), "Cancelled — configuration not changed.\n");
  // Progress goes to the error stream and the outcome to the output stream, so the discovery
  // notice appears even for a cancelled run.
  EXPECT_EQ(rig.err.text(), "Discovering Hermes radios on the LAN…\n");
  EXPECT_EQ(testing::read_file(rig.path), original);
  EXPECT_EQ(std::filesystem::last_write_time(rig.path), before);
  EXPECT_EQ(terminal.left, terminal.entered);
}

// The form of an unparsable file starts empty; saving it would drop everything the file
// held, so the operator sees why before choosing to.
TEST(ConfigureRun, AnUnparsableFileIsNamedBeforeItCanBeReplaced) {
  Rig rig;
  // The value on the third line has no quotes, which TOML does not allow; that is the line the
  // message must name.
  const std::string broken = "[[traditional]]\nport = \"/dev/ttyUSB0\"\nradio = ic7300\n";
  testing::write_file(rig.path, broken);
  ScriptedTerminal terminal({esc_key});
  ASSERT_TRUE(rig.run(rig.env(terminal)));
  // One key and one frame: Esc on an untouched form leaves at once, without asking.
  ASSERT_EQ(terminal.frames.size(), 1u);
  const auto& shown = terminal.frames[0];
  EXPECT_NE(shown.find("could not be read, so this form starts empty:"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Fix line 3 of it"), std::string::npos) << shown;
  EXPECT_NE(shown.find("No CAT radios configured."), std::string::npos);
  EXPECT_EQ(testing::read_file(rig.path), broken);
}

TEST(ConfigureRun, AScanFindsAnIc7300OnASimulatedPort) {
  // The configurator opens the slave end while the simulated radio answers on the master end. Both
  // are declared before the Rig and so are destroyed after it.
  testing::Pty pty;
  testing::CivRadioSim radio({.address = 0x94, .echo = true});
  radio.attach(pty.master());
  Rig rig;
  rig.ports = {pty.slave_path()};
  // Enter on the first row (the scan), then Ctrl+S on the new radio's name.
  ScriptedTerminal terminal({enter_key, ctrl_s});
  ASSERT_TRUE(rig.run(rig.env(terminal)));

  EXPECT_EQ(rig.err.text(), "Discovering Hermes radios on the LAN…\nScanning serial ports for radios…\n  " +
                                pty.slave_path() + ": ic7300 @ 19200 baud\n");
  EXPECT_EQ(terminal.entered, 2) << "the screen is left for the scan and entered again";
  // One frame per key: the form before the scan and the form with its result. A successful save
  // ends the run without drawing again.
  ASSERT_EQ(terminal.frames.size(), 2u);
  EXPECT_NE(terminal.frames[1].find("Autodetect: found 1 radio."), std::string::npos) << terminal.frames[1];
  EXPECT_NE(terminal.frames[1].find("Model:      IC-7300 (CAT)"), std::string::npos);

  const auto saved = rig.saved();
  ASSERT_EQ(saved.traditional.size(), 1u);
  const auto& entry = saved.traditional[0];
  EXPECT_EQ(entry.port, pty.slave_path());
  EXPECT_EQ(entry.radio, "ic7300");
  EXPECT_EQ(entry.baud, std::nullopt) << "19200 is the IC-7300's own rate";
  EXPECT_EQ(entry.audio_in, "usb audio codec: capture");
  EXPECT_EQ(entry.audio_out, "hw:IC-7300 playback");
  EXPECT_EQ(entry.force_data_mode, true);
  EXPECT_EQ(rig.out.text(), "Saved configuration to " + rig.path.string() + "\n1 CAT radio configured.\n");
}

TEST(ConfigureRun, ScanAndDetectStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> ports;
    std::map<std::string, Detection> answers;
    std::vector<Key> keys;
    std::string status;
    // Compared as a list, so the order and any repeated probe matter too.
    std::vector<std::string> probed;
  };
  const Key down{KeyCode::Down};
  // Down and Enter add a radio (the cursor goes to its name); nine rows further down is its
  // autodetect row.
  std::vector<Key> detect = {down, enter_key};
  // Counting from the name as 0, the rows are model 1, port 2, baud 3, audio in 4, audio out 5,
  // force DATA 6, the two gains 7 and 8, and autodetect 9. The port row is only passed over, so
  // the cases that list /dev/a rely on a new radio starting on that port.
  detect.insert(detect.end(), 9, down);
  detect.push_back(enter_key);
  const std::vector<Case> cases = {
      {"no ports: nothing probed", {}, {}, {enter_key}, "Autodetect: no radios answered on any serial port.", {}},
      {"two answers",
       {"/dev/a", "/dev/b", "/dev/c"},
       {{"/dev/a", {"qmx", 9600}}, {"/dev/c", {"g90", 19200}}},
       {enter_key},
       "Autodetect: found 2 radios.",
       {"/dev/a", "/dev/b", "/dev/c"}},
      // Add a radio (no port), then Enter on its autodetect row.
      {"a radio without a port", {}, {}, detect,
       "Autodetect: pick a port for this radio first.", {}},
      {"nothing answers", {"/dev/a"}, {}, detect,
       "Autodetect: nothing answered on /dev/a.", {"/dev/a"}},
      {"an answer", {"/dev/a"}, {{"/dev/a", {"ftdx10", 4800}}}, detect,
       "Autodetect: FTDX10 (CAT) @ 4800 baud on /dev/a.", {"/dev/a"}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.ports = c.ports;
    auto keys = c.keys;
    // Leaving: the first Esc asks when a radio was added or found, the second leaves.
    keys.insert(keys.end(), 2, esc_key);
    ScriptedTerminal terminal(keys);
    ASSERT_TRUE(rig.run(rig.scripted_env(terminal, c.answers))) << c.name;
    // The frame drawn after the last action, before the first Esc.
    const auto& shown = terminal.frames.at(terminal.frames.size() - (terminal.keys_left() == 0 ? 2 : 1));
    EXPECT_NE(shown.find(c.status), std::string::npos) << c.name << "\n" << shown;
    EXPECT_EQ(rig.probed, c.probed) << c.name;
    EXPECT_FALSE(std::filesystem::exists(rig.path)) << c.name;
  }
}

TEST(ConfigureRun, DetectionUpdatesTheFirstRowOnItsPortOrAddsOne) {
  FillInputs inputs;
  inputs.ports = {"/dev/a", "/dev/b"};
  inputs.audio_inputs = {"USB Audio CODEC"};
  inputs.audio_outputs = {"HDA"};
  auto form = fill(std::move(inputs));
  form.cat_rows.resize(2);
  // Port and device fields are indexes into the form's lists, where 0 means none or the system
  // default. Entry 1 is therefore the first one given, here /dev/a for both rows.
  form.cat_rows[0].port = form.cat_rows[1].port = 1;
  form.cat_rows[0].audio_out = 1;
  apply_detection(form, "/dev/a", {"ic705", 115200});
  EXPECT_EQ(offered_models[form.cat_rows[0].model], config::CatModel::Ic705);
  EXPECT_EQ(form.cat_rows[0].baud, 115200u);
  EXPECT_EQ(form.cat_rows[0].audio_in, 1u);
  EXPECT_EQ(form.cat_rows[0].audio_out, 1u) << "no guess keeps the chosen device";
  EXPECT_EQ(form.cat_rows[1].model, 0u) << "only the first row on the port";

  // This port is in neither list nor row, so it has to be added to the form's ports before the new
  // row can point at it.
  apply_detection(form, "/dev/new", {"g90", 19200});
  ASSERT_EQ(form.cat_rows.size(), 3u);
  EXPECT_EQ(form.ports[form.cat_rows[2].port], "/dev/new");
  EXPECT_EQ(form.cat_rows[2].audio_in, 0u) << "the G90 has no sound card to guess";
  // A rate equal to the model's own is kept as no rate, while the 115200 above stays explicit.
  EXPECT_EQ(form.cat_rows[2].baud, std::nullopt);

  // /dev/b is listed but no row uses it, so a known model would have added a fourth row.
  apply_detection(form, "/dev/b", {"ts-2000", 9600});
  EXPECT_EQ(form.cat_rows.size(), 3u) << "an unknown model changes nothing";
}

TEST(ConfigureRun, ClosingReportCountsTheWrittenCatRadios) {
  Rig rig;
  config::ProxyConfig cfg;
  // Three kinds of entry: one with a serial port, one with neither port nor host, and a network
  // radio that has a host instead of a port. Only the second one blocks the save.
  cfg.traditional.resize(3);
  cfg.traditional[0].port = "/dev/ttyUSB0";
  cfg.traditional[0].radio = "qmx";
  cfg.traditional[1].name = "No port yet";
  cfg.traditional[1].radio = "g90";
  cfg.traditional[2].radio = "icom-net";
  cfg.traditional[2].host = "192.168.1.40";
  ASSERT_TRUE(config::save(cfg, rig.path));
  // A radio without a port is named, not dropped: the save stops on it until it is removed.
  const std::string before = testing::read_file(rig.path);
  std::vector<Key> keys = {ctrl_s};
  // Counting from the name as 0, the port is row 2 and the remove action row 10. The eight steps
  // only land there because the refused save puts the cursor on the port row.
  keys.insert(keys.end(), 8, Key{KeyCode::Down});  // from its port row to its remove row
  keys.insert(keys.end(), {enter_key, ctrl_s});
  ScriptedTerminal terminal(keys);
  ASSERT_TRUE(rig.run(rig.env(terminal)));
  ASSERT_GE(terminal.frames.size(), 2u);
  EXPECT_NE(terminal.frames[1].find("Radio 2 (\"No port yet\") has no port — pick or type one, or remove the radio. "
                                    "Not saved."),
            std::string::npos)
      << terminal.frames[1];
  EXPECT_NE(terminal.frames[1].find("› Port:       (none — pick a port)"), std::string::npos) << terminal.frames[1];
  // The two are the serial radio and the network radio, which counts without a port.
  EXPECT_EQ(rig.out.text(), "Saved configuration to " + rig.path.string() + "\n2 CAT radios configured.\n");
  EXPECT_NE(testing::read_file(rig.path), before);
  const auto saved = rig.saved();
  ASSERT_EQ(saved.traditional.size(), 2u);
  // The network radio moved up from index 2 when the second entry was removed, and kept its host.
  EXPECT_EQ(saved.traditional[1].host, "192.168.1.40");

  Rig empty;
  ScriptedTerminal save_only({ctrl_s});
  ASSERT_TRUE(empty.run(empty.env(save_only)));
  EXPECT_EQ(empty.out.text(), "Saved configuration to " + empty.path.string() +
                                  "\nNo CAT radios configured — proxy will use Hermes discovery only.\n");
}

// A save over a file someone else saved since the configurator read it (the web page, while
// the proxy runs) writes nothing and says so; Ctrl+R reads the file again, and the next save
// builds on it.
TEST(ConfigureRun, AFileChangedSinceItWasReadIsNotOverwritten) {
  Rig rig;
  config::ProxyConfig cfg;
  cfg.discovery.names["00:1C:C0:00:00:01"] = "before";
  ASSERT_TRUE(config::save(cfg, rig.path));
  // A copy with one more name, so finding that name later shows whose version of the file
  // survived.
  config::ProxyConfig page = cfg;
  page.discovery.names["00:1C:C0:00:00:02"] = "saved from the page";

  ScriptedTerminal terminal({ctrl_s, Key{KeyCode::Char, U'r', true}, ctrl_s});
  // Runs after the configurator has read the file and drawn the form, but before the first Ctrl+S,
  // so that save meets a changed file. ASSERT_TRUE leaves only the lambda, which must return void
  // for it.
  terminal.before_key[0] = [&] { ASSERT_TRUE(config::save(page, rig.path)); };
  std::string after_refusal;
  // Reads the file between the refused save and the reload, before the second save can replace it.
  terminal.before_key[1] = [&] { after_refusal = testing::read_file(rig.path); };
  ASSERT_TRUE(rig.run(rig.env(terminal)));
  ASSERT_GE(terminal.frames.size(), 2u);
  EXPECT_NE(terminal.frames[1].find("Not saved: proxy.toml changed since it was read (web page or editor). Ctrl+R "
                                    "reads it again"),
            std::string::npos)
      << terminal.frames[1];
  EXPECT_NE(after_refusal.find("saved from the page"), std::string::npos) << after_refusal;
  EXPECT_EQ(rig.out.text(), "Saved configuration to " + rig.path.string() +
                                "\nNo CAT radios configured — proxy will use Hermes discovery only.\n");
  EXPECT_EQ(rig.saved().discovery.names.at("00:1C:C0:00:00:02"), "saved from the page");
}

TEST(ConfigureRun, TerminalFailuresEndTheRunWithoutWriting) {
  struct Case {
    const char* name;
    std::optional<std::string> enter_error, draw_error;
    std::string expected;
  };
  // The last case sets no error: its script is empty, so the first read fails. Each expected text
  // starts with the step that failed.
  const std::vector<Case> cases = {
      {"enter", "no tty", std::nullopt, "failed to initialize terminal: no tty"},
      {"draw", std::nullopt, "broken pipe", "draw: broken pipe"},
      {"input", std::nullopt, std::nullopt, "input: the script ended"},
  };
  for (const auto& c : cases) {
    Rig rig;
    ScriptedTerminal terminal({});
    terminal.enter_error = c.enter_error;
    terminal.draw_error = c.draw_error;
    const auto result = rig.run(rig.env(terminal));
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.expected);
    EXPECT_EQ(rig.out.text(), "") << c.name;
    EXPECT_FALSE(std::filesystem::exists(rig.path)) << c.name;
    // A terminal that was never entered has no fixed count to check; after a draw or input failure
    // it must be left exactly once.
    if (!c.enter_error) {
      EXPECT_EQ(terminal.left, 1) << c.name << ": the terminal is restored first";
    }
  }
}

}  // namespace
}  // namespace corvat::proxy::configure_run_test
