// The record, enumeration and union rules, once for every declared type: the templates
// of json_record.hpp only describe fields and alternatives; the walking happens here.
#include "corvat/base/json_record.hpp"

namespace corvat::base::json::detail {

void append_integer(std::string& out, std::int64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
// Kept beside the signed overload so that values above the signed 64-bit maximum print in full.
void append_integer(std::string& out, std::uint64_t v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
std::string array_of_length(std::size_t n) {
  return n == 0 ? std::string("an empty array") : fmt::format("an array of length {}", n);
}

namespace {

// Which fields an object named, for the duplicate and missing checks.
class SeenSet {
 public:
  // Up to 256 fields fit in the four inline words and need no allocation. Beyond that the count is
  // rounded up to whole words: 300 fields give (300 + 63) / 64 = 5.
  explicit SeenSet(std::size_t n) {
    if (n > small_.size() * 64) large_.resize((n + 63) / 64);
  }
  // Marks field `i` and tells whether it was marked before. An empty `large_` means the inline
  // words are in use; field 70 is bit 6 of word 1. `i` must be below the count given to the
  // constructor, as nothing checks it here.
  bool test_and_set(std::size_t i) {
    std::uint64_t& word = large_.empty() ? small_[i / 64] : large_[i / 64];
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    const bool was = word & bit;
    word |= bit;
    return was;
  }
  bool test(std::size_t i) const {
    const std::uint64_t word = large_.empty() ? small_[i / 64] : large_[i / 64];
    return word & (std::uint64_t{1} << (i % 64));
  }

 private:
  std::array<std::uint64_t, 4> small_{};
  std::vector<std::uint64_t> large_;
};

// Fields are reached by byte offset from the start of the object, so `object` must point to the
// very type that `f` was described for.
void* member(const FieldInfo& f, void* object) { return static_cast<char*>(object) + f.offset; }
const void* member(const FieldInfo& f, const void* object) {
  return static_cast<const char*>(object) + f.offset;
}

bool read_field(Reader& r, const FieldInfo& f, void* object) {
  if (f.max_length) r.limit_next(f.max_length);
  const bool ok = f.read(r, member(f, object), f.codec);
  // Cleared whether the read succeeded or not, so that one field's limit is not left standing for
  // the value read next.
  r.limit_next(0);
  return ok;
}

// Gives a field the input did not name its declared default, or resets it when there is none.
// Either way a value the object held before the read does not survive.
void set_absent(const FieldInfo& f, void* object) {
  if (f.default_value) {
    f.assign(member(f, object), f.default_value);
  } else {
    f.reset(member(f, object));
  }
}

// Reads the fields in whatever order the input has them, then settles the ones it did not name. A
// failure leaves the loop with `ok` false, and the fields read until then stay written in
// `object`.
bool read_record_object(Reader& r, const RecordInfo& info, void* object) {
  if (!r.begin_object(info.expecting)) return false;
  SeenSet seen(info.fields.size());
  bool ok = true;
  for (;;) {
    bool more = false;
    std::string_view key;
    if (!r.next_key(more, key)) {
      ok = false;
      break;
    }
    if (!more) break;
    const std::ptrdiff_t at = info.find(key);
    // Unknown keys are skipped along with their values. They are not entered in `seen`, so an
    // unknown key may repeat without being a duplicate.
    if (at < 0) {
      if (!r.key_colon() || !r.skip()) {
        ok = false;
        break;
      }
      continue;
    }
    const FieldInfo& f = info.fields[static_cast<std::size_t>(at)];
    // Refused as soon as the key repeats, before its value is looked at.
    if (seen.test_and_set(static_cast<std::size_t>(at))) {
      ok = r.fail(fmt::format("duplicate field `{}`", f.name));
      break;
    }
    if (!r.key_colon()) {
      ok = false;
      break;
    }
    // Opened only once the field is known and its colon read, and closed with the iteration: an
    // error inside the value carries the field's name, one about a missing field does not.
    Reader::PathScope scope(r, f.name);
    const bool read = read_field(r, f, object);
    if (!read) {
      ok = false;
      break;
    }
  }
  // Absent fields are looked at only after a clean read, so an earlier error is not followed by
  // one about a missing field. The first missing one in declaration order is reported.
  if (ok) {
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
      if (seen.test(i)) continue;
      const FieldInfo& f = info.fields[i];
      if (f.absent == FieldInfo::Absent::required) {
        ok = r.fail(fmt::format("missing field `{}`", f.name));
        break;
      }
      set_absent(f, object);
    }
  }
  // Reached on success and failure alike once begin_object has succeeded; `ok` tells the reader
  // which it was, and its answer is the result.
  return r.end_object(ok);
}

// Reads the fields by position, in declaration order, so reordering a type's fields changes what
// its array form means.
bool read_record_array(Reader& r, const RecordInfo& info, void* object) {
  if (!r.begin_array(info.expecting)) return false;
  bool ok = true;
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    const FieldInfo& f = info.fields[i];
    bool more = false;
    if (!r.next_element(more)) {
      ok = false;
      break;
    }
    if (!more) {
      // Only fields with a default may be left off the end; a plain optional may not.
      if (f.absent == FieldInfo::Absent::default_value) {
        set_absent(f, object);
        // The loop goes on after the input has ended, so each remaining field is judged by itself:
        // with two of four elements given, the third and fourth must both have defaults.
        continue;
      }
      // `i` is the number of elements that were there, set against the count that
      // `array_expecting` names.
      ok = r.fail_invalid_length(i, info.array_expecting);
      break;
    }
    Reader::PathScope scope(r, i);
    const bool read = read_field(r, f, object);
    if (!read) {
      ok = false;
      break;
    }
  }
  return r.end_array(ok);
}

}  // namespace

// Builds the error texts and the index, so `name` and `fields` must be complete before it runs. A
// prefix "struct " and a name "Point" with two fields give "struct Point with 2 elements".
void RecordInfo::finish(std::string kind_prefix) {
  expecting = std::move(kind_prefix);
  expecting += name;
  array_expecting = fmt::format("{} with {} element{}", expecting, fields.size(),
                                fields.size() == 1 ? "" : "s");
  for (std::size_t i = 0; i < fields.size(); ++i) index.emplace(fields[i].name, i);
}

// Returns the field's position, or -1 for an unknown key. Both ways give the first field of a
// name, since emplace in finish() keeps the earlier entry.
std::ptrdiff_t RecordInfo::find(std::string_view key) const {
  // Small records are faster to scan than to hash.
  if (fields.size() <= 8) {
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (fields[i].name == key) return static_cast<std::ptrdiff_t>(i);
    return -1;
  }
  const auto it = index.find(key);
  return it == index.end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
}

bool read_record(Reader& r, const RecordInfo& info, void* object) {
  // Only an array takes the positional form. Anything else goes to the object reader, whose
  // begin_object is given the expected type for its error.
  if (r.peek() == Token::array) return read_record_array(r, info, object);
  return read_record_object(r, info, object);
}

// Writes the object form, with fields in declaration order, even for a record that was read from
// an array.
void write_record(Writer& w, const RecordInfo& info, const void* object) {
  w.begin_object();
  for (const FieldInfo& f : info.fields) {
    // is_none is asked only of fields marked skip_none; an empty field without that mark is still
    // written.
    if (f.skip_none && f.is_none(member(f, object))) continue;
    w.key(f.name);
    f.write(w, member(f, object), f.codec);
  }
  w.end_object();
}

// Appends text for people, not JSON, such as `Point { x: 1, y: 2 }`; a record without fields is
// its bare name.
void log_record(std::string& out, const RecordInfo& info, const void* object) {
  out += info.name;
  if (info.fields.empty()) return;
  out += " { ";
  bool first = true;
  for (const FieldInfo& f : info.fields) {
    if (!first) out += ", ";
    first = false;
    out += f.name;
    out += ": ";
    // A secret field's log function is never called, so its value does not reach `out`; the
    // field's name still shows.
    if (f.secret) {
      out += "<redacted>";
    } else {
      f.log(out, member(f, object), f.codec);
    }
  }
  out += " }";
}

void EnumInfo::finish() {
  list = expected_list(names);
  for (std::size_t i = 0; i < names.size(); ++i) index.emplace(names[i], i);
}

// Accepts the bare name or an object with the name as its key and a unit value. `position` is the
// place in `names` and is set only on success.
bool read_enum(Reader& r, const EnumInfo& info, std::size_t& position) {
  Reader::EnumForm form{};
  std::string_view name;
  if (!r.begin_enum(form, name)) return false;
  const auto it = info.index.find(name);
  if (it == info.index.end()) {
    r.fail_unknown_variant(name, info.list);
    r.settle_position();
    return false;
  }
  if (form == Reader::EnumForm::object) {
    if (!r.key_colon() || !r.read_unit() || !r.end_enum()) return false;
  }
  position = it->second;
  return true;
}

// Prepares two ways to an alternative: by JSON name for reading and by the variant's own index for
// writing and logging. Every `variant_index` in `alts` must be below `variant_size`.
void UnionInfo::finish(std::size_t variant_size) {
  by_variant_index.assign(variant_size, -1);
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < alts.size(); ++i) {
    by_variant_index[alts[i].variant_index] = static_cast<std::ptrdiff_t>(i);
    // An alternative outside JSON is in neither the name index nor the expected list, so reading
    // treats its name as unknown. It keeps its variant index, by which log_union still finds it.
    if (!alts[i].in_json) continue;
    names.push_back(alts[i].name);
    index.emplace(alts[i].name, i);
  }
  list = expected_list(names);
}

