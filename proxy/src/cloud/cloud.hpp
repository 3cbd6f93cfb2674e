// The cloud uplink to the signaling hub, as far as start-up and the configuration API use it.
#pragma once

#include <optional>
#include <string>

#include "corvat/config/config.hpp"

namespace corvat::proxy::cloud {

// (Re)configures the uplink with these settings. Problems are logged, never returned.
void apply(const config::CloudConfig& cloud);

// What the uplink tells the hub of the proxy's radios changed (the device registry's rows):
// a running uplink reports them now.
void radios_changed();

// The identity's public key (64 lower-case hex digits) for these settings, when there is one.
// Never creates an identity.
std::optional<std::string> identity_public_key(const config::CloudConfig& cloud);

// When the uplink signs with a key loaded from a seed file that now holds another (replaced on
// disk since, or gone), the sentence that says so; none otherwise.
std::optional<std::string> identity_file_note(const config::CloudConfig& cloud);

}  // namespace corvat::proxy::cloud
