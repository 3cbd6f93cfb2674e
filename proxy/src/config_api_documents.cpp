/*
 * Copies composite and hook entries of the configuration into the flat documents the API writes.
 * Nothing is trimmed, defaulted or checked on the way, so a value not set in the entry stays not
 * set in the document.
 */
#include "config_api_documents.hpp"

namespace corvat::proxy::config_api {

namespace cfg = config;

namespace {

// An absent choice stays null; only a present one is turned into its name.
Text follows_text(const std::optional<cfg::SpectrumFollows>& follows) {
  if (!follows) return std::nullopt;
  return std::string(cfg::keys::name_of(*follows));
}

}  // namespace

CompositeCfgDto composite_document(const cfg::CompositeConfig& e) {
  return CompositeCfgDto{
      .name = e.name,
      .tx = e.roles.tx,
      .rx_audio = e.roles.rx_audio,
      .spectrum = e.roles.spectrum,
      .control = e.roles.control,
      .spectrum_follows = follows_text(e.tracking.spectrum_follows),
      .rx_offset_hz = e.tracking.rx_offset_hz,
      .rx_cal_ppm = e.tracking.rx_cal_ppm,
      .spectrum_offset_hz = e.tracking.spectrum_offset_hz,
      .spectrum_cal_ppm = e.tracking.spectrum_cal_ppm,
      .pre_tx_delay_ms = e.tx_sequencing.pre_tx_delay_ms,
      .hang_ms = e.tx_sequencing.hang_ms,
      .rx_mute_on_tx = e.tx_sequencing.rx_mute_on_tx,
      .spectrum_freeze_on_tx = e.tx_sequencing.spectrum_freeze_on_tx,
  };
}

// The address is a parameter of its own, as the configuration keeps hooks by address.
HermesHookDto hook_document(const std::string& addr, const cfg::HermesHooks& hooks) {
  return HermesHookDto{.addr = addr,
                       .pre_connect = hooks.pre_connect,
                       .post_disconnect = hooks.post_disconnect,
                       .hook_timeout_secs = hooks.hook_timeout_secs};
}

}  // namespace corvat::proxy::config_api
