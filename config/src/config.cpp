/*
 * Answers which configuration sections have nothing set, which receive-only band applies by
 * default, and whether a configuration contains secrets.
 */
#include "corvat/config/config.hpp"

#include <algorithm>

namespace corvat::config {

bool ServerConfig::is_empty() const noexcept {
  return !port && !bind && !static_dir && !origins && !max_sessions && !tls && !tls_cert && !tls_key &&
         !tls_sans;
}

bool CloudConfig::is_empty() const noexcept {
  return !broker_url && !proxy_name && !hub_public_key && !insecure_open_mode && !identity_file &&
         !identity_key;
}

bool CompositeTracking::is_empty() const noexcept {
  return !spectrum_follows && !rx_offset_hz && !rx_cal_ppm && !spectrum_offset_hz && !spectrum_cal_ppm;
}

// An explicit 0 or false still counts as set, since only the presence of a value is tested.
bool TxSequencing::is_empty() const noexcept {
  return !pre_tx_delay_ms && !hang_ms && !rx_mute_on_tx && !spectrum_freeze_on_tx;
}

bool DiscoveryConfig::is_empty() const noexcept {
  return disabled.empty() && names.empty() && hosts.empty() && rx_only.empty() && hooks.empty();
}

BandList RtlConfig::default_rx_only_bands() { return {RxOnlyBand{0, 5'000'000'000}}; }

// Covers the two keys flagged secret in keys.hpp; a new secret key must be added here too.
bool ProxyConfig::holds_secret() const noexcept {
  return cloud.identity_key.has_value() ||
         std::ranges::any_of(traditional, [](const TraditionalConfig& t) { return t.password.has_value(); });
}

}  // namespace corvat::config
