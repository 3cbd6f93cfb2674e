// The configurator's run: start-up, the full-screen loop, autodetection between rounds of
// it, and the closing report.
#include "configure_run.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "corvat/audio/device.hpp"
#include "corvat/base/log.hpp"
#include "corvat/base/runtime.hpp"
#include "corvat/base/text.hpp"
#include "corvat/cat/detect.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/devices/serial_ports.hpp"
#include "configure.hpp"

namespace corvat::proxy::configure {

namespace {

constexpr std::string_view configure_log_target = "corvat_proxy::configure";

// Words in the names of each model's built-in USB sound card; the G90 and the network
// radio have none to guess by.
constexpr std::array<std::string_view, 1> run_x6100_audio = {"X6100"};
constexpr std::array<std::string_view, 1> run_qmx_audio = {"QMX"};
// "USB Audio CODEC" is not particular to this model: the FTDX3000 and IC-705 lists have it too, so
// a match on it does not tell these radios apart.
constexpr std::array<std::string_view, 2> run_ic7300_audio = {"IC-7300", "USB Audio CODEC"};
constexpr std::array<std::string_view, 2> run_ftdx10_audio = {"FTDX10", "FT-DX10"};
constexpr std::array<std::string_view, 3> run_ftdx3000_audio = {"FTDX3000", "FT-DX3000", "USB Audio CODEC"};
constexpr std::array<std::string_view, 2> run_ic705_audio = {"IC-705", "USB Audio CODEC"};
constexpr std::array<std::string_view, 2> run_ft991a_audio = {"FT-991", "FT991"};
constexpr std::array<std::string_view, 2> run_fx4cr_audio = {"FX-4CR", "FX4CR"};

// Fills in only the functions the caller left empty, so a caller can replace some of them and keep
// the host's for the rest. A missing terminal is not handled here but in `run`.
RunEnv with_host_defaults(RunEnv env) {
  if (!env.serial_ports) {
    env.serial_ports = []() -> std::expected<std::vector<std::string>, std::string> {
      auto ports = devices::serial_ports();
      if (!ports) return std::unexpected(ports.error());
      std::vector<std::string> paths;
      for (const auto& port : *ports) paths.push_back(port.path);
      return paths;
    };
  }
  if (!env.sound_devices) env.sound_devices = [](bool capture) { return audio::device::list_device_names(capture); };
  if (!env.discover) env.discover = [] { return protocol::protocol1::discover(std::chrono::seconds(3)); };
  if (!env.probe) {
    // The port is taken by value so that it lives in the coroutine's own frame; a reference could
    // dangle once the probe is suspended.
    env.probe = [](std::string port) -> boost::asio::awaitable<std::optional<Detection>> {
      const auto found = co_await cat::detect::probe_port(std::move(port));
      if (!found) co_return std::nullopt;
      co_return Detection{std::string(found->model), found->baud};
    };
  }
  return env;
}

std::string run_radio_label(const protocol::DiscoveredDevice& device) {
  return fmt::format("{} @ {}", device.hw_type.to_string(), protocol::endpoint_to_string(device.addr));
}

boost::asio::awaitable<FormState> run_load(FillInputs inputs);

// Collects what the host offers and then reads the file over it. A failed port listing or radio
// discovery is only logged and leaves its list empty, so the form opens all the same.
boost::asio::awaitable<FormState> run_start(const std::optional<std::filesystem::path>& given, RunEnv& env) {
  FillInputs inputs;
  // Listing devices can block, so it goes through run_blocking. The lambda may hold `env` by
  // reference because its result is awaited before this coroutine goes on.
  auto ports = co_await base::run_blocking([&env] { return env.serial_ports(); });
  if (ports) {
    inputs.ports = std::move(*ports);
  } else {
    CORVAT_WARN(configure_log_target, "serial port enumeration failed: {}", ports.error());
  }
  inputs.audio_inputs = co_await base::run_blocking([&env] { return env.sound_devices(true); });
  inputs.audio_outputs = co_await base::run_blocking([&env] { return env.sound_devices(false); });
  // Discovery can take seconds and the form is not on screen yet, so the notice is flushed before
  // the wait begins.
  std::fputs("Discovering Hermes radios on the LAN…\n", env.err);
  std::fflush(env.err);
  auto found = co_await env.discover();
  if (found) {
    for (const auto& device : *found) inputs.discovered.push_back({run_radio_label(device), device.mac});
  } else {
    CORVAT_WARN(configure_log_target, "hermes discovery failed: {}", found.error().to_string());
  }
  inputs.path = config::resolve_path(given);
  co_return co_await run_load(std::move(inputs));
}

// The file read into a form over what start-up found on the host.
boost::asio::awaitable<FormState> run_load(FillInputs inputs) {
  // `inputs` is a by-value parameter and lives in the coroutine frame, so the lambda's reference
  // holds while the load is awaited.
  auto loaded = co_await base::run_blocking([&inputs] { return config::load(inputs.path); });
  // The stamp is taken while `loaded` is still whole; the moves below empty parts of it.
  inputs.read_as = config::stamp_of(loaded);
  if (auto* ok = std::get_if<config::Loaded>(&loaded)) {
    inputs.loaded = std::move(ok->config);
    inputs.warnings = std::move(ok->warnings);
    inputs.left_out = ok->left_out;
  }
  // A file that cannot be read or parsed starts the form afresh; the form shows why, and
  // saving over it asks first and keeps it (FormState::unreadable).
  if (auto* failed = std::get_if<config::Failed>(&loaded)) inputs.unreadable = std::move(failed->error);
  // The warnings are the form's first rows, the cursor on the first of them.
  co_return fill(std::move(inputs));
}

// The file again, after another writer saved it: the form starts over from it, over the
// ports, sound devices and radios start-up found.
boost::asio::awaitable<void> run_reread(FormState& form) {
  FillInputs inputs;
  // form.ports holds the no-port entry, then the found ports, then typed paths. Only the middle
  // part is carried over: with found_ports 2 that is entries 1 and 2, and paths typed since
  // start-up are left behind.
  const auto found_end = form.ports.begin() + 1 + static_cast<std::ptrdiff_t>(form.found_ports);
  inputs.ports.assign(form.ports.begin() + 1, found_end);
  // Entry 0 of the form's audio lists is not a device. FillInputs takes the lists without it, as
  // run_start passes them.
  inputs.audio_inputs.assign(form.audio_inputs.begin() + 1, form.audio_inputs.end());
  inputs.audio_outputs.assign(form.audio_outputs.begin() + 1, form.audio_outputs.end());
  for (const auto& radio : form.discovered) inputs.discovered.push_back({radio.label, radio.mac});
  inputs.path = form.path;
  auto fresh = co_await run_load(std::move(inputs));
  // A status that came from the reading itself is kept; the plain notice only fills an empty one.
  if (fresh.status.empty()) fresh.status = fmt::format("Read {} again.", config::display(fresh.path));
  // The old form is replaced once the new one is complete, and unsaved edits go with it.
  form = std::move(fresh);
}

// One round of the full-screen loop, until the form is left or an action is pending.
std::expected<void, std::string> run_screen(Terminal& terminal, FormState& form) {
  // The form is drawn before each key is read, so the effect of the last key, or of an action run
  // between rounds, shows at once.
  for (;;) {
    if (auto drawn = terminal.draw(form); !drawn) return std::unexpected(fmt::format("draw: {}", drawn.error()));
    auto key = terminal.read_key();
    if (!key) return std::unexpected(fmt::format("input: {}", key.error()));
    // A read can succeed without bringing a key; the form is then only drawn again.
    if (*key) handle_key(form, **key);
    // `pending` has to be empty when a round starts, or the loop would end here after a single
    // read.
    if (form.quit || !std::holds_alternative<std::monostate>(form.pending)) return {};
  }
}

// Probes the port chosen in one radio's row. An index past the end returns silently, while a row
// without a port and a port without an answer each say so in the status.
boost::asio::awaitable<void> run_detect_one(FormState& form, std::size_t index, RunEnv& env) {
  if (index >= form.cat_rows.size()) co_return;
  const auto port_choice = form.cat_rows[index].port;
  if (port_choice == 0) {
    form.status = "Autodetect: pick a port for this radio first.";
    co_return;
  }
  const auto port = form.ports[port_choice];
  fmt::print(env.err, "Probing {}…\n", port);
  std::fflush(env.err);
  const auto found = co_await env.probe(port);
  if (!found) {
    form.status = fmt::format("Autodetect: nothing answered on {}.", port);
    co_return;
  }
  apply_detection(form, port, *found);
  // A model name that parse does not know is shown as the probe gave it; apply_detection has left
  // the form unchanged in that case.
  const auto model = config::CatModel::parse(found->model);
  form.status = fmt::format("Autodetect: {} @ {} baud on {}.", model ? model->label() : std::string_view(found->model),
                            found->baud, port);
}

boost::asio::awaitable<void> run_scan(FormState& form, RunEnv& env) {
  std::fputs("Scanning serial ports for radios…\n", env.err);
  std::fflush(env.err);
  // Entry 0 is no port and is skipped. Typed paths stand after the found ones and are probed as
  // well. The list is a copy, so the loop does not depend on form.ports while the form is being
  // changed.
  const std::vector<std::string> ports(form.ports.begin() + 1, form.ports.end());
  std::size_t answers = 0;
  for (const auto& port : ports) {
    const auto found = co_await env.probe(port);
    if (!found) continue;
    fmt::print(env.err, "  {}: {} @ {} baud\n", port, found->model, found->baud);
    std::fflush(env.err);
    apply_detection(form, port, *found);
    // Counts the ports that answered, even when the model is one apply_detection does not know and
    // adds no row for.
    ++answers;
  }
  if (answers == 0) {
    form.status = "Autodetect: no radios answered on any serial port.";
  } else if (answers == 1) {
    form.status = "Autodetect: found 1 radio.";
  } else {
    form.status = fmt::format("Autodetect: found {} radios.", answers);
  }
}

void run_report(const FormState& form, std::FILE* out) {
  // What counts is whether the form was saved, not how it was left.
  if (!form.saved) {
    std::fputs("Cancelled — configuration not changed.\n", out);
    return;
  }
  fmt::print(out, "Saved configuration to {}\n", config::display(form.path));
  if (form.kept_as) {
    fmt::print(out, "The file that could not be read is kept as {}\n", config::display(*form.kept_as));
  }
  // Counted in the configuration built from the form, not in the rows on screen.
  const auto radios = build_config(form).traditional.size();
  if (radios == 0) {
    std::fputs("No CAT radios configured — proxy will use Hermes discovery only.\n", out);
  } else if (radios == 1) {
    std::fputs("1 CAT radio configured.\n", out);
  } else {
    fmt::print(out, "{} CAT radios configured.\n", radios);
  }
}

}  // namespace

// The spans point at the constant arrays above, which last for the whole program. A model without
// patterns gives an empty span, for which guess_audio_device finds nothing and returns 0. The
// switch has no default label, so a compiler that warns about unhandled values can point out a
// newly added model.
std::span<const std::string_view> audio_patterns(config::CatModel model) {
  switch (model) {
    case config::CatModel::X6100: return run_x6100_audio;
    case config::CatModel::Qmx: return run_qmx_audio;
    case config::CatModel::Ic7300: return run_ic7300_audio;
    case config::CatModel::Ftdx10: return run_ftdx10_audio;
    case config::CatModel::Ftdx3000: return run_ftdx3000_audio;
    case config::CatModel::Ic705: return run_ic705_audio;
    case config::CatModel::Ft991a: return run_ft991a_audio;
    case config::CatModel::Fx4cr:
    case config::CatModel::Fx4crV2: return run_fx4cr_audio;
    case config::CatModel::G90:
    case config::CatModel::IcomNet: return {};
  }
  return {};
}

// Matches parts of names, ignoring case. The first device in list order that contains any of the
// patterns wins, so the order of the patterns does not matter. For the FT-991 patterns, "USB
// FT-991A" at index 2 gives 2 if neither entry before it matches. No match gives 0, which in the
// form's lists is not a device.
std::size_t guess_audio_device(std::span<const std::string_view> patterns, const std::vector<std::string>& devices) {
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const auto name = base::ascii_lower(devices[i]);
    for (auto pattern : patterns) {
      if (name.find(base::ascii_lower(pattern)) != std::string::npos) return i;
    }
  }
  return 0;
}

