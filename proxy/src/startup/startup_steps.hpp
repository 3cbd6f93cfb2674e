// The pure steps of start-up: how the command line and the configuration file combine.
#pragma once

#include "args.hpp"
#include "corvat/config/config.hpp"
#include "corvat/config/device_entries.hpp"
#include "server.hpp"

namespace corvat::proxy {

// The one CAT radio that `--cat-port` describes (model from `--radio`, else X6100).
config::TraditionalCfg command_line_cat_entry(const Args& args);

// The RTL-SDR entry of `--rtl-device N`: named "RTL-SDR", receive-only over its whole range.
config::RtlConfig command_line_rtl(std::uint32_t device_index);

// Each server setting from its option, else the [server] section of `config_file`, else the
// built-in default.
ServerSettings server_settings(const Args& args, const config::ServerConfig& server,
                               const std::optional<std::filesystem::path>& config_file = std::nullopt);

// What CONFIG holds: the file's [server] unchanged, the cloud options applied, and the
// command-line CAT or RTL-SDR radio in place of the configured list when given.
config::ProxyConfig effective_config(const Args& args, const config::ProxyConfig& loaded);

}  // namespace corvat::proxy
