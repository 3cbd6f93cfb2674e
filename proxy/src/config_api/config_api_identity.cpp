// Creating and removing the proxy's embedded cloud identity.

#include <sodium.h>

#include <array>
#include <cstring>
#include <fstream>

#include "corvat/base/text.hpp"
#include "identity/identity.hpp"
#include "cloud/cloud.hpp"
#include "live_config/live_config.hpp"
#include "config_api_internal.hpp"

namespace corvat::proxy::config_api {

// An embedded seed or an existing seed file decides; otherwise the uplink knows which
// identity it loaded (or created) for itself.
std::optional<std::string> identity_public_key(const config::CloudConfig& cloud) {
  return cloud::identity_public_key(cloud);
}

std::expected<IdentityStatus, Failure> change_identity(const std::string& action) {
  if (action != "generate" && action != "clear")
    // The client's text as sent, its control bytes shown ("generate\0"), never as bytes that hide.
    return std::unexpected(Failure{400, fmt::format("unknown identity action '{}'", base::loggable(action))});
  auto next = CONFIG.copy();
  const auto in_force = identity::in_force(next.cloud);
  const bool named_file = in_force.source == identity::InForce::Source::seed_file;
  if (named_file && command_line_entries().identity_file) {
    return std::unexpected(Failure{
        409, fmt::format("the identity is the seed file {} given by --identity-file on the command line; restart the "
                         "proxy without it to change the identity here",
                         config::display(in_force.file))});
  }
  Text note;
  if (action == "generate") {
    auto seed = identity::generate().seed();
    next.cloud.identity_key = base::hex_encode(seed);
    // The seed now lives only in the configuration; no stray copy stays in this frame.
    sodium_memzero(seed.data(), seed.size());
    // A named seed file would stay in force over the new seed (identity::in_force): the
    // configuration stops naming it, and the file itself is left as it is.
    next.cloud.identity_file.reset();
    if (named_file) {
      note = fmt::format("the seed file {} is no longer used: the new embedded identity replaces it (the file itself "
                         "is left on disk)",
                         config::display(in_force.file));
    }
  } else {
    // Only an embedded seed goes: the station's identity does not change under it when it
    // is a seed file.
    next.cloud.identity_key.reset();
    if (named_file) {
      note = fmt::format("the seed file {} stays the identity in force: clear removes only an embedded identity",
                         config::display(in_force.file));
    }
  }

  auto cloud = next.cloud;
  if (auto done = persist_and_apply(std::move(next)); !done) return std::unexpected(std::move(done.error()));
  auto key = identity_public_key(cloud);
  return IdentityStatus{.has_identity = key.has_value(), .identity_pubkey = std::move(key), .seed_file_note = note};
}

}  // namespace corvat::proxy::config_api
