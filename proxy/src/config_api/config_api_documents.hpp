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

#include <fmt/format.h>

#include "corvat/base/json.hpp"
#include "corvat/config/config.hpp"
#include "corvat/config/keys.hpp"

// ---------------------------------------------------------------------------------------
// The configuration's records in the API's documents, from the key tables.

namespace corvat::base::json {

// The configuration file holds signed 64-bit integers: a larger value would be accepted
// here and then could not be saved.
inline constexpr std::uint64_t max_file_integer = static_cast<std::uint64_t>(INT64_MAX);

// A band is [low_hz, high_hz].
template <>
struct Codec<config::RxOnlyBand> {
  using Pair = std::array<std::uint64_t, 2>;
  static bool read(Reader& r, config::RxOnlyBand& band) {
    Pair pair{};
    if (!Codec<Pair>::read(r, pair)) return false;
    for (const std::uint64_t hz : pair) {
      if (hz > max_file_integer)
        return r.fail(fmt::format("invalid value: integer `{}`, expected at most {}", hz, max_file_integer));
    }
    band = {pair[0], pair[1]};
    return true;
  }
  static void write(Writer& w, const config::RxOnlyBand& band) { Codec<Pair>::write(w, Pair{band.low, band.high}); }
  static void log(std::string& out, const config::RxOnlyBand& band) {
    Codec<Pair>::log(out, Pair{band.low, band.high});
  }
};

}  // namespace corvat::base::json

namespace corvat::proxy::config_api {

// A station has a handful of radios, hosts and names; this bounds what one request can
// make the proxy hold, save and send back in every view.
inline constexpr std::size_t max_list_entries = 256;

// Every string of a document (a name, a host, a device path, a hook's command line, a URL):
// a path or a command line is rarely longer than a few hundred bytes, and the system's own
// path limit is 4096. Bounding lists alone let 256 names of 7,000 characters through, a
// document that every later view then answers in full.
inline constexpr std::size_t max_string_bytes = 4096;
// The saved document: a station's file is a few kilobytes; this keeps every view of it,
// which each client may ask for at once, far below the request body limit.
inline constexpr std::size_t max_saved_bytes = 1024 * 1024;

// Receive-only bands: a radio has a few bands it must not transmit on. These bound each
// list (the "rx_only" map's lists by MAC and the "rx_only_bands" of every radio, dongle,
// FLEX-1500 and manual host) and all lists of one document together, like the lists above.
inline constexpr std::size_t max_bands_per_radio = 256;
inline constexpr std::size_t max_bands_in_all = 4096;

}  // namespace corvat::proxy::config_api

namespace corvat::config {

// An unsigned key reads only what the file can hold.
struct FileUnsigned {
  bool read(base::json::Reader& r, std::optional<std::uint64_t>& value) const {
    bool was_null = false;
    if (!r.read_null_if_present(was_null)) return false;
    if (was_null) {
      value.reset();
      return true;
    }
    std::uint64_t v = 0;
    if (!r.read_unsigned(v, base::json::max_file_integer, "u64 up to 9223372036854775807")) return false;
    value = v;
    return true;
  }
};

// One key as a JSON field: a missing key takes the value of a fresh record (for a dongle,
// the receive-only default band), a secret is redacted in logs.
template <class T, class K>
auto api_field(const K& k) {
  using V = std::remove_cvref_t<decltype(std::declval<T&>().*K::member)>;
  auto field = base::json::field(k.name, K::member);
  if (!k.has(keys::required)) field = std::move(field).or_default(T{}.*K::member);
  if (k.has(keys::secret)) field = std::move(field).redact_in_log();
  if constexpr (std::is_same_v<V, std::optional<std::uint64_t>>) {
    return std::move(field).with(FileUnsigned{});
  } else if constexpr (std::is_same_v<V, BandList>) {
    return std::move(field).max_len(proxy::config_api::max_bands_per_radio);
  } else {
    return field;
  }
}

template <keys::Described T>
  requires requires { keys::Record<T>::api_name; }
auto json_describe(base::json::Tag<T>) {
  constexpr auto order = keys::api_order<T>();
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return base::json::record<T>(keys::Record<T>::api_name, api_field<T>(std::get<order[I]>(keys::Record<T>::keys))...);
  }(std::make_index_sequence<order.size()>{});
}

}  // namespace corvat::config

