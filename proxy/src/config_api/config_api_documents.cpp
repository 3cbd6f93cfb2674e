/*
 * Copies configuration records into the flat structs the JSON layer writes, and totals the
 * receive-only bands of an update across its lists. The copies check nothing and keep unset values
 * unset; the total only reads the update and yields a message or nothing.
 */
#include "config_api_documents.hpp"

namespace corvat::proxy::config_api {

namespace cfg = config;

namespace {

Text follows_text(const std::optional<cfg::SpectrumFollows>& follows) {
  if (!follows) return std::nullopt;
  return std::string(cfg::keys::name_of(*follows));
}

}  // namespace

std::optional<std::string> band_total_error(const ConfigUpdate& update) {
  std::size_t in_all = 0;
  std::optional<std::string> error;
  // The list's path comes as a callable, so its text is built only for the one error that is
  // reported.
  const auto count = [&](const auto& where, std::size_t bands) {
    in_all += bands;
    // Only the first crossing is kept: 4090 bands followed by a list of 10 reports 4100 and names
    // that list, while exactly 4096 passes.
    if (!error && in_all > max_bands_in_all)
      error = fmt::format("{}: {} bands in all, expected at most {}", where(), in_all, max_bands_in_all);
  };
  const auto each_entry = [&](std::string_view list, const auto& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i)
      count([&] { return fmt::format("{}[{}].rx_only_bands", list, i); }, entries[i].rx_only_bands.size());
  };
  // In the order the document lists them.
  each_entry("radios", update.radios);
  // An update read from JSON already had this map held to the same total by BandMapBounds, so here
  // it can cross only together with the radios' bands.
  for (const auto& [mac, bands] : update.rx_only) count([] { return std::string("rx_only"); }, bands.size());
  each_entry("manual_hosts", update.manual_hosts);
  each_entry("rtl", update.rtl);
  each_entry("flex1500", update.flex1500);
  return error;
}

// The entry's roles, tracking and tx_sequencing groups become one level of fields.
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

HermesHookDto hook_document(const std::string& addr, const cfg::HermesHooks& hooks) {
  return HermesHookDto{.addr = addr,
                       .pre_connect = hooks.pre_connect,
                       .post_disconnect = hooks.post_disconnect,
                       .hook_timeout_secs = hooks.hook_timeout_secs};
}

}  // namespace corvat::proxy::config_api
