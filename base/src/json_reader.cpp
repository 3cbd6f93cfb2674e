/*
 * Pulls typed values out of JSON text, one call at a time, with index_ as the single cursor. A
 * read returns false on failure, and the first failure is kept with its path until error() turns
 * it into a message with line and column. Failures about meaning may be recorded without a
 * position, which settle_position() or the end of the enclosing container supplies. Containers
 * follow a fixed order: begin, then next_element or next_key with key_colon and a read, then end,
 * also after a failure inside. Keys and variant names are views into scratch_, which later reads
 * may overwrite.
 */
#include "corvat/base/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "corvat/base/text.hpp"

namespace corvat::base::json {

namespace {

constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";

// Takes an int so that the -1 peek_byte() returns at the end of the text is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

std::string describe(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer: return fmt::format("integer `{}`", n.u);
    case Number::Kind::signed_integer: return fmt::format("integer `{}`", n.i);
    case Number::Kind::floating: break;
  }
  return fmt::format("floating point `{}`", format_float_json(n.f));
}

// A double narrowed to float; none beyond the float's range. There the conversion is
// undefined behaviour, and the infinity it would stand for is written back as null, which
// no reader of the same record takes: a state read from a client would echo unreadable.
std::optional<float> narrow(double d) {
  constexpr double max = std::numeric_limits<float>::max();
  // Halfway between the largest float and the next power of two rounds to infinity.
  constexpr double limit = max + 0x1p103;
  // The negated less-than also refuses a NaN, for which every ordered comparison is false.
  if (!(std::fabs(d) < limit)) return std::nullopt;
  return static_cast<float>(d);
}

}  // namespace

std::string Error::text() const {
  if (line_ == 0) return message_;
  return fmt::format("{} at line {} column {}", message_, line_, column_);
}

