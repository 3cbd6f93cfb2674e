// The `configure` subcommand around the form: what start-up gathers (serial ports, sound
// devices, openHPSDR radios on the LAN, the file), the full-screen loop, the serial probes
// it leaves the screen for, and the closing report.
//
// Everything that touches the host comes through RunEnv, so tests give it a scripted
// terminal, their own port list and no broadcast; an unset member is the host's own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "configure_form.hpp"
#include "configure_keys.hpp"
#include "corvat/protocol/discovery.hpp"

namespace corvat::proxy::configure {

// The full-screen terminal as the loop uses it.
class Terminal {
 public:
  virtual ~Terminal() = default;
  // Raw mode, alternate screen, drawing surface; or why not.
  virtual std::expected<void, std::string> enter() = 0;
  virtual std::expected<void, std::string> draw(const FormState& form) = 0;
  // Waits for the next event: a key press, or none for an event that only needs a redraw.
  virtual std::expected<std::optional<Key>, std::string> read_key() = 0;
  // Back to the normal screen; a failure is reported on the error stream and ignored.
  virtual void leave() = 0;
};

// The process's terminal, through ncursesw.
std::unique_ptr<Terminal> curses_terminal();

// A radio that answered a serial probe.
struct Detection {
  std::string model;  // the configuration word: "ic7300"
  std::uint32_t baud = 0;
};

struct RunEnv {
  std::function<std::expected<std::vector<std::string>, std::string>()> serial_ports;
  std::function<std::vector<std::string>(bool capture)> sound_devices;
  // The 3 s broadcast discovery on every interface.
  std::function<boost::asio::awaitable<protocol::DiscoveryResult>()> discover;
  std::function<boost::asio::awaitable<std::optional<Detection>>(std::string port)> probe;
  Terminal* terminal = nullptr;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

boost::asio::awaitable<std::expected<void, std::string>> run(std::optional<std::filesystem::path> config, RunEnv env);

// Merges one probe answer into the CAT rows: the first row on that port, or a new row.
void apply_detection(FormState& form, const std::string& port, const Detection& found);

// The sound-device names that usually belong to a model's built-in USB sound card.
std::span<const std::string_view> audio_patterns(config::CatModel model);
// The first device whose name holds one of the patterns (ASCII case ignored); 0 for none.
std::size_t guess_audio_device(std::span<const std::string_view> patterns, const std::vector<std::string>& devices);

}  // namespace corvat::proxy::configure
