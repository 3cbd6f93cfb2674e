// What the hook runner needs to know about one radio.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvat::proxy {

using HookEnv = std::vector<std::pair<std::string, std::string>>;

// One radio as the hook runner sees it: its id, the environment of its hook commands and
// the commands themselves.
struct HookTarget {
  std::string id;
  HookEnv env;
  std::optional<std::string> pre_connect;
  std::optional<std::string> post_disconnect;
  // Not set: the runner's default.
  std::optional<std::uint64_t> hook_timeout_secs;

  bool operator==(const HookTarget&) const = default;
};

namespace hooks {

// CORVAT_RADIO_ID, CORVAT_RADIO_NAME (the name, else the id) and CORVAT_RADIO_MODEL, in this order.
HookEnv radio_env(const std::string& id, const std::optional<std::string>& name, const std::string& model);

}  // namespace hooks
}  // namespace corvat::proxy
