// Composite radios: one logical radio whose transmit, receive-audio, spectrum and
// control roles are played by other configured radios.
//
// A role names a radio by text: the id of a CAT radio, an RTL-SDR dongle or a manual
// Hermes host, an IPv4 address or a MAC. Definitions that cannot work (a missing role,
// an unknown or ambiguous radio, a receive-only transmitter, one VFO asked to serve
// two frequencies) are rejected with a message and never reach the registry.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvat/config/config.hpp"
#include "corvat/config/device_entries.hpp"
#include "corvat/config/discovery_settings.hpp"
#include "corvat/config/ids.hpp"

namespace corvat::config {

// The radio behind one role.
struct RoleSource {
  struct Cat {
    TraditionalCfg entry;
    bool operator==(const Cat&) const = default;
  };
  struct Hermes {
    std::string name;
    std::optional<Ipv4Address> addr;
    std::optional<MacAddress> mac;
    bool operator==(const Hermes&) const = default;
  };
  struct Rtl {
    RtlEntry entry;
    bool operator==(const Rtl&) const = default;
  };

  std::variant<Cat, Hermes, Rtl> source;

  // Identity of the radio: "cat:<id>", "rtl:<id>", "hermes-mac:<12 hex digits>",
  // "hermes-addr:<dotted IPv4>" or "hermes:unknown". Two roles with one key share a radio.
  std::string key() const;
  std::string display_name() const;
  RoleSource clone() const { return *this; }

  bool is_cat() const noexcept { return std::holds_alternative<Cat>(source); }
  bool is_hermes() const noexcept { return std::holds_alternative<Hermes>(source); }
  bool is_rtl() const noexcept { return std::holds_alternative<Rtl>(source); }
  bool operator==(const RoleSource&) const = default;
};

// One validated composite definition.
struct CompositeEntry {
  std::optional<std::string> name;
  RoleSource tx;
  RoleSource rx_audio;
  RoleSource spectrum;
  // The key of the radio that takes control commands (only a key: it may be a fourth radio).
  std::string control_key;
  SpectrumFollows spectrum_follows = SpectrumFollows::Rx;
  std::int64_t rx_offset_hz = 0;
  double rx_cal_ppm = 0.0;
  std::int64_t spectrum_offset_hz = 0;
  double spectrum_cal_ppm = 0.0;
  std::uint64_t pre_tx_delay_ms = 0;
  std::uint64_t hang_ms = 0;
  bool rx_mute_on_tx = true;
  bool spectrum_freeze_on_tx = true;

  // The name, else "<tx radio> + <spectrum radio>".
  std::string display_name() const;
  bool operator==(const CompositeEntry&) const = default;
};

// One distinct radio of an assembled composite, with the roles it plays.
struct CompositeChild {
  RoleSource source;
  bool tx = false;
  bool rx_audio = false;
  bool spectrum = false;
  bool control = false;

  // Adds `source` to `children`, or ORs the flags into the child that already holds
  // the same radio. The control flag goes to the child whose key is `control_key`.
  static void add_or_merge(std::vector<CompositeChild>& children, const RoleSource& source,
                           std::string_view control_key, bool tx, bool rx_audio, bool spectrum);
};

// Why a composite definition was refused; `message` is what operators see.
struct CompositeError {
  enum class Kind : std::uint8_t { MissingRole, UnknownRadio, ReceiveOnlyTx, AmbiguousId, SharedVfo };
  Kind kind;
  std::string message;
  // Which of the configuration's composites it refuses (set by composite_problems).
  std::size_t composite = 0;
};

namespace persist {

// The radio a role text names, looked up in this order: CAT ids, RTL-SDR ids, manual
// host keys (all by slug), then a bare IPv4 address, then a MAC. FLEX-1500 radios are
// never role sources.
std::optional<RoleSource> find_role_source(const std::vector<TraditionalCfg>& cat_entries,
                                           const std::vector<RtlEntry>& rtl_entries,
                                           const std::vector<ManualHostEntry>& manual_hosts,
                                           std::string_view role);

// One result per composite, in order: the definition or why it was refused.
std::vector<std::expected<CompositeEntry, CompositeError>> composites_from_config(
    const std::vector<config::CompositeConfig>& composites, const std::vector<TraditionalCfg>& cat_entries,
    const std::vector<RtlEntry>& rtl_entries, const std::vector<ManualHostEntry>& manual_hosts);

}  // namespace persist

// Why each composite of `cfg` that start-up would skip is refused, in order; empty when all
// resolve against the radios `cfg` holds. Both writers refuse a save with any, so a file they
// write starts every composite it holds. Logs nothing.
std::vector<CompositeError> composite_problems(const ProxyConfig& cfg);

// The accepted composite definitions of `cfg`, in order; each refused one is logged and dropped.
std::vector<CompositeEntry> resolve_composites(const ProxyConfig& cfg);

}  // namespace corvat::config
