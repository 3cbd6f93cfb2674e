// Small text helpers shared by the configuration conversions.
#pragma once

#include <string>
#include <string_view>

namespace corvat::devices::text {

// `text` without the Unicode White_Space characters at either end. The text is UTF-8;
// malformed sequences are left as they are.
std::string_view trim(std::string_view text) noexcept;

// ASCII letters lower-cased; every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace corvat::devices::text
