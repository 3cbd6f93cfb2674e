/*
 * Turns the arguments into a filled Args, a help text or an error message, driven by two option
 * tables, one for the server and one for `configure`. parse_args walks the arguments from left to
 * right, finds each long name in the table of the current mode, takes a value from behind `=` or
 * from the next argument, and hands it to the entry's Setter. The Setter stores it in Args, or
 * returns the reason for a refusal, which parse_args wraps into its message. The help is generated
 * from the same tables, so a new entry is parsed and documented at once.
 */
#include "args.hpp"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "corvat/http/tls.hpp"

namespace corvat::proxy {
namespace {

using Setter = std::function<std::optional<std::string>(Args&, const std::string&)>;

// A flag refuses a value, the other two require one. Only a repeatable option may occur more than
// once.
enum class Kind { flag, value, repeatable };

// The tables fill this by position, so the order of the members matters. `name` and `value_name`
// are views and need storage that outlives the table, as string literals have; `help` owns its
// text because some entries assemble it.
struct Option {
  std::string_view name;
  // Only the printed usage looks at this, while parsing looks at `kind`, so the two must agree.
  std::string_view value_name;  // empty for a flag
  std::string help;
  Kind kind;
  Setter set;
  // Leaves the option out of the help; it is still parsed.
  bool hidden = false;
  bool lists_models = false;
};

// Accepts plain decimal digits up to the maximum of T and writes `out` only on success. With T =
// uint16_t, "65535" is stored, while "65536" returns "65536 is not in 0..=65535".
template <class T>
std::optional<std::string> parse_unsigned(const std::string& text, std::optional<T>& out) {
  unsigned long long value = 0;
  auto begin = text.data();
  auto end = text.data() + text.size();
  // The empty text needs its own test, because all_of is true for an empty range. The digit test
  // also turns away signs and spaces.
  if (text.empty() || !std::all_of(begin, end, [](char c) { return c >= '0' && c <= '9'; })) {
    return "invalid digit found in string";
  }
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // A number too big for unsigned long long leaves `value` at 0, so the comparison alone would
  // miss it; the error code catches it. The comparison catches what fits there but not in T.
  if (ec == std::errc::result_out_of_range || value > std::numeric_limits<T>::max()) {
    return fmt::format("{} is not in 0..={}", text, std::numeric_limits<T>::max());
  }
  if (ec != std::errc{} || ptr != end) return "invalid digit found in string";
  out = static_cast<T>(value);
  return std::nullopt;
}

// Like parse_unsigned, leaves `out` alone on failure. The exponent form is accepted too: "1e1"
// gives 10.
std::optional<std::string> parse_float(const std::string& text, std::optional<double>& out) {
  std::string_view digits = text;
  // from_chars does not take a leading plus, so "+3" is parsed as "3".
  if (digits.starts_with('+')) digits.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must reach the end of the text: "3dB" stops at the "d" and is refused. A number out
  // of double's range ends here as well.
  if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size()) return "invalid float literal";
  out = value;
  return std::nullopt;
}

// Makes a Setter for a string or path member. It refuses nothing, so `--bind=` stores an empty
// string, which is not the same as leaving the option unset.
template <class T>
Setter text_into(std::optional<T> Args::*field) {
  return [field](Args& args, const std::string& value) -> std::optional<std::string> {
    args.*field = T(value);
    return std::nullopt;
  };
}

// Values pile up in command-line order, and duplicates are kept.
Setter append_to(std::vector<std::string> Args::*field) {
  return [field](Args& args, const std::string& value) -> std::optional<std::string> {
    (args.*field).push_back(value);
    return std::nullopt;
  };
}

// Ignores the value, which parse_args leaves empty for a flag. It can only switch on: the command
// line has no way to say that a flag is false.
Setter flag_into(bool Args::*field) {
  return [field](Args& args, const std::string&) -> std::optional<std::string> {
    args.*field = true;
    return std::nullopt;
  };
}

// T is deduced from the member, so the accepted range follows the member's type: changing `port`
// from uint16_t would change its limit and the error text with it.
template <class T>
Setter unsigned_into(std::optional<T> Args::*field) {
  return [field](Args& args, const std::string& value) { return parse_unsigned<T>(value, args.*field); };
}

// The models' command-line values, each set off by `quote`: "a, b, c".
std::string model_values(std::string_view quote = "") {
  std::string out;
  for (auto model : config::CatModel::all()) {
    if (!out.empty()) out += ", ";
    out += fmt::format("{0}{1}{0}", quote, model.cli_value());
  }
  return out;
}

// "`fx4cr` (the configuration file's name) is `fx4cr-v1`. ": each model whose name in the
// file differs from its command-line value.
std::string model_aliases(std::string_view quote = "") {
  std::string out;
  for (auto model : config::CatModel::all()) {
    // A model with the same name in both places needs no remark, so the result is empty when none
    // differs.
    if (model.config_name() == model.cli_value()) continue;
    // The trailing space lets the caller append its next sentence directly.
    out += fmt::format("{0}{1}{0} (the configuration file's name) is {0}{2}{0}. ", quote, model.config_name(),
                       model.cli_value());
  }
  return out;
}

// Built on the first call and kept for the life of the process, so references to its entries stay
// valid. The order of the entries is the order in the help.
const std::vector<Option>& server_options() {
  static const std::vector<Option> options = [] {
    // A std::string, so that `+` can join it with the literals in the help texts below.
    const std::string mdns(http::tls::mdns_host_name);
    std::vector<Option> o;
    o.push_back({"config", "PATH",
                 "Config file to read on startup (TOML). Defaults to the standard location "
                 "(`<config-dir>/corvat/proxy.toml`). Everything can live in this one file; any explicit CLI flag "
                 "below overrides the matching config value",
                 Kind::value, text_into(&Args::config)});
    o.push_back({"port", "PORT", "HTTP(S) server port. [config: server.port, default 8080]", Kind::value,
                 unsigned_into(&Args::port)});
    o.push_back({"bind", "BIND", "Bind address. [config: server.bind, default 0.0.0.0]", Kind::value,
                 text_into(&Args::bind)});
    o.push_back({"static-dir", "STATIC_DIR", "Optional path to static WASM dist directory", Kind::value,
                 text_into(&Args::static_dir)});
    o.push_back({"origin", "ORIGINS",
                 "Allowed CORS origins (e.g. \"http://localhost:8080\"). Repeatable. If not specified, all origins "
                 "are allowed",
                 Kind::repeatable, append_to(&Args::origins)});
    o.push_back({"tls", "",
                 "Serve over HTTPS. Required for `AudioWorklet` / `WebGPU` / `WebMIDI` / `getUserMedia` when the "
                 "page is loaded via any hostname other than `localhost` (e.g. `" +
                     mdns +
                     "`, VPN-routed IPs). Uses a self-signed cert by default — the browser will prompt once per "
                     "profile",
                 Kind::flag, flag_into(&Args::tls)});
    o.push_back({"tls-cert", "TLS_CERT",
                 "Explicit TLS certificate (PEM). If omitted under --tls, looks for cert.pem next to the proxy "
                 "binary and auto-generates it on first run. [config: server.tls_cert]",
                 Kind::value, text_into(&Args::tls_cert)});
    // A Setter sees one option at a time, so a rule that joins two options, such as this key
    // needing its certificate, is not checked while parsing.
    o.push_back({"tls-key", "TLS_KEY",
                 "Explicit TLS private key (PEM). Must be supplied together with --tls-cert; otherwise a "
                 "self-signed pair is auto-managed. [config: server.tls_key]",
                 Kind::value, text_into(&Args::tls_key)});
    o.push_back({"tls-san", "TLS_SANS",
                 "Extra SubjectAltName entries to bake into the auto-generated cert. `localhost`, `" + mdns +
                     "`, `127.0.0.1`, `::1` are always included. Repeat for multiple: `--tls-san 192.168.12.1 "
                     "--tls-san shack.example.net`. Accepts either a DNS name or an IP address literal. [config: "
                     "server.tls_sans]",
                 Kind::repeatable, append_to(&Args::tls_sans)});
    // The number in the help comes from the constant itself, so the text follows when the constant
    // changes.
    o.push_back({"max-sessions", "MAX_SESSIONS",
                 "Maximum concurrent WebRTC sessions. Hosted multi-user deployments can raise this; sized by "
                 "available CPU/bandwidth, not a hard ceiling. [config: server.max_sessions, default " +
                     std::to_string(default_max_sessions) + "]",
                 Kind::value, unsigned_into(&Args::max_sessions)});
    o.push_back({"broker-url", "BROKER_URL",
                 "Signaling hub base URL to phone home to, e.g. `wss://hub.example.net` or `ws://localhost:8080`. "
                 "When set, the proxy opens a persistent uplink so remote (NATed) clients can reach it through the "
                 "hub. The LAN `/api/offer` + discovery path keeps working regardless. The proxy authenticates with "
                 "its Ed25519 identity (see `--identity-file`); its public key is the id clients use. [config: "
                 "cloud.broker_url]",
                 Kind::value, text_into(&Args::broker_url)});
    o.push_back({"proxy-name", "PROXY_NAME",
                 "Optional human-friendly name advertised to the hub. [config: cloud.proxy_name]", Kind::value,
                 text_into(&Args::proxy_name)});
    o.push_back({"identity-file", "IDENTITY_FILE",
                 "Path to the proxy's Ed25519 identity (32-byte seed). Generated on first use if absent. Defaults "
                 "to `<config-dir>/corvat/proxy_ed25519.key`. The identity can instead be embedded inline via "
                 "`cloud.identity_key`. [config: cloud.identity_file]",
                 Kind::value, text_into(&Args::identity_file)});
    o.push_back({"hub-public-key", "HUB_PUBLIC_KEY",
                 "The hub's Ed25519 public key (hex). When set, the proxy verifies the hub's signed session token "
                 "on every offer before answering, enforcing the role the hub authorized (a `listener` can't "
                 "transmit). Copy it from the hub's startup log. Required for a non-loopback `--broker-url` unless "
                 "`--insecure-open-mode` is given. [config: cloud.hub_public_key]",
                 Kind::value, text_into(&Args::hub_public_key)});
    o.push_back({"insecure-open-mode", "",
                 "Allow the cloud uplink to a non-loopback hub WITHOUT `--hub-public-key`. Without a hub key the "
                 "proxy cannot verify the hub's session tokens, so it grants every relayed offer full transmit "
                 "access (no role enforcement). The uplink otherwise refuses to start in that configuration. "
                 "Intended for dev against a trusted hub only; never set this for an internet-facing deployment. "
                 "[config: cloud.insecure_open_mode]",
                 Kind::flag, flag_into(&Args::insecure_open_mode)});
    o.push_back({"cat-port", "PATH",
                 "Drive an external CAT-controlled transceiver instead of (or in addition to) Hermes-class "
                 "hardware on the LAN. The radio is listed by `GET /api/devices` with an address of its own: a "
                 "client's `connect:` to that address opens it, and `connect:` to a Hermes radio's address still "
                 "opens that radio. See `--radio` for the supported models",
                 Kind::value, text_into(&Args::cat_port)});
    // Has a Setter of its own because the text must become a known CatModel. The last two fields
    // keep the option visible and make the help list each model with its description.
    o.push_back({"radio", "RADIO",
                 "Which CAT-controlled radio is on `--cat-port` (" + model_values("`") + "). " +
                     model_aliases("`") + "Overrides the saved config; defaults to `x6100` if unset",
                 Kind::value,
                 [](Args& args, const std::string& value) -> std::optional<std::string> {
                   // The configuration file's name of a model is accepted too, so a value copied
                   // from `radio = "fx4cr"` in the file works here.
                   for (auto model : config::CatModel::all()) {
                     // Both comparisons are exact, including upper and lower case.
                     if (model.cli_value() == value || model.config_name() == value) {
                       args.radio = model;
                       return std::nullopt;
                     }
                   }
                   // parse_args puts this behind "invalid value '...' for '--radio <RADIO>': ", so
                   // the user sees the choices at once.
                   return "possible values: " + model_values();
                 },
                 false, true});
    o.push_back({"rtl-device", "INDEX",
                 "Front a USB RTL-SDR dongle (RX only) at this device index (0 = the first dongle plugged in). The "
                 "dongle is advertised as its own radio and any client can connect to it like a Hermes/CAT radio. "
                 "Overrides the saved `[[rtl]]` config. Defaults: 100 MHz, 2.4 MSPS, FM, auto gain — refine in the "
                 "web Config UI (\"RTL-SDR\" tab) or `proxy.toml`",
                 Kind::value, unsigned_into(&Args::rtl_device)});
    o.push_back({"audio-in", "NAME",
                 "ALSA *input* device name — the radio's USB-audio output (where we capture demodulated RX audio). "
                 "Overrides the saved config",
                 Kind::value, text_into(&Args::audio_in)});
    o.push_back({"audio-out", "NAME",
                 "ALSA *output* device name — the radio's USB-audio input (where we push TX audio into the radio's "
                 "data-mode line). Overrides the saved config",
                 Kind::value, text_into(&Args::audio_out)});
    // Takes a word instead of being a flag because there are three states: true, false and unset.
    // An explicit false can thus be told from an absent option, which a plain bool could not show.
    o.push_back({"force-data-mode", "FORCE_DATA_MODE",
                 "Force the radio into DATA mode on every TX-mode change so our audio path bypasses on-radio mic "
                 "preprocessing. Overrides the saved config; off when neither sets it (`corvat-proxy configure` turns it "
                 "on for each radio it adds, and writes that into the file)",
                 Kind::value, [](Args& args, const std::string& value) -> std::optional<std::string> {
                   if (value == "true") {
                     args.force_data_mode = true;
                   } else if (value == "false") {
                     args.force_data_mode = false;
                   } else {
                     return "possible values: true, false";
                   }
                   return std::nullopt;
                 }});
    o.push_back({"baud", "BAUD",
                 "CAT serial baud rate. Overrides the saved config; if unset, the `--radio` model's driver default "
                 "is used. Set this only when the rig's CAT menu isn't at the default rate",
                 Kind::value, unsigned_into(&Args::baud)});
    o.push_back({"tx-audio-gain-db", "TX_AUDIO_GAIN_DB",
                 "TX audio makeup gain in dB (-40 to +40) applied to the audio pushed into the rig's USB-audio "
                 "input. Raise it when the rig is under-driven at full RF drive (e.g. an IC-7300 putting out <1 W), "
                 "or go negative to pull back an overdriven rig (e.g. a clipped QMX). Overrides the saved config; "
                 "defaults to 0 (unity). Also adjustable live from the client apps",
                 Kind::value, [](Args& args, const std::string& value) { return parse_float(value, args.tx_audio_gain_db); }});
    // The first trailing `true` sets `hidden`: old command lines still parse, but the help does
    // not offer the option.
    o.push_back({"iq-source", "NAME",
                 "Deprecated / no-op: separate ALSA I/Q input device. IQ-based RX is globally disabled (all "
                 "traditional radios use audio-only RX), so this flag is accepted for back-compat but ignored",
                 Kind::value, text_into(&Args::iq_source), true});
    return o;
  }();
  return options;
}

// The options valid after the word `configure`. Its `--config` is separate from the server's
// option of the same name and fills a different member.
const std::vector<Option>& configure_options() {
  static const std::vector<Option> options{
      {"config", "PATH", "Config file to read/write. Defaults to the standard location (`<config-dir>/corvat/proxy.toml`)",
       Kind::value,
       [](Args& args, const std::string& value) -> std::optional<std::string> {
         // Dereferences `args.configure`, which must already hold a value. parse_args sees to that
         // by setting it before it starts to use this table.
         args.configure->config = std::filesystem::path(value);
         return std::nullopt;
       }},
  };
  return options;
}

constexpr std::string_view configure_about =
    "Interactive TUI to add/remove CAT radios (model, serial port, sound cards each) and choose which discovered "
    "Hermes radios to hide, then save it to the config file the proxy reads on startup";

// Gives "--port <PORT>" or, without a value name, "--tls". Help and error messages share it, so
// both name an option alike.
std::string usage_of(const Option& option) {
  if (option.value_name.empty()) return fmt::format("--{}", option.name);
  return fmt::format("--{} <{}>", option.name, option.value_name);
}

void append_options(std::string& out, const std::vector<Option>& options) {
  out += "Options:\n";
  for (const auto& option : options) {
    if (option.hidden) continue;
    out += fmt::format("      {}\n          {}\n", usage_of(option), option.help);
    if (option.lists_models) {
      out += "\n          Possible values:\n";
      for (auto model : config::CatModel::all()) {
        out += fmt::format("          - {}: {}\n", model.cli_value(), model.cli_help());
      }
    }
    out += "\n";
  }
  // Written by hand because parse_args handles help itself and neither table has an entry for it.
  out += "  -h, --help\n          Print help\n";
}

// A following argument is a value unless it looks like an option (a negative number is a value).
bool looks_like_option(const std::string& text) {
  // A lone "-" counts as a value. Returning here also guarantees a second character for `text[1]`
  // below.
  if (!text.starts_with('-') || text == "-") return false;
  if (text.starts_with("--")) return true;
  char next = text[1];
  // "-12.5", "-.5" and "-inf" are values, "-x" is an option. A value that this test turns away can
  // still be given behind `=`, as in `--proxy-name=-x`.
  return !((next >= '0' && next <= '9') || next == '.' || text == "-inf" || text == "-infinity" || text == "-nan");
}

}  // namespace

