/*
 * Turns parsed command-line options and the loaded configuration into the values start-up runs on.
 * server_settings settles what the listener needs, while effective_config overlays the cloud
 * options and radios on a copy of the file's configuration. A command-line CAT radio is built
 * twice, as a device entry by command_line_cat_entry and as a configuration entry inside
 * effective_config, so a change to its options usually belongs in both. No state is kept here
 * between calls.
 */
#include "startup_steps.hpp"

#include <fmt/format.h>

#include "corvat/config/config_file.hpp"
#include "corvat/config/ids.hpp"

namespace corvat::proxy {
namespace {

namespace cfg = config;

// Reads each lead byte's high bits to learn how many continuation bytes (10xxxxxx) must follow,
// then steps over the whole sequence; empty text passes.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    if (byte >= 0x80) {
      if ((byte >> 5) == 0x6) {
        extra = 1;
      } else if ((byte >> 4) == 0xE) {
        extra = 2;
      } else if ((byte >> 3) == 0x1E) {
        extra = 3;
      } else {
        return false;
      }
    }
    // Catches a sequence cut off by the end of the text and keeps the reads below in bounds: for
    // the two bytes E2 82, extra is 2 and 0 + 2 >= 2 fails.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// The last component of a port path, as the command-line entry's id uses it.
std::string id_component(const std::filesystem::path& port) {
  std::string last = port.filename().string();
  // A path ending in a slash has an empty filename, so it too takes the fixed word.
  if (last.empty() || last == "." || last == ".." || !is_utf8(last)) return "cli";
  return last;
}

}  // namespace

// The caller must have checked that args.cat_port is set, since it is dereferenced here unchecked.
config::TraditionalCfg command_line_cat_entry(const Args& args) {
  config::CatModel model = args.radio.value_or(config::CatModel::X6100);
  config::TraditionalCfg entry;
  entry.id = config::persist::slugify(fmt::format("{}-{}", model.config_name(), id_component(*args.cat_port)));
  entry.model = model;
  entry.port = *args.cat_port;
  entry.baud = args.baud;
  entry.audio_in = args.audio_in;
  entry.audio_out = args.audio_out;
  entry.tx_audio_gain_db = args.tx_audio_gain_db.value_or(0.0);
  entry.rx_audio_gain_db = 0.0;
  entry.force_data_mode = args.force_data_mode.value_or(false);
  entry.cat_spectrum = model == config::CatModel::Ic7300 || model == config::CatModel::Ic705 ||
                       model == config::CatModel::IcomNet;
  entry.rf_gain_poll = true;
  entry.power_on_connect = false;
  entry.power_off_disconnect = false;
  return entry;
}

cfg::RtlConfig command_line_rtl(std::uint32_t device_index) {
  cfg::RtlConfig rtl;
  rtl.name = "RTL-SDR";
  rtl.device_index = device_index;
  rtl.rx_only_bands = cfg::RtlConfig::default_rx_only_bands();
  return rtl;
}

ServerSettings server_settings(const Args& args, const cfg::ServerConfig& server,
                               const std::optional<std::filesystem::path>& config_file) {
  ServerSettings settings;
  if (!args.origins.empty()) {
    settings.origins = args.origins;
  } else if (server.origins) {
    settings.origins = *server.origins;
  }
  settings.static_dir = args.static_dir ? args.static_dir : server.static_dir;
  settings.bind = args.bind.value_or(server.bind.value_or("0.0.0.0"));
  settings.port = args.port.value_or(server.port.value_or(8080));
  // Tests option before key, the same order as the value_or chains above, so the source named in a
  // bind failure matches the value used.
  const auto source = [&](bool option, bool key, std::string_view option_name, std::string_view key_name) {
    if (option) return fmt::format("--{}", option_name);
    if (key) return fmt::format("server.{} in {}", key_name, config_file ? config::display(*config_file) : "the configuration");
    return std::string("the default");
  };
  settings.bind_source = source(args.bind.has_value(), server.bind.has_value(), "bind", "bind");
  settings.port_source = source(args.port.has_value(), server.port.has_value(), "port", "port");
  // Either side can turn TLS on, and neither can turn off what the other asked for.
  settings.tls = args.tls || server.tls.value_or(false);
  settings.tls_cert = args.tls_cert ? args.tls_cert : server.tls_cert;
  settings.tls_key = args.tls_key ? args.tls_key : server.tls_key;
  if (!args.tls_sans.empty()) {
    settings.tls_sans = args.tls_sans;
  } else if (server.tls_sans) {
    settings.tls_sans = *server.tls_sans;
  }
  return settings;
}

cfg::ProxyConfig effective_config(const Args& args, const cfg::ProxyConfig& loaded) {
  cfg::ProxyConfig effective = loaded;
  auto& cloud = effective.cloud;
  if (args.broker_url) cloud.broker_url = args.broker_url;
  if (args.proxy_name) cloud.proxy_name = args.proxy_name;
  if (args.hub_public_key) cloud.hub_public_key = args.hub_public_key;
  if (args.identity_file) cloud.identity_file = args.identity_file;
  cloud.insecure_open_mode = args.insecure_open_mode || loaded.cloud.insecure_open_mode.value_or(false);

  if (args.cat_port) {
    cfg::TraditionalConfig entry;
    entry.port = args.cat_port->string();
    // Without --radio the model stays unset here, whereas command_line_cat_entry fills in X6100.
    if (args.radio) entry.radio = std::string(args.radio->config_name());
    entry.audio_in = args.audio_in;
    entry.audio_out = args.audio_out;
    entry.force_data_mode = args.force_data_mode;
    entry.baud = args.baud;
    entry.tx_audio_gain_db = args.tx_audio_gain_db;
    // Replaces the whole list, so no CAT radio from the file remains in the result.
    effective.traditional = {entry};
  }
  if (args.rtl_device) effective.rtl = {command_line_rtl(*args.rtl_device)};
  return effective;
}

}  // namespace corvat::proxy