// Makes the alternative's fields a record of their own, so that read_record, write_record and
// log_record serve it too. Its errors then speak of, say, "struct variant Shape::Circle".
void finish_fields_alt(AltInfo& info, std::string_view union_name, std::vector<FieldInfo> fields) {
  info.fields.name = info.name;
  info.fields.fields = std::move(fields);
  info.fields.finish(fmt::format("struct variant {}::", union_name));
}

bool read_union(Reader& r, const UnionInfo& info, void* variant) {
  Reader::EnumForm form{};
  std::string_view name;
  if (!r.begin_enum(form, name)) return false;
  const auto it = info.index.find(name);
  if (it == info.index.end()) {
    r.fail_unknown_variant(name, info.list);
    r.settle_position();
    return false;
  }
  const AltInfo& alt = info.alts[it->second];
  // A bare name carries no value, so only a unit alternative can be made from it. The other kinds
  // fail before emplace, leaving the variant as it was.
  if (form == Reader::EnumForm::name) {
    switch (alt.kind) {
      case AltKind::unit: alt.emplace(variant); return true;
      case AltKind::value:
        return r.fail("invalid type: unit variant, expected newtype variant");
      case AltKind::fields:
        return r.fail("invalid type: unit variant, expected struct variant");
    }
    return false;
  }
  if (!r.key_colon()) return false;
  bool ok = false;
  {
    Reader::PathScope scope(r, alt.name);
    // The alternative must exist before its value can be read into it. From here on the variant's
    // earlier content is gone, even if the read then fails.
    void* a = alt.emplace(variant);
    switch (alt.kind) {
      case AltKind::unit: ok = r.read_unit(); break;
      case AltKind::value: ok = alt.read(r, static_cast<char*>(a) + alt.offset, alt.codec); break;
      case AltKind::fields: ok = read_record(r, alt.fields, a); break;
    }
  }
  // end_enum is called only after the value was read, and outside the path scope, so its errors
  // are not placed under the alternative's name.
  return ok && r.end_enum();
}

