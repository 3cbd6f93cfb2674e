// Declaring records, enumerations and tagged unions once, for JSON reading, JSON writing
// and their log text. See json.hpp for the overview and an example.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "corvat/base/json_reader.hpp"
#include "corvat/base/json_writer.hpp"
#include "corvat/base/text.hpp"

namespace corvat::base::json {

// The customisation point: a function `json_describe(json::Tag<T>)` found by
// argument-dependent lookup (declare it in T's namespace; for an alias of std::variant,
// in the namespace of its alternatives) returning record(), unit_enum() or tagged().
template <class T>
struct Tag {
  using type = T;
};

template <class T>
concept Described = requires { json_describe(Tag<T>{}); };

// How one kind of value is read, written and shown in logs. Specialised below for the
// value kinds; a field can carry a codec of its own (Field::with).
template <class T>
struct Codec;

template <class T>
concept Readable = requires(Reader& r, T& v) { Codec<T>::read(r, v); };

// ---------------------------------------------------------------------------------------
// Records

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

template <class Owner, class T, class C = Codec<T>>
struct Field {
  using owner_type = Owner;
  using value_type = T;
  using codec_type = C;

  std::string_view name;
  T Owner::*member;
  C codec{};
  std::optional<T> default_value{};
  bool skip_none = false;
  bool secret = false;
  std::size_t max_length = 0;

  // When the key is missing (or the array form ends before it): this value.
  constexpr Field or_default(T value) && {
    default_value = std::move(value);
    return std::move(*this);
  }
  // When missing: a value-initialised T (empty list, not-set optional, zero).
  constexpr Field or_default() && {
    default_value = T{};
    return std::move(*this);
  }
  // An optional field left out of the output, key included, when not set.
  constexpr Field skip_if_none() && {
    static_assert(is_optional, "skip_if_none() applies to std::optional fields");
    skip_none = true;
    return std::move(*this);
  }
  // Log text shows "<redacted>" in place of the value (passwords, keys).
  constexpr Field redact_in_log() && {
    secret = true;
    return std::move(*this);
  }
  // At most this many elements (list, map) or bytes (text) are read.
  constexpr Field max_len(std::size_t max) && {
    max_length = max;
    return std::move(*this);
  }
  // Reads, writes and logs the value with `codec` (an object with `bool read(Reader&, T&)`,
  // `void write(Writer&, const T&)` and `void log(std::string&, const T&)`, all const).
  template <class C2>
  constexpr Field<Owner, T, C2> with(C2 codec2) && {
    return {name, member, std::move(codec2), std::move(default_value), skip_none, secret,
            max_length};
  }

