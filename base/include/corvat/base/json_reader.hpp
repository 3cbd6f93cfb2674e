// Streaming JSON reader: the tokenizer under the typed record reader of json.hpp.
//
// Reading is pull-style and never builds a tree, so duplicate keys can be refused and
// every failure carries the line and column where the reader stopped. Every operation
// returns false after the first failure; the failure stays in the reader (`error()`).
//
// Error texts and positions follow one family consistently:
//   "invalid type: string \"x\", expected u32 at line 1 column 9"
//   "missing field `freq` at line 1 column 28"
// A failure raised by a value's meaning (a missing field, an unknown name) takes its
// position from the innermost enclosing value that can report one, the way users of
// this family of readers expect; a few (a unit variant where a payload is needed) carry
// none at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace corvat::base::json {

// What went wrong: malformed JSON (`syntax`), JSON that ended too early (`eof`), or
// well-formed JSON that does not fit the type being read (`data`). HTTP handlers answer
// the first two 400 and the third 422.
enum class Category : std::uint8_t { syntax, eof, data };

class Error {
 public:
  Error() = default;
  Error(std::string message, Category category, std::size_t line = 0, std::size_t column = 0,
        std::string path = ".")
      : message_(std::move(message)), path_(std::move(path)), line_(line), column_(column),
        category_(category) {}

  // The message without its position: "missing field `freq`".
  const std::string& message() const noexcept { return message_; }
  // 1-based line and column (in bytes) of the failure; 0 when the failure has no position.
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  Category category() const noexcept { return category_; }
  // Where in the document the failing value stands: "radios[0].baud"; "." for the document.
  const std::string& path() const noexcept { return path_; }
  // The message with its position: "missing field `freq` at line 1 column 28".
  std::string text() const;

 private:
  std::string message_;
  std::string path_ = ".";
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  Category category_ = Category::data;
};

// Bounds on what one document can make the reader allocate or recurse into.
struct ReadOptions {
  // Opening the max_depth-th nested array or object fails with "recursion limit exceeded".
  std::size_t max_depth = 128;
  // Longest array or object read into a container (vector, map).
  std::size_t max_elements = std::size_t{1} << 20;
  // Longest decoded string, in bytes.
  std::size_t max_string_bytes = std::size_t{16} << 20;
};

// A JSON number as written: an integer without fraction or exponent that fits 64 bits
// is kept exact; anything else is a 64-bit float.
struct Number {
  enum class Kind : std::uint8_t { unsigned_integer, signed_integer, floating } kind{};
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // signed_integer (always negative)
  double f = 0;         // floating
};

// What the next value is, judged from its first character.
enum class Token : std::uint8_t { end, null, boolean, number, string, array, object, invalid };

class Reader {
 public:
  explicit Reader(std::string_view text, const ReadOptions& options = {});
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- whole values ----
  // Reads one value of a declared kind (defined in json_record.hpp).
  template <class T>
  bool read(T& out);
  // Skips one value of any kind, checking that it is well-formed.
  bool skip();
  // Only whitespace may follow the document ("trailing characters").
  bool finish();
  // The kind of the next value, after skipping whitespace (nothing is consumed).
  Token peek();

