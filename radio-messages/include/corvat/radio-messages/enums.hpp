// The enumerations carried by radio commands and state records.
//
// Each variant has exactly one text, its name, used on the JSON interface with the
// browser client and in log lines. The order of every table is fixed: other parts of
// the system index per-mode tables, the AGC timing tables and the noise-reduction
// dispatch with these positions.
//
//   to_string(Mode::CWU)            // "CWU"
//   from_name<Mode>("WFM")          // Mode::WFM
//   parse<Vfo>("a").error().text()  // "unknown variant `a`, expected `A` or `B`"
//   fmt::format("{}", NrMode::Nr2)  // "Nr2"
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "corvat/base/json_reader.hpp"
#include "corvat/radio-messages/log_text.hpp"

namespace corvat::radio_messages {

// Every reading failure of this library: the message with its position
// ("missing field `freq` at line 1 column 28" from `text()`).
using Error = base::json::Error;

enum class Mode : std::uint8_t {
  LSB, USB, DSB, CWL, CWU, FM, AM, SAM, DIGL, DIGU, DRM, SPEC, TUNE, WFM
};
// The CW modes: the receive filter centres on the pitch, the transmitter is keyed, not fed.
constexpr bool is_cw(Mode mode) noexcept { return mode == Mode::CWL || mode == Mode::CWU; }
enum class NrMode : std::uint8_t { Off, Nr1, Nr2, Nr3, Nr6, MultibandExpander, OmLsa };
enum class AgcMode : std::uint8_t { Fixed, Long, Slow, Medium, Fast };
enum class Deemphasis : std::uint8_t { Off, Us50, Us75 };
enum class FilterPreset : std::uint8_t { F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, Var1, Var2 };
// Holds the filter length itself, in taps.
enum class FilterSize : std::uint16_t {
  S1024 = 1024,
  S2048 = 2048,
  S4096 = 4096,
  S8192 = 8192,
  S16384 = 16384,
};
enum class WaterfallPalette : std::uint8_t {
  Classic, Sunrise, CoolBlue, Grayscale, Viridis, Volcano, BlueOrange
};
enum class RxAudioSource : std::uint8_t { Radio, IqDsp };
enum class Vfo : std::uint8_t { A, B };
enum class PaddleEvent : std::uint8_t { DitDown, DitUp, DashDown, DashUp };
enum class CompressorMode : std::uint8_t { Legacy, Spectral };
enum class TxEqPreset : std::uint8_t { Flat, MidEmphasis, BroadVoice };

// The name table of each enumeration: `names` in table order; `values` only where a
// variant's value is not its position.
template <class E>
struct EnumTraits;

template <class E>
concept MessageEnum = std::is_enum_v<E> && requires {
  EnumTraits<E>::type_name;
  EnumTraits<E>::names;
};

template <>
struct EnumTraits<Mode> {
  static constexpr std::string_view type_name = "Mode";
  static constexpr std::array<std::string_view, 14> names{
      "LSB", "USB", "DSB", "CWL", "CWU", "FM", "AM", "SAM", "DIGL", "DIGU", "DRM", "SPEC",
      "TUNE", "WFM"};
};
template <>
struct EnumTraits<NrMode> {
  static constexpr std::string_view type_name = "NrMode";
  static constexpr std::array<std::string_view, 7> names{
      "Off", "Nr1", "Nr2", "Nr3", "Nr6", "MultibandExpander", "OmLsa"};
};
template <>
struct EnumTraits<AgcMode> {
  static constexpr std::string_view type_name = "AgcMode";
  static constexpr std::array<std::string_view, 5> names{"Fixed", "Long", "Slow", "Medium", "Fast"};
};
template <>
struct EnumTraits<Deemphasis> {
  static constexpr std::string_view type_name = "Deemphasis";
  static constexpr std::array<std::string_view, 3> names{"Off", "Us50", "Us75"};
};
template <>
struct EnumTraits<FilterPreset> {
  static constexpr std::string_view type_name = "FilterPreset";
  static constexpr std::array<std::string_view, 12> names{
      "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "Var1", "Var2"};
};
template <>
struct EnumTraits<FilterSize> {
  static constexpr std::string_view type_name = "FilterSize";
  static constexpr std::array<std::string_view, 5> names{"S1024", "S2048", "S4096", "S8192",
                                                         "S16384"};
  static constexpr std::array<FilterSize, 5> values{FilterSize::S1024, FilterSize::S2048,
                                                    FilterSize::S4096, FilterSize::S8192,
                                                    FilterSize::S16384};
};
template <>
struct EnumTraits<WaterfallPalette> {
  static constexpr std::string_view type_name = "WaterfallPalette";
  static constexpr std::array<std::string_view, 7> names{
      "Classic", "Sunrise", "CoolBlue", "Grayscale", "Viridis", "Volcano", "BlueOrange"};
};
template <>
struct EnumTraits<RxAudioSource> {
  static constexpr std::string_view type_name = "RxAudioSource";
  static constexpr std::array<std::string_view, 2> names{"Radio", "IqDsp"};
};
template <>
struct EnumTraits<Vfo> {
  static constexpr std::string_view type_name = "Vfo";
  static constexpr std::array<std::string_view, 2> names{"A", "B"};
};
template <>
struct EnumTraits<PaddleEvent> {
  static constexpr std::string_view type_name = "PaddleEvent";
  static constexpr std::array<std::string_view, 4> names{"DitDown", "DitUp", "DashDown", "DashUp"};
};
template <>
struct EnumTraits<CompressorMode> {
  static constexpr std::string_view type_name = "CompressorMode";
  static constexpr std::array<std::string_view, 2> names{"Legacy", "Spectral"};
};
template <>
struct EnumTraits<TxEqPreset> {
  static constexpr std::string_view type_name = "TxEqPreset";
  static constexpr std::array<std::string_view, 3> names{"Flat", "MidEmphasis", "BroadVoice"};
};

// Number of variants.
template <MessageEnum E>
inline constexpr std::size_t variant_count = EnumTraits<E>::names.size();

// The variant at table position `index` (which must be below variant_count<E>).
template <MessageEnum E>
constexpr E variant_at(std::size_t index) noexcept {
  if constexpr (requires { EnumTraits<E>::values; }) {
    return EnumTraits<E>::values[index];
  } else {
    return static_cast<E>(index);
  }
}

// The table position of a variant; variant_count<E> for a value outside the table.
template <MessageEnum E>
constexpr std::size_t index_of(E value) noexcept {
  if constexpr (requires { EnumTraits<E>::values; }) {
    for (std::size_t i = 0; i < EnumTraits<E>::values.size(); ++i)
      if (EnumTraits<E>::values[i] == value) return i;
    return variant_count<E>;
  } else {
    const auto i = static_cast<std::size_t>(value);
    return i < variant_count<E> ? i : variant_count<E>;
  }
}

// The variant's text; "" for a value outside the table.
template <MessageEnum E>
constexpr std::string_view to_string(E value) noexcept {
  const std::size_t i = index_of(value);
  return i < variant_count<E> ? EnumTraits<E>::names[i] : std::string_view();
}

// The variant of a text, matched exactly (letter case included).
template <MessageEnum E>
constexpr std::optional<E> from_name(std::string_view text) noexcept {
  for (std::size_t i = 0; i < variant_count<E>; ++i)
    if (EnumTraits<E>::names[i] == text) return variant_at<E>(i);
  return std::nullopt;
}

// "unknown variant `{text}`, expected {the names as a list}".
std::string unknown_variant_message(std::string_view text, std::span<const std::string_view> names);

// Like from_name, failing with "unknown variant `{}`, expected one of `A`, `B`, …".
template <MessageEnum E>
std::expected<E, Error> parse(std::string_view text) {
  if (auto e = from_name<E>(text)) return *e;
  return std::unexpected(Error(unknown_variant_message(text, EnumTraits<E>::names),
                               base::json::Category::data));
}

template <MessageEnum E>
void append_log_text(std::string& out, E value) {
  out += to_string(value);
}

// The tap count a filter size holds.
constexpr std::uint16_t taps(FilterSize size) noexcept { return static_cast<std::uint16_t>(size); }

}  // namespace corvat::radio_messages