  static constexpr bool is_optional = detail::is_optional<T>::value;
};

template <class Owner, class T>
constexpr Field<Owner, T> field(std::string_view name, T Owner::*member) {
  return Field<Owner, T>{name, member};
}

template <class Owner, class... Fields>
struct RecordDesc {
  using owner_type = Owner;
  std::string_view name;
  std::tuple<Fields...> fields;
};

// A record named `name` ("RxState": its messages say "struct RxState") with its fields in
// declaration order: keys are written in this order and the array form lists values in it.
template <class Owner, class... Fields>
constexpr RecordDesc<Owner, Fields...> record(std::string_view name, Fields... fields) {
  static_assert((std::is_same_v<typename Fields::owner_type, Owner> && ...),
                "every field must be a member of the record");
  return {name, std::tuple<Fields...>(std::move(fields)...)};
}

// ---------------------------------------------------------------------------------------
// Enumerations without data

template <class E, std::size_t N>
struct EnumDesc {
  std::string_view name;
  std::array<std::pair<E, std::string_view>, N> variants;
};

// Variants with their texts, in table order (the order of unknown-variant messages):
//   unit_enum<FilterSize>("FilterSize", {{FilterSize::S1024, "S1024"}, …})
template <class E, std::size_t N>
constexpr EnumDesc<E, N> unit_enum(std::string_view name,
                                   const std::pair<E, std::string_view> (&variants)[N]) {
  EnumDesc<E, N> desc{name, {}};
  for (std::size_t i = 0; i < N; ++i) desc.variants[i] = variants[i];
  return desc;
}
// Variants whose values are 0, 1, 2… in this order: unit_enum<Vfo>("Vfo", {"A", "B"}).
template <class E, std::size_t N>
constexpr EnumDesc<E, N> unit_enum(std::string_view name, const std::string_view (&names)[N]) {
  EnumDesc<E, N> desc{name, {}};
  for (std::size_t i = 0; i < N; ++i) desc.variants[i] = {static_cast<E>(i), names[i]};
  return desc;
}

// ---------------------------------------------------------------------------------------
// Tagged unions (externally tagged: "Name", {"Name": value}, {"Name": {fields}})

enum class AltKind : std::uint8_t { unit, value, fields };

template <class A>
struct UnitAlt {
  using alt_type = A;
  static constexpr AltKind kind = AltKind::unit;
  std::string_view name;
  bool in_json = true;
  // Known to log text only: no JSON text reads as it and it is not listed in messages.
  constexpr UnitAlt log_only() && {
    in_json = false;
    return std::move(*this);
  }
};

template <class A, class T, class C = Codec<T>>
struct ValueAlt {
  using alt_type = A;
  using value_type = T;
  using codec_type = C;
  static constexpr AltKind kind = AltKind::value;
  std::string_view name;
  T A::*member;  // null: A itself is the value
  C codec{};
  bool in_json = true;
  constexpr ValueAlt log_only() && {
    in_json = false;
    return std::move(*this);
  }
  template <class C2>
  constexpr ValueAlt<A, T, C2> with(C2 codec2) && {
    return {name, member, std::move(codec2), in_json};
  }
};

template <class A, class... Fields>
struct FieldsAlt {
  using alt_type = A;
  static constexpr AltKind kind = AltKind::fields;
  std::string_view name;
  std::tuple<Fields...> fields;
  bool in_json = true;
  constexpr FieldsAlt log_only() && {
    in_json = false;
    return std::move(*this);
  }
};

// An alternative without data: "Stop" or {"Stop": null}.
template <class A>
constexpr UnitAlt<A> unit(std::string_view name) {
  return {name};
}
// An alternative with one value, held in `member` of A: {"SetPtt": true}.
template <class A, class T>
constexpr ValueAlt<A, T> value(std::string_view name, T A::*member) {
  return {name, member};
}
// An alternative whose type is itself the value.
template <class A>
constexpr ValueAlt<A, A> value(std::string_view name) {
  return {name, nullptr};
}
// An alternative with named fields: {"SetRxFrequency": {"rx": 0, "freq": 7074000}} or
// {"SetRxFrequency": [0, 7074000]}.
template <class A, class... Fields>
constexpr FieldsAlt<A, Fields...> fields(std::string_view name, Fields... f) {
  static_assert((std::is_same_v<typename Fields::owner_type, A> && ...),
                "every field must be a member of the alternative");
  return {name, std::tuple<Fields...>(std::move(f)...)};
}

template <class V, class... Alts>
struct TaggedDesc {
  std::string_view name;
  std::tuple<Alts...> alts;
};

// A union named `name` ("RadioCommand": messages say "struct variant RadioCommand::SetAgc")
// over the std::variant (or a class derived from one) V. The table order is the order of
// the names in unknown-variant messages; alternatives of V that are not listed are never
// read and are written as null.
template <class V, class... Alts>
constexpr TaggedDesc<V, Alts...> tagged(std::string_view name, Alts... alts) {
  return {name, std::tuple<Alts...>(std::move(alts)...)};
}

// ---------------------------------------------------------------------------------------
// Runtime tables built once per declared type (implementation detail). Operations are
// shared by every field of one value type and codec: a field is found by its offset in
// the record, so a record or union with many members costs little code.

namespace detail {

template <class C>
const C& codec_ref(const void* codec) {
  if constexpr (std::is_empty_v<C>) {
    static const C stateless{};
    return stateless;
  } else {
    return *static_cast<const C*>(codec);
  }
}

template <class T, class C>
struct ValueOps {
  static bool read(Reader& r, void* v, const void* c) {
    return codec_ref<C>(c).read(r, *static_cast<T*>(v));
  }
  static void write(Writer& w, const void* v, const void* c) {
    const T& value = *static_cast<const T*>(v);
    if constexpr (requires(const C& cc) { cc.write(w, value); }) {
      codec_ref<C>(c).write(w, value);
    } else {
      Codec<T>::write(w, value);
    }
  }
  static void log(std::string& out, const void* v, const void* c) {
    const T& value = *static_cast<const T*>(v);
    if constexpr (requires(const C& cc) { cc.log(out, value); }) {
      codec_ref<C>(c).log(out, value);
    } else {
      Codec<T>::log(out, value);
    }
  }
  static void assign(void* v, const void* from) {
    *static_cast<T*>(v) = *static_cast<const T*>(from);
  }
  static void reset(void* v) {
    if constexpr (is_optional<T>::value) static_cast<T*>(v)->reset();
  }
  static bool is_none(const void* v) {
    if constexpr (is_optional<T>::value) {
      return !static_cast<const T*>(v)->has_value();
    } else {
      return false;
    }
  }
};

struct FieldInfo {
  enum class Absent : std::uint8_t { required, default_value, none };
  std::string_view name;
  Absent absent = Absent::required;
  bool skip_none = false;
  bool secret = false;
  std::size_t max_length = 0;
  std::size_t offset = 0;  // of the member in its record
  bool (*read)(Reader&, void* value, const void* codec) = nullptr;
  void (*write)(Writer&, const void* value, const void* codec) = nullptr;
  void (*log)(std::string&, const void* value, const void* codec) = nullptr;
  void (*assign)(void* value, const void* from) = nullptr;
  void (*reset)(void* value) = nullptr;
  bool (*is_none)(const void* value) = nullptr;
  const void* codec = nullptr;
  const void* default_value = nullptr;
};

struct RecordInfo {
  std::string_view name;
  std::string expecting;        // "struct RxState"
  std::string array_expecting;  // "struct RxState with 28 elements"
  std::vector<FieldInfo> fields;
  std::unordered_map<std::string_view, std::size_t> index;
  void finish(std::string kind_prefix);
  std::ptrdiff_t find(std::string_view key) const;
};

bool read_record(Reader& r, const RecordInfo& info, void* object);
void write_record(Writer& w, const RecordInfo& info, const void* object);
void log_record(std::string& out, const RecordInfo& info, const void* object);

struct EnumInfo {
  std::string_view name;
  std::vector<std::string_view> names;
  std::string list;
  std::unordered_map<std::string_view, std::size_t> index;
  void finish();
};

bool read_enum(Reader& r, const EnumInfo& info, std::size_t& position);

struct AltInfo {
  std::string_view name;
  AltKind kind = AltKind::unit;
  bool in_json = true;
  std::size_t variant_index = 0;
  void* (*emplace)(void* variant) = nullptr;  // default-constructs the alternative
  const void* (*get)(const void* variant) = nullptr;
  // value alternatives: the value inside the alternative
  std::size_t offset = 0;
  bool (*read)(Reader&, void* value, const void* codec) = nullptr;
  void (*write)(Writer&, const void* value, const void* codec) = nullptr;
  void (*log)(std::string&, const void* value, const void* codec) = nullptr;
  const void* codec = nullptr;
  RecordInfo fields;  // fields alternatives
};

struct UnionInfo {
  std::string_view name;
  std::vector<AltInfo> alts;
  std::vector<std::ptrdiff_t> by_variant_index;  // -1: not declared
  std::string list;
  std::unordered_map<std::string_view, std::size_t> index;  // JSON names
  void finish(std::size_t variant_size);
};

// Names the fields of a fields alternative: "struct variant RadioCommand::SetAgc".
void finish_fields_alt(AltInfo& info, std::string_view union_name, std::vector<FieldInfo> fields);

bool read_union(Reader& r, const UnionInfo& info, void* variant);
void write_union(Writer& w, const UnionInfo& info, const void* variant, std::size_t index);
void log_union(std::string& out, const UnionInfo& info, const void* variant, std::size_t index);

// A description that is a constant expression (json_describe declared constexpr) is
// built by the compiler and costs no code.
template <class T>
concept ConstantDescription =
    requires { typename std::integral_constant<bool, (static_cast<void>(json_describe(Tag<T>{})), true)>; };

template <class T>
struct ConstantDescriptionHolder {
  static constexpr auto value = json_describe(Tag<T>{});
};

template <class T>
const auto& description() {
  if constexpr (ConstantDescription<T>) {
    return ConstantDescriptionHolder<T>::value;
  } else {
    static const auto desc = json_describe(Tag<T>{});
    return desc;
  }
}

template <class D>
struct is_record_desc : std::false_type {};
template <class O, class... F>
struct is_record_desc<RecordDesc<O, F...>> : std::true_type {};
template <class D>
struct is_enum_desc : std::false_type {};
template <class E, std::size_t N>
struct is_enum_desc<EnumDesc<E, N>> : std::true_type {};
template <class D>
struct is_tagged_desc : std::false_type {};
template <class V, class... A>
struct is_tagged_desc<TaggedDesc<V, A...>> : std::true_type {};

template <class T>
using desc_t = std::remove_cvref_t<decltype(json_describe(Tag<T>{}))>;

template <class Owner, class T>
std::size_t offset_in(const Owner& sample, T Owner::*member) {
  return static_cast<std::size_t>(reinterpret_cast<const char*>(&(sample.*member)) -
                                  reinterpret_cast<const char*>(&sample));
}

template <class F>
[[gnu::noinline]] void fill_field_info(FieldInfo& info, const F& f,
                                      const typename F::owner_type& sample) {
  using T = typename F::value_type;
  using Ops = ValueOps<T, typename F::codec_type>;
  info.name = f.name;
  info.skip_none = f.skip_none;
  info.secret = f.secret;
  info.max_length = f.max_length;
  info.offset = offset_in(sample, f.member);
  if (f.default_value) {
    info.absent = FieldInfo::Absent::default_value;
    info.default_value = &*f.default_value;
  } else if constexpr (F::is_optional) {
    info.absent = FieldInfo::Absent::none;
  }
  info.read = &Ops::read;
  info.write = &Ops::write;
  info.log = &Ops::log;
  info.assign = &Ops::assign;
  info.reset = &Ops::reset;
  info.is_none = &Ops::is_none;
  info.codec = &f.codec;
}

// Fills the table through an array of functions, one per field, so that the code does not
// grow with the number of fields.
template <class Owner, class Tuple, std::size_t I>
void fill_field_at(FieldInfo& info, const Tuple& fields, const Owner& sample) {
  fill_field_info(info, std::get<I>(fields), sample);
}

template <class Owner, class Tuple>
[[gnu::noinline]] std::vector<FieldInfo> field_infos(const Tuple& fields) {
  const Owner sample{};
  std::vector<FieldInfo> out(std::tuple_size_v<Tuple>);
  using Fill = void (*)(FieldInfo&, const Tuple&, const Owner&);
  static constexpr auto fills = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Fill, sizeof...(I)>{&fill_field_at<Owner, Tuple, I>...};
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>());
  for (std::size_t k = 0; k < fills.size(); ++k) fills[k](out[k], fields, sample);
  return out;
}

template <class T>
const RecordInfo& record_info() {
  static const RecordInfo info = [] {
    const auto& desc = description<T>();
    RecordInfo i;
    i.name = desc.name;
    i.fields = field_infos<T>(desc.fields);
    i.finish("struct ");
    return i;
  }();
  return info;
}

template <class T>
const EnumInfo& enum_info() {
  static const EnumInfo info = [] {
    const auto& desc = description<T>();
    EnumInfo i;
    i.name = desc.name;
    for (const auto& v : desc.variants) i.names.push_back(v.second);
    i.finish();
    return i;
  }();
  return info;
}

// The std::variant a union type is (or derives from).
template <class... A>
std::variant<A...> variant_base(const std::variant<A...>&);
template <class V>
using variant_of = decltype(variant_base(std::declval<const V&>()));

template <class A, class... Ts>
constexpr std::size_t index_of(const std::variant<Ts...>*) {
  constexpr bool same[] = {std::is_same_v<A, Ts>...};
  std::size_t found = sizeof...(Ts), count = 0;
  for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
    if (same[i]) {
      found = i;
      ++count;
    }
  }
  return count == 1 ? found : sizeof...(Ts);
}

