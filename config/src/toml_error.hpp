// Messages for documents the reader refuses: the position, the source line with a
// marker under the offending text, and the reason. Secret values never appear.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace corvat::config::toml_error {

// A byte range of the document text.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The bytes of `text` between two parser positions; an unknown end means the end of
// the line.
Span span_of(std::string_view text, toml::source_position begin, toml::source_position end);

// The values given to `password` and `identity_key` keys, found in the raw text so that
// even a document that does not parse can be quoted safely.
std::vector<Span> secret_spans(std::string_view text);

// A syntax error of the parser at `where`.
std::string syntax_error(std::string_view text, toml::source_position where, std::string_view description);

// A value the reader refused; `secrets` adds secret values located in the parsed tree.
std::string value_error(std::string_view text, toml::source_position begin, toml::source_position end,
                        std::string_view reason, const std::vector<Span>& secrets);

}  // namespace corvat::config::toml_error
