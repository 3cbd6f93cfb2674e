// The configurator's form: filling it from the loaded configuration, its rows, the radios a
// composite role can name, and the configuration built back from it.
#include "configure_form.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <ranges>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvat/base/text.hpp"
#include "corvat/config/composite.hpp"
#include "corvat/config/config_check.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/config/discovery_settings.hpp"
#include "corvat/config/ids.hpp"
#include "identity/identity.hpp"

namespace corvat::proxy::configure {

namespace {

using base::trim;

bool form_blank(std::string_view text) { return trim(text).empty(); }

// The trimmed text, or none when nothing is left.
std::optional<std::string> form_trimmed(std::string_view text) {
  auto trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string form_text(const std::optional<std::string>& text) { return text.value_or(std::string()); }

CatRow cat_row_from(FormState& form, const config::TraditionalConfig& entry) {
  CatRow row;
  row.name = form_text(entry.name);
  const auto model = entry.radio ? config::CatModel::parse(*entry.radio) : std::nullopt;
  row.model = model ? model_index(*model) : 0;
  row.port = port_index(form.ports, entry.port);
  row.audio_in = port_index(form.audio_inputs, entry.audio_in);
  row.audio_out = port_index(form.audio_outputs, entry.audio_out);
  row.baud = entry.baud;
  row.force_data = entry.force_data_mode.value_or(false);
  row.tx_gain_db = entry.tx_audio_gain_db.value_or(0.0);
  row.rx_gain_db = entry.rx_audio_gain_db.value_or(0.0);
  row.carried = entry;
  return row;
}

std::string decimal_or_empty(const auto& value) { return value ? fmt::format("{}", *value) : std::string(); }

CompositeRow composite_row_from(const config::CompositeConfig& entry) {
  CompositeRow row;
  row.name = form_text(entry.name);
  row.rx_offset_text = decimal_or_empty(entry.tracking.rx_offset_hz);
  row.spectrum_offset_text = decimal_or_empty(entry.tracking.spectrum_offset_hz);
  row.pre_tx_delay_text = decimal_or_empty(entry.tx_sequencing.pre_tx_delay_ms);
  row.hang_text = decimal_or_empty(entry.tx_sequencing.hang_ms);
  row.tx = entry.roles.tx;
  row.rx_audio = entry.roles.rx_audio;
  row.spectrum = entry.roles.spectrum;
  row.control = entry.roles.control;
  row.mute_rx_on_tx = entry.tx_sequencing.rx_mute_on_tx.value_or(true);
  row.freeze_spectrum_on_tx = entry.tx_sequencing.spectrum_freeze_on_tx.value_or(true);
  row.spectrum_follows = entry.tracking.spectrum_follows.value_or(config::SpectrumFollows::Rx);
  row.rx_cal_ppm = entry.tracking.rx_cal_ppm;
  row.spectrum_cal_ppm = entry.tracking.spectrum_cal_ppm;
  return row;
}

void fill_discovered(FormState& form, const std::vector<DiscoveredRadio>& found) {
  const auto disabled = config::disabled_macs(form.base.discovery.disabled);
  const auto names = config::discovery_names(form.base.discovery.names);
  std::set<base::MacAddress> seen;
  for (const auto& radio : found) {
    const auto name = names.find(radio.mac);
    const bool hidden = std::find(disabled.begin(), disabled.end(), radio.mac) != disabled.end();
    form.discovered.push_back(
        {radio.label, name == names.end() ? std::string() : name->second, radio.mac, !hidden});
    seen.insert(radio.mac);
  }
  for (const auto& mac : disabled) {
    if (!seen.contains(mac)) form.kept_disabled.push_back(mac.to_string());
  }
  for (const auto& [mac, name] : names) {
    if (!seen.contains(mac)) form.kept_names.emplace_back(mac.to_string(), name);
  }
}

// A decimal with at most one leading sign ('-' only where `allow_minus`); none for anything
// else, for a value out of range, and for 0, which the file expresses by leaving the key out.
template <class T>
std::optional<T> form_parse(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

template <class T>
std::optional<T> form_number(std::string_view text) {
  const auto value = form_parse<T>(text);
  if (!value || *value == 0) return std::nullopt;
  return value;
}

// A composite's number that the file will not get although the operator typed one: not a
// whole number, out of range, or negative where only 0 or more is meant. Empty and 0 mean
// "not set" and are no mistake.
template <class T>
bool form_number_dropped(std::string_view text) {
  return !form_blank(text) && !form_parse<T>(text);
}

std::optional<std::string> form_first_dropped_number(const FormState& form) {
  for (std::size_t c = 0; c < form.composites.size(); ++c) {
    for (const auto field : {composite_field::rx_offset, composite_field::spectrum_offset, composite_field::pre_tx_delay,
                             composite_field::hang}) {
      if (auto dropped = dropped_number(form, c, field)) return dropped;
    }
  }
  return std::nullopt;
}

config::TraditionalConfig cat_entry_from(const FormState& form, const CatRow& row) {
  config::TraditionalConfig entry = row.carried;
  if (entry.id && form_blank(*entry.id)) entry.id.reset();
  const auto model = row_model(row);
  entry.name = form_trimmed(row.name);
  // A blank typed with Space or pasted with a line end is no part of a device path.
  entry.port = std::string(trim(form.ports[row.port]));
  entry.radio = std::string(model.config_name());
  entry.audio_in = row.audio_in == 0 ? std::nullopt : std::optional(form.audio_inputs[row.audio_in]);
  entry.audio_out = row.audio_out == 0 ? std::nullopt : std::optional(form.audio_outputs[row.audio_out]);
  entry.force_data_mode = row.force_data;
  entry.baud = row.baud && *row.baud != model.default_baud() ? row.baud : std::nullopt;
  entry.tx_audio_gain_db = row.tx_gain_db != 0.0 ? std::optional(row.tx_gain_db) : std::nullopt;
  entry.rx_audio_gain_db = row.rx_gain_db != 0.0 ? std::optional(row.rx_gain_db) : std::nullopt;
  // A serial radio has no network login.
  entry.host.reset();
  entry.control_port.reset();
  entry.username.reset();
  entry.password.reset();
  return entry;
}

config::CompositeConfig composite_entry_from(const CompositeRow& row) {
  const auto role = [](const std::optional<std::string>& id) -> std::optional<std::string> {
    if (!id || form_blank(*id)) return std::nullopt;
    return id;
  };
  config::CompositeConfig entry;
  entry.name = form_trimmed(row.name);
  entry.roles = {role(row.tx), role(row.rx_audio), role(row.spectrum), role(row.control)};
  entry.tracking.spectrum_follows = row.spectrum_follows;
  entry.tracking.rx_offset_hz = form_number<std::int64_t>(row.rx_offset_text);
  entry.tracking.rx_cal_ppm = row.rx_cal_ppm;
  entry.tracking.spectrum_offset_hz = form_number<std::int64_t>(row.spectrum_offset_text);
  entry.tracking.spectrum_cal_ppm = row.spectrum_cal_ppm;
  entry.tx_sequencing.pre_tx_delay_ms = form_number<std::uint64_t>(row.pre_tx_delay_text);
  entry.tx_sequencing.hang_ms = form_number<std::uint64_t>(row.hang_text);
  entry.tx_sequencing.rx_mute_on_tx = row.mute_rx_on_tx;
  entry.tx_sequencing.spectrum_freeze_on_tx = row.freeze_spectrum_on_tx;
  return entry;
}

// The text after the last '/' or '\' of a port: "ttyUSB0", "COM3".
std::string_view port_file_name(std::string_view port) {
  const auto slash = port.find_last_of("/\\");
  return slash == std::string_view::npos ? port : port.substr(slash + 1);
}

// The first non-blank of the texts, slugified.
std::string slug_of_first(std::initializer_list<std::string_view> texts) {
  for (auto text : texts) {
    if (!form_blank(text)) return config::persist::slugify(trim(text));
  }
  return config::persist::slugify("");
}

// The id a CAT row's radio goes by (the file's rule: its `id`, else its name, else model and
// port); empty while it has no port.
std::string form_cat_id(const FormState& form, const CatRow& row) {
  if (row.port == 0) return {};
  const auto fallback = fmt::format("{}-{}", row_model(row).config_name(), port_file_name(form.ports[row.port]));
  return slug_of_first({form_text(row.carried.id), row.name, fallback});
}

// Where each entry of the saved [[traditional]] list comes from, in the file's order (a
// radio's synthetic address is its place in that list): a CAT row by its index, a network
// entry by its index with `network` set. New rows come last.
struct TraditionalSource {
  bool network = false;
  std::size_t index = 0;
};

std::vector<TraditionalSource> form_traditional_order(const FormState& form) {
  std::vector<TraditionalSource> out;
  std::size_t network = 0;
  for (std::size_t row = 0; row <= form.cat_rows.size(); ++row) {
    while (network < form.network_entries.size() && form.network_entries[network].serial_before <= row)
      out.push_back({true, network++});
    if (row < form.cat_rows.size() && form.cat_rows[row].port != 0) out.push_back({false, row});
  }
  return out;
}

}  // namespace

config::CatModel row_model(const CatRow& row) { return offered_models[std::min(row.model, offered_models.size() - 1)]; }

std::size_t model_index(config::CatModel model) {
  const auto offered = std::find(offered_models.begin(), offered_models.end(), model);
  return offered == offered_models.end() ? 0 : static_cast<std::size_t>(offered - offered_models.begin());
}

std::size_t port_index(std::vector<std::string>& list, const std::optional<std::string>& name) {
  if (!name || form_blank(*name)) return 0;
  const auto found = std::find(list.begin(), list.end(), *name);
  if (found != list.end()) return static_cast<std::size_t>(found - list.begin());
  list.push_back(*name);
  return list.size() - 1;
}

FormState fill(FillInputs inputs) {
  FormState form;
  const bool loaded = inputs.loaded.has_value();
  form.base = loaded ? std::move(*inputs.loaded) : config::ProxyConfig{};
  form.path = std::move(inputs.path);
  form.unreadable = std::move(inputs.unreadable);
  form.read_as = inputs.read_as;
  form.ports.emplace_back(no_port_choice);
  form.ports.insert(form.ports.end(), inputs.ports.begin(), inputs.ports.end());
  form.found_ports = inputs.ports.size();
  form.audio_inputs.emplace_back(system_default_choice);
  form.audio_inputs.insert(form.audio_inputs.end(), inputs.audio_inputs.begin(), inputs.audio_inputs.end());
  form.audio_outputs.emplace_back(system_default_choice);
  form.audio_outputs.insert(form.audio_outputs.end(), inputs.audio_outputs.begin(), inputs.audio_outputs.end());
  fill_discovered(form, inputs.discovered);
  for (const auto& entry : form.base.traditional) {
    if (entry.host && !form_blank(*entry.host)) {
      form.network_entries.push_back({entry, form.cat_rows.size()});
    } else {
      form.cat_rows.push_back(cat_row_from(form, entry));
    }
  }
  for (auto& row : form.cat_rows) row.known_id = form_cat_id(form, row);
  form.warnings = std::move(inputs.warnings);
  form.left_out = inputs.left_out;
  for (const auto& host : form.base.discovery.hosts) form.hosts.push_back({host.addr, form_text(host.name), host});
  for (const auto& entry : form.base.composite) form.composites.push_back(composite_row_from(entry));
  // No hub address or hub key is built in, also when no file was loaded: a default saved
  // unnoticed would open the station to a service its operator never chose.
  const auto& cloud = form.base.cloud;
  form.proxy_name_text = form_text(cloud.proxy_name);
  form.broker_url_text = form_text(cloud.broker_url);
  form.hub_key_text = form_text(cloud.hub_public_key);
  form.identity_key = cloud.identity_key;
  form.identity_file = cloud.identity_file;
  form.shown = build_config(form);
  return form;
}

std::vector<RowId> rows(const FormState& form) {
  std::vector<RowId> list;
  for (std::size_t i = 0; i < form.warnings.size(); ++i) list.push_back({RowKind::Warning, 0, i});
  const auto add_fields = [&list](RowKind kind, std::uint8_t count, std::size_t index) {
    for (std::uint8_t field = 0; field < count; ++field) list.push_back({kind, field, index});
  };
  for (std::size_t i = 0; i < form.cat_rows.size(); ++i) {
    add_fields(RowKind::CatField, cat_field::count, i);
    list.push_back({RowKind::DetectRadio, 0, i});
    list.push_back({RowKind::RemoveRadio, 0, i});
  }
  list.push_back({RowKind::ScanPorts});
  list.push_back({RowKind::AddRadio});
  add_fields(RowKind::CloudField, cloud_field::count, 0);
  for (std::size_t i = 0; i < form.hosts.size(); ++i) {
    add_fields(RowKind::HostField, host_field::count, i);
    list.push_back({RowKind::RemoveHost, 0, i});
  }
  list.push_back({RowKind::AddHost});
  for (std::size_t i = 0; i < form.composites.size(); ++i) {
    add_fields(RowKind::CompositeField, composite_field::count, i);
    list.push_back({RowKind::RemoveComposite, 0, i});
  }
  list.push_back({RowKind::AddComposite});
  for (std::size_t i = 0; i < form.discovered.size(); ++i) add_fields(RowKind::DiscoveredField, discovered_field::count, i);
  return list;
}

std::size_t cat_row_position(const FormState& form, std::size_t radio, std::uint8_t field) {
  return form.warnings.size() + radio * (cat_field::count + 2) + field;
}

RowId current_row(const FormState& form) {
  const auto list = rows(form);
  return list[std::min(form.cursor, list.size() - 1)];
}

void move_cursor(FormState& form, int delta) {
  const auto count = static_cast<long>(rows(form).size());
  const auto moved = (static_cast<long>(form.cursor) + delta) % count;
  form.cursor = static_cast<std::size_t>(moved < 0 ? moved + count : moved);
}

std::string* text_target(FormState& form) {
  const auto row = current_row(form);
  switch (row.kind) {
    case RowKind::CatField:
      return row.field == cat_field::name ? &form.cat_rows[row.index].name : nullptr;
    case RowKind::CloudField:
      if (row.field == cloud_field::proxy_name) return &form.proxy_name_text;
      if (row.field == cloud_field::broker_url) return &form.broker_url_text;
      if (row.field == cloud_field::hub_key) return &form.hub_key_text;
      return nullptr;
    case RowKind::HostField:
      return row.field == host_field::address ? &form.hosts[row.index].address : &form.hosts[row.index].name;
    case RowKind::CompositeField: {
      auto& composite = form.composites[row.index];
      switch (row.field) {
        case composite_field::name: return &composite.name;
        case composite_field::rx_offset: return &composite.rx_offset_text;
        case composite_field::spectrum_offset: return &composite.spectrum_offset_text;
        case composite_field::pre_tx_delay: return &composite.pre_tx_delay_text;
        case composite_field::hang: return &composite.hang_text;
        default: return nullptr;
      }
    }
    case RowKind::DiscoveredField:
      return row.field == discovered_field::name ? &form.discovered[row.index].name : nullptr;
    default:
      return nullptr;
  }
}

std::vector<SelectableRadio> selectable_radios(const FormState& form) {
  std::vector<SelectableRadio> radios;
  for (const auto& row : form.cat_rows) {
    if (row.port == 0) continue;
    radios.push_back({form_cat_id(form, row), form_blank(row.name)
                                                  ? fmt::format("{} [{}]", row_model(row).label(), form.ports[row.port])
                                                  : std::string(trim(row.name))});
  }
  for (const auto& host : form.hosts) {
    if (form_blank(host.address)) continue;
    radios.push_back({slug_of_first({form_text(host.carried.id), host.name, host.address}),
                      std::string(trim(form_blank(host.name) ? host.address : host.name))});
  }
  for (const auto& rtl : form.base.rtl) {
    const auto name = rtl.name ? trim(*rtl.name) : std::string_view();
    radios.push_back({config::persist::rtl_id(rtl),
                      name.empty() ? fmt::format("RTL-SDR [#{}]", rtl.device_index.value_or(0)) : std::string(name)});
  }
  for (const auto& radio : form.discovered) {
    radios.push_back({radio.mac.to_string(), std::string(trim(form_blank(radio.name) ? radio.label : radio.name))});
  }
  return radios;
}

void follow_renames(FormState& form) {
  const auto radios = selectable_radios(form);
  std::map<std::string, std::string> renamed;
  for (auto& row : form.cat_rows) {
    auto now = form_cat_id(form, row);
    if (now.empty() || now == row.known_id) continue;
    const auto was = std::exchange(row.known_id, now);
    if (was.empty()) continue;
    // An id that another radio still has, or that two rows had, says nothing of which radio
    // a role meant: such roles stay.
    const auto holders = std::ranges::count_if(form.cat_rows, [&](const CatRow& r) { return r.known_id == was; }) +
                         std::ranges::count_if(radios, [&](const SelectableRadio& r) { return r.id == was; });
    if (holders == 0) renamed.emplace(was, std::move(now));
  }
  if (renamed.empty()) return;
  for (auto& composite : form.composites) {
    for (auto* role : {&composite.tx, &composite.rx_audio, &composite.spectrum, &composite.control}) {
      if (!*role) continue;
      // A role names its radio in any spelling the lookup slugifies ("IC-7300" is ic-7300).
      if (const auto to = renamed.find(config::persist::slugify(trim(**role))); to != renamed.end()) *role = to->second;
    }
  }
}

config::ProxyConfig build_config(const FormState& form) {
  config::ProxyConfig out = form.base;
  out.traditional.clear();
  for (const auto& source : form_traditional_order(form)) {
    out.traditional.push_back(source.network ? form.network_entries[source.index].entry
                                             : cat_entry_from(form, form.cat_rows[source.index]));
  }
  out.composite.clear();
  for (const auto& row : form.composites) {
    if (row.tx && row.rx_audio && row.spectrum) out.composite.push_back(composite_entry_from(row));
  }
  auto& discovery = out.discovery;
  discovery.hosts.clear();
  for (const auto& host : form.hosts) {
    if (form_blank(host.address)) continue;
    config::ManualHost entry = host.carried;
    entry.addr = std::string(trim(host.address));
    entry.name = form_trimmed(host.name);
    if (entry.id && form_blank(*entry.id)) entry.id.reset();
    discovery.hosts.push_back(std::move(entry));
  }
  discovery.disabled.clear();
  discovery.names.clear();
  for (const auto& radio : form.discovered) {
    if (!radio.visible) discovery.disabled.push_back(radio.mac.to_string());
    if (auto name = form_trimmed(radio.name)) discovery.names[radio.mac.to_string()] = std::move(*name);
  }
  discovery.disabled.insert(discovery.disabled.end(), form.kept_disabled.begin(), form.kept_disabled.end());
  for (const auto& [mac, name] : form.kept_names) discovery.names.emplace(mac, name);
  out.cloud.broker_url = form_trimmed(form.broker_url_text);
  out.cloud.proxy_name = form_trimmed(form.proxy_name_text);
  out.cloud.hub_public_key = form_trimmed(form.hub_key_text);
  out.cloud.identity_key = form.identity_key;
  out.cloud.identity_file = form.identity_file;
  return out;
}

std::optional<std::string> dropped_number(const FormState& form, std::size_t composite, std::uint8_t field) {
  if (composite >= form.composites.size()) return std::nullopt;
  const auto& row = form.composites[composite];
  const auto say = [&](std::string_view label, const std::string& text, std::string_view takes) {
    return fmt::format("Composite {} {} \"{}\" is not saved: it takes {}.", composite + 1, label, trim(text), takes);
  };
  switch (field) {
    case composite_field::rx_offset:
      if (form_number_dropped<std::int64_t>(row.rx_offset_text)) return say("RX offset Hz", row.rx_offset_text, "a whole number");
      break;
    case composite_field::spectrum_offset:
      if (form_number_dropped<std::int64_t>(row.spectrum_offset_text))
        return say("Spectrum offset Hz", row.spectrum_offset_text, "a whole number");
      break;
    case composite_field::pre_tx_delay:
      if (form_number_dropped<std::uint64_t>(row.pre_tx_delay_text))
        return say("Pre-TX delay ms", row.pre_tx_delay_text, "a whole number, 0 or more");
      break;
    case composite_field::hang:
      if (form_number_dropped<std::uint64_t>(row.hang_text)) return say("TX hang ms", row.hang_text, "a whole number, 0 or more");
      break;
    default: break;
  }
  return std::nullopt;
}

bool has_changes(const FormState& form) {
  // A radio still without a port is written nowhere, but it is an edit all the same.
  return build_config(form) != form.shown ||
         form.cat_rows.size() + form.network_entries.size() != form.shown.traditional.size();
}

std::filesystem::path backup_path(const std::filesystem::path& path) {
  std::filesystem::path candidate = path;
  candidate += ".bak";
  for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(candidate)); ++n) {
    candidate = path;
    candidate += fmt::format(".bak.{}", n);
  }
  return candidate;
}

namespace {

// A radio without a port is not saved; saving stops on it rather than drop it unsaid.
bool form_radio_without_port(FormState& form) {
  for (std::size_t i = 0; i < form.cat_rows.size(); ++i) {
    const auto& row = form.cat_rows[i];
    if (row.port != 0 && !form_blank(form.ports[row.port])) continue;
    const auto name = trim(row.name);
    form.status = fmt::format("Radio {}{} has no port — pick or type one, or remove the radio. Not saved.", i + 1,
                              name.empty() ? std::string() : fmt::format(" (\"{}\")", name));
    form.cursor = cat_row_position(form, i, cat_field::port);
    return true;
  }
  return false;
}

// What the proxy would refuse in the file (config::problems: an unknown model, two radios of
// one name or id) stops the save, naming the radio; the cursor goes to its name.
bool form_refused_radio(FormState& form, const config::ProxyConfig& next) {
  const auto found = config::problems(next);
  if (found.empty()) return false;
  const auto& problem = found.front();
  std::string radio;
  if (problem.section == "traditional") {
    const auto source = form_traditional_order(form).at(problem.index);
    if (source.network) {
      const auto& entry = form.network_entries[source.index].entry;
      radio = fmt::format("The network radio \"{}\"", form_trimmed(form_text(entry.name)).value_or(form_text(entry.host)));
    } else {
      const auto name = trim(form.cat_rows[source.index].name);
      radio = fmt::format("Radio {}{}", source.index + 1, name.empty() ? std::string() : fmt::format(" (\"{}\")", name));
      form.cursor = cat_row_position(form, source.index, cat_field::name);
    }
  } else {
    radio = fmt::format("The [[{}]] entry {}", problem.section, problem.index + 1);
  }
  form.status = fmt::format("{}: {}. Not saved.", radio, problem.reason);
  return true;
}

// A composite start-up would skip (a role naming a radio the file no longer holds, after a
// removal or a rename) stops the save, named as the page's API names it.
bool form_refused_composite(FormState& form, const config::ProxyConfig& next) {
  const auto found = config::composite_problems(next);
  if (found.empty()) return false;
  const auto messages = found | std::views::transform(&config::CompositeError::message);
  form.status = fmt::format("{}. Not saved.", fmt::join(messages, "; "));
  return true;
}

// A hub key the uplink cannot use would leave the station without its remote operators, only
// the proxy's log saying why: a changed one stops the save, as the web page refuses it. One the
// file already held is shown with its warning and saved as it was.
bool form_refused_hub_key(FormState& form, const config::ProxyConfig& next) {
  if (next.cloud.hub_public_key == form.base.cloud.hub_public_key) return false;
  const auto problem = hub_key_problem(form);
  if (!problem) return false;
  form.status = fmt::format("Hub key: not a key the cloud uplink can use ({}) — give the hub's Ed25519 public key as 64 "
                            "hex digits, or clear it. Not saved.",
                            *problem);
  const auto list = rows(form);
  const auto at = std::ranges::find(list, RowId{RowKind::CloudField, cloud_field::hub_key, 0});
  if (at != list.end()) form.cursor = static_cast<std::size_t>(at - list.begin());
  return true;
}

// What a save leaves out of the file, said once before: the first Ctrl+S asks, the second
// saves without it.
bool form_asks_before_leaving_out(FormState& form) {
  std::vector<std::string> dropped;
  if (form.left_out > 0) {
    dropped.push_back(fmt::format("{} the file holds but nothing reads (the warning{} at the top)",
                                  form.left_out == 1 ? "a section or key" : fmt::format("{} sections or keys", form.left_out),
                                  form.left_out == 1 ? "" : "s"));
  }
  // A model word the proxy does not know shows as the first model offered; saving writes that
  // model's word over it, which the operator may not have meant.
  for (std::size_t r = 0; r < form.cat_rows.size(); ++r) {
    const auto& row = form.cat_rows[r];
    const auto& word = row.carried.radio;
    if (!word || config::CatModel::parse(*word) || row.model != 0) continue;
    dropped.push_back(fmt::format("radio {}'s model {}, which names no model the proxy knows (it is saved as {})", r + 1,
                                  base::quoted(*word), row_model(row).config_name()));
  }
  for (std::size_t c = 0; c < form.composites.size(); ++c) {
    const auto& row = form.composites[c];
    if (!row.tx || !row.rx_audio || !row.spectrum)
      dropped.push_back(fmt::format("composite {}, which lacks a Transmit, RX audio or Spectrum radio", c + 1));
  }
  if (dropped.empty() || form.leave_out_asked) return false;
  form.status = fmt::format("Saving leaves out {}. Ctrl+S again saves without it.", fmt::join(dropped, " and "));
  form.leave_out_asked = true;
  return true;
}

// The file that could not be read is copied aside before the form replaces it.
bool form_keep_unreadable(FormState& form) {
  if (!std::filesystem::exists(std::filesystem::symlink_status(form.path))) return true;
  const auto kept = backup_path(form.path);
  std::error_code error;
  std::filesystem::copy_file(form.path, kept, std::filesystem::copy_options::none, error);
  if (error) {
    form.status = fmt::format("Could not keep a copy of {} as {} ({}) — nothing saved.", config::display(form.path),
                              config::display(kept), config::os_error_text(error));
    return false;
  }
  form.kept_as = kept;
  return true;
}

}  // namespace

std::optional<std::string> hub_key_problem(const FormState& form) {
  const auto key = form_trimmed(form.hub_key_text);
  if (!key) return std::nullopt;
  auto parsed = identity::parse_hub_key(*key);
  if (parsed) return std::nullopt;
  return std::move(parsed.error());
}

void save(FormState& form) {
  // A number the file will not get is named once; saving again saves without it.
  if (auto dropped = form_first_dropped_number(form)) {
    auto warning = fmt::format("{} Ctrl+S again saves without it.", *dropped);
    if (form.status != warning) {
      form.status = std::move(warning);
      return;
    }
  }
  if (form_radio_without_port(form)) return;
  const auto next = build_config(form);
  if (form_refused_radio(form, next)) return;
  for (const auto& host : form.hosts) {
    if (form_blank(host.address)) continue;
    config::ManualHost probe;
    probe.addr = host.address;
    if (!config::manual_host_address(probe)) {
      form.status = fmt::format("Invalid manual host IP {} — fix or clear it before saving.", trim(host.address));
      return;
    }
  }
  if (form_refused_composite(form, next)) return;
  if (form_refused_hub_key(form, next)) return;
  if (form_asks_before_leaving_out(form)) return;
  if (form.unreadable && !form.replace_confirmed) {
    form.confirming = std::string();
    return;
  }
  if (form.unreadable && !form.kept_as && !form_keep_unreadable(form)) return;
  if (auto written = config::save(next, form.path, config::SaveOptions{.read_as = form.read_as});
      !written) {
    if (written.error().changed) {
      form.changed_on_disk = true;
      // The way out first: a narrow screen wraps the rest onto more rows of the key box.
      form.status = fmt::format(
          "Not saved: {} changed since it was read (web page or editor). Ctrl+R reads it again (drops the edits "
          "here); Esc leaves.",
          config::display(form.path.filename()));
      return;
    }
    form.status = fmt::format("save failed: {}", written.error().message);
    return;
  }
  form.saved = true;
  form.quit = true;
}

}  // namespace corvat::proxy::configure
