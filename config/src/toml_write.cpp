// Writing the configuration document.
//
// The layout is fixed so that a saved file diffs cleanly and reads like a hand-written
// one: keys in the order of corvat/config/keys.hpp, unset keys left out, every table
// under its own header with one blank line before it (a table with no line of its own
// has no header, unless its key says it is always written), and arrays of two or more
// values spread one value per line with a trailing comma.

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "corvat/base/text.hpp"
#include "corvat/config/config.hpp"
#include "corvat/config/config_file.hpp"
#include "corvat/config/keys.hpp"
#include "toml_text.hpp"

namespace corvat::config {
namespace {

using Result = std::expected<std::string, Error>;

Result text_value(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::unexpected(Error{"text contains invalid UTF-8 characters"});
  return toml_text::basic_string(text);
}

Result path_value(const std::filesystem::path& path) {
  if (!base::is_valid_utf8(path.native())) return std::unexpected(Error{"path contains invalid UTF-8 characters"});
  return toml_text::basic_string(path.native());
}

// TOML integers are signed 64-bit: larger unsigned values have no representation.
Result unsigned_value(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(Error{"out-of-range value for u64 type"});
  return fmt::format("{}", value);
}

std::string signed_value(std::int64_t value) { return fmt::format("{}", value); }
std::string bool_value(bool value) { return value ? "true" : "false"; }

// Zero or one element on the line; more, one per line with four spaces and a comma.
// A nested array keeps its own layout, so inner lines carry the same indent.
std::string array(const std::vector<std::string>& elements) {
  if (elements.empty()) return "[]";
  if (elements.size() == 1) return "[" + elements.front() + "]";
  std::string out = "[\n";
  for (const auto& element : elements) out += "    " + element + ",\n";
  return out + "]";
}

Result band_list(const BandList& bands) {
  std::vector<std::string> elements;
  elements.reserve(bands.size());
  for (const RxOnlyBand& band : bands) {
    auto low = unsigned_value(band.low);
    if (!low) return low;
    auto high = unsigned_value(band.high);
    if (!high) return high;
    elements.push_back(array({*low, *high}));
  }
  return array(elements);
}

Result text_list(const std::vector<std::string>& texts) {
  std::vector<std::string> elements;
  elements.reserve(texts.size());
  for (const auto& text : texts) {
    auto value = text_value(text);
    if (!value) return value;
    elements.push_back(std::move(*value));
  }
  return array(elements);
}

template <class T>
struct is_list_of_records : std::false_type {};
template <keys::Described T>
struct is_list_of_records<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class V>
struct is_map<std::map<std::string, V>> : std::true_type {};

// Values that take a table of their own rather than a key line.
template <class V>
constexpr bool is_table = keys::Described<V> || is_list_of_records<V>::value || is_map<V>::value;

class Writer {
 public:
  // A record's keys: its key lines first (TOML puts every key of a table before its
  // sub-tables), then its sub-tables, each in table order. `path` is the record's dotted
  // table name ("" for the document), `heading` its header when it has any line to hold.
  template <keys::Described T>
  void record(const T& r, const std::string& path, std::string_view heading, bool array_of_tables, bool always) {
    if (always || has_lines(r)) header(heading, array_of_tables);
    keys::for_each_key<T>([&](const auto& k) {
      const auto& value = r.*(k.member);
      if constexpr (!is_table<std::remove_cvref_t<decltype(value)>>)
        line_of(k.name, value, k.has(keys::always_written));
    });
    keys::for_each_key<T>([&](const auto& k) {
      const auto& value = r.*(k.member);
      if constexpr (is_table<std::remove_cvref_t<decltype(value)>>)
        table(path.empty() ? std::string(k.name) : path + "." + std::string(k.name), value,
              k.has(keys::always_written));
    });
  }

  Result finish() && {
    if (error_) return std::unexpected(*error_);
    return std::move(out_);
  }

 private:
  void header(std::string_view name, bool array_of_tables) {
    if (name.empty()) return;
    if (!out_.empty()) out_ += '\n';
    out_ += array_of_tables ? "[[" : "[";
    out_ += name;
    out_ += array_of_tables ? "]]\n" : "]\n";
  }

  template <keys::Described T>
  static bool has_lines(const T& r) {
    bool any = false;
    keys::for_each_key<T>([&](const auto& k) {
      const auto& value = r.*(k.member);
      if constexpr (!is_table<std::remove_cvref_t<decltype(value)>>)
        any = any || written(value, k.has(keys::always_written));
    });
    return any;
  }

  template <class V>
  static bool written(const std::optional<V>& value, bool) {
    return value.has_value();
  }
  template <class V>
  static bool written(const std::vector<V>& value, bool always) {
    return always || !value.empty();
  }
  static bool written(const std::string&, bool) { return true; }

  template <keys::Described T>
  void table(const std::string& path, const T& r, bool always) {
    record(r, path, path, false, always);
  }
  template <keys::Described T>
  void table(const std::string& path, const std::vector<T>& list, bool) {
    for (const T& r : list) record(r, path, path, true, true);
  }
  // A map of key lines under one header, or of tables, one header each.
  template <class V>
  void table(const std::string& path, const std::map<std::string, V>& map, bool) {
    if constexpr (keys::Described<V>) {
      for (const auto& [name, r] : map) {
        if (!base::is_valid_utf8(name)) {
          line(name, std::unexpected(Error{"text contains invalid UTF-8 characters"}));
          continue;
        }
        const std::string sub = path + "." + toml_text::key(name);
        record(r, sub, sub, false, true);
      }
    } else {
      if (map.empty()) return;
      header(path, false);
      for (const auto& [name, value] : map) line_of(name, value, true);
    }
  }

  // The key line of a value that may fail to convert; the first failure sticks.
  void line(std::string_view key, Result value) {
    if (value && !base::is_valid_utf8(key)) value = std::unexpected(Error{"text contains invalid UTF-8 characters"});
    if (!value) {
      if (!error_) error_ = value.error();
      return;
    }
    out_ += toml_text::key(key);
    out_ += " = ";
    out_ += *value;
    out_ += '\n';
  }

  // One key line per value kind; an unset value has none, an empty list only when it
  // must be written.
  template <class V>
  void line_of(std::string_view key, const std::optional<V>& value, bool) {
    if (value) line(key, value_text(*value));
  }
  template <class V>
  void line_of(std::string_view key, const std::vector<V>& value, bool always) {
    if (always || !value.empty()) line(key, value_text(value));
  }
  void line_of(std::string_view key, const std::string& value, bool) { line(key, text_value(value)); }

  static Result value_text(const std::string& text) { return text_value(text); }
  static Result value_text(const std::filesystem::path& path) { return path_value(path); }
  static Result value_text(bool value) { return bool_value(value); }
  static Result value_text(double value) { return toml_text::float_text(value); }
  static Result value_text(SpectrumFollows follows) { return toml_text::basic_string(keys::name_of(follows)); }
  static Result value_text(const BandList& bands) { return band_list(bands); }
  static Result value_text(const std::vector<std::string>& texts) { return text_list(texts); }
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  static Result value_text(I value) {
    if constexpr (std::is_unsigned_v<I>) {
      return unsigned_value(value);
    } else {
      return signed_value(value);
    }
  }

  std::string out_;
  std::optional<Error> error_;
};

}  // namespace

std::expected<std::string, Error> serialize(const ProxyConfig& config) {
  Writer w;
  w.record(config, "", "", false, false);
  return std::move(w).finish();
}

}  // namespace corvat::config
