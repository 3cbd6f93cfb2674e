// The registry radio a session runs, as its connect copied it, and the rule that says whether
// a configuration change leaves that radio as it was.
//
//   session->registry_radio->hold(entry);                  // the connect, before it opens the radio
//   if (auto why = dsp::why_reopen(*held_radio, RegistryLists::current())) ...   // after a change
//
// The session registry shares the holder with the session, so a change of the configuration
// ends only the sessions whose radio it removed or changed; a rename alone leaves them running.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvat/config/composite.hpp"
#include "corvat/config/device_entries.hpp"

namespace corvat::proxy::dsp {

// A registry radio's entry, as the connect copied it.
using RegistryEntry = std::variant<config::TraditionalCfg, config::CompositeEntry, config::RtlEntry, config::FlexEntry>;

// The entry of the radio a session runs; none while it runs none (or a Hermes-class radio).
class HeldRadio {
 public:
  void hold(RegistryEntry entry) {
    std::lock_guard lock(mutex_);
    entry_ = std::move(entry);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    entry_.reset();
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

 private:
  mutable std::mutex mutex_;
  std::optional<RegistryEntry> entry_;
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
// radio was removed, or a setting it was opened with changed. None when it runs no registry
// radio, or when the registry still holds its radio with every setting as it was, its name (and
// an id derived from it) aside: the holder then takes the new name, so that a later change
// names the radio as the operator knows it by then.
std::optional<std::string> why_reopen(HeldRadio& radio, const RegistryLists& now);

}  // namespace corvat::proxy::dsp