template <class V, class A>
void* emplace_alternative(void* v) {
  return &static_cast<variant_of<V>&>(*static_cast<V*>(v)).template emplace<A>();
}

template <class V, class A>
const void* get_alternative(const void* v) {
  return std::get_if<A>(&static_cast<const variant_of<V>&>(*static_cast<const V*>(v)));
}

template <class V, class Alt>
[[gnu::noinline]] void fill_alt_info(AltInfo& info, const Alt& alt, std::string_view union_name) {
  using A = typename Alt::alt_type;
  constexpr std::size_t index = index_of<A>(static_cast<const variant_of<V>*>(nullptr));
  static_assert(index < std::variant_size_v<variant_of<V>>,
                "each alternative must be a type that occurs once in the variant");
  info.name = alt.name;
  info.kind = Alt::kind;
  info.in_json = alt.in_json;
  info.variant_index = index;
  info.emplace = &emplace_alternative<V, A>;
  info.get = &get_alternative<V, A>;
  if constexpr (Alt::kind == AltKind::value) {
    using T = typename Alt::value_type;
    using Ops = ValueOps<T, typename Alt::codec_type>;
    if (alt.member) info.offset = offset_in(A{}, alt.member);
    info.read = &Ops::read;
    info.write = &Ops::write;
    info.log = &Ops::log;
    info.codec = &alt.codec;
  } else if constexpr (Alt::kind == AltKind::fields) {
    finish_fields_alt(info, union_name, field_infos<A>(alt.fields));
  }
}