namespace corvat::proxy::config_api {

// Bands are written [low_hz, high_hz]; a third value is malformed JSON, one value too few
// does not fit.
using Bands = config::BandList;

using Text = std::optional<std::string>;
using Flag = std::optional<bool>;

struct CompositeCfgDto {
  Text name;
  Text tx;
  Text rx_audio;
  Text spectrum;
  Text control;
  Text spectrum_follows;
  std::optional<std::int64_t> rx_offset_hz;
  std::optional<double> rx_cal_ppm;
  std::optional<std::int64_t> spectrum_offset_hz;
  std::optional<double> spectrum_cal_ppm;
  std::optional<std::uint64_t> pre_tx_delay_ms;
  std::optional<std::uint64_t> hang_ms;
  Flag rx_mute_on_tx;
  Flag spectrum_freeze_on_tx;
};

// The radios, dongles, FLEX-1500s and manual hosts are the configuration's own records,
// read and written by the key tables of corvat/config/keys.hpp (in the order the settings
// pages know), under the names the pages' messages have always used.
using RadioCfgDto = config::TraditionalConfig;
using RtlCfgDto = config::RtlConfig;
using FlexCfgDto = config::Flex1500Config;
using ManualHostDto = config::ManualHost;

struct HermesHookDto {
  std::string addr;
  Text pre_connect;
  Text post_disconnect;
  std::optional<std::uint64_t> hook_timeout_secs;
};

struct CloudUpdate {
  Text broker_url;
  Text proxy_name;
  Text hub_public_key;
  Flag insecure_open_mode;
  Text identity_file;
};

// POST /api/config. Each member replaces its whole section.
struct ConfigUpdate {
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

struct CloudView {
  Text broker_url;
  Text proxy_name;
  Text hub_public_key;
  Flag insecure_open_mode;
  Text identity_file;
  bool has_identity = false;
  Text identity_pubkey;
};

struct ModelOption {
  std::string id;
  std::string label;
  std::uint32_t default_baud = 0;
};

struct SelectableRadio {
  std::string id;
  std::string label;
  std::string kind;  // "cat", "rtl" or "hermes"
};

// GET /api/config, and the answer of an accepted POST.
struct ConfigView {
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
  std::vector<std::string> ports;
  std::vector<std::string> audio_in;
  std::vector<std::string> audio_out;
  std::vector<ModelOption> models;
  std::vector<SelectableRadio> selectable_radios;
  // The loader's warnings about the file the proxy runs on, each with its line and the fix.
  std::vector<std::string> warnings;
  // The file this view was built from (an opaque text; null before the proxy has read or
  // written one). Sent back with a save, it says which file the save was made on: a save made
  // on a view older than the file is refused rather than written over the newer settings.
  Text stamp;
};

// The stamp a save sends back: the view's own member, the update's other members skipped.
struct ViewStamp {
  Text stamp;
};

struct IdentityAction {
  std::string action;
};

struct IdentityStatus {
  bool has_identity = false;
  Text identity_pubkey;
  // What the action did about a seed file the configuration names; null when it names none.
  Text seed_file_note;
};

struct AutodetectEntry {
  std::string port;
  Text model;
  std::optional<std::uint32_t> baud;
};

// ---------------------------------------------------------------------------------------
// Field tables. Every optional field has a default so that the array form may end early
// (the missing values are not set); the few required fields have none.

namespace json = base::json;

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
      json::field("pre_tx_delay_ms", &D::pre_tx_delay_ms).or_default().with(config::FileUnsigned{}),
      json::field("hang_ms", &D::hang_ms).or_default().with(config::FileUnsigned{}),
      json::field("rx_mute_on_tx", &D::rx_mute_on_tx).or_default(),
      json::field("spectrum_freeze_on_tx", &D::spectrum_freeze_on_tx).or_default());
}

