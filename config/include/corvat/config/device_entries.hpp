// The device registry's records of configured radios, made from the configuration.
//
// The configuration keeps the operator's texts as written; these records hold what the
// radios are started with: ids derived and slugified, texts trimmed, defaults filled.
// A malformed entry never stops a conversion: it is skipped or mended with a warning.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvat/config/cat_model.hpp"
#include "corvat/config/config.hpp"

namespace corvat::config {

// The serial control line that keys CW.
enum class CwKeyLine : std::uint8_t { Dtr, Rts };

// The FLEX-1500's antenna connections.
enum class FlexAntenna : std::uint8_t {
  Pa,       // the antenna jack
  Xvrx,     // transverter receive input
  XvtxCom,  // transverter transmit / common
  Bite,     // built-in test
};

// The link of an Icom radio on the LAN.
struct NetCfg {
  std::string host;
  std::uint16_t control_port = 50001;
  std::string username;
  // The login password as the operator typed it: never log it.
  std::string password;

  bool operator==(const NetCfg&) const = default;
};

// What a CAT radio is started with.
struct TraditionalRadioOptions {
  std::optional<std::string> audio_in;
  std::optional<std::string> audio_out;
  std::optional<std::string> iq_source;
  std::optional<std::string> cw_key_port;
  std::optional<std::string> serial_port;  // not set for a network radio
  std::chrono::seconds power_on_timeout{0};
  double tx_audio_gain_db = 0.0;
  double rx_audio_gain_db = 0.0;
  bool force_data_mode = false;
  bool cat_spectrum = false;
  bool rf_gain_poll = true;
  bool power_on_connect = false;
  bool power_off_disconnect = false;
  std::optional<CwKeyLine> cw_key_line;

  bool operator==(const TraditionalRadioOptions&) const = default;
};

// One CAT radio.
struct TraditionalCfg {
  std::string id;
  std::optional<std::string> name;
  CatModel model;
  // The serial device; for a network radio the host text.
  std::filesystem::path port;
  // Not set: the model's default speed.
  std::optional<std::uint32_t> baud;
  std::optional<NetCfg> net;
  std::optional<std::string> audio_in;
  std::optional<std::string> audio_out;
  std::optional<std::string> iq_source;
  bool force_data_mode = false;
  bool cat_spectrum = false;
  bool rf_gain_poll = true;
  double tx_audio_gain_db = 0.0;
  double rx_audio_gain_db = 0.0;
  std::optional<CwKeyLine> cw_key_line;
  std::optional<std::string> cw_key_port;
  bool power_on_connect = false;
  bool power_off_disconnect = false;
  std::optional<std::uint64_t> power_on_timeout_secs;
  BandList rx_only_bands;
  std::optional<std::string> pre_connect;
  std::optional<std::string> post_disconnect;
  std::optional<std::uint64_t> hook_timeout_secs;

  // The name, else the model's label with the port's file name: "IC-7300 (CAT) [ttyACM0]".
  std::string display_name() const;
  TraditionalRadioOptions radio_options() const;
  TraditionalCfg clone() const { return *this; }
  bool operator==(const TraditionalCfg&) const = default;
};

// One RTL-SDR dongle.
struct RtlEntry {
  std::string id;
  std::optional<std::string> name;
  std::uint32_t device_index = 0;
  std::optional<std::string> serial;
  std::uint64_t frequency = 100'000'000;
  std::uint32_t sample_rate = 2'400'000;
  // Tenths of a dB; not set means automatic gain.
  std::optional<std::int32_t> gain;
  std::int32_t ppm = 0;
  bool bias_tee = false;
  bool dc_block = true;
  BandList rx_only_bands;

  // The name, else "RTL-SDR #<device index>".
  std::string display_name() const;
  RtlEntry clone() const { return *this; }
  bool operator==(const RtlEntry&) const = default;
};

// One FLEX-1500.
struct FlexEntry {
  std::string id;
  std::optional<std::string> name;
  std::uint64_t frequency = 14'100'000;
  std::int32_t lo_offset_hz = 3800;
  bool dc_block = true;
  bool iq_balance = true;
  FlexAntenna rx_antenna = FlexAntenna::Pa;
  FlexAntenna tx_antenna = FlexAntenna::Pa;
  BandList rx_only_bands;

  bool operator==(const FlexEntry&) const = default;
};

namespace persist {

// The radio id of a [[traditional]] entry: its id, else its name, else model and port
// (or host), slugified.
std::string cat_id(const config::TraditionalConfig& cfg);
// The device entry, or nothing (with a warning) for an entry that names neither a
// serial port with a model nor a network host.
std::optional<TraditionalCfg> cat_entry_from_config(const config::TraditionalConfig& cfg);
std::vector<TraditionalCfg> cat_entries_from_config(const std::vector<config::TraditionalConfig>& cfgs);

std::string rtl_id(const config::RtlConfig& cfg);
RtlEntry rtl_entry_from_config(const config::RtlConfig& cfg);
std::vector<RtlEntry> rtl_entries_from_config(const std::vector<config::RtlConfig>& cfgs);

// An antenna by name ("pa", "ant", "xvrx", "xvtx", "com", "bite", "test", ...); nothing
// for an absent text, nothing with a warning for an unknown one.
std::optional<FlexAntenna> parse_flex_antenna(const std::optional<std::string>& text);
FlexEntry flex_entry_from_config(const config::Flex1500Config& cfg);
std::vector<FlexEntry> flex_entries_from_config(const std::vector<config::Flex1500Config>& cfgs);

}  // namespace persist
}  // namespace corvat::config