template <class V, class Alts, std::size_t I>
void fill_alt_at(AltInfo& info, const Alts& alts, std::string_view union_name) {
  fill_alt_info<V>(info, std::get<I>(alts), union_name);
}

template <class V, class Alts>
const auto& alt_fillers() {
  using Fill = void (*)(AltInfo&, const Alts&, std::string_view);
  static constexpr auto fills = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Fill, sizeof...(I)>{&fill_alt_at<V, Alts, I>...};
  }(std::make_index_sequence<std::tuple_size_v<Alts>>());
  return fills;
}

template <class V>
const UnionInfo& union_info() {
  static const UnionInfo info = [] {
    const auto& desc = description<V>();
    UnionInfo i;
    i.name = desc.name;
    using Alts = std::remove_cvref_t<decltype(desc.alts)>;
    i.alts.resize(std::tuple_size_v<Alts>);
    for (std::size_t k = 0; k < i.alts.size(); ++k)
      alt_fillers<V, Alts>()[k](i.alts[k], desc.alts, desc.name);
    i.finish(std::variant_size_v<variant_of<V>>);
    return i;
  }();
  return info;
}

void append_integer(std::string& out, std::int64_t v);
void append_integer(std::string& out, std::uint64_t v);
std::string array_of_length(std::size_t n);  // "an array of length 8"

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Codecs of the value kinds

