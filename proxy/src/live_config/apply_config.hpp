// The one way a configuration reaches the running process, used by start-up and by the
// configuration API alike.
#pragma once

#include <vector>

#include "corvat/config/config.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/proxy/config_api.hpp"

namespace corvat::proxy {

// Replaces the registry lists (CAT, composites, RTL-SDR, FLEX-1500), the receive-only
// bands, the discovery tables and CONFIG with those of `live`, and hands the cloud
// settings on when `cloud_changed`; a running uplink reports the registry's radios again
// when they changed. Composites resolve against `document`, the file's own entries, since
// a command-line radio has no id a composite could name. A list the
// command line holds is left as it is: start-up filled it from the command line.
// Each list that is not empty is announced in the log.
void apply_config(const config::ProxyConfig& live, const config::ProxyConfig& document,
                  const config_api::CommandLineEntries& command_line, bool cloud_changed);

// Logs the command line's CAT radio or RTL-SDR dongle as the active list of its kind.
void announce(const std::vector<config::TraditionalCfg>& cats);
void announce(const std::vector<config::RtlEntry>& rtls);

}  // namespace corvat::proxy
