// Code-point positions in UTF-8 text, for messages that point into a line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvat::config::utf8 {

// The number of code points in `text` (each ill-formed byte counts as one).
std::size_t length(std::string_view text) noexcept;

// The byte offset of code point `index` in `text`, or text.size() past the end.
std::size_t offset(std::string_view text, std::size_t index) noexcept;

}  // namespace corvat::config::utf8