template <>
struct Codec<bool> {
  static bool read(Reader& r, bool& v) { return r.read_bool(v); }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void log(std::string& out, bool v) { out += v ? "true" : "false"; }
};

template <class T>
concept JsonInteger = std::integral<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                      !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> &&
                      !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <JsonInteger T>
struct Codec<T> {
  static constexpr std::string_view expecting = [] {
    constexpr bool s = std::is_signed_v<T>;
    switch (sizeof(T)) {
      case 1: return s ? std::string_view("i8") : std::string_view("u8");
      case 2: return s ? std::string_view("i16") : std::string_view("u16");
      case 4: return s ? std::string_view("i32") : std::string_view("u32");
      default: return s ? std::string_view("i64") : std::string_view("u64");
    }
  }();
  static bool read(Reader& r, T& v) {
    if constexpr (std::is_signed_v<T>) {
      std::int64_t x = 0;
      if (!r.read_signed(x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                         expecting))
        return false;
      v = static_cast<T>(x);
    } else {
      std::uint64_t x = 0;
      if (!r.read_unsigned(x, std::numeric_limits<T>::max(), expecting)) return false;
      v = static_cast<T>(x);
    }
    return true;
  }
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.signed_integer(v);
    } else {
      w.unsigned_integer(v);
    }
  }
  static void log(std::string& out, T v) {
    if constexpr (std::is_signed_v<T>) {
      detail::append_integer(out, static_cast<std::int64_t>(v));
    } else {
      detail::append_integer(out, static_cast<std::uint64_t>(v));
    }
  }
};