void apply_detection(FormState& form, const std::string& port, const Detection& found) {
  const auto model = config::CatModel::parse(found.model);
  // An unknown model leaves the form untouched.
  if (!model) return;
  const auto model_choice = model_index(*model);
  const auto port_choice = port_index(form.ports, port);
  // A rate equal to the model's default is stored as none, the same as position 0 in step_baud;
  // only a differing rate is written out.
  const auto baud = found.baud == model->default_baud() ? std::nullopt : std::optional(found.baud);
  const auto audio_in = guess_audio_device(audio_patterns(*model), form.audio_inputs);
  const auto audio_out = guess_audio_device(audio_patterns(*model), form.audio_outputs);
  // A radio is recognised by its port: the first row on that port is updated, and a new one is
  // added only when there is none. A repeated scan therefore does not add the same radio twice.
  const auto row = std::find_if(form.cat_rows.begin(), form.cat_rows.end(),
                                [&](const CatRow& r) { return r.port == port_choice; });
  if (row != form.cat_rows.end()) {
    row->model = model_choice;
    row->baud = baud;
    // A guess of 0 found nothing, so the sound device already chosen in this row stays. Model and
    // rate are overwritten in any case.
    if (audio_in != 0) row->audio_in = audio_in;
    if (audio_out != 0) row->audio_out = audio_out;
    return;
  }
  CatRow added;
  added.model = model_choice;
  added.port = port_choice;
  added.baud = baud;
  // A new row has no earlier choice to protect, so the guess goes in even when it is 0.
  added.audio_in = audio_in;
  added.audio_out = audio_out;
  form.cat_rows.push_back(std::move(added));
}

