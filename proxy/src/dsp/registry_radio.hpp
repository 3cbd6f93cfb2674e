// The radio a session runs, as its connect copied it, and the one rule that says what a
// change of the settings in force does to that session.
//
//   session->registry_radio->hold(entry);                  // the connect, before it opens the radio
//   session->registry_radio->attach(gate);                 // once it runs
//   if (auto why = dsp::judge_change(*held_radio, RegistryLists::current())) ...   // after a change
//
// The session registry shares the holder with the session, so a change of the configuration
// ends only the sessions whose radio it removed, hid or changed (a rename alone leaves them
// running), and puts the receive-only bands now in force into the gate of each other one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvat/config/composite.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/config/ids.hpp"

namespace corvat::proxy::dsp {

class RxOnlyGate;

// A registry radio's entry, as the connect copied it.
using RegistryEntry = std::variant<config::TraditionalCfg, config::CompositeEntry, config::RtlEntry, config::FlexEntry>;

// An openHPSDR radio a session reached by its address, as its discovery answered.
struct HermesRadio {
  config::MacAddress mac;
  config::Ipv4Address address;
  bool operator==(const HermesRadio&) const = default;
};

// The radio a session runs: a registry radio's entry, an openHPSDR radio, or none; and the
// receive-only gate of its running DSP session.
class HeldRadio {
 public:
  void hold(RegistryEntry entry) {
    std::lock_guard lock(mutex_);
    entry_ = std::move(entry);
    hermes_.reset();
    transmitter_.reset();
    gate_.reset();
  }
  void hold(HermesRadio radio) {
    std::lock_guard lock(mutex_);
    entry_.reset();
    hermes_ = radio;
    transmitter_.reset();
    gate_.reset();
  }
  // A composite's transmitting openHPSDR radio as its opener found it (its MAC and address),
  // whose bands the discovery settings give: once the composite held is open.
  void hold_transmitter(HermesRadio radio) {
    std::lock_guard lock(mutex_);
    transmitter_ = radio;
  }
  // The running session's gate, once the radio held is open.
  void attach(std::weak_ptr<RxOnlyGate> gate) {
    std::lock_guard lock(mutex_);
    gate_ = std::move(gate);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entry_.reset();
    hermes_.reset();
    transmitter_.reset();
    gate_.reset();
  }
  std::optional<RegistryEntry> held() const {
    std::lock_guard lock(mutex_);
    return entry_;
  }
  // Runs `judge` on the entry held (none: no registry radio), under the holder's lock so that a
  // connect cannot change it meanwhile; `judge` may replace it.
  template <class F>
  auto with_held(F&& judge) {
    std::lock_guard lock(mutex_);
    return judge(entry_);
  }
  std::optional<HermesRadio> hermes() const {
    std::lock_guard lock(mutex_);
    return hermes_;
  }
  std::optional<HermesRadio> transmitter() const {
    std::lock_guard lock(mutex_);
    return transmitter_;
  }
  std::shared_ptr<RxOnlyGate> gate() const {
    std::lock_guard lock(mutex_);
    return gate_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<RegistryEntry> entry_;
  std::optional<HermesRadio> hermes_;
  std::optional<HermesRadio> transmitter_;
  std::weak_ptr<RxOnlyGate> gate_;
};

// The registry's lists, one per kind.
struct RegistryLists {
  std::vector<config::TraditionalCfg> cats;
  std::vector<config::CompositeEntry> composites;
  std::vector<config::RtlEntry> rtls;
  std::vector<config::FlexEntry> flexes;

  // A copy of the device registry's lists as they stand.
  static RegistryLists current();
};

// The radio's name as the client knows it.
std::string radio_name(const RegistryEntry& entry);

// Why a session running the radio `radio` holds ends now that the registry holds `now`: the
// radio was removed, or a setting it opens with changed. None when it runs no registry radio,
// or when the registry still holds its radio opening exactly as before, its name (and an id
// derived from it) and its receive-only bands (put in force in the running session) aside, and however the file spells a default (an empty `baud` and the
// model's own speed open the same radio): the holder then takes the new entry, so that a
// later change names the radio as the operator knows it by then.
std::optional<std::string> why_reopen(HeldRadio& radio, const RegistryLists& now);

// What a change of the settings in force does to the session running the radio `radio` holds,
// whatever put the change in force (a save, an identity action, a file another writer saved):
// the reason it ends (why_reopen's for a registry radio; an openHPSDR radio hidden in the
// settings), or none, and then the receive-only bands now in force for its radio (the
// process-wide list, then the radio's own: a registry entry's, or those the discovery settings
// give its MAC and its manual host; a composite's transmitter's) are put into its gate.
std::optional<std::string> judge_change(HeldRadio& radio, const RegistryLists& now);

// A registry radio's own receive-only bands, which its session's gate holds after the
// process-wide list: a CAT radio's, a dongle's or a FLEX-1500's own; a composite's are those of
// the radio that transmits for it (the composite has none of its own, and its transmitter keys
// in it as it would alone): `transmitter`, when its opener found it an openHPSDR radio, else
// that radio as its role names it.
config::BandList registry_rx_only_bands(const RegistryEntry& entry,
                                        const std::optional<HermesRadio>& transmitter = std::nullopt);

// The bands of the radio behind a composite's role, as that radio has them opened alone: a CAT
// radio's or a dongle's own, or those the discovery settings give an openHPSDR radio by its MAC
// and at its address (both known once its opener found it, see `hermes_radio_of`).
config::BandList role_rx_only_bands(const config::RoleSource& role);
// An openHPSDR role's radio once found (both its MAC and its address known); none otherwise.
std::optional<HermesRadio> hermes_radio_of(const config::RoleSource& role);

// The receive-only bands of an openHPSDR radio as the discovery settings give them now: those of
// its MAC, then those of the manual host at its address.
config::BandList hermes_rx_only_bands(const HermesRadio& radio);
// The name an openHPSDR radio is shown by: its configured name, else "radio at <address>".
std::string hermes_name(const HermesRadio& radio);

}  // namespace corvat::proxy::dsp