template <>
struct Codec<double> {
  static bool read(Reader& r, double& v) { return r.read_double(v, "f64"); }
  static void write(Writer& w, double v) { w.float64(v); }
  static void log(std::string& out, double v) { append_float(out, v); }
};

template <>
struct Codec<float> {
  static bool read(Reader& r, float& v) { return r.read_float(v, "f32"); }
  static void write(Writer& w, float v) { w.float32(v); }
  static void log(std::string& out, float v) { append_float(out, v); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& r, std::string& v) { return r.read_string(v); }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void log(std::string& out, const std::string& v) { append_quoted(out, v); }
};

template <>
struct Codec<char32_t> {
  static bool read(Reader& r, char32_t& v) { return r.read_char(v); }
  static void write(Writer& w, char32_t v) {
    std::string s;
    append_utf8(s, v);
    w.string(s);
  }
  static void log(std::string& out, char32_t v) { append_quoted_char(out, v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& r, std::optional<T>& v) {
    bool was_null = false;
    if (!r.read_null_if_present(was_null)) return false;
    if (was_null) {
      v.reset();
      return true;
    }
    return Codec<T>::read(r, v.emplace());
  }
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static void log(std::string& out, const std::optional<T>& v) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    Codec<T>::log(out, *v);
    out += ')';
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>> {
  static bool read(Reader& r, std::vector<T, A>& v) {
    const std::size_t limit = r.take_limit(false);
    v.clear();
    if (!r.begin_array("a sequence")) return false;
    bool ok = true;
    for (;;) {
      bool more = false;
      if (!r.next_element(more)) {
        ok = false;
        break;
      }
      if (!more) break;
      if (v.size() >= limit) {
        ok = r.fail_too_long(v.size() + 1, limit);
        break;
      }
      Reader::PathScope at(r, v.size());
      if (!Codec<T>::read(r, v.emplace_back())) {
        ok = false;
        break;
      }
    }
    return r.end_array(ok);
  }
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static void log(std::string& out, const std::vector<T, A>& v) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ", ";
      first = false;
      Codec<T>::log(out, e);
    }
    out += ']';
  }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static std::string_view expecting() {
    static const std::string text =
        detail::array_of_length(N);
    return text;
  }
  static bool read(Reader& r, std::array<T, N>& v) {
    if (!r.begin_array(expecting())) return false;
    bool ok = true;
    for (std::size_t i = 0; i < N; ++i) {
      bool more = false;
      if (!r.next_element(more)) {
        ok = false;
        break;
      }
      if (!more) {
        ok = r.fail_invalid_length(i, expecting());
        break;
      }
      Reader::PathScope at(r, i);
      if (!Codec<T>::read(r, v[i])) {
        ok = false;
        break;
      }
    }
    return r.end_array(ok);
  }
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
  static void log(std::string& out, const std::array<T, N>& v) {
    out += '[';
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      Codec<T>::log(out, v[i]);
    }
    out += ']';
  }
};