// Three names give "one of `a`, `b`, `c`". No names give an empty string, which
// fail_unknown_variant() reads as there being no variants at all.
std::string expected_list(const std::vector<std::string_view>& names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

Reader::Reader(std::string_view text, const ReadOptions& options)
    : text_(text), options_(options), remaining_depth_(options.max_depth) {}

// ---- failures -------------------------------------------------------------------------

void Reader::record_failure(std::string message, Category category, bool positioned,
                            std::size_t index) {
  // The first failure wins. Callers that unwind may report again, and their later, vaguer message
  // must not replace the cause.
  if (failed_) return;
  failed_ = true;
  message_ = std::move(message);
  category_ = category;
  positioned_ = positioned;
  error_index_ = index;
  error_path_.clear();
  // The path is rendered now because path_ describes the place of the failure only at this moment.
  // Key items, index 2 and key id give "items[2].id"; the dot goes only before a key that has
  // something ahead of it.
  for (const auto& s : path_) {
    if (s.is_index) {
      fmt::format_to(std::back_inserter(error_path_), "[{}]", s.index);
    } else {
      if (!error_path_.empty()) error_path_ += '.';
      error_path_ += s.key;
    }
  }
  if (error_path_.empty()) error_path_ = ".";
}

// The stored index is a count of bytes up to and including the culprit. At::consumed means the
// culprit has already been passed; At::next means it is still ahead, hence the extra 1, capped at
// the end of the text. In "[1 2]" the stray 2 sits at index 3, so the error is stored as 4 and
// shown as column 4.
bool Reader::syntax(std::string_view message, At at, Category category) {
  const std::size_t i = at == At::consumed ? index_ : std::min(text_.size(), index_ + 1);
  record_failure(std::string(message), category, true, i);
  return false;
}

// Leaves the position open, since the value may be judged before or after its bytes are consumed.
// The false result lets callers return the call directly.
bool Reader::fail(std::string message) {
  record_failure(std::move(message), Category::data, false, 0);
  return false;
}

// Does nothing when a position is already known, so it can be called after any failed read without
// moving a syntax error.
void Reader::settle_position() noexcept {
  if (failed_ && !positioned_) {
    positioned_ = true;
    error_index_ = index_;
  }
}

bool Reader::fail_invalid_value(const Number& found, std::string_view expecting) {
  return fail(fmt::format("invalid value: {}, expected {}", describe(found), expecting));
}

bool Reader::fail_invalid_length(std::size_t length, std::string_view expecting) {
  return fail(fmt::format("invalid length {}, expected {}", length, expecting));
}

bool Reader::fail_too_long(std::size_t length, std::size_t max) {
  return fail(fmt::format("invalid length {}, expected at most {} elements", length, max));
}

bool Reader::fail_unknown_variant(std::string_view name, std::string_view list) {
  if (list.empty()) return fail(fmt::format("unknown variant `{}`, there are no variants", name));
  return fail(fmt::format("unknown variant `{}`, expected {}", name, list));
}

// Reads the offending scalar in full, both to name it in the message and to place the error after
// it. If that scalar is itself malformed, its own syntax error is reported instead. Arrays and
// objects are not entered: the position stays at their opening bracket. A string found here
// overwrites scratch_.
bool Reader::fail_invalid_type(std::string_view expecting) {
  std::string found;
  switch (peek_ws()) {
    case 'n':
      ++index_;
      if (!parse_ident("ull")) return false;
      found = "null";
      break;
    case 't':
      ++index_;
      if (!parse_ident("rue")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      ++index_;
      if (!parse_ident("alse")) return false;
      found = "boolean `false`";
      break;
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9': {
      Number n;
      if (!parse_number(n)) return false;
      found = describe(n);
      break;
    }
    case '"': {
      ++index_;
      if (!parse_string_body(&scratch_, options_.max_string_bytes)) return false;
      found = "string " + base::quoted(scratch_);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: return syntax("expected value", At::next);
  }
  record_failure(fmt::format("invalid type: {}, expected {}", found, expecting), Category::data,
                 true, index_);
  return false;
}

Error Reader::error() const {
  if (!failed_) return Error("no error", Category::data);
  if (!positioned_) return Error(message_, category_, 0, 0, error_path_);
  const std::string_view before = text_.substr(0, error_index_);
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  std::size_t line = 1;
  for (std::size_t i = 0; i < line_start; ++i)
    if (text_[i] == '\n') ++line;
  return Error(message_, category_, line, error_index_ - line_start, error_path_);
}

// A pending next_limit_ can only tighten the general limit, and 0 means none is pending. It is
// cleared here, so it applies to one value: with a general limit of 1000 and a pending 64, this
// call returns 64 and the next 1000.
std::size_t Reader::take_limit(bool for_string) noexcept {
  std::size_t limit = for_string ? options_.max_string_bytes : options_.max_elements;
  if (next_limit_ && next_limit_ < limit) limit = next_limit_;
  next_limit_ = 0;
  return limit;
}

// ---- tokens -----------------------------------------------------------------------------

int Reader::peek_byte() const noexcept {
  // The cast keeps a byte such as 0xff from turning into a negative number where char is signed,
  // which could be mistaken for the end.
  return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1;
}

// Moves index_ past whitespace but leaves the byte it returns unread. Callers rely on this to
// point At::next errors at that byte.
int Reader::peek_ws() noexcept {
  while (index_ < text_.size()) {
    const char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++index_;
  }
  return -1;
}

// Judges by the first byte alone, so "nope" is announced as null and fails only when it is read.
Token Reader::peek() {
  switch (peek_ws()) {
    case -1: return Token::end;
    case 'n': return Token::null;
    case 't':
    case 'f': return Token::boolean;
    case '"': return Token::string;
    case '[': return Token::array;
    case '{': return Token::object;
    default: break;
  }
  const int c = peek_byte();
  return c == '-' || is_digit(c) ? Token::number : Token::invalid;
}

bool Reader::enter() {
  // Tested before the opening bracket is consumed, so the error points at the bracket. A max_depth
  // of 3 goes to 2 and then 1, which allows two open containers and refuses the third.
  if (remaining_depth_ <= 1) return syntax("recursion limit exceeded", At::next);
  --remaining_depth_;
  return true;
}

// The caller has already consumed the first letter. What follows the word is not examined: in
// "nullx" the x is left for the next structural call or finish() to refuse.
bool Reader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) return syntax(eof_value, At::consumed, Category::eof);
    if (text_[index_++] != expected) return syntax("expected ident", At::consumed);
  }
  return true;
}

