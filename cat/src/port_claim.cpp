#include "corvat/cat/port_claim.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "corvat/base/text.hpp"

namespace corvat::cat {
namespace {

base::ClaimTable<std::string>& radios() {
  // Never destroyed: claims held by tasks that outlive main's end still remove themselves.
  static auto* table = new base::ClaimTable<std::string>;
  return *table;
}

// The port as the kernel knows it now: a symbolic link (a udev name) resolves to its device.
std::string resolved(const std::string& path) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(path, error);
  return error ? path : canonical.string();
}

std::string as_named(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

// The port as configured, and the device node it resolves to now.
std::vector<std::string> port_names(const std::string& path) {
  std::vector<std::string> names{as_named(path)};
  if (auto node = resolved(path); node != names.front()) names.push_back(std::move(node));
  return names;
}

}  // namespace

PortClaimed claim_port(const std::string& path) { return radios().claim(port_names(path)); }

PortClaimed claim_network_radio(const std::string& host, std::uint16_t control_port) {
  return radios().claim({fmt::format("icom-net:{}:{}", base::ascii_lower(base::trim(host)), control_port)});
}

void follow_port(const PortClaim& claim, const std::string& path) { claim.known_as(port_names(path)); }

}  // namespace corvat::cat
