#include "dsp/registry_radio.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "corvat/base/text.hpp"
#include "corvat/devices/registry.hpp"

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

// The entry as a rename leaves it: the names, and the ids made from them, masked; every other
// setting is compared whole.
RegistryEntry unnamed(RegistryEntry entry) {
  std::visit(Overloaded{
                 [](config::CompositeEntry& c) {
                   c.control_key = control_role(c);
                   c.name.reset();
                   for (auto* role : {&c.tx, &c.rx_audio, &c.spectrum}) unname(*role);
                 },
                 [](auto& e) {
                   e.name.reset();
                   e.id.clear();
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

}  // namespace corvat::proxy::dsp
