#include "dsp/registry_radio.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvat/base/text.hpp"
#include "corvat/devices/registry.hpp"
#include "discovery/discovery.hpp"
#include "dsp/dsp_rx_only.hpp"

namespace corvat::proxy::dsp {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// A composite names its control radio by key, and a member's key holds its id, which may be
// derived from its name: the role whose radio takes control says the same without the name.
std::string control_role(const config::CompositeEntry& composite) {
  const std::pair<const config::RoleSource*, std::string_view> roles[] = {
      {&composite.tx, "tx"}, {&composite.rx_audio, "rx_audio"}, {&composite.spectrum, "spectrum"}};
  for (const auto& [role, name] : roles)
    if (role->key() == composite.control_key) return std::string(name);
  return composite.control_key;
}

void unname(config::RoleSource& role) {
  std::visit(Overloaded{
                 [](config::RoleSource::Cat& c) {
                   c.entry.name.reset();
                   c.entry.id.clear();
                 },
                 [](config::RoleSource::Rtl& r) {
                   r.entry.name.reset();
                   r.entry.id.clear();
                 },
                 [](config::RoleSource::Hermes& h) { h.name.clear(); },
             },
             role.source);
}

// A CAT entry as its radio opens: an unset speed is the model's own.
void spell_defaults(config::TraditionalCfg& cat) { cat.baud = cat.baud.value_or(cat.model.default_baud()); }

// The bands the discovery settings give an openHPSDR radio: those of its MAC, then those of the
// manual host at its address (either may be unknown).
config::BandList openhpsdr_bands(const std::optional<config::MacAddress>& mac,
                                 const std::optional<config::Ipv4Address>& address) {
  config::BandList bands;
  if (mac) bands = discovery::rx_only_for_mac(*mac);
  if (address) {
    const auto by_address = discovery::rx_only_for_manual_host(*address);
    bands.insert(bands.end(), by_address.begin(), by_address.end());
  }
  return bands;
}

void forget_bands(config::RoleSource& role) {
  std::visit(Overloaded{
                 [](config::RoleSource::Hermes&) {},
                 [](auto& source) { source.entry.rx_only_bands.clear(); },
             },
             role.source);
}

// The entry as a rename leaves it and as its radio opens: the names, and the ids made from
// them, masked, and the defaults a file may leave out or spell out filled in; the receive-only
// bands masked too, as they are put in force in the running session (judge_change) rather than
// by opening the radio again; every other setting is compared whole.
RegistryEntry unnamed(RegistryEntry entry) {
  std::visit(Overloaded{
                 [](config::CompositeEntry& c) {
                   c.control_key = control_role(c);
                   c.name.reset();
                   for (auto* role : {&c.tx, &c.rx_audio, &c.spectrum}) {
                     unname(*role);
                     forget_bands(*role);
                     if (auto* cat = std::get_if<config::RoleSource::Cat>(&role->source)) spell_defaults(cat->entry);
                   }
                 },
                 [](config::TraditionalCfg& e) {
                   e.name.reset();
                   e.id.clear();
                   e.rx_only_bands.clear();
                   spell_defaults(e);
                 },
                 [](auto& e) {
                   e.name.reset();
                   e.id.clear();
                   e.rx_only_bands.clear();
                 },
             },
             entry);
  return entry;
}

template <class T>
std::vector<RegistryEntry> entries_of(const std::vector<T>& list) {
  return std::vector<RegistryEntry>(list.begin(), list.end());
}

std::vector<RegistryEntry> same_kind(const RegistryEntry& held, const RegistryLists& now) {
  return std::visit(Overloaded{
                        [&](const config::TraditionalCfg&) { return entries_of(now.cats); },
                        [&](const config::CompositeEntry&) { return entries_of(now.composites); },
                        [&](const config::RtlEntry&) { return entries_of(now.rtls); },
                        [&](const config::FlexEntry&) { return entries_of(now.flexes); },
                    },
                    held);
}

// The id a radio is known by in the file, or its name for a composite (which has no id).
std::string identity_of(const RegistryEntry& entry) {
  return std::visit(Overloaded{
                        [](const config::CompositeEntry& c) { return c.display_name(); },
                        [](const auto& e) { return e.id; },
                    },
                    entry);
}

}  // namespace

