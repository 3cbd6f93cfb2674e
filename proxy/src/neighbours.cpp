// The least of the services that start-up calls and whose full form is built elsewhere in
// the proxy later: the cloud uplink.
#include "corvat/base/log.hpp"
#include "corvat/proxy/cloud.hpp"

namespace corvat::proxy {

namespace cloud {
namespace {
constexpr std::string_view neighbours_log_target = "corvat_proxy::cloud";

bool blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}
}  // namespace

void apply(const config::CloudConfig& config) {
  if (blank(config.broker_url)) {
    CORVAT_INFO(neighbours_log_target, "cloud uplink disabled (no broker_url configured)");
    return;
  }
  // The uplink itself is not part of this build: say so rather than pretend to connect.
  CORVAT_WARN(neighbours_log_target, "cloud uplink is not available in this build; ignoring broker_url {}", *config.broker_url);
}

std::optional<std::string> identity_public_key(const config::CloudConfig&) { return std::nullopt; }
}  // namespace cloud

}  // namespace corvat::proxy