// Maps are held in key order; of a key given twice the later value wins, unless the
// reader asks for unique keys (see UniqueKeys).
template <class T, class Cmp, class A>
struct Codec<std::map<std::string, T, Cmp, A>> {
  using Map = std::map<std::string, T, Cmp, A>;
  static bool read(Reader& r, Map& v, bool unique_keys = false) {
    const std::size_t limit = r.take_limit(false);
    v.clear();
    if (!r.begin_object("a map")) return false;
    bool ok = true;
    std::size_t count = 0;
    std::string key;
    for (;;) {
      bool more = false;
      if (!r.next_key(more, key)) {
        ok = false;
        break;
      }
      if (!more) break;
      if (++count > limit) {
        ok = r.fail_too_long(count, limit);
        break;
      }
      if (unique_keys && v.contains(key)) {
        ok = r.fail("duplicate key `" + key + "`");
        break;
      }
      if (!r.key_colon()) {
        ok = false;
        break;
      }
      T value{};
      {
        Reader::PathScope at(r, std::string_view(key));
        if (!Codec<T>::read(r, value)) {
          ok = false;
          break;
        }
      }
      v.insert_or_assign(std::move(key), std::move(value));
      key = std::string();
    }
    return r.end_object(ok);
  }
  static void write(Writer& w, const Map& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static void log(std::string& out, const Map& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ", ";
      first = false;
      append_quoted(out, k);
      out += ": ";
      Codec<T>::log(out, e);
    }
    out += '}';
  }
};

// A field codec for maps whose keys must each come once: a repeated key is refused
// ("duplicate key `x`") like a repeated field, where either value could be the one meant.
//   json::field("names", &Update::names).with(json::UniqueKeys{})
struct UniqueKeys {
  template <class M>
  bool read(Reader& r, M& v) const {
    return Codec<M>::read(r, v, true);
  }
};

// Declared records, enumerations and unions.
template <Described T>
struct Codec<T> {
  using Desc = detail::desc_t<T>;

  static bool read(Reader& r, T& v) {
    if constexpr (detail::is_record_desc<Desc>::value) {
      return detail::read_record(r, detail::record_info<T>(), &v);
    } else if constexpr (detail::is_enum_desc<Desc>::value) {
      std::size_t position = 0;
      if (!detail::read_enum(r, detail::enum_info<T>(), position)) return false;
      v = detail::description<T>().variants[position].first;
      return true;
    } else {
      static_assert(detail::is_tagged_desc<Desc>::value,
                    "json_describe must return record(), unit_enum() or tagged()");
      return detail::read_union(r, detail::union_info<T>(), &v);
    }
  }

  static void write(Writer& w, const T& v) {
    if constexpr (detail::is_record_desc<Desc>::value) {
      detail::write_record(w, detail::record_info<T>(), &v);
    } else if constexpr (detail::is_enum_desc<Desc>::value) {
      w.string(name_of(v));
    } else {
      detail::write_union(w, detail::union_info<T>(), &v,
                          static_cast<const detail::variant_of<T>&>(v).index());
    }
  }

  static void log(std::string& out, const T& v) {
    if constexpr (detail::is_record_desc<Desc>::value) {
      detail::log_record(out, detail::record_info<T>(), &v);
    } else if constexpr (detail::is_enum_desc<Desc>::value) {
      out += name_of(v);
    } else {
      detail::log_union(out, detail::union_info<T>(), &v,
                        static_cast<const detail::variant_of<T>&>(v).index());
    }
  }

  // The name of an enumeration's variant or of a union's alternative; "" when undeclared.
  static std::string_view name_of(const T& v) {
    if constexpr (detail::is_enum_desc<Desc>::value) {
      for (const auto& [e, n] : detail::description<T>().variants)
        if (e == v) return n;
      return {};
    } else if constexpr (detail::is_tagged_desc<Desc>::value) {
      const auto& info = detail::union_info<T>();
      const auto i = static_cast<const detail::variant_of<T>&>(v).index();
      const auto at = info.by_variant_index[i];
      return at < 0 ? std::string_view() : info.alts[static_cast<std::size_t>(at)].name;
    } else {
      return detail::description<T>().name;
    }
  }
};

template <class T>
bool Reader::read(T& out) {
  return Codec<T>::read(*this, out);
}

template <class T>
void Writer::write(const T& value) {
  Codec<T>::write(*this, value);
}

}  // namespace corvat::base::json