RegistryLists RegistryLists::current() {
  namespace registry = devices::registry;
  return RegistryLists{registry::cat_entries(), registry::composites(), registry::rtl_entries(),
                       registry::flex_entries()};
}

std::string radio_name(const RegistryEntry& entry) {
  return std::visit(Overloaded{
                        [](const config::FlexEntry& f) {
                          const auto name = f.name ? base::trim(*f.name) : std::string_view();
                          return name.empty() ? std::string("FLEX-1500") : std::string(name);
                        },
                        [](const auto& e) { return e.display_name(); },
                    },
                    entry);
}

std::optional<std::string> why_reopen(HeldRadio& radio, const RegistryLists& now) {
  return radio.with_held([&](std::optional<RegistryEntry>& held) -> std::optional<std::string> {
    if (!held) return std::nullopt;
    const auto candidates = same_kind(*held, now);
    const auto masked = unnamed(*held);
    const auto same = std::ranges::find_if(candidates, [&](const RegistryEntry& e) { return unnamed(e) == masked; });
    if (same != candidates.end()) {
      held = *same;
      return std::nullopt;
    }
    const auto name = radio_name(*held);
    const bool still_there = std::ranges::any_of(candidates, [&](const RegistryEntry& e) {
      return identity_of(e) == identity_of(*held) || radio_name(e) == name;
    });
    if (still_there)
      return fmt::format("The settings of {} were changed: this session ended so that the radio opens with them. "
                         "Connect again.",
                         name);
    return fmt::format("{} was removed from the settings: this session ended.", name);
  });
}

config::BandList registry_rx_only_bands(const RegistryEntry& entry, const std::optional<HermesRadio>& transmitter) {
  return std::visit(Overloaded{
                        [&](const config::CompositeEntry& c) {
                          return transmitter ? hermes_rx_only_bands(*transmitter) : role_rx_only_bands(c.tx);
                        },
                        [](const auto& e) { return e.rx_only_bands; },
                    },
                    entry);
}

config::BandList role_rx_only_bands(const config::RoleSource& role) {
  if (const auto radio = hermes_radio_of(role)) return hermes_rx_only_bands(*radio);
  return std::visit(Overloaded{
                        [](const config::RoleSource::Hermes& h) { return openhpsdr_bands(h.mac, h.addr); },
                        [](const auto& source) { return source.entry.rx_only_bands; },
                    },
                    role.source);
}

std::optional<HermesRadio> hermes_radio_of(const config::RoleSource& role) {
  const auto* hermes = std::get_if<config::RoleSource::Hermes>(&role.source);
  if (!hermes || !hermes->mac || !hermes->addr) return std::nullopt;
  return HermesRadio{*hermes->mac, *hermes->addr};
}

config::BandList hermes_rx_only_bands(const HermesRadio& radio) { return openhpsdr_bands(radio.mac, radio.address); }

std::string hermes_name(const HermesRadio& radio) {
  if (auto name = discovery::name_for(radio.mac)) return *name;
  return "radio at " + radio.address.to_string();
}

std::optional<std::string> judge_change(HeldRadio& radio, const RegistryLists& now) {
  config::BandList bands;
  if (const auto hermes = radio.hermes()) {
    // Hidden, the radio is out of the listing as a removed one is: its session goes the same way.
    if (discovery::is_hidden(hermes->mac))
      return fmt::format("{} was hidden in the settings: this session ended.", hermes_name(*hermes));
    bands = hermes_rx_only_bands(*hermes);
  } else {
    if (auto why = why_reopen(radio, now)) return why;
    const auto held = radio.held();
    if (!held) return std::nullopt;
    bands = registry_rx_only_bands(*held, radio.transmitter());
  }
  if (const auto gate = radio.gate()) (void)gate->replace(session_rx_only_bands(bands));
  return std::nullopt;
}

}  // namespace corvat::proxy::dsp
