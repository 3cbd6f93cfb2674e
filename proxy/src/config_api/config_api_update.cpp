// From an update document to the new configuration: each section the document names
// replaces its section whole; the [server] section, the global receive-only bands and the
// embedded identity seed stay as they are live.

#include <algorithm>
#include <array>
#include <map>
#include <tuple>
#include <type_traits>

#include "corvat/base/log.hpp"
#include "corvat/base/text.hpp"
#include "corvat/config/composite.hpp"
#include "corvat/config/config_check.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/config/discovery_settings.hpp"
#include "corvat/config/ids.hpp"
#include "corvat/config/keys.hpp"
#include "identity/identity.hpp"
#include "config_api_internal.hpp"

namespace corvat::proxy::config_api {

namespace cfg = config;
using config::persist::trimmed_non_empty;

namespace {

Failure refused(std::string message) { return Failure{400, std::move(message)}; }

// Texts come trimmed, blank meaning unset; login texts are taken as typed (a password may
// begin or end with a blank), only the empty text meaning none.
template <config::keys::Described T>
T normalized(T entry) {
  config::keys::for_each_key<T>([&](const auto& k) {
    auto& value = entry.*(k.member);
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, Text>) {
      if (!k.has(config::keys::as_typed)) {
        value = trimmed_non_empty(value);
      } else if (value && value->empty()) {
        value.reset();
      }
    }
  });
  return entry;
}

// The login a stored password belongs to: the radio's host and user name. The placeholder
// keeps the password of the same login, never one stored for another host, so a changed
// host needs the password typed again.
using Login = std::tuple<Text, Text>;
Login login_of(const cfg::TraditionalConfig& e) { return {trimmed_non_empty(e.host), e.username}; }

std::expected<void, Failure> keep_stored_passwords(std::vector<cfg::TraditionalConfig>& next,
                                                   const std::vector<cfg::TraditionalConfig>& live) {
  // The k-th radio of a login takes the password of the k-th live radio of that login.
  std::map<Login, std::vector<const cfg::TraditionalConfig*>> stored;
  for (const auto& e : live) stored[login_of(e)].push_back(&e);
  std::map<Login, std::size_t> seen;
  for (auto& e : next) {
    auto login = login_of(e);
    std::size_t k = seen[login]++;
    if (e.password != stored_password_placeholder) continue;
    auto it = stored.find(login);
    if (it == stored.end() || k >= it->second.size() || !it->second[k]->password) {
      return std::unexpected(refused(fmt::format(
          "radio '{}': there is no stored password for this host and user name to keep; enter the password again",
          config::persist::cat_id(e))));
    }
    e.password = it->second[k]->password;
  }
  return {};
}

std::optional<cfg::SpectrumFollows> spectrum_follows(const Text& text) {
  auto trimmed = trimmed_non_empty(text);
  if (!trimmed) return std::nullopt;
  return config::keys::spectrum_follows_named(base::ascii_lower(*trimmed));
}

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

std::expected<std::vector<cfg::ManualHost>, Failure> checked_manual_hosts(std::vector<ManualHostDto> documents) {
  std::vector<cfg::ManualHost> out;
  for (auto& d : documents) {
    std::string addr(base::trim(d.addr));
    if (addr.empty()) continue;
    std::string_view ip = std::string_view(addr).substr(0, addr.find(':'));
    if (!config::persist::parse_ipv4(ip))
      return std::unexpected(refused(fmt::format("manual host '{}' is not a valid IPv4 address", addr)));
    d.addr = std::move(addr);
    out.push_back(normalized(std::move(d)));
  }
  return out;
}

std::map<std::string, cfg::HermesHooks> hooks(const std::vector<HermesHookDto>& documents) {
  std::map<std::string, cfg::HermesHooks> out;
  for (const auto& d : documents) {
    std::string addr(base::trim(d.addr));
    cfg::HermesHooks entry{.pre_connect = trimmed_non_empty(d.pre_connect),
                           .post_disconnect = trimmed_non_empty(d.post_disconnect),
                           .hook_timeout_secs = d.hook_timeout_secs};
    if (addr.empty() || (!entry.pre_connect && !entry.post_disconnect)) continue;
    out.insert_or_assign(std::move(addr), std::move(entry));
  }
  return out;
}

std::optional<std::filesystem::path> path_of(const Text& text) {
  auto trimmed = trimmed_non_empty(text);
  if (!trimmed) return std::nullopt;
  return std::filesystem::path(*trimmed);
}

// What start-up would refuse in the file is refused here, before it is saved: an unknown
// model, two radios of one name or id.
std::expected<void, Failure> check_radios(const cfg::ProxyConfig& document) {
  std::string refusals;
  for (const auto& problem : cfg::problems(document)) {
    if (!refusals.empty()) refusals += "; ";
    const std::string_view list = problem.section == "traditional" ? "radios" : problem.section;
    refusals += problem.key.empty() ? fmt::format("{}[{}]: {}", list, problem.index, problem.reason)
                                    : fmt::format("{}[{}].{}: {}", list, problem.index, problem.key, problem.reason);
  }
  if (!refusals.empty()) return std::unexpected(refused(std::move(refusals)));
  return {};
}

// A radio whose id follows its name, renamed: the id composites knew it by is gone.
struct Renamed {
  std::string old_id;
  std::string new_id;
  std::string old_name;
  std::string new_name;
};

// The radios of one list that `after` renamed: an entry of `before` whose id no entry of `after`
// has, and an entry of `after` that is it but for its name.
template <class Entry, class IdOf>
void find_renames(const std::vector<Entry>& before, const std::vector<Entry>& after, IdOf id_of,
                  std::vector<Renamed>& out) {
  for (const auto& old_entry : before) {
    const auto old_id = id_of(old_entry);
    if (std::ranges::any_of(after, [&](const Entry& e) { return id_of(e) == old_id; })) continue;
    for (const auto& new_entry : after) {
      auto unnamed = new_entry;
      unnamed.name = old_entry.name;
      if (!(unnamed == old_entry) || id_of(new_entry) == old_id) continue;
      out.push_back(Renamed{old_id, id_of(new_entry), old_entry.name.value_or(""), new_entry.name.value_or("")});
      break;
    }
  }
}

std::vector<Renamed> renames(const cfg::ProxyConfig& before, const cfg::ProxyConfig& after) {
  std::vector<Renamed> out;
  find_renames(before.traditional, after.traditional, [](const auto& e) { return config::persist::cat_id(e); }, out);
  find_renames(before.rtl, after.rtl, [](const auto& e) { return config::persist::rtl_id(e); }, out);
  find_renames(before.discovery.hosts, after.discovery.hosts, [](const auto& e) { return config::radio_id(e); }, out);
  return out;
}

// What a composite's refusal adds when a role names the id a rename took away: the page shows
// the radio under its new name, and nothing else tells the operator that its id went with it.
std::string rename_notes(const cfg::CompositeConfig& composite, const std::vector<Renamed>& renamed) {
  std::string notes;
  for (const auto& rename : renamed) {
    const bool named = std::ranges::any_of(
        std::array{&composite.roles.tx, &composite.roles.rx_audio, &composite.roles.spectrum,
                   &composite.roles.control},
        [&](const Text* role) {
          const auto text = trimmed_non_empty(*role);
          return text && config::persist::slugify(*text) == rename.old_id;
        });
    if (!named) continue;
    notes += fmt::format(" — renaming {} to {} changed its id from '{}' to '{}': name '{}' in the composite, or "
                         "give the radio the id '{}' to keep the old one",
                         base::quoted(rename.old_name), base::quoted(rename.new_name), rename.old_id, rename.new_id,
                         rename.new_id, rename.old_id);
  }
  return notes;
}

// Composites are checked against the radios the file will hold (the configured ones also
// while a command-line entry stands in for them), as start-up resolves them. `before` is the
// file as it stands, to say which renames took a role's radio away.
std::expected<void, Failure> check_composites(const cfg::ProxyConfig& document, const cfg::ProxyConfig& before) {
  std::string rejections;
  const auto renamed = renames(before, document);
  for (const auto& problem : config::composite_problems(document)) {
    if (!rejections.empty()) rejections += "; ";
    rejections += problem.message;
    if (problem.kind == config::CompositeError::Kind::UnknownRadio)
      rejections += rename_notes(document.composite.at(problem.composite), renamed);
  }
  if (!rejections.empty()) return std::unexpected(refused(std::move(rejections)));
  return {};
}

// A seed file the uplink could not use is refused before it is saved: a FIFO or a device
// there would otherwise stop every later start at "loading the identity". A missing file
// is fine; the uplink creates it.
std::expected<void, Failure> check_identity_file(const std::filesystem::path& path) {
  auto loaded = identity::load(path);
  if (loaded || loaded.error().code == std::errc::no_such_file_or_directory) return {};
  // A seed of the wrong size names its file already; a system error does not.
  if (loaded.error().code == std::errc::invalid_argument)
    return std::unexpected(Failure{422, fmt::format("cloud.identity_file: {}", loaded.error().message)});
  return std::unexpected(Failure{
      422, fmt::format("cloud.identity_file: {}: {}", config::display(path), loaded.error().message)});
}

// A hub key the uplink could not use would leave it off, the station cut off from remote
// operators with only the log to say so: it is refused before it is saved.
std::expected<void, Failure> check_hub_key(const std::string& key) {
  auto parsed = identity::parse_hub_key(key);
  if (parsed) return {};
  return std::unexpected(
      refused(fmt::format("{}; give the hub's Ed25519 public key as 64 hex digits", hub_key_problem(parsed.error()))));
}

constexpr std::string_view flex_limit_text =
    "only one FLEX-1500 can be configured: the driver opens the first one on the USB bus, so a second entry would "
    "target the same radio";

}  // namespace

