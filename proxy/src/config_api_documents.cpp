#include "config_api_documents.hpp"

namespace corvat::proxy::config_api {

namespace cfg = config;

Bands band_documents(const cfg::BandList& bands) {
  Bands out;
  out.reserve(bands.size());
  for (const auto& band : bands) out.push_back(Band{band.low, band.high});
  return out;
}

cfg::BandList band_list(const Bands& bands) {
  cfg::BandList out;
  out.reserve(bands.size());
  for (const auto& band : bands) out.push_back(cfg::RxOnlyBand{band[0], band[1]});
  return out;
}

RadioCfgDto radio_document(const cfg::TraditionalConfig& e) {
  return RadioCfgDto{
      .id = e.id,
      .name = e.name,
      .port = e.port,
      .radio = e.radio,
      .baud = e.baud,
      .audio_in = e.audio_in,
      .audio_out = e.audio_out,
      .force_data_mode = e.force_data_mode,
      .cat_spectrum = e.cat_spectrum,
      .rf_gain_poll = e.rf_gain_poll,
      .tx_audio_gain_db = e.tx_audio_gain_db,
      .rx_audio_gain_db = e.rx_audio_gain_db,
      .cw_key_line = e.cw_key_line,
      .cw_key_port = e.cw_key_port,
      .power_on_connect = e.power_on_connect,
      .power_off_disconnect = e.power_off_disconnect,
      .power_on_timeout_secs = e.power_on_timeout_secs,
      .pre_connect = e.pre_connect,
      .post_disconnect = e.post_disconnect,
      .hook_timeout_secs = e.hook_timeout_secs,
      .host = e.host,
      .control_port = e.control_port,
      .username = e.username,
      .password = e.password,
      .rx_only_bands = band_documents(e.rx_only_bands),
  };
}

RtlCfgDto rtl_document(const cfg::RtlConfig& e) {
  return RtlCfgDto{
      .id = e.id,
      .name = e.name,
      .device_index = e.device_index,
      .serial = e.serial,
      .frequency = e.frequency,
      .sample_rate = e.sample_rate,
      .gain_db = e.gain_db,
      .ppm = e.ppm,
      .bias_tee = e.bias_tee,
      .dc_block = e.dc_block,
      .rx_only_bands = band_documents(e.rx_only_bands),
  };
}

FlexCfgDto flex_document(const cfg::Flex1500Config& e) {
  return FlexCfgDto{
      .id = e.id,
      .name = e.name,
      .frequency = e.frequency,
      .rx_antenna = e.rx_antenna,
      .tx_antenna = e.tx_antenna,
      .dc_block = e.dc_block,
      .lo_offset_hz = e.lo_offset_hz,
      .iq_balance = e.iq_balance,
      .rx_only_bands = band_documents(e.rx_only_bands),
  };
}

namespace {

Text follows_text(const std::optional<cfg::SpectrumFollows>& follows) {
  if (!follows) return std::nullopt;
  switch (*follows) {
    case cfg::SpectrumFollows::Rx: return "rx";
    case cfg::SpectrumFollows::Tx: return "tx";
    case cfg::SpectrumFollows::Fixed: return "fixed";
  }
  return std::nullopt;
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

ManualHostDto manual_host_document(const cfg::ManualHost& host) {
  return ManualHostDto{
      .id = host.id, .addr = host.addr, .name = host.name, .rx_only_bands = band_documents(host.rx_only_bands)};
}

HermesHookDto hook_document(const std::string& addr, const cfg::HermesHooks& hooks) {
  return HermesHookDto{.addr = addr,
                       .pre_connect = hooks.pre_connect,
                       .post_disconnect = hooks.post_disconnect,
                       .hook_timeout_secs = hooks.hook_timeout_secs};
}

}  // namespace corvat::proxy::config_api
