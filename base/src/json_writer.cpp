/*
 * Turns values into JSON text appended to one output string. Each value method calls separate()
 * before it appends, while key() places its own comma and colon and notes that a value is due.
 * Strings and keys share one escaping path, which first repairs text that is not valid UTF-8.
 */
#include "corvat/base/json_writer.hpp"

#include <charconv>
#include <cmath>

#include "corvat/base/text.hpp"

namespace corvat::base::json {

namespace {

template <class I>
void append_integer(std::string& out, I value) {
  // Room for the longest 64-bit values, 20 characters with any sign, so to_chars cannot run out of
  // space.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;
  out.append(buf, end);
}

// Copies unescaped stretches whole; `run` is where the current one starts. For a, newline, b it
// appends "a" at index 1, moves `run` to 2, writes \n, and the last append adds "b".
void append_json_escaped(std::string& out, std::string_view value) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not compare as negative and get escaped as
    // control characters.
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(value.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(value.substr(run));
}

}  // namespace

void append_json_string(std::string& out, std::string_view value) {
  out += '"';
  if (is_valid_utf8(value)) {
    append_json_escaped(out, value);
  } else {
    append_json_escaped(out, utf8_lossy(value));
  }
  out += '"';
}

void Writer::unsigned_integer(std::uint64_t value) {
  separate();
  append_integer(out_, value);
}

void Writer::signed_integer(std::int64_t value) {
  separate();
  append_integer(out_, value);
}

void Writer::float64(double value) {
  separate();
  if (std::isfinite(value)) {
    append_float_json(out_, value);
  } else {
    // JSON has no infinity or NaN.
    out_ += "null";
  }
}

void Writer::float32(float value) {
  separate();
  if (std::isfinite(value)) {
    append_float_json(out_, value);
  } else {
    out_ += "null";
  }
}

void Writer::string(std::string_view value) {
  separate();
  append_json_string(out_, value);
}

// Appended without a check or escaping, so `json` must already be one complete value.
void Writer::raw_value(std::string_view json) {
  separate();
  out_ += json;
}

void Writer::key(std::string_view name) {
  // `first_.back()` belongs to the innermost open container, so a key needs an open object.
  if (!first_.back()) out_ += ',';
  first_.back() = false;
  append_json_string(out_, name);
  out_ += ':';
  after_key_ = true;
}

}  // namespace corvat::base::json