static const AltInfo* active(const UnionInfo& info, std::size_t variant_index) {
  // A variant left valueless by a throwing assignment has no alternative to show.
  if (variant_index >= info.by_variant_index.size()) return nullptr;
  const std::ptrdiff_t at = info.by_variant_index[variant_index];
  return at < 0 ? nullptr : &info.alts[static_cast<std::size_t>(at)];
}

void write_union(Writer& w, const UnionInfo& info, const void* variant, std::size_t variant_index) {
  const AltInfo* found = active(info, variant_index);
  // Nothing active, or an alternative kept out of JSON, becomes null, so the surrounding document
  // still has a value in this place.
  if (!found || !found->in_json) {
    w.null();
    return;
  }
  const AltInfo& alt = *found;
  const void* alternative = alt.get(variant);
  if (alt.kind == AltKind::unit) {
    w.string(alt.name);
    return;
  }
  w.begin_object();
  w.key(alt.name);
  if (alt.kind == AltKind::value) {
    alt.write(w, static_cast<const char*>(alternative) + alt.offset, alt.codec);
  } else {
    write_record(w, alt.fields, alternative);
  }
  w.end_object();
}

void log_union(std::string& out, const UnionInfo& info, const void* variant,
               std::size_t variant_index) {
  const AltInfo* found = active(info, variant_index);
  if (!found) {
    // Without a described alternative the log shows the type and the raw index, such as `Shape#3`.
    fmt::format_to(std::back_inserter(out), "{}#{}", info.name, variant_index);
    return;
  }
  const AltInfo& alt = *found;
  const void* alternative = alt.get(variant);
  switch (alt.kind) {
    case AltKind::unit: out += alt.name; return;
    case AltKind::value:
      out += alt.name;
      out += '(';
      alt.log(out, static_cast<const char*>(alternative) + alt.offset, alt.codec);
      out += ')';
      return;
    case AltKind::fields: log_record(out, alt.fields, alternative); return;
  }
}

}  // namespace corvat::base::json::detail
