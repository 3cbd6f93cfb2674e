// The command line: long options only, no version option, `configure` as the one subcommand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "corvat/config/cat_model.hpp"

namespace corvat::proxy {

// The subcommand `configure` and its own option.
struct Configure {
  std::optional<std::filesystem::path> config;
  bool operator==(const Configure&) const = default;
};

// Concurrent WebRTC sessions when neither the command line nor the file sets a number.
inline constexpr std::size_t default_max_sessions = 32;

// The server's command line. Nothing has a default here: absent options fall back to the
// configuration file at start-up.
struct Args {
  std::optional<std::filesystem::path> config;
  std::optional<std::uint16_t> port;
  std::optional<std::string> bind;
  std::optional<std::filesystem::path> static_dir;
  std::vector<std::string> origins;
  bool tls = false;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::vector<std::string> tls_sans;
  std::optional<std::size_t> max_sessions;  // unset in both: default_max_sessions
  std::optional<std::string> broker_url;
  std::optional<std::string> proxy_name;
  std::optional<std::filesystem::path> identity_file;
  std::optional<std::string> hub_public_key;
  bool insecure_open_mode = false;
  std::optional<std::filesystem::path> cat_port;
  std::optional<config::CatModel> radio;
  std::optional<std::uint32_t> rtl_device;
  std::optional<std::string> audio_in;
  std::optional<std::string> audio_out;
  std::optional<bool> force_data_mode;
  std::optional<std::uint32_t> baud;
  std::optional<double> tx_audio_gain_db;
  std::optional<std::string> iq_source;
  std::optional<Configure> configure;
};

// -h or --help: the text to print (then exit 0).
struct HelpRequested {
  std::string text;
};

// A rejected command line: the message to print (then exit 2).
struct CommandLineError {
  std::string message;
};

using ParsedArgs = std::variant<Args, HelpRequested, CommandLineError>;

// Parses the arguments after the program name.
ParsedArgs parse_args(std::span<const std::string> arguments);

// The generated help of the server and of the `configure` subcommand.
std::string help_text();
std::string configure_help_text();

}  // namespace corvat::proxy
