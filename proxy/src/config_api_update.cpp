// From an update document to the new configuration: each section the document names
// replaces its section whole; the [server] section, the global receive-only bands and the
// embedded identity seed stay as they are live.

#include <algorithm>
#include <map>
#include <tuple>

#include "corvat/base/log.hpp"
#include "corvat/config/composite.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/config/discovery_settings.hpp"
#include "config_api_internal.hpp"

namespace corvat::proxy::config_api {

namespace cfg = config;
using config::persist::trimmed_non_empty;

namespace {

// Every refusal in this file is built here, so a document that cannot be applied fails with 400
// and a text meant for the operator.
Failure refused(std::string message) { return Failure{400, std::move(message)}; }

// Login texts are taken as typed: a password may begin or end with a blank. Only the
// empty text means "none".
Text as_typed(Text text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

// Nothing is carried over from the live entry. The password may still be the placeholder when this
// returns; keep_stored_passwords has to run on the finished list before the entries are compared
// or used.
cfg::TraditionalConfig radio_entry(RadioCfgDto d) {
  return cfg::TraditionalConfig{
      .id = trimmed_non_empty(d.id),
      .name = trimmed_non_empty(d.name),
      .port = trimmed_non_empty(d.port),
      .radio = trimmed_non_empty(d.radio),
      .audio_in = trimmed_non_empty(d.audio_in),
      .audio_out = trimmed_non_empty(d.audio_out),
      .force_data_mode = d.force_data_mode,
      .cat_spectrum = d.cat_spectrum,
      .rf_gain_poll = d.rf_gain_poll,
      .baud = d.baud,
      .tx_audio_gain_db = d.tx_audio_gain_db,
      .rx_audio_gain_db = d.rx_audio_gain_db,
      .cw_key_line = trimmed_non_empty(d.cw_key_line),
      .cw_key_port = trimmed_non_empty(d.cw_key_port),
      .power_on_connect = d.power_on_connect,
      .power_off_disconnect = d.power_off_disconnect,
      .power_on_timeout_secs = d.power_on_timeout_secs,
      .host = trimmed_non_empty(d.host),
      .control_port = d.control_port,
      .username = as_typed(std::move(d.username)),
      .password = as_typed(std::move(d.password)),
      .rx_only_bands = band_list(d.rx_only_bands),
      .pre_connect = trimmed_non_empty(d.pre_connect),
      .post_disconnect = trimmed_non_empty(d.post_disconnect),
      .hook_timeout_secs = d.hook_timeout_secs,
  };
}

// The login a stored password belongs to: the radio's host and user name. The placeholder
// keeps the password of the same login, never one stored for another host, so a changed
// host needs the password typed again.
using Login = std::tuple<Text, Text>;
// The host is trimmed and the user name is compared exactly, so " rig.lan " and "rig.lan" give one
// login while "op" and "op " give two.
Login login_of(const cfg::TraditionalConfig& e) { return {trimmed_non_empty(e.host), e.username}; }

// Replaces placeholders in `next` in place. On failure the earlier entries may already be filled
// in, so the caller must drop the list, as build_update does. The map points into `live`, which
// must not change meanwhile.
std::expected<void, Failure> keep_stored_passwords(std::vector<cfg::TraditionalConfig>& next,
                                                   const std::vector<cfg::TraditionalConfig>& live) {
  // The k-th radio of a login takes the password of the k-th live radio of that login.
  std::map<Login, std::vector<const cfg::TraditionalConfig*>> stored;
  // Radios without a password are listed too; leaving them out would shift the positions that k
  // refers to.
  for (const auto& e : live) stored[login_of(e)].push_back(&e);
  std::map<Login, std::size_t> seen;
  for (auto& e : next) {
    auto login = login_of(e);
    // Counted before the placeholder test, so a radio with a newly typed password uses up its
    // position as well. With A and B stored for one login, a typed X on the first radio and the
    // placeholder on the second give k = 1 and therefore B; counting only placeholders would give
    // A.
    std::size_t k = seen[login]++;
    // A radio with no password also leaves here, so an emptied field removes the stored password
    // instead of keeping it.
    if (e.password != stored_password_placeholder) continue;
    auto it = stored.find(login);
    // Refused when the login is not live, when it has more radios than the live list (a third one,
    // k = 2, against two stored), or when the live radio at that position has no password.
    if (it == stored.end() || k >= it->second.size() || !it->second[k]->password) {
      return std::unexpected(refused(fmt::format(
          "radio '{}': there is no stored password for this host and user name to keep; enter the password again",
          config::persist::cat_id(e))));
    }
    e.password = it->second[k]->password;
  }
  return {};
}

cfg::RtlConfig rtl_entry(RtlCfgDto d) {
  return cfg::RtlConfig{
      .id = trimmed_non_empty(d.id),
      .name = trimmed_non_empty(d.name),
      .device_index = d.device_index,
      .serial = trimmed_non_empty(d.serial),
      .frequency = d.frequency,
      .sample_rate = d.sample_rate,
      .gain_db = d.gain_db,
      .ppm = d.ppm,
      .bias_tee = d.bias_tee,
      .dc_block = d.dc_block,
      .rx_only_bands = band_list(d.rx_only_bands),
  };
}

cfg::Flex1500Config flex_entry(FlexCfgDto d) {
  return cfg::Flex1500Config{
      .id = trimmed_non_empty(d.id),
      .name = trimmed_non_empty(d.name),
      .frequency = d.frequency,
      .rx_antenna = trimmed_non_empty(d.rx_antenna),
      .tx_antenna = trimmed_non_empty(d.tx_antenna),
      .dc_block = d.dc_block,
      .lo_offset_hz = d.lo_offset_hz,
      .iq_balance = d.iq_balance,
      .rx_only_bands = band_list(d.rx_only_bands),
  };
}

// An unknown word gives none, just as a blank text does, so the caller cannot tell the two apart.
std::optional<cfg::SpectrumFollows> spectrum_follows(const Text& text) {
  auto trimmed = trimmed_non_empty(text);
  if (!trimmed) return std::nullopt;
  std::string lower = *trimmed;
  // Only ASCII capitals are folded, independent of the locale: " Rx " is trimmed to "Rx" and
  // compared as "rx".
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "rx") return cfg::SpectrumFollows::Rx;
  if (lower == "tx") return cfg::SpectrumFollows::Tx;
  if (lower == "fixed") return cfg::SpectrumFollows::Fixed;
  return std::nullopt;
}

// The roles are still plain id texts here; whether they name existing radios is decided later by
// check_composites, once the device lists are complete.
cfg::CompositeConfig composite_entry(const CompositeCfgDto& d) {
  return cfg::CompositeConfig{
      .name = trimmed_non_empty(d.name),
      .roles = {.tx = trimmed_non_empty(d.tx),
                .rx_audio = trimmed_non_empty(d.rx_audio),
                .spectrum = trimmed_non_empty(d.spectrum),
                .control = trimmed_non_empty(d.control)},
      .tracking = {.spectrum_follows = spectrum_follows(d.spectrum_follows),
                   .rx_offset_hz = d.rx_offset_hz,
                   .rx_cal_ppm = d.rx_cal_ppm,
                   .spectrum_offset_hz = d.spectrum_offset_hz,
                   .spectrum_cal_ppm = d.spectrum_cal_ppm},
      .tx_sequencing = {.pre_tx_delay_ms = d.pre_tx_delay_ms,
                        .hang_ms = d.hang_ms,
                        .rx_mute_on_tx = d.rx_mute_on_tx,
                        .spectrum_freeze_on_tx = d.spectrum_freeze_on_tx},
  };
}

// Rows with a blank address are skipped; the first invalid address refuses the whole list. The
// order of the remaining hosts is kept.
std::expected<std::vector<cfg::ManualHost>, Failure> manual_hosts(std::vector<ManualHostDto> documents) {
  std::vector<cfg::ManualHost> out;
  for (auto& d : documents) {
    std::string addr(config::persist::trim(d.addr));
    if (addr.empty()) continue;
    std::string_view ip = std::string_view(addr).substr(0, addr.find(':'));
    if (!config::persist::parse_ipv4(ip))
      return std::unexpected(refused(fmt::format("manual host '{}' is not a valid IPv4 address", addr)));
    out.push_back(cfg::ManualHost{.id = trimmed_non_empty(d.id),
                                  .addr = std::move(addr),
                                  .name = trimmed_non_empty(d.name),
                                  .rx_only_bands = band_list(d.rx_only_bands)});
  }
  return out;
}

std::map<std::string, cfg::HermesHooks> hooks(const std::vector<HermesHookDto>& documents) {
  std::map<std::string, cfg::HermesHooks> out;
  for (const auto& d : documents) {
    std::string addr(config::persist::trim(d.addr));
    cfg::HermesHooks entry{.pre_connect = trimmed_non_empty(d.pre_connect),
                           .post_disconnect = trimmed_non_empty(d.post_disconnect),
                           .hook_timeout_secs = d.hook_timeout_secs};
    // A timeout alone does not make an entry; without an address or without either hook the
    // document is skipped.
    if (addr.empty() || (!entry.pre_connect && !entry.post_disconnect)) continue;
    // When two documents give the same address, the later one wins.
    out.insert_or_assign(std::move(addr), std::move(entry));
  }
  return out;
}

// A blank text gives none rather than an empty path.
std::optional<std::filesystem::path> path_of(const Text& text) {
  auto trimmed = trimmed_non_empty(text);
  if (!trimmed) return std::nullopt;
  return std::filesystem::path(*trimmed);
}

// Composites are checked against the radios the file will hold (the configured ones also
// while a command-line entry stands in for them), as start-up resolves them.
std::expected<void, Failure> check_composites(const cfg::ProxyConfig& document) {
  auto cat = config::persist::cat_entries_from_config(document.traditional);
  auto rtl = config::persist::rtl_entries_from_config(document.rtl);
  auto hosts = cfg::manual_hosts(document.discovery.hosts);
  std::string rejections;
  // All rejections are collected before refusing, so the operator sees each broken composite in
  // one answer, separated by "; ".
  for (auto& result : config::persist::composites_from_config(document.composite, cat, rtl, hosts)) {
    if (result) continue;
    if (!rejections.empty()) rejections += "; ";
    rejections += result.error().message;
  }
  if (!rejections.empty()) return std::unexpected(refused(std::move(rejections)));
  return {};
}

constexpr std::string_view flex_limit_text =
    "only one FLEX-1500 can be configured: the driver opens the first one on the USB bus, so a second entry would "
    "target the same radio";

}  // namespace

cfg::ProxyConfig file_document(const cfg::ProxyConfig& next, const CommandLineEntries& command_line,
                               const cfg::ProxyConfig& configured) {
  cfg::ProxyConfig out = next;
  if (command_line.cat_port) out.traditional = configured.traditional;
  if (command_line.rtl_device) out.rtl = configured.rtl;
  if (command_line.insecure_open_mode) out.cloud.insecure_open_mode = configured.cloud.insecure_open_mode;
  return out;
}

// Works on a copy of the live configuration and returns at the first refusal, so a refused
// document changes nothing. `update` is consumed on the way.
std::expected<cfg::ProxyConfig, Failure> build_update(ConfigUpdate update, const cfg::ProxyConfig& live,
                                                      const CommandLineEntries& command_line,
                                                      const cfg::ProxyConfig& configured) {
  cfg::ProxyConfig next = live;

  next.traditional.clear();
  for (auto& radio : update.radios) next.traditional.push_back(radio_entry(std::move(radio)));
  // Must come before the comparison below: an unresolved placeholder differs from the live
  // password, and an untouched list would be refused.
  if (auto kept = keep_stored_passwords(next.traditional, live.traditional); !kept)
    return std::unexpected(std::move(kept.error()));
  // Only a changed list is refused. A client that sends the radios back as they are can still edit
  // the other sections.
  if (command_line.cat_port && next.traditional != live.traditional) {
    return std::unexpected(refused(
        "the CAT radios are set by --cat-port on the command line; restart the proxy without it to edit them here"));
  }

  next.discovery.disabled = std::move(update.disabled);
  next.discovery.names = std::move(update.names);
  // Cleared first because emplace does not overwrite: a MAC address already present would keep its
  // live bands.
  next.discovery.rx_only.clear();
  for (auto& [mac, bands] : update.rx_only) next.discovery.rx_only.emplace(mac, band_list(bands));
  next.discovery.hooks = hooks(update.hermes_hooks);

  auto hosts = manual_hosts(std::move(update.manual_hosts));
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  next.discovery.hosts = std::move(*hosts);

  next.rtl.clear();
  for (auto& rtl : update.rtl) next.rtl.push_back(rtl_entry(std::move(rtl)));
  if (command_line.rtl_device && next.rtl != live.rtl) {
    return std::unexpected(refused(
        "the RTL-SDR dongles are set by --rtl-device on the command line; restart the proxy without it to edit "
        "them here"));
  }

  next.flex1500.clear();
  for (auto& flex : update.flex1500) next.flex1500.push_back(flex_entry(std::move(flex)));
  if (next.flex1500.size() > 1) return std::unexpected(refused(std::string(flex_limit_text)));

  next.composite.clear();
  for (const auto& composite : update.composites) next.composite.push_back(composite_entry(composite));
  // Runs after the radios, manual hosts and dongles are in place, since roles are resolved against
  // them. The check uses the file's view, so a role may name a configured radio that --cat-port
  // currently hides.
  if (auto checked = check_composites(file_document(next, command_line, configured)); !checked)
    return std::unexpected(std::move(checked.error()));

  // The cloud fields are set one by one; assigning a whole new section would lose the identity
  // seed copied from the live configuration.
  next.cloud.broker_url = trimmed_non_empty(update.cloud.broker_url);
  next.cloud.proxy_name = trimmed_non_empty(update.cloud.proxy_name);
  next.cloud.hub_public_key = trimmed_non_empty(update.cloud.hub_public_key);
  next.cloud.identity_file = path_of(update.cloud.identity_file);
  next.cloud.insecure_open_mode = update.cloud.insecure_open_mode;
  // As with the device lists, sending the current value back is accepted; only a change is
  // refused.
  if (command_line.insecure_open_mode && next.cloud.insecure_open_mode != live.cloud.insecure_open_mode) {
    return std::unexpected(refused(
        "insecure_open_mode is set by --insecure-open-mode on the command line; restart the proxy without it to "
        "change it here"));
  }
  return next;
}

// Compares the four device lists only, so edits to discovery, manual hosts or cloud settings do
// not count. Order does: swapping two radios is a difference.
bool radio_lists_differ(const cfg::ProxyConfig& a, const cfg::ProxyConfig& b) {
  return a.traditional != b.traditional || a.composite != b.composite || a.rtl != b.rtl || a.flex1500 != b.flex1500;
}

}  // namespace corvat::proxy::config_api
