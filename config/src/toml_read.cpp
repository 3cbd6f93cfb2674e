// Reading the configuration document from TOML text.
//
// toml++ parses the text; the records are filled here by fixed rules: keys are
// matched exactly, unknown keys are skipped whatever they hold, a record may also be
// written as an array of its values in key order, and a value of the wrong kind fails
// the whole document with a message that points at the offending text.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <toml++/toml.h>

#include "corvat/config/config.hpp"
#include "corvat/config/config_check.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/config/keys.hpp"
#include "toml_error.hpp"
#include "toml_text.hpp"

namespace corvat::config {
namespace {

using toml::node;

// Readers return this instead of a finished message, since they see nodes and not the document
// text. parse_and_read later passes the region and the reason to value_error, which quotes the
// line.
struct ReadError {
  toml::source_region where;
  std::string reason;
};
using Status = std::expected<void, ReadError>;

// The region of `n` itself is what gets marked in the message, so callers pass the innermost node
// at fault: a bad list element rather than the list.
std::unexpected<ReadError> fail(const node& n, std::string reason) {
  return std::unexpected(ReadError{n.source(), std::move(reason)});
}

// A text as the messages quote it: in double quotes, with escapes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Plain char may be signed, and a byte of 0x80 or more would then be negative and count as
    // below 0x20. The cast lets the bytes of multi-byte UTF-8 characters reach the last branch
    // unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// What a value is, as the messages name it. A secret's value is never shown.
std::string found(const node& n, bool secret) {
  // With `secret` set the kind stands alone: the integer 5 gives "integer" rather than "integer
  // `5`".
  const auto shown = [&](std::string_view kind, const std::string& value) {
    return secret ? std::string(kind) : fmt::format("{} {}", kind, value);
  };
  // Each case has already settled the node's type, so value<>() of the matching type holds a value
  // and can be dereferenced. Tables and arrays are named without their contents.
  switch (n.type()) {
    case toml::node_type::string: return shown("string", quoted(*n.value<std::string_view>()));
    case toml::node_type::integer: return shown("integer", fmt::format("`{}`", *n.value<std::int64_t>()));
    case toml::node_type::floating_point:
      return shown("floating point", fmt::format("`{}`", toml_text::float_text(*n.value<double>())));
    case toml::node_type::boolean: return shown("boolean", *n.value<bool>() ? "`true`" : "`false`");
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    default: return "date-time";
  }
}

// A string "x" where a u16 belongs gives: invalid type: string "x", expected u16. For a secret the
// same message reads: invalid type: string, expected u16.
std::unexpected<ReadError> invalid_type(const node& n, std::string_view expected, bool secret) {
  return fail(n, fmt::format("invalid type: {}, expected {}", found(n, secret), expected));
}

// The general case is empty, so a record member of an integer type without a specialisation below
// would still compile, but its messages would end in "expected" with no type name. Add a
// specialisation along with the new type.
template <class I>
constexpr std::string_view integer_name = "";
template <>
constexpr std::string_view integer_name<std::uint16_t> = "u16";
template <>
constexpr std::string_view integer_name<std::uint32_t> = "u32";
template <>
constexpr std::string_view integer_name<std::uint64_t> = "u64";
template <>
constexpr std::string_view integer_name<std::int32_t> = "i32";
template <>
constexpr std::string_view integer_name<std::int64_t> = "i64";

// Records are the ones corvat/config/keys.hpp describes.
template <class T>
concept Record = keys::Described<T>;

// Every value reader, declared before the templates that call them.
Status read_value(const node& n, std::optional<bool>& out, bool secret);
Status read_value(const node& n, std::string& out, bool secret);
Status read_value(const node& n, std::optional<std::string>& out, bool secret);
Status read_value(const node& n, std::optional<std::filesystem::path>& out, bool secret);
Status read_value(const node& n, std::optional<double>& out, bool secret);
Status read_value(const node& n, std::vector<std::string>& out, bool secret);
Status read_value(const node& n, std::optional<std::vector<std::string>>& out, bool secret);
Status read_value(const node& n, BandList& out, bool secret);
Status read_value(const node& n, std::optional<SpectrumFollows>& out, bool secret);
template <std::integral I>
  requires(!std::same_as<I, bool>)
Status read_value(const node& n, std::optional<I>& out, bool secret);
template <class V>
Status read_value(const node& n, std::map<std::string, V>& out, bool secret);
template <Record T>
Status read_value(const node& n, T& out, bool secret);
template <Record T>
Status read_value(const node& n, std::vector<T>& out, bool secret);

Status read_value(const node& n, std::optional<bool>& out, bool secret) {
  const auto* value = n.as_boolean();
  if (!value) return invalid_type(n, "a boolean", secret);
  out = value->get();
  return {};
}

Status read_value(const node& n, std::string& out, bool secret) {
  const auto* value = n.as_string();
  if (!value) return invalid_type(n, "a string", secret);
  out = value->get();
  return {};
}

// The text goes into a local first, so a failure leaves `out` as it was. An empty string in the
// file still gives an engaged optional, distinct from an absent key.
Status read_value(const node& n, std::optional<std::string>& out, bool secret) {
  std::string text;
  if (auto status = read_value(n, text, secret); !status) return status;
  out = std::move(text);
  return {};
}

Status read_value(const node& n, std::optional<std::filesystem::path>& out, bool secret) {
  std::string text;
  if (auto status = read_value(n, text, secret); !status) return status;
  out = std::filesystem::path(std::move(text));
  return {};
}

// An integer is accepted too, so 14 reads as 14.0. The conversion may round integers beyond 2^53,
// which a double can't hold exactly.
Status read_value(const node& n, std::optional<double>& out, bool secret) {
  if (const auto* value = n.as_floating_point()) {
    out = value->get();
  } else if (const auto* integer = n.as_integer()) {
    out = static_cast<double>(integer->get());
  } else {
    return invalid_type(n, "f64", secret);
  }
  return {};
}

// std::integral is true for bool as well, so the constraint keeps bool out of the integer reader.
template <std::integral I>
  requires(!std::same_as<I, bool>)
Status read_value(const node& n, std::optional<I>& out, bool secret) {
  const auto* value = n.as_integer();
  if (!value) return invalid_type(n, integer_name<I>, secret);
  const std::int64_t v = value->get();
  // TOML integers arrive as signed 64-bit, and std::in_range compares by value across signedness.
  // For u16, 70000 is refused instead of being cut to 4464, and for u64, -1 is refused instead of
  // wrapping to a huge number.
  if (!std::in_range<I>(v)) {
    return fail(n, secret ? fmt::format("invalid value: integer, expected {}", integer_name<I>)
                          : fmt::format("invalid value: integer `{}`, expected {}", v, integer_name<I>));
  }
  out = static_cast<I>(v);
  return {};
}

Status read_value(const node& n, std::vector<std::string>& out, bool secret) {
  const auto* array = n.as_array();
  if (!array) return invalid_type(n, "a sequence", secret);
  // The list is built aside and moved into `out` after the last element has been read, so a bad
  // element leaves `out` unchanged. The error carries the element's own position.
  std::vector<std::string> texts;
  texts.reserve(array->size());
  for (const node& element : *array) {
    if (auto status = read_value(element, texts.emplace_back(), secret); !status) return status;
  }
  out = std::move(texts);
  return {};
}

// An empty array gives an engaged optional holding an empty list, so callers can tell "given as
// empty" from "not given".
Status read_value(const node& n, std::optional<std::vector<std::string>>& out, bool secret) {
  std::vector<std::string> texts;
  if (auto status = read_value(n, texts, secret); !status) return status;
  out = std::move(texts);
  return {};
}

Status read_band(const node& n, RxOnlyBand& out) {
  constexpr std::string_view expected = "an array of length 2";
  const auto* array = n.as_array();
  if (!array) return invalid_type(n, expected, false);
  // Elements after the second are not looked at: [1, 2, 3] reads as the band 1 to 2, while [1]
  // fails with "invalid length 1".
  if (array->size() < 2) return fail(n, fmt::format("invalid length {}, expected {}", array->size(), expected));
  std::optional<std::uint64_t> low, high;
  if (auto status = read_value((*array)[0], low, false); !status) return status;
  if (auto status = read_value((*array)[1], high, false); !status) return status;
  // Both optionals are engaged here, because the integer reader sets its output on every path that
  // returns success.
  out = RxOnlyBand{*low, *high};
  return {};
}

Status read_value(const node& n, BandList& out, bool secret) {
  const auto* array = n.as_array();
  if (!array) return invalid_type(n, "a sequence", secret);
  BandList bands;
  bands.reserve(array->size());
  for (const node& element : *array) {
    if (auto status = read_band(element, bands.emplace_back()); !status) return status;
  }
  out = std::move(bands);
  return {};
}

// A unit enumeration: its name as a string, or a table whose one key is the name
// and whose value is empty.
Status read_value(const node& n, std::optional<SpectrumFollows>& out, bool) {
  // `out` is assigned before it is tested, so an unknown name leaves it empty as well as failing.
  // Both written forms go through this lambda and therefore accept the same names.
  const auto variant = [&](std::string_view name) -> Status {
    out = keys::spectrum_follows_named(name);
    if (!out) return fail(n, fmt::format("unknown variant `{}`, expected one of `rx`, `tx`, `fixed`", name));
    return {};
  };
  if (const auto* text = n.as_string()) return variant(text->get());
  const auto* table = n.as_table();
  if (!table) return fail(n, "wanted string or table");
  if (table->empty()) return fail(n, "wanted exactly 1 element, found 0 elements");
  if (table->size() > 1) return fail(n, "wanted exactly 1 element, more than 1 element");
  const auto first = table->begin();  // the iterator owns the pair it yields
  const auto& [name, value] = *first;
  // The name is checked before the value, so { foo = 1 } is reported as an unknown variant, while
  // { rx = 1 } fails on its value. { rx = {} } and { rx = [] } both mean the same as "rx".
  if (auto status = variant(name.str()); !status) return status;
  const bool empty = (value.is_table() && value.as_table()->empty()) || (value.is_array() && value.as_array()->empty());
  if (!empty) return invalid_type(value, "unit variant", false);
  return {};
}

template <class V>
Status read_value(const node& n, std::map<std::string, V>& out, bool secret) {
  const auto* table = n.as_table();
  if (!table) return invalid_type(n, "a map", secret);
  std::map<std::string, V> entries;
  for (const auto& [key, value] : *table) {
    // The value type picks the reader at compile time. TOML keys are unique within a table, so the
    // emplace below finds no earlier entry with the same name.
    V entry{};
    if (auto status = read_value(value, entry, secret); !status) return status;
    entries.emplace(std::string(key.str()), std::move(entry));
  }
  out = std::move(entries);
  return {};
}

// One key of a record: its name and how its value is read into the record.
template <class T>
struct Field {
  std::string_view key;
  // A plain function pointer with one signature per record lets members of different types share a
  // single array. The member's type is hidden inside read_member.
  Status (*read)(const node&, T&, bool secret);
  bool secret = false;
};

// The primary template has no definition, so any argument that is not a pointer to a data member
// fails to compile. The specialisation recovers the record type from the pointer.
template <auto Member>
struct member_of;
template <class C, class M, M C::*Member>
struct member_of<Member> {
  using record = C;
};

template <auto Member>
Status read_member(const node& n, typename member_of<Member>::record& record, bool secret) {
  // Overload resolution on the member's type chooses the reader here, so a new member type needs a
  // read_value overload declared above.
  return read_value(n, record.*Member, secret);
}

// Turns a key description from keys.hpp into a table entry, carrying its secret mark along. The
// record readers take secrecy from this mark and not from their own argument.
template <class K>
constexpr Field<typename member_of<K::member>::record> field_of(const K& k) {
  return {k.name, &read_member<K::member>, k.has(keys::secret)};
}

template <class T>
struct Description {
  std::string_view name;  // the record's name in messages
  std::span<const Field<T>> fields;
  std::string_view required_key = {};  // a key the record cannot do without
  std::size_t required_count = 0;      // fewest values of the positional form
};

// Yields a single name: the last key marked required, or an empty view when none is, in which case
// the record reader skips its check for a missing field.
template <class T>
constexpr std::string_view required_key() {
  std::string_view required;
  keys::for_each_key<T>([&](const auto& k) {
    if (k.has(keys::required)) required = k.name;
  });
  return required;
}

template <class T>
struct Fields {
  // The array follows the order of the keys tuple, and the positional form reads values by that
  // index, so reordering a record's keys changes what existing positional entries mean. It is a
  // static member because `description` holds a span over it, which needs storage that outlives
  // the call.
  static constexpr auto all =
      std::apply([](const auto&... k) { return std::array<Field<T>, sizeof...(k)>{field_of(k)...}; },
                 keys::Record<T>::keys);
  static constexpr Description<T> description{keys::Record<T>::name, std::span<const Field<T>>(all),
                                              required_key<T>(), keys::Record<T>::positional_minimum};
};

template <class T>
const Description<T>& description() {
  return Fields<T>::description;
}

// Unlike the list and map readers, this one fills `out` in place: members whose keys are absent
// keep the values they had, and a failure can leave earlier members already set. Callers drop the
// record when the status is an error.
template <Record T>
Status read_value(const node& n, T& out, bool) {
  const Description<T>& d = description<T>();
  if (const auto* array = n.as_array()) {
    // The positional form can't name a missing key, so a minimum length stands in for the
    // required-key check that ends the table form.
    if (array->size() < d.required_count) {
      return fail(n, fmt::format("invalid length {}, expected struct {} with {} elements", array->size(), d.name,
                                 d.fields.size()));
    }
    // The smaller count covers both directions: surplus values are ignored, and a short array
    // leaves the remaining members at their defaults.
    const std::size_t count = std::min(array->size(), d.fields.size());
    for (std::size_t i = 0; i < count; ++i) {
      if (auto status = d.fields[i].read((*array)[i], out, d.fields[i].secret); !status) return status;
    }
    return {};
  }
  const auto* table = n.as_table();
  if (!table) return invalid_type(n, fmt::format("struct {}", d.name), false);

  // The first faulty key in the file is the one reported.
  std::vector<std::pair<const toml::key*, const node*>> entries;
  entries.reserve(table->size());
  for (const auto& [key, value] : *table) entries.emplace_back(&key, &value);
  std::ranges::stable_sort(entries, [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  for (const auto& [key, value] : entries) {
    const auto it = std::ranges::find(d.fields, key->str(), &Field<T>::key);
    // An unknown key is not an error here. read_document collects such keys separately through
    // unknown_keys.
    if (it == d.fields.end()) continue;
    if (auto status = it->read(*value, out, it->secret); !status) return status;
  }
  // This runs after the values present have been read, so a wrong value is reported ahead of a
  // missing key. The message points at the whole table, as an absent key has no position.
  if (!d.required_key.empty() && !table->contains(d.required_key))
    return fail(n, fmt::format("missing field `{}`", d.required_key));
  return {};
}

template <Record T>
Status read_value(const node& n, std::vector<T>& out, bool) {
  const auto* array = n.as_array();
  if (!array) return invalid_type(n, "a sequence", false);
  std::vector<T> records;
  records.reserve(array->size());
  for (const node& element : *array) {
    if (auto status = read_value(element, records.emplace_back(), false); !status) return status;
  }
  out = std::move(records);
  return {};
}

// Where the secrets sit in the parsed document, so that a quoted line never shows them:
// the embedded identity seed and every CAT password, in table or positional form.
std::vector<toml::source_region> secret_regions(const toml::table& root) {
  // The scan in secret_spans finds secrets by the key name in front of an '=', which a positional
  // entry doesn't have; the parsed tree supplies those. The keys are spelled out below and in
  // is_secret_key, not derived from the keys::secret mark, so a new secret key has to be added in
  // both places to be masked.
  std::vector<toml::source_region> regions;
  const auto collect = [&](const node* record, std::string_view key, std::size_t position) {
    if (!record) return;
    if (const auto* table = record->as_table()) {
      if (const node* value = table->get(key)) regions.push_back(value->source());
    } else if (const auto* array = record->as_array(); array && array->size() > position) {
      // In positional form the secret is the element at the key's index in the record, and a
      // shorter array simply has none.
      regions.push_back((*array)[position].source());
    }
  };
  collect(root.get("cloud"), "identity_key", keys::index_of<CloudConfig>("identity_key"));
  if (const node* list = root.get("traditional"); list && list->is_array()) {
    for (const node& entry : *list->as_array())
      collect(&entry, "password", keys::index_of<TraditionalConfig>("password"));
  }
  return regions;
}

// ---- keys the records do not know ----------------------------------------------------
// A misspelt key or section reads as if it were absent, so each one is named with where it
// is and the key the operator most likely meant.

template <class M>
struct list_of {
  using type = void;
};
// Exposes the element type of a vector, and void for other types, so unknown_keys_in_value can ask
// about elements without first knowing whether the member is a list. map_of does the same for map
// values.
template <class E>
struct list_of<std::vector<E>> {
  using type = E;
};
template <class M>
struct map_of {
  using type = void;
};
template <class V>
struct map_of<std::map<std::string, V>> {
  using type = V;
};

// Edits (insert, delete, replace) from one text to the other.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  // A single row of the usual distance table is kept: after round i, row[j] is the distance from
  // the first i bytes of `a` to the first j bytes of `b`. The starting row is the cost of
  // inserting j bytes into an empty text.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the previous round's value for column j - 1, which row[j - 1] no longer has once it is
    // overwritten. `above` saves the next one before row[j] changes.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // The three candidates are a deletion, an insertion and a replacement, the last free when
      // the bytes match. Swapped letters cost two: "prot" to "port" is 2.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known key nearest to `key`, when it is near enough to be a slip of the keyboard.
std::optional<std::string_view> closest(std::string_view key, std::span<const std::string_view> known) {
  std::optional<std::string_view> best;
  // One more than the largest distance accepted, because the test below is strict. A 4-letter key
  // allows 2 edits and a 12-letter key 4. On a tie the name listed first stays.
  std::size_t best_distance = std::max<std::size_t>(2, key.size() / 3) + 1;
  for (const auto name : known) {
    const std::size_t d = edit_distance(key, name);
    if (d < best_distance) {
      best = name;
      best_distance = d;
    }
  }
  return best;
}

// `path` is the record's dotted place in the document ("composite.roles"), `where` how a
// message names it ("[discovery]", "the [[traditional]] entry at line 4").
template <Record T>
void unknown_keys(const node& n, const std::string& path, const std::string& where, std::vector<Unknown>& out);

template <class M>
void unknown_keys_in_value(const node& n, const std::string& path, std::vector<Unknown>& out) {
  using Element = typename list_of<M>::type;
  using Value = typename map_of<M>::type;
  // The member's type decides at compile time how to go deeper: into a record, each entry of a
  // list of records, or each value of a map of records. Other members hold no known keys to
  // compare against, so nothing is done for them.
  if constexpr (Record<M>) {
    unknown_keys<M>(n, path, fmt::format("[{}]", path), out);
  } else if constexpr (Record<Element>) {
    if (const auto* array = n.as_array()) {
      for (const node& entry : *array) {
        unknown_keys<Element>(entry, path, fmt::format("the [[{}]] entry at line {}", path, entry.source().begin.line),
                              out);
      }
    }
  } else if constexpr (Record<Value>) {
    if (const auto* table = n.as_table()) {
      for (const auto& [key, value] : *table) {
        // The map key is quoted so that one containing a dot still reads as a single part of the
        // path: `a.b` under `x` becomes x."a.b".
        const std::string inner = fmt::format("{}.{}", path, quoted(key.str()));
        unknown_keys<Value>(value, inner, fmt::format("[{}]", inner), out);
      }
    }
  }
}

template <Record T>
void unknown_keys(const node& n, const std::string& path, const std::string& where, std::vector<Unknown>& out) {
  const auto* table = n.as_table();
  // A record written as an array has no key names, so there is nothing to compare.
  if (!table) return;
  std::vector<std::string_view> known;
  keys::for_each_key<T>([&](const auto& k) { known.push_back(k.name); });
  // The root has no path of its own: its keys are called sections, and paths below it start
  // without a leading dot.
  const bool root = std::same_as<T, ProxyConfig>;
  for (const auto& [key, value] : *table) {
    bool found = false;
    keys::for_each_key<T>([&](const auto& k) {
      // This return leaves the lambda for one known key; for_each_key still goes on to the others.
      // On a match the walk continues into the value, so unknown keys at any depth end up in the
      // same `out`.
      if (k.name != key.str()) return;
      found = true;
      using Member = std::remove_cvref_t<decltype(std::declval<T&>().*(std::remove_cvref_t<decltype(k)>::member))>;
      const std::string inner = root ? std::string(k.name) : fmt::format("{}.{}", path, k.name);
      unknown_keys_in_value<Member>(value, inner, out);
    });
    if (found) continue;
    std::string text = root ? fmt::format("unknown section `{}`", key.str())
                            : fmt::format("unknown key `{}` in {}", key.str(), where);
    const auto near = closest(key.str(), known);
    text += near ? fmt::format(" — did you mean `{}`?", *near) : std::string(".");
    text += fmt::format(" The {} known here: {}. It is ignored, and a save leaves it out.",
                        root ? "sections" : "keys", fmt::join(known, ", "));
    out.push_back({key.source().begin.line, key.source().begin.column, std::move(text)});
  }
}

// Where a problem the checks found sits in the file: the key at fault, else its entry.
const node& problem_node(const toml::table& root, const Problem& problem) {
  const node* list = root.get(problem.section);
  const auto* array = list ? list->as_array() : nullptr;
  // Without a usable entry the root node is returned, so the caller gets a node to take a position
  // from in every case.
  if (!array || problem.index >= array->size()) return root;
  const node& entry = *array->get(problem.index);
  if (problem.key.empty()) return entry;
  if (const auto* table = entry.as_table()) {
    const node* value = table->get(problem.key);
    // A problem may concern a key the entry doesn't have, and then the entry itself is the nearest
    // place to point at.
    return value ? *value : entry;
  }
  if (const auto* positional = entry.as_array()) {
    // Sections other than "rtl" are looked up in the key order of TraditionalConfig, so problems
    // reported for a further section type would need their own case here.
    const std::size_t at = problem.section == "rtl" ? keys::index_of<RtlConfig>(problem.key)
                                                    : keys::index_of<TraditionalConfig>(problem.key);
    if (at < positional->size()) return *positional->get(at);
  }
  return entry;
}

// `text` must be the very text `root` was parsed from: the regions are line and column positions,
// and against another text the masks would cover the wrong bytes.
std::vector<toml_error::Span> secrets_of(std::string_view text, const toml::table& root) {
  std::vector<toml_error::Span> secrets;
  for (const auto& region : secret_regions(root)) secrets.push_back(toml_error::span_of(text, region.begin, region.end));
  return secrets;
}

std::expected<std::pair<toml::table, ProxyConfig>, Error> parse_and_read(std::string_view text) {
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& error) {
    // There is no tree after a failed parse, so syntax_error has to locate secrets in the raw text
    // alone.
    return std::unexpected(Error{toml_error::syntax_error(text, error.source().begin, error.description())});
  }
  ProxyConfig config;
  if (auto status = read_value(root, config, false); !status) {
    // Here the tree exists, so the secrets it locates are passed along with the faulty region, and
    // a quoted line hides positional secrets too.
    return std::unexpected(Error{toml_error::value_error(text, status.error().where.begin, status.error().where.end,
                                                         status.error().reason, secrets_of(text, root))});
  }
  // The tree is returned with the records because it holds the source positions, which
  // read_document needs for its notes.
  return std::pair{std::move(root), std::move(config)};
}

}  // namespace

std::expected<Document, Error> read_document(std::string_view text) {
  auto read = parse_and_read(text);
  if (!read) return std::unexpected(std::move(read.error()));
  auto& [root, config] = *read;
  // Positions first: tolerate() may give an entry an id the file does not hold.
  const auto found = tolerate(config);
  // The move comes after tolerate(), so the document carries the adjusted records. From here on
  // `config` is moved-from, and the code below works on `root`.
  Document document{.config = std::move(config)};
  for (const auto& problem : found) {
    // The tree still describes the file as written, whatever tolerate() changed in the records, so
    // the entry's index and key lead to its original position.
    const auto& begin = problem_node(root, problem).source().begin;
    document.tolerated.push_back({begin.line, begin.column, problem.reason});
  }
  unknown_keys<ProxyConfig>(root, "", "", document.unknown);
  // The walk follows key names and descends as it goes, so its findings come out of file order.
  // Sorting by line, then column, lists them as the operator meets them.
  std::ranges::stable_sort(document.unknown, [](const Unknown& a, const Unknown& b) {
    return std::pair(a.line, a.column) < std::pair(b.line, b.column);
  });
  return document;
}

// Parses and fails exactly as read_document does, but returns the records as written, without
// tolerate() and without notes on unknown keys.
std::expected<ProxyConfig, Error> deserialize(std::string_view text) {
  auto read = parse_and_read(text);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::move(read->second);
}

}  // namespace corvat::config