// Starts just after the opening quote and, on success, ends just after the closing one. A null out
// checks the string without storing it, and then limit has no effect.
bool Reader::parse_string_body(std::string* out, std::size_t limit) {
  if (out) out->clear();
  const std::size_t start = index_;
  for (;;) {
    // Copy the run up to the next quote, backslash or control character at once.
    std::size_t run = index_;
    while (run < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    if (out) {
      // Checked before the run is appended, so an oversized run is never copied. An escape is
      // appended without a check, but it counts on the next pass, where even an empty run is
      // measured.
      if (out->size() + (run - index_) > limit) {
        const std::size_t length = out->size() + (run - index_);
        // Moving past the run places the error, once it is settled, after the text that was too
        // long. The length reported covers what was seen so far, not the whole string.
        index_ = run;
        return fail(fmt::format("invalid length {}, expected a string of at most {} bytes",
                                length, limit));
      }
      out->append(text_.substr(index_, run - index_));
    }
    index_ = run;
    if (index_ >= text_.size()) return syntax(eof_string, At::consumed, Category::eof);
    const char c = text_[index_++];
    if (c == '"') break;
    if (c != '\\') return syntax("control character (\\u0000-\\u001F) found while parsing a string",
                                 At::consumed);
    if (index_ >= text_.size()) return syntax(eof_string, At::consumed, Category::eof);
    const char e = text_[index_++];
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return syntax("invalid escape", At::consumed);
    }
    if (simple) {
      if (out) *out += simple;
      continue;
    }
    // Reads four hex digits at index_. All four are consumed even when one is bad, so the error
    // position falls after the group; with fewer than four bytes left it falls at the end of the
    // text.
    auto hex4 = [this](std::uint32_t& value) {
      if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return syntax(eof_string, At::consumed, Category::eof);
      }
      value = 0;
      bool ok = true;
      for (int k = 0; k < 4; ++k) {
        const int d = hex_digit(text_[index_ + static_cast<std::size_t>(k)]);
        if (d < 0) ok = false;
        value = value << 4 | static_cast<std::uint32_t>(d < 0 ? 0 : d);
      }
      index_ += 4;
      return ok ? true : syntax("invalid escape", At::consumed);
    };
    std::uint32_t code = 0;
    if (!hex4(code)) return false;
    if (code >= 0xdc00 && code <= 0xdfff)
      return syntax("lone leading surrogate in hex escape", At::consumed);
    if (code >= 0xd800 && code <= 0xdbff) {
      if (index_ >= text_.size() || text_[index_] != '\\') {
        // Steps over the unexpected byte so that the position includes it, unless the text has
        // ended.
        if (index_ < text_.size()) ++index_;
        return syntax("unexpected end of hex escape", At::consumed);
      }
      ++index_;
      if (index_ >= text_.size() || text_[index_] != 'u') {
        if (index_ < text_.size()) ++index_;
        return syntax("unexpected end of hex escape", At::consumed);
      }
      ++index_;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xdc00 || low > 0xdfff)
        return syntax("lone leading surrogate in hex escape", At::consumed);
      code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
    }
    if (out) append_utf8(*out, static_cast<char32_t>(code));
  }
  // Validated once, over the whole string. Without an output the source bytes between the quotes
  // are checked instead; index_ - 1 is the closing quote, and escapes there are plain ASCII, so
  // they cannot upset the result.
  if (out ? !is_valid_utf8(*out) : !is_valid_utf8(text_.substr(start, index_ - 1 - start)))
    return syntax("invalid unicode code point", At::consumed);
  return true;
}