inline auto json_describe(json::Tag<HermesHookDto>) {
  using D = HermesHookDto;
  return json::record<D>("HermesHookDto", json::field("addr", &D::addr),
                         json::field("pre_connect", &D::pre_connect).or_default(),
                         json::field("post_disconnect", &D::post_disconnect).or_default(),
                         json::field("hook_timeout_secs", &D::hook_timeout_secs)
                             .or_default()
                             .with(config::FileUnsigned{}));
}

inline auto json_describe(json::Tag<CloudUpdate>) {
  using D = CloudUpdate;
  return json::record<D>("CloudUpdate", json::field("broker_url", &D::broker_url).or_default(),
                         json::field("proxy_name", &D::proxy_name).or_default(),
                         json::field("hub_public_key", &D::hub_public_key).or_default(),
                         json::field("insecure_open_mode", &D::insecure_open_mode).or_default(),
                         json::field("identity_file", &D::identity_file).or_default());
}

// The update's "rx_only" map: unique keys, each list and the sum of them bounded. A list
// over its bound is named by its key ("rx_only.AA:BB:…: invalid length 257, …").
struct BandMapBounds {
  template <class M>
  bool read(json::Reader& r, M& v) const {
    if (!json::UniqueKeys{}.read(r, v)) return false;
    std::size_t in_all = 0;
    for (const auto& [key, bands] : v) {
      if (bands.size() > max_bands_per_radio) {
        json::Reader::PathScope at(r, std::string_view(key));
        return r.fail_too_long(bands.size(), max_bands_per_radio);
      }
      in_all += bands.size();
    }
    if (in_all > max_bands_in_all) {
      return r.fail(fmt::format("{} bands in all, expected at most {}", in_all, max_bands_in_all));
    }
    return true;
  }
};

inline auto json_describe(json::Tag<ConfigUpdate>) {
  using D = ConfigUpdate;
  constexpr std::size_t max = max_list_entries;
  return json::record<D>(
      "ConfigUpdate", json::field("radios", &D::radios).max_len(max),
      json::field("disabled", &D::disabled).max_len(max),
      json::field("names", &D::names).max_len(max).with(json::UniqueKeys{}),
      json::field("rx_only", &D::rx_only).or_default().max_len(max).with(BandMapBounds{}),
      json::field("manual_hosts", &D::manual_hosts).or_default().max_len(max),
      json::field("composites", &D::composites).or_default().max_len(max),
      json::field("hermes_hooks", &D::hermes_hooks).or_default().max_len(max),
      json::field("rtl", &D::rtl).or_default().max_len(max),
      json::field("flex1500", &D::flex1500).or_default().max_len(max),
      json::field("cloud", &D::cloud));
}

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
      json::field("models", &D::models), json::field("selectable_radios", &D::selectable_radios),
      json::field("warnings", &D::warnings), json::field("stamp", &D::stamp).or_default());
}

inline auto json_describe(json::Tag<ViewStamp>) {
  return json::record<ViewStamp>("ViewStamp", json::field("stamp", &ViewStamp::stamp).or_default());
}

inline auto json_describe(json::Tag<IdentityAction>) {
  return json::record<IdentityAction>("IdentityAction", json::field("action", &IdentityAction::action));
}

inline auto json_describe(json::Tag<IdentityStatus>) {
  using D = IdentityStatus;
  return json::record<D>("IdentityStatus", json::field("has_identity", &D::has_identity),
                         json::field("identity_pubkey", &D::identity_pubkey),
                         json::field("seed_file_note", &D::seed_file_note));
}

inline auto json_describe(json::Tag<AutodetectEntry>) {
  using D = AutodetectEntry;
  return json::record<D>("AutodetectEntry", json::field("port", &D::port), json::field("model", &D::model),
                         json::field("baud", &D::baud));
}

// ---------------------------------------------------------------------------------------
// Configuration entry <-> document, field for field.

CompositeCfgDto composite_document(const config::CompositeConfig& entry);

// Why the update's receive-only bands, all lists together, are more than a document may
// hold ("rtl[3].rx_only_bands: 4097 bands in all, expected at most 4096", naming the list
// that went past the bound); none when they fit. Each list alone is bounded as it is read.
std::optional<std::string> band_total_error(const ConfigUpdate& update);
HermesHookDto hook_document(const std::string& addr, const config::HermesHooks& hooks);

}  // namespace corvat::proxy::config_api
