// Creating and removing the proxy's embedded cloud identity.

#include <sodium.h>

#include <array>
#include <cstring>
#include <fstream>

#include "corvat/base/text.hpp"
#include "identity/identity.hpp"
#include "cloud/cloud.hpp"
#include "startup/live_config.hpp"
#include "config_api_internal.hpp"

namespace corvat::proxy::config_api {

// An embedded seed or an existing seed file decides; otherwise the uplink knows which
// identity it loaded (or created) for itself.
std::optional<std::string> identity_public_key(const config::CloudConfig& cloud) {
  return cloud::identity_public_key(cloud);
}

std::expected<IdentityStatus, Failure> change_identity(const std::string& action) {
  auto next = CONFIG.copy();
  if (action == "generate") {
    auto seed = identity::generate().seed();
    next.cloud.identity_key = base::hex_encode(seed);
    // The seed now lives only in the configuration; no stray copy stays in this frame.
    sodium_memzero(seed.data(), seed.size());
  } else if (action == "clear") {
    next.cloud.identity_key.reset();
  } else {
    return std::unexpected(Failure{400, fmt::format("unknown identity action '{}'", action)});
  }
  // An embedded seed and a seed file would name two identities; the new state has one.
  next.cloud.identity_file.reset();

  auto cloud = next.cloud;
  if (auto done = persist_and_apply(std::move(next)); !done) return std::unexpected(std::move(done.error()));
  auto key = identity_public_key(cloud);
  return IdentityStatus{.has_identity = key.has_value(), .identity_pubkey = std::move(key)};
}

}  // namespace corvat::proxy::config_api