// Expects index_ on the minus sign or the first digit. The result is unsigned for integers from 0
// that fit 64 bits, signed for negative ones that fit, and floating for everything else, including
// any number written with a point or exponent.
bool Reader::parse_number(Number& out) {
  const std::size_t start = index_;
  bool negative = false;
  if (peek_byte() == '-') {
    negative = true;
    ++index_;
  }
  if (index_ >= text_.size()) return syntax(eof_value, At::consumed, Category::eof);
  const char first = text_[index_++];
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (first == '0') {
    // A leading zero must stand alone before the point or exponent, so 01 is refused while 0.1 and
    // 0e1 pass.
    if (is_digit(peek_byte())) return syntax("invalid number", At::next);
  } else if (first >= '1' && first <= '9') {
    magnitude = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek_byte())) {
      const auto d = static_cast<std::uint64_t>(text_[index_++] - '0');
      // Tests before multiplying. After 1844674407370955161 a digit 5 just fits, while 6 lowers
      // the bound to 1844674407370955160 and sets overflow. Scanning goes on regardless, because
      // the full text is needed for the conversion to double.
      if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      magnitude = magnitude * 10 + d;
    }
  } else {
    return syntax("invalid number", At::consumed);
  }
  bool integral = true;
  if (peek_byte() == '.') {
    integral = false;
    ++index_;
    // At least one digit must follow the point, so "1." is refused.
    if (!is_digit(peek_byte()))
      return peek_byte() < 0 ? syntax(eof_value, At::next, Category::eof)
                             : syntax("invalid number", At::next);
    while (is_digit(peek_byte())) ++index_;
  }
  if (peek_byte() == 'e' || peek_byte() == 'E') {
    integral = false;
    ++index_;
    if (peek_byte() == '+' || peek_byte() == '-') ++index_;
    if (index_ >= text_.size()) return syntax(eof_value, At::consumed, Category::eof);
    if (!is_digit(text_[index_++])) return syntax("invalid number", At::consumed);
    while (is_digit(peek_byte())) ++index_;
  }
  // Integers that fit keep their exact value. The others fall through and become doubles, which
  // may round them.
  if (integral && !overflow) {
    if (!negative) {
      out.kind = Number::Kind::unsigned_integer;
      out.u = magnitude;
      return true;
    }
    if (magnitude == 0) {
      // "-0" has no integer form: it is the float -0.0.
      out.kind = Number::Kind::floating;
      out.f = -0.0;
      return true;
    }
    if (magnitude <= std::uint64_t{1} << 63) {
      out.kind = Number::Kind::signed_integer;
      // The magnitude 2^63 has no positive int64_t form to negate, so the minimum is named
      // directly.
      out.i = magnitude == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
      return true;
    }
  }
  const std::string_view lexeme = text_.substr(start, index_ - start);
  double value = 0;
  // The text already satisfies the number grammar, so the end pointer adds nothing. On a range
  // error value is left unmodified, and that error alone does not tell too large from too small.
  auto [end, ec] = std::from_chars(lexeme.data(), lexeme.data() + lexeme.size(), value);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // Too small for a double reads as zero; too large is refused. The magnitude is the
    // position of the first significant digit relative to the decimal point, plus the
    // written exponent.
    long long exponent = 0;
    std::size_t e = lexeme.find_first_of("eE");
    if (e != std::string_view::npos) {
      std::string_view exp = lexeme.substr(e + 1);
      const bool minus = !exp.empty() && exp[0] == '-';
      if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
      for (char c : exp) {
        exponent = exponent * 10 + (c - '0');
        // Stops before a long run of exponent digits can overflow the accumulator.
        if (exponent > 100000) break;
      }
      if (minus) exponent = -exponent;
    }
    const std::string_view mantissa = lexeme.substr(0, e);
    const std::size_t dot = mantissa.find('.');
    const std::size_t first_sig = mantissa.find_first_of("123456789");
    long long position = 0;
    if (first_sig != std::string_view::npos) {
      const std::size_t int_end = dot == std::string_view::npos ? mantissa.size() : dot;
      // In 123.4 the first significant digit gives position 3, and in 0.001 it gives -2. So 1e400
      // sums to 401 and is refused, while 1e-400 sums to -399 and reads as zero with its sign
      // kept. A minus sign in the text shifts both indexes alike and cancels out.
      position = first_sig < int_end ? static_cast<long long>(int_end - first_sig)
                                     : -static_cast<long long>(first_sig - int_end - 1);
    }
    if (position + exponent > 0) return syntax("number out of range", At::consumed);
    value = negative ? -0.0 : 0.0;
  }
  out.kind = Number::Kind::floating;
  out.f = value;
  return true;
}

// Shared start of the numeric reads. The range and kind checks stay with the callers, since they
// know the target type.
bool Reader::read_number_for(Number& out, std::string_view expecting) {
  const int c = peek_ws();
  if (c < 0) return syntax(eof_value, At::next, Category::eof);
  if (c == '-' || is_digit(c)) return parse_number(out);
  return fail_invalid_type(expecting);
}

// ---- scalars ------------------------------------------------------------------------------

bool Reader::read_bool(bool& out) {
  switch (peek_ws()) {
    case -1: return syntax(eof_value, At::next, Category::eof);
    case 't':
      ++index_;
      // Set before the rest of the word is checked, so out means something only when the call
      // returns true.
      out = true;
      return parse_ident("rue");
    case 'f':
      ++index_;
      out = false;
      return parse_ident("alse");
    default: return fail_invalid_type("a boolean");
  }
}

