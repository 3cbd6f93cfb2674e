// The least of the services that start-up calls and whose full form is built elsewhere in
// the proxy later: the receive-only band list, the cloud uplink and the configurator.
#include <mutex>
#include <shared_mutex>

#include "corvat/base/log.hpp"
#include "corvat/proxy/cloud.hpp"
#include "corvat/proxy/configure.hpp"
#include "corvat/proxy/rx_only_bands.hpp"

namespace corvat::proxy {

namespace dsp {
namespace {
struct BandTable {
  std::shared_mutex lock;
  devices::config::BandList bands;
};
BandTable& band_table() {
  static BandTable table;  // created on first use
  return table;
}
}  // namespace

void set_rx_only_bands(devices::config::BandList bands) {
  auto& table = band_table();
  std::unique_lock guard(table.lock);
  table.bands.swap(bands);
}

devices::config::BandList rx_only_bands() {
  auto& table = band_table();
  std::shared_lock guard(table.lock);
  return table.bands;
}
}  // namespace dsp

namespace cloud {
namespace {
constexpr std::string_view log_target = "corvat_proxy::cloud";

bool blank(const std::optional<std::string>& text) {
  return !text || text->find_first_not_of(" \t\r\n") == std::string::npos;
}
}  // namespace

void apply(const devices::config::CloudConfig& config) {
  if (blank(config.broker_url)) {
    CORVAT_INFO(log_target, "cloud uplink disabled (no broker_url configured)");
    return;
  }
  // The uplink itself is not part of this build: say so rather than pretend to connect.
  CORVAT_WARN(log_target, "cloud uplink is not available in this build; ignoring broker_url {}", *config.broker_url);
}

std::optional<std::string> identity_public_key(const devices::config::CloudConfig&) { return std::nullopt; }
}  // namespace cloud

namespace configure {
boost::asio::awaitable<std::expected<void, std::string>> run(std::optional<std::filesystem::path>) {
  co_return std::unexpected(std::string("the terminal configurator is not available in this build"));
}
}  // namespace configure

}  // namespace corvat::proxy
