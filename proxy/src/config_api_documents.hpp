// The JSON documents of the configuration API: the update the settings pages post, the
// view they read, the identity request and answer, and the autodetect rows.
//
// Every field is declared once here; reading and writing go through base's JSON records,
// so key order, null for "not set", duplicate-key refusals and the array form are the
// same for every document. The documents hold what the configuration file holds, key for
// key; trimming, defaults and checks happen when a document becomes configuration
// (config_api_update.cpp) or configuration becomes a document (config_api_view.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvat/base/json.hpp"
#include "corvat/config/config.hpp"

namespace corvat::proxy::config_api {

// [low_hz, high_hz]; a third value is malformed JSON, one value too few does not fit.
using Band = std::array<std::uint64_t, 2>;
using Bands = std::vector<Band>;

using Text = std::optional<std::string>;
using Flag = std::optional<bool>;

// One CAT radio. A radio on a serial port fills port, while one reached over the network leaves it
// unset and is then not offered as part of a composite. Every scalar is optional, so a document
// can tell "not set" from zero, false or an empty text.
struct RadioCfgDto {
  Text id;
  Text name;
  Text port;
  // Kept as text, so a model name the program does not know survives in the document; the view's
  // label for such a radio falls back to "CAT".
  Text radio;
  std::optional<std::uint32_t> baud;
  Text audio_in;
  Text audio_out;
  Flag force_data_mode;
  Flag cat_spectrum;
  Flag rf_gain_poll;
  std::optional<double> tx_audio_gain_db;
  std::optional<double> rx_audio_gain_db;
  Text cw_key_line;
  Text cw_key_port;
  Flag power_on_connect;
  Flag power_off_disconnect;
  std::optional<std::uint64_t> power_on_timeout_secs;
  Text pre_connect;
  Text post_disconnect;
  std::optional<std::uint64_t> hook_timeout_secs;
  Text host;
  std::optional<std::uint16_t> control_port;
  Text username;
  // The view puts a fixed placeholder here when a password is stored, so a page learns that there
  // is one without receiving it. Code that fills an answer by another path has to do the same.
  Text password;
  // A plain list, not an optional one: a missing field and an empty list both end up as no bands.
  Bands rx_only_bands;
};

// One RTL-SDR dongle. Its receive-only default lives in the field table below, not in this struct:
// an object made in C++ starts with no bands, and only one read from JSON without the field gets
// the full range.
struct RtlCfgDto {
  Text id;
  Text name;
  // May be unset; the label of an unnamed dongle then shows index 0, as "RTL-SDR [#0]".
  std::optional<std::uint32_t> device_index;
  Text serial;
  std::optional<std::uint64_t> frequency;
  std::optional<std::uint32_t> sample_rate;
  std::optional<double> gain_db;
  std::optional<std::int32_t> ppm;
  Flag bias_tee;
  Flag dc_block;
  Bands rx_only_bands;
};

// One FLEX-1500 entry. It has antennas for both directions, and its bands get no receive-only
// default as an RTL entry's do.
struct FlexCfgDto {
  Text id;
  Text name;
  std::optional<std::uint64_t> frequency;
  Text rx_antenna;
  Text tx_antenna;
  Flag dc_block;
  // Signed, as in the configuration file: an LO below the tuned frequency is negative.
  std::optional<std::int32_t> lo_offset_hz;
  Flag iq_balance;
  Bands rx_only_bands;
};

// One composite radio, put together from other radios. The configuration groups these values under
// roles, tracking and tx_sequencing; the document lays them flat, so a new value needs a line in
// the struct, the field table and composite_document.
struct CompositeCfgDto {
  Text name;
  Text tx;
  Text rx_audio;
  Text spectrum;
  Text control;
  // The name of an enumerated choice in the configuration, carried here as text; null when no
  // choice was made.
  Text spectrum_follows;
  // Signed, since an offset can lie on either side. The two offsets are whole hertz, while the two
  // calibrations are fractional parts per million.
  std::optional<std::int64_t> rx_offset_hz;
  std::optional<double> rx_cal_ppm;
  std::optional<std::int64_t> spectrum_offset_hz;
  std::optional<double> spectrum_cal_ppm;
  std::optional<std::uint64_t> pre_tx_delay_ms;
  std::optional<std::uint64_t> hang_ms;
  Flag rx_mute_on_tx;
  Flag spectrum_freeze_on_tx;
};

// A Hermes host entered by hand instead of being found by discovery.
struct ManualHostDto {
  Text id;
  // Required, yet it can still be blank: selectable_radios trims it and leaves out a host whose
  // address is then empty.
  std::string addr;
  Text name;
  Bands rx_only_bands;
};

// Hook commands for one Hermes radio. The configuration keeps them by address, and the document
// turns each pair into a list element that carries its own address.
struct HermesHookDto {
  std::string addr;
  Text pre_connect;
  Text post_disconnect;
  std::optional<std::uint64_t> hook_timeout_secs;
};

// The cloud settings a client may post. The identity's public key and whether one exists are
// absent here, because they are reported in CloudView and not set through this document.
struct CloudUpdate {
  Text broker_url;
  Text proxy_name;
  Text hub_public_key;
  Flag insecure_open_mode;
  Text identity_file;
};

// POST /api/config. Each member replaces its whole section.
struct ConfigUpdate {
  // This list, disabled, names and cloud must be present in a post. The other sections may be left
  // out and then read as empty, the same as a section sent empty.
  std::vector<RadioCfgDto> radios;
  std::vector<std::string> disabled;
  std::map<std::string, std::string> names;
  std::map<std::string, Bands> rx_only;
  std::vector<ManualHostDto> manual_hosts;
  std::vector<CompositeCfgDto> composites;
  std::vector<HermesHookDto> hermes_hooks;
  std::vector<RtlCfgDto> rtl;
  std::vector<FlexCfgDto> flex1500;
  CloudUpdate cloud;
};

// The cloud settings as shown to a client, plus what is known of the identity. A setting that is
// not configured is written as null.
struct CloudView {
  Text broker_url;
  Text proxy_name;
  Text hub_public_key;
  Flag insecure_open_mode;
  Text identity_file;
  // The view sets this from the same optional value as identity_pubkey, so it is true exactly when
  // the key is present. Keep the two in step.
  bool has_identity = false;
  Text identity_pubkey;
};

// One entry of the model picker. The id is the name used in the configuration and the label is for
// display; the view lists serial models only, so default_baud has a meaning for each.
struct ModelOption {
  std::string id;
  std::string label;
  std::uint32_t default_baud = 0;
};

// One radio that a composite can use. The view lists CAT radios with a port, then dongles, then
// manual hosts with an address. The label is the radio's own name, or a text made from its
// details: an unnamed dongle with index 2 reads "RTL-SDR [#2]".
struct SelectableRadio {
  std::string id;
  std::string label;
  std::string kind;  // "cat", "rtl" or "hermes"
};

// GET /api/config, and the answer of an accepted POST.
struct ConfigView {
  // The sections from here to flex1500 mirror ConfigUpdate; the lists after cloud are choices
  // worked out for the page and have no counterpart in a post.
  std::vector<RadioCfgDto> radios;
  std::vector<std::string> disabled;
  std::map<std::string, std::string> names;
  std::map<std::string, Bands> rx_only;
  std::vector<ManualHostDto> manual_hosts;
  std::vector<CompositeCfgDto> composites;
  std::vector<HermesHookDto> hermes_hooks;
  std::vector<RtlCfgDto> rtl;
  std::vector<FlexCfgDto> flex1500;
  CloudView cloud;
  // Paths of the serial ports. An empty list can also mean that the enumeration failed, which the
  // view only logs.
  std::vector<std::string> ports;
  std::vector<std::string> audio_in;
  std::vector<std::string> audio_out;
  std::vector<ModelOption> models;
  std::vector<SelectableRadio> selectable_radios;
};

// The body of an identity request. The record accepts any string, so deciding which actions exist
// is left to the code that handles it.
struct IdentityAction {
  std::string action;
};

// The same pair of values as at the end of CloudView, for an answer about the identity alone.
struct IdentityStatus {
  bool has_identity = false;
  Text identity_pubkey;
};

// One autodetect row. Only the port is certain to be there; model and baud can be null.
struct AutodetectEntry {
  std::string port;
  Text model;
  std::optional<std::uint32_t> baud;
};

// ---------------------------------------------------------------------------------------
// Field tables. Every optional field has a default so that the array form may end early
// (the missing values are not set); the few required fields have none.

namespace json = base::json;

// The order of the fields is also their position in the array form, so a new field goes at the
// end: one put in the middle would shift the meaning of each value after it. The password is
// marked so that its value stays out of the log.
inline auto json_describe(json::Tag<RadioCfgDto>) {
  using D = RadioCfgDto;
  return json::record<D>(
      "RadioCfgDto", json::field("id", &D::id).or_default(), json::field("name", &D::name).or_default(),
      json::field("port", &D::port).or_default(), json::field("radio", &D::radio).or_default(),
      json::field("baud", &D::baud).or_default(), json::field("audio_in", &D::audio_in).or_default(),
      json::field("audio_out", &D::audio_out).or_default(),
      json::field("force_data_mode", &D::force_data_mode).or_default(),
      json::field("cat_spectrum", &D::cat_spectrum).or_default(),
      json::field("rf_gain_poll", &D::rf_gain_poll).or_default(),
      json::field("tx_audio_gain_db", &D::tx_audio_gain_db).or_default(),
      json::field("rx_audio_gain_db", &D::rx_audio_gain_db).or_default(),
      json::field("cw_key_line", &D::cw_key_line).or_default(),
      json::field("cw_key_port", &D::cw_key_port).or_default(),
      json::field("power_on_connect", &D::power_on_connect).or_default(),
      json::field("power_off_disconnect", &D::power_off_disconnect).or_default(),
      json::field("power_on_timeout_secs", &D::power_on_timeout_secs).or_default(),
      json::field("pre_connect", &D::pre_connect).or_default(),
      json::field("post_disconnect", &D::post_disconnect).or_default(),
      json::field("hook_timeout_secs", &D::hook_timeout_secs).or_default(),
      json::field("host", &D::host).or_default(), json::field("control_port", &D::control_port).or_default(),
      json::field("username", &D::username).or_default(),
      json::field("password", &D::password).or_default().redact_in_log(),
      json::field("rx_only_bands", &D::rx_only_bands).or_default());
}

// The default band reaches 5'000'000'000 Hz, more than 32 bits can hold, which is why Band uses
// 64-bit numbers. It stands in for a missing field only; a list sent empty stays empty.
inline auto json_describe(json::Tag<RtlCfgDto>) {
  using D = RtlCfgDto;
  return json::record<D>(
      "RtlCfgDto", json::field("id", &D::id).or_default(), json::field("name", &D::name).or_default(),
      json::field("device_index", &D::device_index).or_default(), json::field("serial", &D::serial).or_default(),
      json::field("frequency", &D::frequency).or_default(),
      json::field("sample_rate", &D::sample_rate).or_default(), json::field("gain_db", &D::gain_db).or_default(),
      json::field("ppm", &D::ppm).or_default(), json::field("bias_tee", &D::bias_tee).or_default(),
      json::field("dc_block", &D::dc_block).or_default(),
      // A dongle only receives: unless told otherwise its whole range is receive-only.
      json::field("rx_only_bands", &D::rx_only_bands).or_default(Bands{Band{0, 5'000'000'000}}));
}

inline auto json_describe(json::Tag<FlexCfgDto>) {
  using D = FlexCfgDto;
  return json::record<D>(
      "FlexCfgDto", json::field("id", &D::id).or_default(), json::field("name", &D::name).or_default(),
      json::field("frequency", &D::frequency).or_default(),
      json::field("rx_antenna", &D::rx_antenna).or_default(),
      json::field("tx_antenna", &D::tx_antenna).or_default(), json::field("dc_block", &D::dc_block).or_default(),
      json::field("lo_offset_hz", &D::lo_offset_hz).or_default(),
      json::field("iq_balance", &D::iq_balance).or_default(),
      json::field("rx_only_bands", &D::rx_only_bands).or_default());
}

inline auto json_describe(json::Tag<CompositeCfgDto>) {
  using D = CompositeCfgDto;
  return json::record<D>(
      "CompositeCfgDto", json::field("name", &D::name).or_default(), json::field("tx", &D::tx).or_default(),
      json::field("rx_audio", &D::rx_audio).or_default(), json::field("spectrum", &D::spectrum).or_default(),
      json::field("control", &D::control).or_default(),
      json::field("spectrum_follows", &D::spectrum_follows).or_default(),
      json::field("rx_offset_hz", &D::rx_offset_hz).or_default(),
      json::field("rx_cal_ppm", &D::rx_cal_ppm).or_default(),
      json::field("spectrum_offset_hz", &D::spectrum_offset_hz).or_default(),
      json::field("spectrum_cal_ppm", &D::spectrum_cal_ppm).or_default(),
      json::field("pre_tx_delay_ms", &D::pre_tx_delay_ms).or_default(),
      json::field("hang_ms", &D::hang_ms).or_default(), json::field("rx_mute_on_tx", &D::rx_mute_on_tx).or_default(),
      json::field("spectrum_freeze_on_tx", &D::spectrum_freeze_on_tx).or_default());
}

// The address has no default and comes second, so the array form needs at least two values, the
// first of which may be null.
inline auto json_describe(json::Tag<ManualHostDto>) {
  using D = ManualHostDto;
  return json::record<D>("ManualHostDto", json::field("id", &D::id).or_default(), json::field("addr", &D::addr),
                         json::field("name", &D::name).or_default(),
                         json::field("rx_only_bands", &D::rx_only_bands).or_default());
}

// With the required address first, an array of one value is already a complete document, though
// one without hooks.
inline auto json_describe(json::Tag<HermesHookDto>) {
  using D = HermesHookDto;
  return json::record<D>("HermesHookDto", json::field("addr", &D::addr),
                         json::field("pre_connect", &D::pre_connect).or_default(),
                         json::field("post_disconnect", &D::post_disconnect).or_default(),
                         json::field("hook_timeout_secs", &D::hook_timeout_secs).or_default());
}

inline auto json_describe(json::Tag<CloudUpdate>) {
  using D = CloudUpdate;
  return json::record<D>("CloudUpdate", json::field("broker_url", &D::broker_url).or_default(),
                         json::field("proxy_name", &D::proxy_name).or_default(),
                         json::field("hub_public_key", &D::hub_public_key).or_default(),
                         json::field("insecure_open_mode", &D::insecure_open_mode).or_default(),
                         json::field("identity_file", &D::identity_file).or_default());
}

// Cloud is required and comes last, so the array form cannot end early: it must give all ten
// values.
inline auto json_describe(json::Tag<ConfigUpdate>) {
  using D = ConfigUpdate;
  return json::record<D>("ConfigUpdate", json::field("radios", &D::radios), json::field("disabled", &D::disabled),
                         json::field("names", &D::names), json::field("rx_only", &D::rx_only).or_default(),
                         json::field("manual_hosts", &D::manual_hosts).or_default(),
                         json::field("composites", &D::composites).or_default(),
                         json::field("hermes_hooks", &D::hermes_hooks).or_default(),
                         json::field("rtl", &D::rtl).or_default(), json::field("flex1500", &D::flex1500).or_default(),
                         json::field("cloud", &D::cloud));
}

// The views have no defaults because they are written, not posted: each field listed appears in
// the answer, with null for one that is not set.
inline auto json_describe(json::Tag<CloudView>) {
  using D = CloudView;
  return json::record<D>("CloudView", json::field("broker_url", &D::broker_url),
                         json::field("proxy_name", &D::proxy_name), json::field("hub_public_key", &D::hub_public_key),
                         json::field("insecure_open_mode", &D::insecure_open_mode),
                         json::field("identity_file", &D::identity_file),
                         json::field("has_identity", &D::has_identity),
                         json::field("identity_pubkey", &D::identity_pubkey));
}

inline auto json_describe(json::Tag<ModelOption>) {
  using D = ModelOption;
  return json::record<D>("ModelOption", json::field("id", &D::id), json::field("label", &D::label),
                         json::field("default_baud", &D::default_baud));
}

inline auto json_describe(json::Tag<SelectableRadio>) {
  using D = SelectableRadio;
  return json::record<D>("SelectableRadio", json::field("id", &D::id), json::field("label", &D::label),
                         json::field("kind", &D::kind));
}

inline auto json_describe(json::Tag<ConfigView>) {
  using D = ConfigView;
  return json::record<D>(
      "ConfigView", json::field("radios", &D::radios), json::field("disabled", &D::disabled),
      json::field("names", &D::names), json::field("rx_only", &D::rx_only),
      json::field("manual_hosts", &D::manual_hosts), json::field("composites", &D::composites),
      json::field("hermes_hooks", &D::hermes_hooks), json::field("rtl", &D::rtl),
      json::field("flex1500", &D::flex1500), json::field("cloud", &D::cloud), json::field("ports", &D::ports),
      json::field("audio_in", &D::audio_in), json::field("audio_out", &D::audio_out),
      json::field("models", &D::models), json::field("selectable_radios", &D::selectable_radios));
}

inline auto json_describe(json::Tag<IdentityAction>) {
  return json::record<IdentityAction>("IdentityAction", json::field("action", &IdentityAction::action));
}

inline auto json_describe(json::Tag<IdentityStatus>) {
  using D = IdentityStatus;
  return json::record<D>("IdentityStatus", json::field("has_identity", &D::has_identity),
                         json::field("identity_pubkey", &D::identity_pubkey));
}

inline auto json_describe(json::Tag<AutodetectEntry>) {
  using D = AutodetectEntry;
  return json::record<D>("AutodetectEntry", json::field("port", &D::port), json::field("model", &D::model),
                         json::field("baud", &D::baud));
}

// ---------------------------------------------------------------------------------------
// Configuration entry <-> document, field for field.

RadioCfgDto radio_document(const config::TraditionalConfig& entry);
RtlCfgDto rtl_document(const config::RtlConfig& entry);
FlexCfgDto flex_document(const config::Flex1500Config& entry);
// Flattens the entry's three groups into one level; an unset value stays unset.
CompositeCfgDto composite_document(const config::CompositeConfig& entry);
ManualHostDto manual_host_document(const config::ManualHost& host);
HermesHookDto hook_document(const std::string& addr, const config::HermesHooks& hooks);

Bands band_documents(const config::BandList& bands);
// The way back from band_documents. The pair type fixes the count at two but puts no order on
// them, so [200, 100] is a valid Band as far as the type goes.
config::BandList band_list(const Bands& bands);

}  // namespace corvat::proxy::config_api