// Writes out only on success. A value written as 1.0 is refused even though it is whole, and so is
// -0, because parse_number() makes both floating.
bool Reader::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expecting) {
  Number n;
  if (!read_number_for(n, expecting)) return false;
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      if (n.u <= max) {
        out = n.u;
        return true;
      }
      fail_invalid_value(n, expecting);
      break;
    case Number::Kind::signed_integer: fail_invalid_value(n, expecting); break;
    case Number::Kind::floating:
      fail(fmt::format("invalid type: {}, expected {}", describe(n), expecting));
      break;
  }
  // Places the error right after the number. Left open, it would be settled at a later point, such
  // as the end of the enclosing container.
  settle_position();
  return false;
}

bool Reader::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                         std::string_view expecting) {
  Number n;
  if (!read_number_for(n, expecting)) return false;
  switch (n.kind) {
    case Number::Kind::unsigned_integer:
      // Needs a max that is not negative: the cast would turn a negative one into a huge bound.
      if (n.u <= static_cast<std::uint64_t>(max)) {
        out = static_cast<std::int64_t>(n.u);
        return true;
      }
      fail_invalid_value(n, expecting);
      break;
    case Number::Kind::signed_integer:
      // Comparing with min is enough, since parse_number() uses the signed kind only for values
      // below zero.
      if (n.i >= min) {
        out = n.i;
        return true;
      }
      fail_invalid_value(n, expecting);
      break;
    case Number::Kind::floating:
      fail(fmt::format("invalid type: {}, expected {}", describe(n), expecting));
      break;
  }
  settle_position();
  return false;
}

bool Reader::read_double(double& out, std::string_view expecting) {
  Number n;
  if (!read_number_for(n, expecting)) return false;
  switch (n.kind) {
    // Integers above 2^53 may round: 9007199254740993 becomes 9007199254740992.
    case Number::Kind::unsigned_integer: out = static_cast<double>(n.u); break;
    case Number::Kind::signed_integer: out = static_cast<double>(n.i); break;
    case Number::Kind::floating: out = n.f; break;
  }
  return true;
}

bool Reader::read_float(float& out, std::string_view expecting) {
  Number n;
  if (!read_number_for(n, expecting)) return false;
  switch (n.kind) {
    // Any 64-bit integer lies within the range of float, so these casts can lose precision but not
    // overflow. Only the floating kind needs narrow(), which refuses 1e39, for example.
    case Number::Kind::unsigned_integer: out = static_cast<float>(n.u); break;
    case Number::Kind::signed_integer: out = static_cast<float>(n.i); break;
    case Number::Kind::floating:
      if (auto narrowed = narrow(n.f)) {
        out = *narrowed;
        break;
      }
      fail_invalid_value(n, expecting);
      settle_position();
      return false;
  }
  return true;
}

bool Reader::read_string(std::string& out, std::string_view expecting) {
  // Taken before anything can fail, so a limit meant for this string is used up here and cannot
  // carry over to a later one.
  const std::size_t limit = take_limit(true);
  const int c = peek_ws();
  if (c < 0) return syntax(eof_value, At::next, Category::eof);
  if (c != '"') return fail_invalid_type(expecting);
  ++index_;
  if (parse_string_body(&out, limit)) return true;
  settle_position();
  return false;
}

// Accepts a string that holds exactly one code point. An empty string, or a letter followed by a
// separate combining mark, is refused.
bool Reader::read_char(char32_t& out) {
  std::string text;
  if (!read_string(text, "a character")) return false;
  std::size_t n = 0;
  if (!text.empty()) {
    const auto b = static_cast<unsigned char>(text[0]);
    // The lead byte alone gives the length of the sequence, because parse_string_body() has
    // already verified the UTF-8.
    n = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  }
  if (text.empty() || n != text.size()) {
    fail(fmt::format("invalid value: string {}, expected a character", base::quoted(text)));
    settle_position();
    return false;
  }
  char32_t c = static_cast<unsigned char>(text[0]);
  if (n > 1) {
    // The mask keeps the payload bits of the lead byte, and each following byte adds six. For 0xc3
    // 0xa9, n is 2 and the mask 0x1f, leaving 3; then 3 << 6 | 0x29 gives 0xe9.
    c &= (0x7fu >> n);
    for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3f);
  }
  out = c;
  return true;
}

