// Every key of the configuration's records, described once.
//
// The TOML reader, the TOML writer and the configuration API's JSON documents all walk
// these tables, so a new key is one line here (plus its member in config.hpp):
//
//   key<&RtlConfig::ppm>("ppm"),
//
// Table order is the file's key order and the order of a record's positional form. What
// the file layout or the API needs beyond that is a flag on the key itself.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "corvat/config/config.hpp"

namespace corvat::config::keys {

enum Flags : unsigned {
  plain = 0,
  // Never shown: masked in quoted file lines, redacted in logs.
  secret = 1u << 0,
  // The record cannot do without it ("missing field").
  required = 1u << 1,
  // Texts from the API are kept as typed (a password may begin with a blank); only the
  // empty text means "not set". Other texts are trimmed.
  as_typed = 1u << 2,
  // Written even when empty: an absent list would read back as its default, and a
  // composite keeps its [composite.roles] table while its roles are still being chosen.
  always_written = 1u << 3,
};

template <auto Member>
struct Key {
  static constexpr auto member = Member;
  std::string_view name;
  unsigned flags = plain;
  // In the API's documents this key follows that one (empty: in file order); the
  // settings pages were written against that order.
  std::string_view api_after = {};

  constexpr bool has(Flags flag) const noexcept { return (flags & flag) != 0; }
};

template <auto Member>
constexpr Key<Member> key(std::string_view name, unsigned flags = plain, std::string_view api_after = {}) {
  return {name, flags, api_after};
}

// Specialised for every record: `name` (as messages name it), `keys`, and
// `positional_minimum` (fewest values of the positional form).
template <class T>
struct Record;

template <class T>
concept Described = requires { Record<T>::keys; };

template <>
struct Record<ServerConfig> {
  static constexpr std::string_view name = "ServerConfig";
  static constexpr std::size_t positional_minimum = 0;
  using R = ServerConfig;
  static constexpr std::tuple keys{
      key<&R::port>("port"),         key<&R::bind>("bind"),       key<&R::static_dir>("static_dir"),
      key<&R::origins>("origins"),   key<&R::max_sessions>("max_sessions"), key<&R::tls>("tls"),
      key<&R::tls_cert>("tls_cert"), key<&R::tls_key>("tls_key"), key<&R::tls_sans>("tls_sans"),
  };
};

template <>
struct Record<CloudConfig> {
  static constexpr std::string_view name = "CloudConfig";
  static constexpr std::size_t positional_minimum = 0;
  using R = CloudConfig;
  static constexpr std::tuple keys{
      key<&R::broker_url>("broker_url"),
      key<&R::proxy_name>("proxy_name"),
      key<&R::hub_public_key>("hub_public_key"),
      key<&R::insecure_open_mode>("insecure_open_mode"),
      key<&R::identity_file>("identity_file"),
      key<&R::identity_key>("identity_key", secret),
  };
};

template <>
struct Record<TraditionalConfig> {
  static constexpr std::string_view name = "TraditionalConfig";
  static constexpr std::string_view api_name = "RadioCfgDto";
  static constexpr std::size_t positional_minimum = 0;
  using R = TraditionalConfig;
  static constexpr std::tuple keys{
      key<&R::id>("id"),
      key<&R::name>("name"),
      key<&R::port>("port"),
      key<&R::radio>("radio"),
      key<&R::audio_in>("audio_in"),
      key<&R::audio_out>("audio_out"),
      key<&R::force_data_mode>("force_data_mode"),
      key<&R::cat_spectrum>("cat_spectrum"),
      key<&R::rf_gain_poll>("rf_gain_poll"),
      key<&R::baud>("baud", plain, "radio"),
      key<&R::tx_audio_gain_db>("tx_audio_gain_db"),
      key<&R::rx_audio_gain_db>("rx_audio_gain_db"),
      key<&R::cw_key_line>("cw_key_line"),
      key<&R::cw_key_port>("cw_key_port"),
      key<&R::power_on_connect>("power_on_connect"),
      key<&R::power_off_disconnect>("power_off_disconnect"),
      key<&R::power_on_timeout_secs>("power_on_timeout_secs"),
      key<&R::host>("host"),
      key<&R::control_port>("control_port"),
      key<&R::username>("username", as_typed),
      key<&R::password>("password", secret | as_typed),
      key<&R::rx_only_bands>("rx_only_bands"),
      key<&R::pre_connect>("pre_connect", plain, "power_on_timeout_secs"),
      key<&R::post_disconnect>("post_disconnect", plain, "pre_connect"),
      key<&R::hook_timeout_secs>("hook_timeout_secs", plain, "post_disconnect"),
  };
};

template <>
struct Record<CompositeRoles> {
  static constexpr std::string_view name = "CompositeRoles";
  static constexpr std::size_t positional_minimum = 0;
  using R = CompositeRoles;
  static constexpr std::tuple keys{
      key<&R::tx>("tx"),
      key<&R::rx_audio>("rx_audio"),
      key<&R::spectrum>("spectrum"),
      key<&R::control>("control"),
  };
};

template <>
struct Record<CompositeTracking> {
  static constexpr std::string_view name = "CompositeTracking";
  static constexpr std::size_t positional_minimum = 0;
  using R = CompositeTracking;
  static constexpr std::tuple keys{
      key<&R::spectrum_follows>("spectrum_follows"),
      key<&R::rx_offset_hz>("rx_offset_hz"),
      key<&R::rx_cal_ppm>("rx_cal_ppm"),
      key<&R::spectrum_offset_hz>("spectrum_offset_hz"),
      key<&R::spectrum_cal_ppm>("spectrum_cal_ppm"),
  };
};

template <>
struct Record<TxSequencing> {
  static constexpr std::string_view name = "TxSequencing";
  static constexpr std::size_t positional_minimum = 0;
  using R = TxSequencing;
  static constexpr std::tuple keys{
      key<&R::pre_tx_delay_ms>("pre_tx_delay_ms"),
      key<&R::hang_ms>("hang_ms"),
      key<&R::rx_mute_on_tx>("rx_mute_on_tx"),
      key<&R::spectrum_freeze_on_tx>("spectrum_freeze_on_tx"),
  };
};

template <>
struct Record<CompositeConfig> {
  static constexpr std::string_view name = "CompositeConfig";
  static constexpr std::size_t positional_minimum = 0;
  using R = CompositeConfig;
  static constexpr std::tuple keys{
      key<&R::name>("name"),
      key<&R::roles>("roles", always_written),
      key<&R::tracking>("tracking"),
      key<&R::tx_sequencing>("tx_sequencing"),
  };
};

template <>
struct Record<RtlConfig> {
  static constexpr std::string_view name = "RtlConfig";
  static constexpr std::string_view api_name = "RtlCfgDto";
  static constexpr std::size_t positional_minimum = 0;
  using R = RtlConfig;
  static constexpr std::tuple keys{
      key<&R::id>("id"),
      key<&R::name>("name"),
      key<&R::device_index>("device_index"),
      key<&R::serial>("serial"),
      key<&R::frequency>("frequency"),
      key<&R::sample_rate>("sample_rate"),
      key<&R::gain_db>("gain_db"),
      key<&R::ppm>("ppm"),
      key<&R::bias_tee>("bias_tee"),
      key<&R::dc_block>("dc_block"),
      key<&R::rx_only_bands>("rx_only_bands", always_written),
  };
};

template <>
struct Record<Flex1500Config> {
  static constexpr std::string_view name = "Flex1500Config";
  static constexpr std::string_view api_name = "FlexCfgDto";
  static constexpr std::size_t positional_minimum = 0;
  using R = Flex1500Config;
  static constexpr std::tuple keys{
      key<&R::id>("id"),
      key<&R::name>("name"),
      key<&R::frequency>("frequency"),
      key<&R::rx_antenna>("rx_antenna"),
      key<&R::tx_antenna>("tx_antenna"),
      key<&R::dc_block>("dc_block"),
      key<&R::lo_offset_hz>("lo_offset_hz"),
      key<&R::iq_balance>("iq_balance"),
      key<&R::rx_only_bands>("rx_only_bands"),
  };
};

template <>
struct Record<ManualHost> {
  static constexpr std::string_view name = "ManualHost";
  static constexpr std::string_view api_name = "ManualHostDto";
  // The positional form needs at least `id` and `addr`.
  static constexpr std::size_t positional_minimum = 2;
  using R = ManualHost;
  static constexpr std::tuple keys{
      key<&R::id>("id"),
      key<&R::addr>("addr", required),
      key<&R::name>("name"),
      key<&R::rx_only_bands>("rx_only_bands"),
  };
};

template <>
struct Record<HermesHooks> {
  static constexpr std::string_view name = "HermesHooks";
  static constexpr std::size_t positional_minimum = 0;
  using R = HermesHooks;
  static constexpr std::tuple keys{
      key<&R::pre_connect>("pre_connect"),
      key<&R::post_disconnect>("post_disconnect"),
      key<&R::hook_timeout_secs>("hook_timeout_secs"),
  };
};

template <>
struct Record<DiscoveryConfig> {
  static constexpr std::string_view name = "DiscoveryConfig";
  static constexpr std::size_t positional_minimum = 0;
  using R = DiscoveryConfig;
  static constexpr std::tuple keys{
      key<&R::disabled>("disabled"), key<&R::names>("names"),     key<&R::hosts>("hosts"),
      key<&R::rx_only>("rx_only"),   key<&R::hooks>("hooks"),
  };
};

template <>
struct Record<ProxyConfig> {
  static constexpr std::string_view name = "ProxyConfig";
  static constexpr std::size_t positional_minimum = 0;
  using R = ProxyConfig;
  static constexpr std::tuple keys{
      key<&R::server>("server"),   key<&R::cloud>("cloud"),       key<&R::traditional>("traditional"),
      key<&R::composite>("composite"), key<&R::rtl>("rtl"),       key<&R::flex1500>("flex1500"),
      key<&R::discovery>("discovery"), key<&R::rx_only_bands>("rx_only_bands"),
  };
};

// The texts of `spectrum_follows`, in the file and in the API's documents.
inline constexpr std::array<std::pair<SpectrumFollows, std::string_view>, 3> spectrum_follows_names{{
    {SpectrumFollows::Rx, "rx"},
    {SpectrumFollows::Tx, "tx"},
    {SpectrumFollows::Fixed, "fixed"},
}};

constexpr std::string_view name_of(SpectrumFollows follows) {
  for (const auto& [value, name] : spectrum_follows_names)
    if (value == follows) return name;
  return "rx";
}

// The value named exactly `name`.
constexpr std::optional<SpectrumFollows> spectrum_follows_named(std::string_view name) {
  for (const auto& [value, text] : spectrum_follows_names)
    if (text == name) return value;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------

template <class T>
inline constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(Record<T>::keys)>>;

// Calls f(key) for every key of T in table order.
template <Described T, class F>
constexpr void for_each_key(F&& f) {
  std::apply([&](const auto&... k) { (f(k), ...); }, Record<T>::keys);
}

// The position of the key named `name` in the table (count<T> when there is none).
template <Described T>
constexpr std::size_t index_of(std::string_view name) {
  std::size_t i = 0;
  std::size_t found = count<T>;
  for_each_key<T>([&](const auto& k) {
    if (k.name == name && found == count<T>) found = i;
    ++i;
  });
  return found;
}

// The table positions in the API's order: file order, with each key that names an
// `api_after` moved behind that key (keys are placed in table order, so a key may follow
// one that was itself moved).
template <Described T>
constexpr std::array<std::size_t, count<T>> api_order() {
  constexpr std::size_t n = count<T>;
  std::array<std::string_view, n> after{};
  std::size_t i = 0;
  for_each_key<T>([&](const auto& k) { after[i++] = k.api_after; });
  std::array<std::size_t, n> order{};
  std::size_t placed = 0;
  for (std::size_t k = 0; k < n; ++k)
    if (after[k].empty()) order[placed++] = k;
  for (std::size_t k = 0; k < n; ++k) {
    if (after[k].empty()) continue;
    const std::size_t anchor = index_of<T>(after[k]);
    std::size_t at = 0;
    while (at < placed && order[at] != anchor) ++at;
    if (at == placed) throw "api_after names a key that is not placed before it";
    for (std::size_t m = placed; m > at + 1; --m) order[m] = order[m - 1];
    order[at + 1] = k;
    ++placed;
  }
  return order;
}

}  // namespace corvat::config::keys
