// Text forms shared by the configuration reader (in its messages) and writer.
#pragma once

#include <string>
#include <string_view>

namespace corvat::config::toml_text {

// The shortest decimal text that reads back as `value`, with ".0" on integral values;
// in exponent form only for magnitudes so large or small that the reader could not take
// the plain form; "nan", "inf" and "-inf" for the special values.
std::string float_text(double value);

// `text` as a TOML basic string, quotes included. `text` must be valid UTF-8.
std::string basic_string(std::string_view text);

// Whether `key` may be written without quotes (A-Z a-z 0-9 _ -, at least one).
bool is_bare_key(std::string_view key) noexcept;

// `key` as written in a key line or header: bare when it can be, else quoted.
std::string key(std::string_view key);

}  // namespace corvat::config::toml_text