// A true result means no error, not that a null was found; was_null tells that. Any other value is
// left unread for the next call, and so is the end of the text, which that call then reports.
bool Reader::read_null_if_present(bool& was_null) {
  was_null = false;
  if (peek_ws() != 'n') return true;
  ++index_;
  if (!parse_ident("ull")) return false;
  was_null = true;
  return true;
}

bool Reader::read_unit(std::string_view expecting) {
  const int c = peek_ws();
  if (c < 0) return syntax(eof_value, At::next, Category::eof);
  if (c != 'n') return fail_invalid_type(expecting);
  ++index_;
  return parse_ident("ull");
}

// ---- arrays and objects ----------------------------------------------------------------------

bool Reader::begin_array(std::string_view expecting) {
  const int c = peek_ws();
  if (c < 0) return syntax(eof_value, At::next, Category::eof);
  if (c != '[') return fail_invalid_type(expecting);
  if (!enter()) return false;
  ++index_;
  first_.push_back(true);
  return true;
}

// Call before each element. A true result with more false means the closing bracket is next; it is
// left in place for end_array() to consume.
bool Reader::next_element(bool& more) {
  more = false;
  int c = peek_ws();
  if (c == ']') return true;
  if (c < 0) return syntax(eof_list, At::next, Category::eof);
  // first_ holds one flag for each open array or object. The first element takes no comma, and
  // each later one must have it.
  if (!first_.back()) {
    if (c != ',') return syntax("expected `,` or `]`", At::next);
    ++index_;
    c = peek_ws();
  }
  first_.back() = false;
  // Reachable only after a comma, as in "[1,]"; an empty array has already returned above.
  if (c == ']') return syntax("trailing comma", At::next);
  if (c < 0) return syntax(eof_value, At::next, Category::eof);
  more = true;
  return true;
}

// Must run once for each successful begin_array(), with ok false if anything inside failed, so
// that the depth and first_ stay balanced.
bool Reader::end_array(bool ok) {
  leave();
  if (!first_.empty()) first_.pop_back();
  if (!ok) {
    // Whatever failed inside gets the position just after this array, as far as the
    // array can be closed.
    if (failed_ && !positioned_) {
      const int c = peek_ws();
      if (c == ']') {
        ++index_;
      } else if (c == ',') {
        ++index_;
        peek_ws();
      }
      settle_position();
    }
    return false;
  }
  // The caller may have stopped before the array did, as when it wants two elements of "[1,2,3]".
  // The remaining comma is consumed to tell a surplus element from a mere trailing comma.
  const int c = peek_ws();
  if (c == ']') {
    ++index_;
    return true;
  }
  if (c < 0) return syntax(eof_list, At::next, Category::eof);
  if (c == ',') {
    ++index_;
    return peek_ws() == ']' ? syntax("trailing comma", At::next)
                            : syntax("trailing characters", At::next);
  }
  return syntax("trailing characters", At::next);
}

bool Reader::begin_object(std::string_view expecting) {
  const int c = peek_ws();
  if (c < 0) return syntax(eof_value, At::next, Category::eof);
  if (c != '{') return fail_invalid_type(expecting);
  // The depth is claimed before the flag is pushed, so a refusal leaves first_ untouched and
  // end_object() must not follow.
  if (!enter()) return false;
  ++index_;
  first_.push_back(true);
  return true;
}

// Works like next_element(), but also reads the key. The view is good only until scratch_ is
// written again, for instance by the next key, a nested object or a string met by
// fail_invalid_type().
bool Reader::next_key(bool& more, std::string_view& key) {
  more = false;
  int c = peek_ws();
  if (c == '}') return true;
  if (c < 0) return syntax(eof_object, At::next, Category::eof);
  if (!first_.back()) {
    if (c != ',') return syntax("expected `,` or `}`", At::next);
    ++index_;
    c = peek_ws();
  }
  first_.back() = false;
  if (c == '}') return syntax("trailing comma", At::next);
  if (c < 0) return syntax(eof_value, At::next, Category::eof);
  if (c != '"') return syntax("key must be a string", At::next);
  ++index_;
  // A key over the limit fails without a position; end_object(false) settles it.
  if (!parse_string_body(&scratch_, options_.max_string_bytes)) return false;
  key = scratch_;
  more = true;
  return true;
}