// Rounds on the full screen alternate with slow work done off it. Each action starts after the
// terminal is left, because it prints its progress to env.err, and the same form is then shown
// again with the result in its status.
boost::asio::awaitable<std::expected<void, std::string>> run(std::optional<std::filesystem::path> config, RunEnv env) {
  env = with_host_defaults(std::move(env));
  FormState form = co_await run_start(config, env);
  // Owns the terminal made here and has to live as long as the plain pointer below, which may
  // instead point at one the caller owns.
  std::unique_ptr<Terminal> own_terminal;
  Terminal* terminal = env.terminal;
  if (!terminal) {
    own_terminal = curses_terminal();
    terminal = own_terminal.get();
  }
  for (;;) {
    if (auto entered = terminal->enter(); !entered) {
      co_return std::unexpected(fmt::format("failed to initialize terminal: {}", entered.error()));
    }
    auto ended = run_screen(*terminal, form);
    // Left before the result is checked, so a failed round gives the terminal back too.
    terminal->leave();
    if (!ended) co_return std::unexpected(ended.error());
    // Taking the action out also clears it; otherwise the next round would end after one read and
    // run the same action again.
    const auto action = std::exchange(form.pending, std::monostate{});
    if (std::holds_alternative<ScanPortsAction>(action)) {
      co_await run_scan(form, env);
    } else if (const auto* detect = std::get_if<DetectRadioAction>(&action)) {
      co_await run_detect_one(form, detect->row, env);
    } else if (std::holds_alternative<RereadAction>(action)) {
      co_await run_reread(form);
    } else {
      // With no action pending, run_screen can only have returned because the form was quit.
      break;
    }
  }
  run_report(form, env.out);
  std::fflush(env.out);
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> run(std::optional<std::filesystem::path> config) {
  // Whatever a default RunEnv leaves empty, the other overload fills with the host's own functions
  // and the curses terminal.
  RunEnv host;
  co_return co_await run(std::move(config), std::move(host));
}

}  // namespace corvat::proxy::configure