  // ---- scalars; `expecting` names the wanted kind in error messages ----
  bool read_bool(bool& out);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expecting);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                   std::string_view expecting);
  // Any number; integers are converted exactly as far as a double can hold them.
  bool read_double(double& out, std::string_view expecting = "f64");
  // Any number within the float range, rounded once to 32 bits (one beyond it is refused).
  bool read_float(float& out, std::string_view expecting = "f32");
  bool read_string(std::string& out, std::string_view expecting = "a string");
  // A string holding exactly one character.
  bool read_char(char32_t& out);
  // Consumes a `null` when it is next and reports whether it did.
  bool read_null_if_present(bool& was_null);
  // Requires `null` ("invalid type: map, expected unit").
  bool read_unit(std::string_view expecting = "unit");

  // ---- arrays: begin_array, then next_element until it reports no more, then end_array
  // end_array also handles a failure inside: pass `ok` = false to leave after one.
  bool begin_array(std::string_view expecting);
  bool next_element(bool& more);
  bool end_array(bool ok = true);

  // ---- objects: begin_object, next_key until no more, value of each key, end_object
  bool begin_object(std::string_view expecting);
  bool next_key(bool& more, std::string& key);
  // The same with the key in a buffer of the reader, valid until the next string is read.
  bool next_key(bool& more, std::string_view& key);
  // Reads the colon between a key and its value.
  bool key_colon();
  bool end_object(bool ok = true);

  // ---- failures ----
  // A value that is well-formed JSON but does not fit: the message gets the position of
  // the enclosing value once that value ends.
  bool fail(std::string message);
  // Consumes the value found here and fails with "invalid type: {found}, expected {…}".
  bool fail_invalid_type(std::string_view expecting);
  // "invalid value: {found}, expected {…}" for a number that is out of range.
  bool fail_invalid_value(const Number& found, std::string_view expecting);
  // "invalid length {n}, expected {…}".
  bool fail_invalid_length(std::size_t length, std::string_view expecting);
  // "invalid length {n}, expected at most {max} elements": a container over its bound.
  bool fail_too_long(std::size_t length, std::size_t max);
  // "unknown variant `{name}`, expected {list}" (list as from `expected_list`).
  bool fail_unknown_variant(std::string_view name, std::string_view list);

  bool failed() const noexcept { return failed_; }
  // The first failure, with line, column and path filled in.
  Error error() const;

  // ---- paths: where the value being read stands, for messages ----
  class PathScope {
   public:
    PathScope(Reader& reader, std::string_view key) : reader_(reader) {
      reader_.path_.push_back({key, 0, false});
    }
    PathScope(Reader& reader, std::size_t index) : reader_(reader) {
      reader_.path_.push_back({{}, index, true});
    }
    ~PathScope() { reader_.path_.pop_back(); }
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

   private:
    Reader& reader_;
  };

  const ReadOptions& options() const noexcept { return options_; }
  // Bounds the next array, object or string read into a container to `max` elements
  // or bytes (a field's own bound, tighter than the options').
  void limit_next(std::size_t max) noexcept { next_limit_ = max; }
  // The bound for the container being read now; consumes a `limit_next`.
  std::size_t take_limit(bool for_string) noexcept;

  // Byte offset of the next unread character.
  std::size_t offset() const noexcept { return index_; }

  // ---- externally tagged values: "Name" or {"Name": value} ----
  enum class EnumForm : std::uint8_t { name, object };
  // Reads the variant name, either the bare string (form `name`) or the one key of an
  // object (form `object`: look the name up, then key_colon(), the value, end_enum()).
  // `name` points into a buffer of the reader, valid until the next string is read.
  bool begin_enum(EnumForm& form, std::string_view& name);
  // Closes the object form.
  bool end_enum();
  // Gives a failure without position the position here (a struct-like value ended).
  void settle_position() noexcept;

 private:
  struct Segment {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  enum class At : std::uint8_t { consumed, next };

  int peek_byte() const noexcept;  // -1 at the end
  int peek_ws() noexcept;
  bool enter();  // depth check before eating '[' or '{'
  void leave() noexcept { ++remaining_depth_; }
  bool syntax(std::string_view message, At at, Category category = Category::syntax);
  bool parse_ident(std::string_view rest);
  // Reads a string after its opening quote; `out` may be null (the string is only checked).
  bool parse_string_body(std::string* out, std::size_t limit);
  bool parse_number(Number& out);
  bool read_number_for(Number& out, std::string_view expecting);
  void record_failure(std::string message, Category category, bool positioned,
                      std::size_t index);

  std::string_view text_;
  ReadOptions options_;
  std::size_t index_ = 0;
  std::size_t remaining_depth_;
  std::size_t next_limit_ = 0;  // 0: none
  bool failed_ = false;
  bool positioned_ = false;
  std::size_t error_index_ = 0;
  Category category_ = Category::data;
  std::string message_;
  std::string error_path_;
  std::vector<Segment> path_;
  std::vector<bool> first_;  // per open array or object: no element read yet
  std::string scratch_;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`": the list of names in unknown-variant
// messages.
std::string expected_list(const std::vector<std::string_view>& names);

}  // namespace corvat::base::json

template <>
struct fmt::formatter<corvat::base::json::Error> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const corvat::base::json::Error& error, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(error.text(), ctx);
  }
};