// Copies the key, so it survives reading the value. When there are no more keys, the caller's
// string keeps its old content.
bool Reader::next_key(bool& more, std::string& key) {
  std::string_view k;
  if (!next_key(more, k)) return false;
  if (more) key.assign(k);
  return true;
}

// Belongs between next_key() and the read of the value, because next_key() stops right after the
// closing quote of the key.
bool Reader::key_colon() {
  const int c = peek_ws();
  if (c == ':') {
    ++index_;
    return true;
  }
  if (c < 0) return syntax(eof_object, At::next, Category::eof);
  return syntax("expected `:`", At::next);
}

// Pairs with a successful begin_object() in the same way as end_array(). For an open position it
// steps over a closing brace but, unlike the array version, not over a comma.
bool Reader::end_object(bool ok) {
  leave();
  if (!first_.empty()) first_.pop_back();
  if (!ok) {
    if (failed_ && !positioned_) {
      if (peek_ws() == '}') ++index_;
      settle_position();
    }
    return false;
  }
  const int c = peek_ws();
  if (c == '}') {
    ++index_;
    return true;
  }
  if (c < 0) return syntax(eof_object, At::next, Category::eof);
  if (c == ',') return syntax("trailing comma", At::next);
  return syntax("trailing characters", At::next);
}

// ---- externally tagged values ------------------------------------------------------------------

bool Reader::begin_enum(EnumForm& form, std::string_view& name) {
  const int c = peek_ws();
  if (c < 0) return syntax(eof_value, At::next, Category::eof);
  if (c == '"') {
    ++index_;
    form = EnumForm::name;
  } else if (c == '{') {
    if (!enter()) return false;
    ++index_;
    form = EnumForm::object;
    const int k = peek_ws();
    if (k < 0) return syntax(eof_value, At::next, Category::eof);
    if (k != '"') return fail_invalid_type("variant identifier");
    ++index_;
  } else {
    return syntax("expected value", At::next);
  }
  if (!parse_string_body(&scratch_, options_.max_string_bytes)) {
    settle_position();
    return false;
  }
  name = scratch_;
  return true;
}

// Closes the object form, which holds a single entry: a comma here is as wrong as any other byte.
// No flag is popped from first_, since begin_enum() pushes none.
bool Reader::end_enum() {
  leave();
  const int c = peek_ws();
  if (c == '}') {
    ++index_;
    return true;
  }
  if (c < 0) return syntax(eof_object, At::consumed, Category::eof);
  return syntax("expected value", At::consumed);
}

// ---- whole values ------------------------------------------------------------------------------

bool Reader::skip() {
  const int c = peek_ws();
  switch (c) {
    case -1: return syntax(eof_value, At::next, Category::eof);
    case 'n': ++index_; return parse_ident("ull");
    case 't': ++index_; return parse_ident("rue");
    case 'f': ++index_; return parse_ident("alse");
    case '"': ++index_; return parse_string_body(nullptr, 0);
    case '[': {
      // The expected-type text can stay empty, because the bracket has been seen and a type error
      // cannot arise.
      if (!begin_array("")) return false;
      bool ok = true;
      for (;;) {
        bool more = false;
        // The nested skip() runs only when an element is present. A failure leaves the loop
        // instead of returning, so that end_array() still closes the level.
        if (!next_element(more) || (more && !skip())) {
          ok = false;
          break;
        }
        if (!more) break;
      }
      return end_array(ok);
    }
    case '{': {
      if (!begin_object("")) return false;
      bool ok = true;
      for (;;) {
        bool more = false;
        std::string_view key;
        if (!next_key(more, key)) {
          ok = false;
          break;
        }
        if (!more) break;
        // The key is not needed, so it does no harm that nested objects overwrite scratch_.
        if (!key_colon() || !skip()) {
          ok = false;
          break;
        }
      }
      return end_object(ok);
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    Number n;
    return parse_number(n);
  }
  return syntax("expected value", At::next);
}

// Call last, after the top-level value: whitespace may remain, but a second value as in "1 2" is
// refused. An earlier failure is passed on unchanged.
bool Reader::finish() {
  if (failed_) return false;
  if (peek_ws() >= 0) return syntax("trailing characters", At::next);
  return true;
}

}  // namespace corvat::base::json