namespace {

// One value the command line may hold for a run: the flag that says it does, the refusal of
// a change to it, and how it is copied from one configuration into another and compared.
struct HeldValue {
  bool CommandLineEntries::*held;
  std::string_view refusal;
  void (*copy)(cfg::ProxyConfig& to, const cfg::ProxyConfig& from);
  bool (*same)(const cfg::ProxyConfig& a, const cfg::ProxyConfig& b);
};

template <auto Section>
constexpr void copy_section(cfg::ProxyConfig& to, const cfg::ProxyConfig& from) {
  to.*Section = from.*Section;
}
template <auto Section>
constexpr bool same_section(const cfg::ProxyConfig& a, const cfg::ProxyConfig& b) {
  return a.*Section == b.*Section;
}
template <auto Key>
constexpr void copy_cloud(cfg::ProxyConfig& to, const cfg::ProxyConfig& from) {
  to.cloud.*Key = from.cloud.*Key;
}
template <auto Key>
constexpr bool same_cloud(const cfg::ProxyConfig& a, const cfg::ProxyConfig& b) {
  return a.cloud.*Key == b.cloud.*Key;
}

// Every value a command-line option overrides; start-up puts the option's value in force,
// and the file keeps its own.
constexpr HeldValue held_values[] = {
    {&CommandLineEntries::cat_port,
     "the CAT radios are set by --cat-port on the command line; restart the proxy without it to edit them here",
     copy_section<&cfg::ProxyConfig::traditional>, same_section<&cfg::ProxyConfig::traditional>},
    {&CommandLineEntries::rtl_device,
     "the RTL-SDR dongles are set by --rtl-device on the command line; restart the proxy without it to edit them "
     "here",
     copy_section<&cfg::ProxyConfig::rtl>, same_section<&cfg::ProxyConfig::rtl>},
    {&CommandLineEntries::insecure_open_mode,
     "insecure_open_mode is set by --insecure-open-mode on the command line; restart the proxy without it to change "
     "it here",
     copy_cloud<&cfg::CloudConfig::insecure_open_mode>, same_cloud<&cfg::CloudConfig::insecure_open_mode>},
    {&CommandLineEntries::broker_url,
     "broker_url is set by --broker-url on the command line; restart the proxy without it to change it here",
     copy_cloud<&cfg::CloudConfig::broker_url>, same_cloud<&cfg::CloudConfig::broker_url>},
    {&CommandLineEntries::proxy_name,
     "proxy_name is set by --proxy-name on the command line; restart the proxy without it to change it here",
     copy_cloud<&cfg::CloudConfig::proxy_name>, same_cloud<&cfg::CloudConfig::proxy_name>},
    {&CommandLineEntries::hub_public_key,
     "hub_public_key is set by --hub-public-key on the command line; restart the proxy without it to change it here",
     copy_cloud<&cfg::CloudConfig::hub_public_key>, same_cloud<&cfg::CloudConfig::hub_public_key>},
    {&CommandLineEntries::identity_file,
     "identity_file is set by --identity-file on the command line; restart the proxy without it to change it here",
     copy_cloud<&cfg::CloudConfig::identity_file>, same_cloud<&cfg::CloudConfig::identity_file>},
};

}  // namespace

