// Typed JSON records: declare a type's fields once, then read it, write it and show it
// in logs.
//
//   struct ChangeOrigin {
//     std::uint64_t emitter = 0;
//     std::uint64_t seq = 0;
//   };
//   enum class Mode : std::uint8_t { LSB, USB, CWU };
//   struct RxState {
//     std::uint64_t frequency = 0;
//     Mode mode = Mode::USB;
//     float nr_release_ms = 100.0f;
//     std::optional<ChangeOrigin> origin;
//   };
//
//   // In the types' namespace (found by argument-dependent lookup):
//   inline auto json_describe(json::Tag<ChangeOrigin>) {
//     return json::record<ChangeOrigin>("ChangeOrigin",
//         json::field("emitter", &ChangeOrigin::emitter),
//         json::field("seq", &ChangeOrigin::seq));
//   }
//   inline auto json_describe(json::Tag<Mode>) {
//     return json::unit_enum<Mode>("Mode", {"LSB", "USB", "CWU"});  // values 0, 1, 2
//   }
//   inline auto json_describe(json::Tag<RxState>) {
//     return json::record<RxState>("RxState",
//         json::field("frequency", &RxState::frequency),               // required
//         json::field("mode", &RxState::mode),
//         json::field("nr_release_ms", &RxState::nr_release_ms).or_default(100.0f),
//         json::field("origin", &RxState::origin).skip_if_none());     // optional
//   }
//
//   // Tagged unions over a std::variant of small payload structs, one line each:
//   struct Stop {};  struct SetPtt { bool on = false; };
//   struct SetRxFrequency { std::uint64_t rx = 0; std::uint64_t freq = 0; };
//   using Command = std::variant<Stop, SetPtt, SetRxFrequency>;
//   inline auto json_describe(json::Tag<Command>) {
//     return json::tagged<Command>("Command",
//         json::unit<Stop>("Stop"),                                       // "Stop"
//         json::value<SetPtt>("SetPtt", &SetPtt::on),                     // {"SetPtt": true}
//         json::fields<SetRxFrequency>("SetRxFrequency",                  // {"SetRxFrequency":
//             json::field("rx", &SetRxFrequency::rx),                     //   {"rx": 0, "freq": 7}}
//             json::field("freq", &SetRxFrequency::freq)));               //   or [0, 7]
//   }
//
//   auto state = json::from_json<RxState>(text);   // std::expected<RxState, json::Error>
//   if (!state) CORVAT_WARN(log_target, "bad state: {}", state.error());  // text with position
//   std::string out = json::to_json(*state);       // {"frequency":7074000,"mode":"USB",...}
//   std::string shown = json::log_text(*state);    // RxState { frequency: 7074000, mode: USB, ... }
//
// Reading rules: a record reads from an object (keys in any order, unknown keys skipped
// whatever their value, a repeated key refused with "duplicate field `x`", a missing one
// with "missing field `x`" unless it is optional or has a default) or from an array of its
// values in declaration order ("invalid length N, expected struct X with M elements"; an
// optional field without default counts as required there, JSON null standing for not
// set). Integers accept only JSON integers written without fraction or exponent that fit
// their width; floats any number within their range; null is accepted only by std::optional.
//
// Writing: compact, keys in declaration order, floats in shortest form at their width
// with NaN and infinities as null, not-set optionals as null (or left out with
// skip_if_none()), enumerations as their names.
//
// Value kinds: bool, every integer width, float, double, std::string, char32_t (a string
// of one character), std::optional, std::vector, std::array (exact length),
// std::map<std::string, T> (kept in key order), declared records, enumerations and unions.
// A field may bring its own codec (Field::with) for a value with a special text form.
//
// Field by field: Reader walks one document with begin_object/next_key/read<T>/skip for
// callers that validate as they go; Reader::PathScope names the place in messages.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "corvat/base/json_reader.hpp"
#include "corvat/base/json_record.hpp"
#include "corvat/base/json_writer.hpp"

namespace corvat::base::json {

// Reads `text` as one whole document holding a T: only whitespace may surround it.
template <Readable T>
std::expected<void, Error> from_json_into(std::string_view text, T& out,
                                          const ReadOptions& options = {}) {
  Reader reader(text, options);
  if (!Codec<T>::read(reader, out) || !reader.finish()) return std::unexpected(reader.error());
  return {};
}

template <Readable T>
std::expected<T, Error> from_json(std::string_view text, const ReadOptions& options = {}) {
  T value{};
  if (auto done = from_json_into(text, value, options); !done)
    return std::unexpected(std::move(done.error()));
  return value;
}

template <class T>
void append_json(std::string& out, const T& value) {
  Writer writer(out);
  Codec<T>::write(writer, value);
}

template <class T>
std::string to_json(const T& value) {
  std::string out;
  append_json(out, value);
  return out;
}

// The log text: records as `Name { field: value, … }` with every field, enumerations by
// name, unions as `Name`, `Name(value)` or `Name { field: value }`, optionals as
// `Some(…)`/`None`, texts quoted with escapes, lists as `[a, b]`, floats in their
// shortest form (1.0, 0.1, 1e16, 1e-5, NaN, inf).
template <class T>
void append_log_text(std::string& out, const T& value) {
  Codec<T>::log(out, value);
}

template <class T>
std::string log_text(const T& value) {
  std::string out;
  Codec<T>::log(out, value);
  return out;
}

// The name of an enumeration variant or a union alternative ("" when not declared).
template <Described T>
std::string_view name_of(const T& value) {
  return Codec<T>::name_of(value);
}

// The enumeration variant of a name, matched exactly.
template <Described E>
  requires std::is_enum_v<E>
std::optional<E> from_name(std::string_view name) {
  for (const auto& [e, n] : detail::description<E>().variants)
    if (n == name) return e;
  return std::nullopt;
}

}  // namespace corvat::base::json