std::string help_text() {
  std::string out = "Corvat web proxy server\n\nUsage: corvat-proxy [OPTIONS] [COMMAND]\n\nCommands:\n";
  out += fmt::format("  configure  {}\n\n", configure_about);
  append_options(out, server_options());
  return out;
}

std::string configure_help_text() {
  std::string out = fmt::format("{}\n\nUsage: corvat-proxy configure [OPTIONS]\n\n", configure_about);
  append_options(out, configure_options());
  return out;
}

// The first problem or help request ends the walk, so order decides: `--help --bogus` gives help,
// `--bogus --help` gives an error. Args filled up to that point are dropped.
ParsedArgs parse_args(std::span<const std::string> arguments) {
  Args args;
  bool in_configure = false;
  std::vector<std::string_view> seen;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Tested before the table lookup, in either mode. `--bind --help` does not print help, though:
    // it fails one step earlier, for want of a value.
    if (argument == "-h" || argument == "--help") {
      return HelpRequested{in_configure ? configure_help_text() : help_text()};
    }
    // Short options and the bare "--" end here too; there is no end-of-options marker.
    if (!argument.starts_with("--") || argument == "--") {
      // The word counts once. A second `configure` is an unexpected argument.
      if (!in_configure && argument == "configure") {
        in_configure = true;
        args.configure = Configure{};
        // Each mode counts its own options, so `--config a configure --config b` is accepted and
        // fills both members.
        seen.clear();
        continue;
      }
      return CommandLineError{fmt::format("error: unexpected argument '{}' found", argument)};
    }

    auto equals = argument.find('=');
    // Drops the two dashes and stops before the first `=`. For "--port=80", `equals` is 6, so four
    // characters from position 2 give "port".
    std::string_view name = std::string_view(argument).substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    // After `configure` the server's options are unknown, so they have to stand before it.
    const auto& table = in_configure ? configure_options() : server_options();
    auto option = std::ranges::find_if(table, [&](const Option& o) { return o.name == name; });
    if (option == table.end()) {
      return CommandLineError{fmt::format("error: unexpected argument '--{}' found", name)};
    }
    // A repeated option is an error, not a case of the last one winning.
    if (option->kind != Kind::repeatable && std::ranges::find(seen, option->name) != seen.end()) {
      return CommandLineError{fmt::format("error: the argument '{}' cannot be used multiple times", usage_of(*option))};
    }
    seen.push_back(option->name);

    std::string value;
    if (option->kind == Kind::flag) {
      // Refuses `--tls=true` and even `--tls=`, whatever follows the sign.
      if (equals != std::string::npos) {
        return CommandLineError{fmt::format("error: unexpected value '{}' for '{}' found; no more were expected",
                                            argument.substr(equals + 1), usage_of(*option))};
      }
    } else if (equals != std::string::npos) {
      // Everything after the first `=` belongs to the value, so `--proxy-name=a=b` gives "a=b". It
      // may be empty or start with a dash.
      value = argument.substr(equals + 1);
    } else if (i + 1 < arguments.size() && !looks_like_option(arguments[i + 1])) {
      // Moves the index too; otherwise the loop would read the value again as an argument of its
      // own.
      value = arguments[++i];
    } else {
      return CommandLineError{
          fmt::format("error: a value is required for '{}' but none was supplied", usage_of(*option))};
    }
    if (auto problem = option->set(args, value)) {
      return CommandLineError{fmt::format("error: invalid value '{}' for '{}': {}", value, usage_of(*option), *problem)};
    }
  }
  return args;
}

}  // namespace corvat::proxy