std::optional<std::string> held_change(const cfg::ProxyConfig& next, const cfg::ProxyConfig& live,
                                       const CommandLineEntries& command_line) {
  for (const auto& value : held_values) {
    if (command_line.*value.held && !value.same(next, live)) return std::string(value.refusal);
  }
  return std::nullopt;
}

cfg::ProxyConfig file_document(const cfg::ProxyConfig& next, const CommandLineEntries& command_line,
                               const cfg::ProxyConfig& configured) {
  cfg::ProxyConfig out = next;
  for (const auto& value : held_values) {
    if (command_line.*value.held) value.copy(out, configured);
  }
  // Start-up puts an unset insecure_open_mode in force as false; a save that leaves it so
  // keeps the file's spelling (no key where the file had none).
  if (out.cloud.insecure_open_mode.value_or(false) == configured.cloud.insecure_open_mode.value_or(false))
    out.cloud.insecure_open_mode = configured.cloud.insecure_open_mode;
  return out;
}

cfg::ProxyConfig live_from_file(const cfg::ProxyConfig& file, const cfg::ProxyConfig& live,
                                const CommandLineEntries& command_line) {
  cfg::ProxyConfig out = file;
  for (const auto& value : held_values) {
    if (command_line.*value.held) value.copy(out, live);
  }
  out.cloud.insecure_open_mode = out.cloud.insecure_open_mode.value_or(false);
  return out;
}

