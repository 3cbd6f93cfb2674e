// The configuration document: every record the TOML file holds, as plain values.
//
// The records keep exactly what the file says. A key the operator left out stays
// unset (std::nullopt); effective defaults are applied by whoever uses a record
// (device entries, start-up, the cloud uplink), never here. The only default the
// reader fills is an RTL-SDR entry's band list (see RtlConfig).
//
// Loading and saving live in corvat/config/config_file.hpp.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvat::config {

// One receive-only range in Hz; both bounds belong to it. A band whose low is above
// its high contains nothing and is kept as written.
struct RxOnlyBand {
  std::uint64_t low = 0;
  std::uint64_t high = 0;

  bool contains(std::uint64_t hz) const noexcept { return low <= hz && hz <= high; }
  bool operator==(const RxOnlyBand&) const = default;
};

using BandList = std::vector<RxOnlyBand>;

struct ServerConfig {
  std::optional<std::uint16_t> port;
  std::optional<std::string> bind;
  std::optional<std::filesystem::path> static_dir;
  std::optional<std::vector<std::string>> origins;
  std::optional<std::uint64_t> max_sessions;
  std::optional<bool> tls;
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::optional<std::vector<std::string>> tls_sans;

  // True when no key is set; the writer leaves the section out then.
  bool is_empty() const noexcept;
  bool operator==(const ServerConfig&) const = default;
};

struct CloudConfig {
  std::optional<std::string> broker_url;
  std::optional<std::string> proxy_name;
  std::optional<std::string> hub_public_key;
  std::optional<bool> insecure_open_mode;
  std::optional<std::filesystem::path> identity_file;
  // The identity seed as 64 hex digits: a secret. A file holding it is saved 0600.
  std::optional<std::string> identity_key;

  bool is_empty() const noexcept;
  bool operator==(const CloudConfig&) const = default;
};

// One [[traditional]] entry: a CAT radio on a serial port, or an Icom radio on the LAN
// when `host` is set. Fields in key order (the order of the positional form).
struct TraditionalConfig {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> port;
  // The model name as the file has it; CatModel::parse reads it.
  std::optional<std::string> radio;
  std::optional<std::string> audio_in;
  std::optional<std::string> audio_out;
  std::optional<bool> force_data_mode;
  std::optional<bool> cat_spectrum;
  std::optional<bool> rf_gain_poll;
  std::optional<std::uint32_t> baud;
  std::optional<double> tx_audio_gain_db;
  std::optional<double> rx_audio_gain_db;
  std::optional<std::string> cw_key_line;
  std::optional<std::string> cw_key_port;
  std::optional<bool> power_on_connect;
  std::optional<bool> power_off_disconnect;
  std::optional<std::uint64_t> power_on_timeout_secs;
  std::optional<std::string> host;
  std::optional<std::uint16_t> control_port;
  std::optional<std::string> username;
  // The Icom network login password: a secret. A file holding it is saved 0600.
  std::optional<std::string> password;
  BandList rx_only_bands;
  std::optional<std::string> pre_connect;
  std::optional<std::string> post_disconnect;
  std::optional<std::uint64_t> hook_timeout_secs;

  bool operator==(const TraditionalConfig&) const = default;
};

// Which frequency a composite's spectrum radio is tuned to ("rx", "tx", "fixed").
enum class SpectrumFollows : std::uint8_t { Rx, Tx, Fixed };

struct CompositeRoles {
  std::optional<std::string> tx;
  std::optional<std::string> rx_audio;
  std::optional<std::string> spectrum;
  std::optional<std::string> control;

  bool operator==(const CompositeRoles&) const = default;
};

struct CompositeTracking {
  std::optional<SpectrumFollows> spectrum_follows;
  std::optional<std::int64_t> rx_offset_hz;
  std::optional<double> rx_cal_ppm;
  std::optional<std::int64_t> spectrum_offset_hz;
  std::optional<double> spectrum_cal_ppm;

  bool is_empty() const noexcept;
  bool operator==(const CompositeTracking&) const = default;
};

struct TxSequencing {
  std::optional<std::uint64_t> pre_tx_delay_ms;
  std::optional<std::uint64_t> hang_ms;
  std::optional<bool> rx_mute_on_tx;
  std::optional<bool> spectrum_freeze_on_tx;

  bool is_empty() const noexcept;
  bool operator==(const TxSequencing&) const = default;
};

struct CompositeConfig {
  std::optional<std::string> name;
  CompositeRoles roles;
  CompositeTracking tracking;
  TxSequencing tx_sequencing;

  bool operator==(const CompositeConfig&) const = default;
};

struct RtlConfig {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::uint32_t> device_index;
  std::optional<std::string> serial;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint32_t> sample_rate;
  std::optional<double> gain_db;
  std::optional<std::int32_t> ppm;
  std::optional<bool> bias_tee;
  std::optional<bool> dc_block;
  // A dongle is a receiver: unless the operator says otherwise every frequency it
  // could tune is receive-only. An explicitly empty list stays empty.
  BandList rx_only_bands = default_rx_only_bands();

  // One band, 0 to 5000000000 Hz.
  static BandList default_rx_only_bands();
  bool operator==(const RtlConfig&) const = default;
};

struct Flex1500Config {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::uint64_t> frequency;
  std::optional<std::string> rx_antenna;
  std::optional<std::string> tx_antenna;
  std::optional<bool> dc_block;
  // Signed like the device entry that receives it: an LO below the tuned frequency
  // is a negative offset.
  std::optional<std::int32_t> lo_offset_hz;
  std::optional<bool> iq_balance;
  BandList rx_only_bands;

  bool operator==(const Flex1500Config&) const = default;
};

// A Hermes-class radio at a fixed address, probed directly.
struct ManualHost {
  std::optional<std::string> id;
  // Required in the file; the text before the first ':' is the IPv4 address.
  std::string addr;
  std::optional<std::string> name;
  BandList rx_only_bands;

  bool operator==(const ManualHost&) const = default;
};

struct HermesHooks {
  std::optional<std::string> pre_connect;
  std::optional<std::string> post_disconnect;
  std::optional<std::uint64_t> hook_timeout_secs;

  bool operator==(const HermesHooks&) const = default;
};

// Maps are keyed by the texts as written and iterate in byte order of the key.
struct DiscoveryConfig {
  std::vector<std::string> disabled;                 // MAC texts of hidden radios
  std::map<std::string, std::string> names;          // MAC text -> display name
  std::vector<ManualHost> hosts;
  std::map<std::string, BandList> rx_only;           // MAC text -> bands
  std::map<std::string, HermesHooks> hooks;          // IPv4 text -> hooks

  bool is_empty() const noexcept;
  bool operator==(const DiscoveryConfig&) const = default;
};

// The root of the document. Copying it copies everything (no sharing).
struct ProxyConfig {
  ServerConfig server;
  CloudConfig cloud;
  std::vector<TraditionalConfig> traditional;
  std::vector<CompositeConfig> composite;
  std::vector<RtlConfig> rtl;
  std::vector<Flex1500Config> flex1500;
  DiscoveryConfig discovery;
  // The process-wide receive-only bands.
  BandList rx_only_bands;

  // Whether saving this configuration puts a secret (a CAT password or an embedded
  // identity seed) into the file.
  bool holds_secret() const noexcept;
  bool operator==(const ProxyConfig&) const = default;
};

}  // namespace corvat::config