std::expected<cfg::ProxyConfig, Failure> build_update(ConfigUpdate update, const cfg::ProxyConfig& live,
                                                      const CommandLineEntries& command_line,
                                                      const cfg::ProxyConfig& configured) {
  cfg::ProxyConfig next = live;

  next.traditional.clear();
  for (auto& radio : update.radios) next.traditional.push_back(normalized(std::move(radio)));
  if (auto kept = keep_stored_passwords(next.traditional, live.traditional); !kept)
    return std::unexpected(std::move(kept.error()));

  next.discovery.disabled = std::move(update.disabled);
  next.discovery.names = std::move(update.names);
  next.discovery.rx_only = std::move(update.rx_only);
  next.discovery.hooks = hooks(update.hermes_hooks);

  auto hosts = checked_manual_hosts(std::move(update.manual_hosts));
  if (!hosts) return std::unexpected(std::move(hosts.error()));
  next.discovery.hosts = std::move(*hosts);

  next.rtl.clear();
  for (auto& rtl : update.rtl) next.rtl.push_back(normalized(std::move(rtl)));

  next.flex1500.clear();
  for (auto& flex : update.flex1500) next.flex1500.push_back(normalized(std::move(flex)));
  if (next.flex1500.size() > 1) return std::unexpected(refused(std::string(flex_limit_text)));

  next.composite.clear();
  for (const auto& composite : update.composites) next.composite.push_back(composite_entry(composite));

  next.cloud.broker_url = trimmed_non_empty(update.cloud.broker_url);
  next.cloud.proxy_name = trimmed_non_empty(update.cloud.proxy_name);
  next.cloud.hub_public_key = trimmed_non_empty(update.cloud.hub_public_key);
  next.cloud.identity_file = path_of(update.cloud.identity_file);
  next.cloud.insecure_open_mode = update.cloud.insecure_open_mode;
  if (auto held = held_change(next, live, command_line)) return std::unexpected(refused(std::move(*held)));

  if (auto checked = check_radios(file_document(next, command_line, configured)); !checked)
    return std::unexpected(std::move(checked.error()));
  if (auto checked = check_composites(file_document(next, command_line, configured), configured); !checked)
    return std::unexpected(std::move(checked.error()));
  // A key already in force is told in the view, not made a reason to refuse every save.
  if (next.cloud.hub_public_key && next.cloud.hub_public_key != live.cloud.hub_public_key) {
    if (auto usable = check_hub_key(*next.cloud.hub_public_key); !usable) return std::unexpected(std::move(usable.error()));
  }
  if (next.cloud.identity_file && next.cloud.identity_file != live.cloud.identity_file) {
    if (auto usable = check_identity_file(*next.cloud.identity_file); !usable)
      return std::unexpected(std::move(usable.error()));
  }
  return next;
}

std::string hub_key_problem(std::string_view why) {
  return fmt::format("cloud.hub_public_key: not a key the cloud uplink can use ({})", why);
}

}  // namespace corvat::proxy::config_api
